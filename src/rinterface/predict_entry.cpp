// Prediction entries: the written entry sets the driver's settings and rows
// from its arguments; the named decision entry gathers a record of its own.
// driver/predict computes the decision values of both.
#include "rinterface/predict_entry.h"

#include "driver/options.h"
#include "driver/predict.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "rinterface/glue.h"
#include "support/kernel.h"

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Sets the driver's kernel from the arguments and loads the first
// `support_vectors` rows of sv into Xsv and every row of x into X. The
// caller owns both lists through a sparse_rows_owner each, made before the
// call, which releases them again on every way out.
void load_rows(const data_rows& x, const data_rows& sv,
               int support_vectors, double gamma, double poly_degree,
               double kernel_offset, int kernel_code) {
  kgamma = gamma;
  kernel_type = kernel_code;
  degree = poly_degree;
  coef0 = kernel_offset;

  // The lists hold nothing of an earlier call, which released its rows;
  // from here on the owners destroy what is appended.
  Xsv.clear();
  sv.append_to(support_vectors, Xsv);
  adapt_support_vectors(support_vectors);

  const int rows = x.nrow();
  max_index = x.ncol();
  m = 0;
  X.clear();
  x.append_to(rows, X);
  adapt_data(rows);
}

// Threads share out the rows; every count gives the same decisions.
void require_threads(int threads) {
  if (threads == NA_INTEGER || threads < 1) {
    Rcpp::stop("threads must be a whole number of at least 1, not " +
               (threads == NA_INTEGER ? std::string("NA")
                                      : std::to_string(threads)));
  }
}

// The decision value of every row of x under the model, computed with the
// driver's globals, which it sets; also prints the settings when asked.
Rcpp::NumericVector model_decisions(const data_rows& x, const data_rows& sv,
                                     const Rcpp::NumericVector& coefficients,
                                     double gamma, double poly_degree,
                                     double kernel_offset, double bias,
                                     int kernel_code, bool verbose) {
  // Every support vector needs its row; without this the rows past the
  // end of sv would be read.
  if (sv.nrow() < coefficients.size()) {
    Rcpp::stop("sv has " + counted(sv.nrow(), "row", "rows") +
               " but coefficients has " +
               counted(coefficients.size(), "entry", "entries"));
  }

  if (verbose) {
    Rcpp::Rcout << "Kernel type: " << kernel_code << "\n";
    Rcpp::Rcout << "Gamma: " << gamma << "\n";
    Rcpp::Rcout << "Bias: " << bias << "\n";
  }
  b0 = bias;
  alpha.assign(coefficients.begin(), coefficients.end());

  sparse_rows_owner support_vector_rows(Xsv, xsv_square);
  sparse_rows_owner new_rows(X, x_square);
  load_rows(x, sv, static_cast<int>(coefficients.size()), gamma, poly_degree,
            kernel_offset, kernel_code);

  Rcpp::NumericVector decisions = zero_vector(x.nrow());
  decision_values(decisions.begin());
  // The owners release both lists of rows and empty the squared norms.
  return decisions;
}

}  // namespace

Rcpp::List osmirPredictWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                               Rcpp::NumericVector coefficients, double gamma,
                               double poly_degree, double kernel_offset,
                               double bias, int kernel_code, bool verbose) {
  Rcpp::NumericVector signs =
      model_decisions(data_rows(x), data_rows(sv), coefficients, gamma,
                      poly_degree, kernel_offset, bias, kernel_code, verbose);
  // A decision value of 0 counts as +1, NaN as -1.
  for (double& s : signs) s = 0.0 <= s ? 1.0 : -1.0;
  return Rcpp::List::create(Rcpp::Named("predictions") = signs);
}

namespace {

// The nine arguments of the prediction entry, converted from the last to
// the first.
struct model_arguments {
  Rcpp::NumericMatrix x, sv;
  Rcpp::NumericVector coefficients;
  double gamma, poly_degree, kernel_offset, bias;
  int kernel_code;
  bool verbose;
};

model_arguments convert_model_arguments(SEXP x, SEXP sv, SEXP coefficients,
                                        SEXP gamma, SEXP poly_degree,
                                        SEXP kernel_offset, SEXP bias,
                                        SEXP kernel_code, SEXP verbose) {
  model_arguments a;
  a.verbose = flag_argument(verbose);
  a.kernel_code = int_argument(kernel_code);
  a.bias = double_argument(bias);
  a.kernel_offset = double_argument(kernel_offset);
  a.poly_degree = double_argument(poly_degree);
  a.gamma = double_argument(gamma);
  a.coefficients = vector_argument(coefficients);
  a.sv = matrix_argument(sv);
  a.x = matrix_argument(x);
  return a;
}

}  // namespace

extern "C" SEXP osmirR_osmirPredictWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                           SEXP gamma, SEXP poly_degree,
                                           SEXP kernel_offset, SEXP bias,
                                           SEXP kernel_code, SEXP verbose) {
  auto body = [=]() -> SEXP {
    model_arguments a =
        convert_model_arguments(x, sv, coefficients, gamma, poly_degree,
                                kernel_offset, bias, kernel_code, verbose);
    return osmirPredictWrapper(a.x, a.sv, a.coefficients, a.gamma,
                               a.poly_degree, a.kernel_offset, a.bias,
                               a.kernel_code, a.verbose);
  };
  return run_entry(body);
}


namespace {

// Sparse rows made by one call of the decision entry, destroyed on every
// way out; unlike sparse_rows_owner it touches none of the driver's lists.
struct owned_rows {
  growable<osmir_sparsevector_s*> rows;
  owned_rows() = default;
  owned_rows(const owned_rows&) = delete;
  owned_rows& operator=(const owned_rows&) = delete;
  ~owned_rows() {
    for (osmir_sparsevector_s* row : rows)
      if (row) osmir_sparsevector_destroy(row);
  }
};

// The first `count` rows of an entry's rows as a packed copy.
void pack_entry_rows(const entry_rows& given, const data_rows& rows, int count,
                     packed_rows& copy) {
  if (!given.sparse) {
    pack_matrix_rows(given.dense.begin(), given.dense.nrow(), given.dense.ncol(),
                     count, copy);
    return;
  }
  owned_rows sparse;
  rows.append_to(count, sparse.rows);
  pack_rows(copy, sparse.rows.data(), count);
}

const std::vector<const char*> model_names = {
    "SV", "coefs", "rho", "kernel", "gamma", "degree", "coef0"};
const std::vector<const char*> optional_model_names = {"nSV"};

// The offsets of each class's support vectors in SV from the counts nSV:
// classes + 1 offsets from 0 to the rows of SV.
std::vector<int> class_starts(const Rcpp::NumericVector& counts, int sv_rows) {
  const R_xlen_t classes = counts.size();
  if (classes < 2)
    throw std::invalid_argument(
        "model entry `nSV` must count the support vectors of at least two "
        "classes, not " + counted(classes, "class", "classes"));
  std::vector<int> starts(static_cast<std::size_t>(classes) + 1, 0);
  double total = 0;
  for (R_xlen_t c = 0; c < classes; c++) {
    const double n = counts[c];
    if (!(std::isfinite(n) && n >= 0 && n == std::floor(n)))
      throw std::invalid_argument(
          "model entry `nSV` must hold whole numbers of 0 or more");
    total += n;
    if (total > sv_rows) break;
    starts[c + 1] = static_cast<int>(total);
  }
  if (total != sv_rows)
    throw std::invalid_argument(
        "model entry `nSV` must add up to the rows of SV (" +
        std::to_string(sv_rows) + ")");
  return starts;
}

SEXP decide(SEXP x, SEXP model, SEXP threads, SEXP products) {
  const bool use_products = flag_argument(products);
  const int threads_ = int_argument(threads);
  require_threads(threads_);
  const named_list m(model, "model", "model entry", "model entries",
                     model_names, optional_model_names);
  osmir_kernel_s kernel;
  kernel.coef0 = m.get("coef0", double_argument);
  kernel.degree = m.get("degree", double_argument);
  kernel.gamma = m.get("gamma", double_argument);
  kernel.type = m.get("kernel", int_argument);
  // A matrix of coefficients is a model of many classes.
  const bool pairs = Rf_isMatrix(m["coefs"]);
  if (!pairs && m.has("nSV"))
    throw std::invalid_argument(
        "model entry `nSV` goes with a matrix of coefficients, not a vector");
  if (pairs && !m.has("nSV"))
    throw std::invalid_argument("missing model entries: nSV");
  const entry_rows sv =
      m.get("SV", [](SEXP value) { return read_rows(value, "SV"); });
  const entry_rows x_rows = read_rows(x, "x");
  const data_rows new_rows = x_rows.rows();
  const data_rows support_vectors = sv.rows();

  // The model's parts against each other, before any row is built.
  Rcpp::NumericVector coefficients;
  Rcpp::NumericMatrix coefficient_matrix;
  Rcpp::NumericVector rho;
  std::vector<int> starts;
  double bias = 0;
  int sv_count = 0;
  if (pairs) {
    coefficient_matrix = m.get("coefs", matrix_argument);
    rho = m.get("rho", vector_argument);
    starts = class_starts(m.get("nSV", vector_argument), support_vectors.nrow());
    const int classes = static_cast<int>(starts.size()) - 1;
    if (coefficient_matrix.ncol() != classes - 1)
      throw std::invalid_argument(
          "model entry `coefs` must have one column per other class (" +
          counted(classes - 1, "column", "columns") + "), not " +
          std::to_string(coefficient_matrix.ncol()));
    if (coefficient_matrix.nrow() != support_vectors.nrow())
      throw std::invalid_argument(
          "model entry `coefs` must have one row per row of SV (" +
          std::to_string(support_vectors.nrow()) + "), not " +
          std::to_string(coefficient_matrix.nrow()));
    const R_xlen_t pair_count =
        static_cast<R_xlen_t>(classes) * (classes - 1) / 2;
    if (rho.size() != pair_count)
      throw std::invalid_argument(
          "model entry `rho` must hold one bias per pair of classes (" +
          std::to_string(pair_count) + "), not " + std::to_string(rho.size()));
    sv_count = support_vectors.nrow();
  } else {
    coefficients = m.get("coefs", vector_argument);
    bias = m.get("rho", double_argument);
    // Every coefficient needs its support vector; rows past them are not
    // read.
    if (support_vectors.nrow() < coefficients.size())
      throw std::invalid_argument(
          "SV has " + counted(support_vectors.nrow(), "row", "rows") +
          " but coefs has " +
          counted(coefficients.size(), "entry", "entries"));
    sv_count = static_cast<int>(coefficients.size());
  }

  // The record: rows, support vectors and norms of this call alone, as
  // packed copies; a dense matrix is packed as it is, compressed rows by
  // way of sparse rows.
  if (kernel.gamma == -1.0)
    kernel.gamma = 1.0 / static_cast<double>(new_rows.ncol());
  packed_rows packed_x, packed_sv;
  pack_entry_rows(x_rows, new_rows, new_rows.nrow(), packed_x);
  pack_entry_rows(sv, support_vectors, sv_count, packed_sv);
  std::vector<double> row_norms, sv_norms;
  squared_norms(kernel, packed_x, row_norms);
  squared_norms(kernel, packed_sv, sv_norms);
  decision_data data;
  data.kernel = kernel;
  data.m = new_rows.nrow();
  data.row_norms = row_norms.data();
  data.msv = sv_count;
  data.sv_norms = sv_norms.data();
  data.columns = new_rows.ncol();
  data.packed = &packed_x;
  data.packed_svs = &packed_sv;

  if (!pairs) {
    Rcpp::NumericVector decisions = zero_vector(data.m);
    decision_values(data, coefficients.begin(), bias, decisions.begin(),
                    threads_, use_products);
    return Rcpp::List::create(Rcpp::Named("decision") = decisions);
  }
  Rcpp::NumericMatrix decisions =
      zero_matrix(data.m, static_cast<int>(rho.size()));
  pair_decision_values(data, static_cast<int>(starts.size()) - 1,
                       starts.data(), coefficient_matrix.begin(), rho.begin(),
                       decisions.begin(), threads_, use_products);
  return Rcpp::List::create(Rcpp::Named("decision") = decisions);
}

}  // namespace

extern "C" SEXP osmirR_osmirDecide(SEXP x, SEXP model, SEXP threads,
                                   SEXP products) {
  auto body = [=]() -> SEXP { return decide(x, model, threads, products); };
  return run_entry(body);
}

namespace {

// The class of every row of a rows x pairs matrix of decisions by the
// pairs' votes: pair (a, b) votes for b where its decision is 0 or more,
// else for a; the class of the most votes wins, ties to the one that comes
// first in `order` (every class number from 1 once); NA where a decision
// of the row is NA or NaN. The rows go in blocks, pairs within a block in
// order, so that both the decisions and the votes are read from a near
// cache.
SEXP votes(SEXP decisions_, SEXP classes_, SEXP order_) {
  const int classes = int_argument(classes_);
  const Rcpp::NumericMatrix decisions = matrix_argument(decisions_);
  const Rcpp::IntegerVector order(order_);
  if (classes == NA_INTEGER || classes < 3)
    throw std::invalid_argument("classes must be 3 or more");
  const R_xlen_t pairs = static_cast<R_xlen_t>(classes) * (classes - 1) / 2;
  if (decisions.ncol() != pairs)
    throw std::invalid_argument("decisions must have one column per pair of classes (" +
                                std::to_string(pairs) + "), not " +
                                std::to_string(decisions.ncol()));
  if (order.size() != classes)
    throw std::invalid_argument("order must hold every class once");
  std::vector<char> seen(static_cast<std::size_t>(classes), 0);
  for (int c : order) {
    if (c == NA_INTEGER || c < 1 || c > classes || seen[c - 1])
      throw std::invalid_argument("order must hold every class once");
    seen[c - 1] = 1;
  }
  const std::size_t n = static_cast<std::size_t>(decisions.nrow());
  Rcpp::IntegerVector result(static_cast<R_xlen_t>(n));
  const std::size_t block = 256;
  const std::size_t k = static_cast<std::size_t>(classes);
  std::vector<int> count(block * k);
  std::vector<char> unknown(block);
  const double* d = decisions.begin();
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t rows = std::min(block, n - first);
    std::fill(count.begin(), count.end(), 0);
    std::fill(unknown.begin(), unknown.end(), 0);
    std::size_t p = 0;
    for (std::size_t a = 0; a < k; a++) {
      for (std::size_t b = a + 1; b < k; b++, p++) {
        const double* column = d + p * n + first;
        for (std::size_t t = 0; t < rows; t++) {
          const double value = column[t];
          if (std::isnan(value)) unknown[t] = 1;
          count[t * k + (value >= 0 ? b : a)]++;
        }
      }
    }
    for (std::size_t t = 0; t < rows; t++) {
      if (unknown[t]) {
        result[static_cast<R_xlen_t>(first + t)] = NA_INTEGER;
        continue;
      }
      const int* votes_of = count.data() + t * k;
      int best = order[0];
      for (int c : order)
        if (votes_of[c - 1] > votes_of[best - 1]) best = c;
      result[static_cast<R_xlen_t>(first + t)] = best;
    }
  }
  return result;
}

}  // namespace

extern "C" SEXP osmirR_osmirVotes(SEXP decisions, SEXP classes, SEXP order) {
  auto body = [=]() -> SEXP { return votes(decisions, classes, order); };
  return run_entry(body);
}

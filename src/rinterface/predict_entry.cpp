// Prediction and decision entries: the arguments become the driver's
// settings and rows, driver/predict computes the decision values.
#include "rinterface/predict_entry.h"

#include "driver/options.h"
#include "driver/predict.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "rinterface/glue.h"

#include <Rcpp.h>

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
// driver's globals, which it sets, on `threads` threads and, with
// `products`, from matrix products; also prints the settings when asked.
Rcpp::NumericVector model_decisions(const data_rows& x, const data_rows& sv,
                                     const Rcpp::NumericVector& coefficients,
                                     double gamma, double poly_degree,
                                     double kernel_offset, double bias,
                                     int kernel_code, bool verbose,
                                     int threads = 1, bool products = false) {
  require_threads(threads);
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
  decision_values(decisions.begin(), threads, products);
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

Rcpp::List osmirDecisionWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                                Rcpp::NumericVector coefficients, double gamma,
                                double poly_degree, double kernel_offset,
                                double bias, int kernel_code, bool verbose,
                                int threads, bool products) {
  Rcpp::NumericVector decisions = model_decisions(
      data_rows(x), data_rows(sv), coefficients, gamma, poly_degree,
      kernel_offset, bias, kernel_code, verbose, threads, products);
  return Rcpp::List::create(Rcpp::Named("decision") = decisions);
}

namespace {

// The pair decisions of dense or compressed rows under dense or compressed
// support vectors.
Rcpp::List pair_decisions(const data_rows& x, const data_rows& sv,
                          const Rcpp::NumericMatrix& coefficients,
                          const Rcpp::IntegerVector& starts,
                          const Rcpp::NumericVector& rho, double gamma,
                          double poly_degree, double kernel_offset,
                          int kernel_code, int threads, bool products) {
  require_threads(threads);
  const R_xlen_t classes = starts.size() - 1;
  if (classes < 2)
    Rcpp::stop("starts must hold at least three offsets (two classes)");
  if (coefficients.ncol() != classes - 1)
    Rcpp::stop("coefficients must have one column per other class (" +
               counted(classes - 1, "column", "columns") + "), not " +
               std::to_string(coefficients.ncol()));
  if (coefficients.nrow() != sv.nrow())
    Rcpp::stop("coefficients must have one row per row of sv");
  if (starts[0] != 0 || starts[classes] != sv.nrow())
    Rcpp::stop("starts must run from 0 to the rows of sv");
  for (R_xlen_t c = 0; c < classes; c++)
    if (starts[c] > starts[c + 1])
      Rcpp::stop("starts must not decrease");
  const R_xlen_t pairs = classes * (classes - 1) / 2;
  if (rho.size() != pairs)
    Rcpp::stop("rho must hold one bias per pair of classes (" +
               std::to_string(pairs) + "), not " + std::to_string(rho.size()));

  sparse_rows_owner support_vector_rows(Xsv, xsv_square);
  sparse_rows_owner new_rows(X, x_square);
  load_rows(x, sv, sv.nrow(), gamma, poly_degree, kernel_offset, kernel_code);

  Rcpp::NumericMatrix decisions = zero_matrix(x.nrow(), static_cast<int>(pairs));
  pair_decision_values(static_cast<int>(classes), starts.begin(),
                       coefficients.begin(), rho.begin(), decisions.begin(),
                       threads, products);
  return Rcpp::List::create(Rcpp::Named("decision") = decisions);
}

}  // namespace

Rcpp::List osmirPairDecisions(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                              Rcpp::NumericMatrix coefficients,
                              Rcpp::IntegerVector starts,
                              Rcpp::NumericVector rho, double gamma,
                              double poly_degree, double kernel_offset,
                              int kernel_code, int threads, bool products) {
  return pair_decisions(data_rows(x), data_rows(sv), coefficients, starts, rho,
                        gamma, poly_degree, kernel_offset, kernel_code,
                        threads, products);
}

Rcpp::List osmirSparseDecisions(const csr_matrix& x, const csr_matrix& sv,
                                Rcpp::NumericVector coefficients, double gamma,
                                double poly_degree, double kernel_offset,
                                double bias, int kernel_code, int threads) {
  Rcpp::NumericVector decisions =
      model_decisions(data_rows(x), data_rows(sv), coefficients, gamma,
                      poly_degree, kernel_offset, bias, kernel_code, false,
                      threads);
  return Rcpp::List::create(Rcpp::Named("decision") = decisions);
}

Rcpp::List osmirSparsePairDecisions(const csr_matrix& x, const csr_matrix& sv,
                                    Rcpp::NumericMatrix coefficients,
                                    Rcpp::IntegerVector starts,
                                    Rcpp::NumericVector rho, double gamma,
                                    double poly_degree, double kernel_offset,
                                    int kernel_code, int threads) {
  return pair_decisions(data_rows(x), data_rows(sv), coefficients, starts, rho,
                        gamma, poly_degree, kernel_offset, kernel_code,
                        threads, false);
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

extern "C" SEXP osmirR_osmirDecisionWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                            SEXP gamma, SEXP poly_degree,
                                            SEXP kernel_offset, SEXP bias,
                                            SEXP kernel_code, SEXP verbose,
                                            SEXP threads, SEXP products) {
  auto body = [=]() -> SEXP {
    bool products_ = flag_argument(products);
    int threads_ = int_argument(threads);
    model_arguments a =
        convert_model_arguments(x, sv, coefficients, gamma, poly_degree,
                                kernel_offset, bias, kernel_code, verbose);
    return osmirDecisionWrapper(a.x, a.sv, a.coefficients, a.gamma,
                                a.poly_degree, a.kernel_offset, a.bias,
                                a.kernel_code, a.verbose, threads_, products_);
  };
  return run_entry(body);
}

extern "C" SEXP osmirR_osmirPairDecisions(SEXP x, SEXP sv, SEXP coefficients,
                                          SEXP starts, SEXP rho, SEXP gamma,
                                          SEXP poly_degree, SEXP kernel_offset,
                                          SEXP kernel_code, SEXP threads,
                                          SEXP products) {
  auto body = [=]() -> SEXP {
    bool products_ = flag_argument(products);
    int threads_ = int_argument(threads);
    int kernel_code_ = int_argument(kernel_code);
    double kernel_offset_ = double_argument(kernel_offset);
    double poly_degree_ = double_argument(poly_degree);
    double gamma_ = double_argument(gamma);
    Rcpp::NumericVector rho_ = vector_argument(rho);
    Rcpp::IntegerVector starts_ = Rcpp::as<Rcpp::IntegerVector>(vector_argument(starts));
    Rcpp::NumericMatrix coefficients_ = matrix_argument(coefficients);
    Rcpp::NumericMatrix sv_ = matrix_argument(sv);
    Rcpp::NumericMatrix x_ = matrix_argument(x);
    return osmirPairDecisions(x_, sv_, coefficients_, starts_, rho_, gamma_,
                              poly_degree_, kernel_offset_, kernel_code_,
                              threads_, products_);
  };
  return run_entry(body);
}

extern "C" SEXP osmirR_osmirSparseDecisions(
    SEXP x_p, SEXP x_j, SEXP x_x, SEXP x_ncol, SEXP sv_p, SEXP sv_j,
    SEXP sv_x, SEXP sv_ncol, SEXP coefficients, SEXP gamma, SEXP poly_degree,
    SEXP kernel_offset, SEXP bias, SEXP kernel_code, SEXP threads) {
  auto body = [=]() -> SEXP {
    int threads_ = int_argument(threads);
    int kernel_code_ = int_argument(kernel_code);
    double bias_ = double_argument(bias);
    double kernel_offset_ = double_argument(kernel_offset);
    double poly_degree_ = double_argument(poly_degree);
    double gamma_ = double_argument(gamma);
    Rcpp::NumericVector coefficients_ = vector_argument(coefficients);
    csr_matrix sv_ = csr_argument(sv_p, sv_j, sv_x, sv_ncol, "sv");
    csr_matrix x_ = csr_argument(x_p, x_j, x_x, x_ncol, "x");
    return osmirSparseDecisions(x_, sv_, coefficients_, gamma_, poly_degree_,
                                kernel_offset_, bias_, kernel_code_, threads_);
  };
  return run_entry(body);
}

extern "C" SEXP osmirR_osmirSparsePairDecisions(
    SEXP x_p, SEXP x_j, SEXP x_x, SEXP x_ncol, SEXP sv_p, SEXP sv_j,
    SEXP sv_x, SEXP sv_ncol, SEXP coefficients, SEXP starts, SEXP rho,
    SEXP gamma, SEXP poly_degree, SEXP kernel_offset, SEXP kernel_code,
    SEXP threads) {
  auto body = [=]() -> SEXP {
    int threads_ = int_argument(threads);
    int kernel_code_ = int_argument(kernel_code);
    double kernel_offset_ = double_argument(kernel_offset);
    double poly_degree_ = double_argument(poly_degree);
    double gamma_ = double_argument(gamma);
    Rcpp::NumericVector rho_ = vector_argument(rho);
    Rcpp::IntegerVector starts_ =
        Rcpp::as<Rcpp::IntegerVector>(vector_argument(starts));
    Rcpp::NumericMatrix coefficients_ = matrix_argument(coefficients);
    csr_matrix sv_ = csr_argument(sv_p, sv_j, sv_x, sv_ncol, "sv");
    csr_matrix x_ = csr_argument(x_p, x_j, x_x, x_ncol, "x");
    return osmirSparsePairDecisions(x_, sv_, coefficients_, starts_, rho_,
                                    gamma_, poly_degree_, kernel_offset_,
                                    kernel_code_, threads_);
  };
  return run_entry(body);
}

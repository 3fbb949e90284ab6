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

// The decision value of every row of x under the model, computed with the
// driver's globals, which it sets; also prints the settings when asked.
Rcpp::NumericVector model_decisions(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& sv,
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

  kgamma = gamma;
  kernel_type = kernel_code;
  b0 = bias;
  degree = poly_degree;
  coef0 = kernel_offset;

  if (verbose) {
    Rcpp::Rcout << "Kernel type: " << kernel_code << "\n";
    Rcpp::Rcout << "Gamma: " << gamma << "\n";
    Rcpp::Rcout << "Bias: " << bias << "\n";
  }

  alpha.assign(coefficients.begin(), coefficients.end());
  const int support_vectors = static_cast<int>(coefficients.size());

  // The lists hold nothing of an earlier call, which released its rows;
  // from here on the owners destroy what is appended.
  Xsv.clear();
  sparse_rows_owner support_vector_rows(Xsv, xsv_square);
  append_sparse_rows(sv, support_vectors, Xsv);
  adapt_support_vectors(support_vectors);

  const int rows = x.nrow();
  max_index = x.ncol();
  m = 0;
  X.clear();
  sparse_rows_owner new_rows(X, x_square);
  append_sparse_rows(x, rows, X);
  adapt_data(rows);

  Rcpp::NumericVector decisions = zero_vector(rows);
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
      model_decisions(x, sv, coefficients, gamma, poly_degree, kernel_offset,
                      bias, kernel_code, verbose);
  // A decision value of 0 counts as +1, NaN as -1.
  for (double& s : signs) s = 0.0 <= s ? 1.0 : -1.0;
  return Rcpp::List::create(Rcpp::Named("predictions") = signs);
}

Rcpp::List osmirDecisionWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                                Rcpp::NumericVector coefficients, double gamma,
                                double poly_degree, double kernel_offset,
                                double bias, int kernel_code, bool verbose) {
  Rcpp::NumericVector decisions =
      model_decisions(x, sv, coefficients, gamma, poly_degree, kernel_offset,
                      bias, kernel_code, verbose);
  return Rcpp::List::create(Rcpp::Named("decision") = decisions);
}

namespace {

typedef Rcpp::List (*model_worker)(Rcpp::NumericMatrix, Rcpp::NumericMatrix,
                                   Rcpp::NumericVector, double, double, double,
                                   double, int, bool);

// Converts the nine arguments from the last to the first and runs the
// worker on them inside the entry frame.
SEXP run_model_entry(model_worker worker, SEXP x, SEXP sv, SEXP coefficients,
                     SEXP gamma, SEXP poly_degree, SEXP kernel_offset,
                     SEXP bias, SEXP kernel_code, SEXP verbose) {
  auto body = [=]() -> SEXP {
    bool verbose_ = flag_argument(verbose);
    int kernel_code_ = int_argument(kernel_code);
    double bias_ = double_argument(bias);
    double kernel_offset_ = double_argument(kernel_offset);
    double poly_degree_ = double_argument(poly_degree);
    double gamma_ = double_argument(gamma);
    Rcpp::NumericVector coefficients_ = vector_argument(coefficients);
    Rcpp::NumericMatrix sv_ = matrix_argument(sv);
    Rcpp::NumericMatrix x_ = matrix_argument(x);
    return worker(x_, sv_, coefficients_, gamma_, poly_degree_, kernel_offset_,
                  bias_, kernel_code_, verbose_);
  };
  return run_entry(body);
}

}  // namespace

extern "C" SEXP osmirR_osmirPredictWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                           SEXP gamma, SEXP poly_degree,
                                           SEXP kernel_offset, SEXP bias,
                                           SEXP kernel_code, SEXP verbose) {
  return run_model_entry(osmirPredictWrapper, x, sv, coefficients, gamma,
                         poly_degree, kernel_offset, bias, kernel_code,
                         verbose);
}

extern "C" SEXP osmirR_osmirDecisionWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                            SEXP gamma, SEXP poly_degree,
                                            SEXP kernel_offset, SEXP bias,
                                            SEXP kernel_code, SEXP verbose) {
  return run_model_entry(osmirDecisionWrapper, x, sv, coefficients, gamma,
                         poly_degree, kernel_offset, bias, kernel_code,
                         verbose);
}

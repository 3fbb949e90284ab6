// Prediction and decision entries over the driver's kernel settings.
#include "rinterface/predict_entry.h"

#include "driver/options.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "rinterface/glue.h"

#include <Rcpp.h>

#include <cstddef>

growable<osmir_sparsevector_s*> Xsv;
growable<double> xsv_square;
int msv = 0;

double predictKernel(int i, int j, void*) {
  double d = osmir_sparsevector_dot_product(X[i], Xsv[j]);
  return osmir_kernel_from_dot(
      configured_kernel(), d, kernel_norm(x_square, i),
      kernel_norm(xsv_square, j),
      [i, j] { return osmir_sparsevector_squared_distance(X[i], Xsv[j]); });
}

namespace {

// The decision value of every row of x under the model, computed with the
// driver's globals, which it sets; also prints the settings when asked.
Rcpp::NumericVector decision_values(const Rcpp::NumericMatrix& x,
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
  msv = static_cast<int>(coefficients.size());

  // The lists hold nothing of an earlier call, which released its rows;
  // from here on the owners destroy what is appended.
  Xsv.clear();
  sparse_rows_owner support_vectors(Xsv, xsv_square);
  append_sparse_rows(sv, msv, Xsv);
  if (kernel_type == 2) {
    xsv_square.resize(static_cast<std::size_t>(msv));
    for (int j = 0; j < msv; j++) {
      xsv_square[j] = osmir_sparsevector_dot_product(Xsv[j], Xsv[j]);
    }
  }

  const int rows = x.nrow();
  max_index = x.ncol();
  m = 0;
  X.clear();
  sparse_rows_owner new_rows(X, x_square);
  append_sparse_rows(x, rows, X);
  adapt_data(rows);

  Rcpp::NumericVector decisions = zero_vector(rows);
  for (int r = 0; r < rows; r++) {
    double s = -b0;
    for (int k = 0; k < msv; k++) {
      s = predictKernel(r, k, nullptr) * alpha[k] + s;
    }
    decisions[r] = s;
  }
  // The owners release both lists of rows and empty the squared norms.
  return decisions;
}

}  // namespace

Rcpp::List osmirPredictWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                               Rcpp::NumericVector coefficients, double gamma,
                               double poly_degree, double kernel_offset,
                               double bias, int kernel_code, bool verbose) {
  Rcpp::NumericVector signs =
      decision_values(x, sv, coefficients, gamma, poly_degree, kernel_offset,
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
      decision_values(x, sv, coefficients, gamma, poly_degree, kernel_offset,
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

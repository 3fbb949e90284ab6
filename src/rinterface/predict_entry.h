// Prediction entry: classifies new rows with a trained model through
// driver/predict. The model's support vectors go into Xsv and the new rows
// into the driver's X; both lists and their squared norms are emptied again
// on every way out.
//
// The same computation gives the decision values s = sum over k of
// alpha[k] * K(sv_k, x) - bias (the decision entry) and their signs, +1
// where 0 <= s and -1 otherwise, NaN included (the prediction entry).
#ifndef OSMIR_RINTERFACE_PREDICT_ENTRY_H
#define OSMIR_RINTERFACE_PREDICT_ENTRY_H

#include <Rcpp.h>

// List "predictions": +1 or -1 for every row of x.
Rcpp::List osmirPredictWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                               Rcpp::NumericVector coefficients, double gamma,
                               double poly_degree, double kernel_offset,
                               double bias, int kernel_code, bool verbose);

// List "decision": the decision value of every row of x, the rows shared
// out among `threads` threads (at least 1; the same values for every
// count); with `products` the dot products come from matrix products
// through R's BLAS (driver/predict's decision_values).
Rcpp::List osmirDecisionWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                                Rcpp::NumericVector coefficients, double gamma,
                                double poly_degree, double kernel_offset,
                                double bias, int kernel_code, bool verbose,
                                int threads, bool products);

// List "decision": an nrow(x) x pairs matrix of the decision values of
// every pair of classes, as driver/predict's pair_decision_values gives
// them. starts holds the classes + 1 offsets of each class's support
// vectors in sv, rho one bias per pair; threads and products as above.
Rcpp::List osmirPairDecisions(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                              Rcpp::NumericMatrix coefficients,
                              Rcpp::IntegerVector starts,
                              Rcpp::NumericVector rho, double gamma,
                              double poly_degree, double kernel_offset,
                              int kernel_code, int threads, bool products);

// The decision and pair entries on matrices in compressed sparse row form
// (glue's csr_matrix) for the new rows and the support vectors alike, on
// `threads` threads, without matrix products.
struct csr_matrix;
Rcpp::List osmirSparseDecisions(const csr_matrix& x, const csr_matrix& sv,
                                Rcpp::NumericVector coefficients, double gamma,
                                double poly_degree, double kernel_offset,
                                double bias, int kernel_code, int threads);
Rcpp::List osmirSparsePairDecisions(const csr_matrix& x, const csr_matrix& sv,
                                    Rcpp::NumericMatrix coefficients,
                                    Rcpp::IntegerVector starts,
                                    Rcpp::NumericVector rho, double gamma,
                                    double poly_degree, double kernel_offset,
                                    int kernel_code, int threads);

extern "C" {
SEXP osmirR_osmirPredictWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                SEXP gamma, SEXP poly_degree,
                                SEXP kernel_offset, SEXP bias,
                                SEXP kernel_code, SEXP verbose);
SEXP osmirR_osmirDecisionWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                 SEXP gamma, SEXP poly_degree,
                                 SEXP kernel_offset, SEXP bias,
                                 SEXP kernel_code, SEXP verbose,
                                 SEXP threads, SEXP products);
SEXP osmirR_osmirPairDecisions(SEXP x, SEXP sv, SEXP coefficients,
                               SEXP starts, SEXP rho, SEXP gamma,
                               SEXP poly_degree, SEXP kernel_offset,
                               SEXP kernel_code, SEXP threads,
                               SEXP products);
// Each matrix as its offsets, 0-based columns, values and column count.
SEXP osmirR_osmirSparseDecisions(SEXP x_p, SEXP x_j, SEXP x_x, SEXP x_ncol,
                                 SEXP sv_p, SEXP sv_j, SEXP sv_x,
                                 SEXP sv_ncol, SEXP coefficients, SEXP gamma,
                                 SEXP poly_degree, SEXP kernel_offset,
                                 SEXP bias, SEXP kernel_code, SEXP threads);
SEXP osmirR_osmirSparsePairDecisions(SEXP x_p, SEXP x_j, SEXP x_x,
                                     SEXP x_ncol, SEXP sv_p, SEXP sv_j,
                                     SEXP sv_x, SEXP sv_ncol,
                                     SEXP coefficients, SEXP starts, SEXP rho,
                                     SEXP gamma, SEXP poly_degree,
                                     SEXP kernel_offset, SEXP kernel_code,
                                     SEXP threads);
}

#endif

// Prediction entries: the decision values of new rows under a trained
// model, computed by driver/predict.
//
// The decision value of a row is s = sum over k of alpha[k] * K(sv_k, x) -
// bias; the written prediction entry returns their signs, +1 where 0 <= s
// and -1 otherwise, NaN included. It keeps the driver's process-wide form:
// the model's support vectors go into Xsv and the new rows into the
// driver's X, and both lists and their squared norms are emptied again on
// every way out. The named decision entry computes on rows and support
// vectors of its own, touching no process-wide state.
#ifndef OSMIR_RINTERFACE_PREDICT_ENTRY_H
#define OSMIR_RINTERFACE_PREDICT_ENTRY_H

#include <Rcpp.h>

// List "predictions": +1 or -1 for every row of x.
Rcpp::List osmirPredictWrapper(Rcpp::NumericMatrix x, Rcpp::NumericMatrix sv,
                               Rcpp::NumericVector coefficients, double gamma,
                               double poly_degree, double kernel_offset,
                               double bias, int kernel_code, bool verbose);

extern "C" {
SEXP osmirR_osmirPredictWrapper(SEXP x, SEXP sv, SEXP coefficients,
                                SEXP gamma, SEXP poly_degree,
                                SEXP kernel_offset, SEXP bias,
                                SEXP kernel_code, SEXP verbose);

// The named decision entry: x the new rows as the named training entry
// takes them (a numeric matrix or its rows in compressed form, the list
// "p", "j", "x", "dim"), model one named list (unknown, missing or repeated
// names are an error naming them):
//   SV      the support vectors, in either form as x;
//   coefs   a vector of one coefficient per support vector, read for the
//           first length(coefs) rows of SV, or for many classes a matrix
//           of one row per support vector and one column per other class
//           (a support vector of class c holds its coefficient against
//           class o < c in column o, against o > c in column o - 1);
//   rho     the bias, one per pair of classes for a matrix;
//   nSV     with a matrix only: the support vectors of each class, which
//           come in class order;
//   kernel, gamma, degree, coef0  the kernel's code and settings (gamma -1
//           means 1 / ncol(x)).
// threads (at least 1) share out the rows, with the same values for every
// count; with `products` the dot products come from matrix products
// through R's BLAS. The result is the list "decision": a value per row,
// or for a matrix of coefficients an nrow(x) x pairs matrix, pairs in the
// order (1, 2), (1, 3), ..., (2, 3), ..., positive on the second class's
// side.
SEXP osmirR_osmirDecide(SEXP x, SEXP model, SEXP threads, SEXP products);

// The class numbers (from 1) of the rows of a rows x pairs matrix of
// decisions of `classes` classes (3 or more), pairs in the order above:
// each pair votes for its second class where its decision is 0 or more,
// else for its first; the most votes win, ties to the class that comes
// first in `order`, an integer vector holding every class number once. NA
// for a row with a decision that is NA or NaN.
SEXP osmirR_osmirVotes(SEXP decisions, SEXP classes, SEXP order);
}

#endif

// Prediction: the decision values of new rows under a trained model, by the
// kernel expansion directly, without solver or cache.
//
// The model's support vectors are Xsv[0 .. msv - 1] with their coefficients
// in alpha[0 .. msv - 1] and the bias in b0; the new rows are the driver's
// X[0 .. m - 1], prepared by adapt_data; the kernel is the configured one.
// Whoever appends rows to Xsv destroys them, as for X. Indices: i is a row
// of X, j a support vector of Xsv.
//
// The decision value of row i is s = sum over j of alpha[j] * K(X[i], Xsv[j])
// - b0, summed from -b0 up in the order of j. A kernel value that is not
// finite is kept as it is: its row's decision says so.
#ifndef OSMIR_DRIVER_PREDICT_H
#define OSMIR_DRIVER_PREDICT_H

#include "driver/growable.h"
#include "driver/packed_rows.h"
#include "support/vector.h"

extern growable<osmir_sparsevector_s*> Xsv;  // support vector j of the model
extern growable<double> xsv_square;          // Xsv[j] . Xsv[j], RBF only
extern int msv;                              // number of support vectors

// Prepares the count support vectors Xsv[0 .. count - 1]: their squared
// norms for the RBF kernel; then sets msv to count.
void adapt_support_vectors(int count);

// The configured kernel between X[i] and Xsv[j]; the closure is ignored.
// Unlike the training kernel it does not count evaluations, and a value
// that is not finite is returned as it is.
double predictKernel(int i, int j, void* closure);

// The configured kernel between row i of `rows` and every support vector,
// into values[0 .. msv - 1]; `rows` and `svs` are packed copies of X and
// Xsv. Dense rows are taken against four dense support vectors at a time.
// With `scratch`, a zeroed array of at least the larger width of rows and
// svs, left zeroed, the other dot products scatter row i into it and gather
// each finite support vector (driver/packed_rows): the same values.
void kernel_row_values(const packed_rows& rows, const packed_rows& svs, int i,
                       double* values, double* scratch = nullptr);

// Writes the decision value of every row X[0 .. m - 1] to decisions[0 ..
// m - 1]. The values are those of predictKernel in the order above, but
// dense rows are taken against four dense support vectors at a time from
// packed copies of both lists, which exist only during the call. The rows
// are shared out in whole chunks among up to `threads` threads, so every
// row's value is the same for every count. With `products` the dot
// products of rows whose values are all finite come from matrix products
// through R's BLAS instead: the same formula, the dot products summed in
// BLAS's order.
void decision_values(double* decisions, int threads = 1, bool products = false);

// The decision values of every row of X for every pair of `classes`
// classes, one against one. The support vectors of class c are Xsv[starts[c]
// .. starts[c + 1] - 1]; coefficients is an msv x (classes - 1) matrix by
// columns, where a support vector of class c holds its coefficient against
// class o < c in column o and against o > c in column o - 1; rho holds the
// bias of each pair. Pairs are in the order (0, 1), (0, 2), ..., (1, 2),
// ...; decisions is an m x pairs matrix by columns. The value of pair (a, b)
// is positive on b's side, as in a two-class model whose first class is a.
// Threads and products as for decision_values.
void pair_decision_values(int classes, const int* starts,
                          const double* coefficients, const double* rho,
                          double* decisions, int threads = 1,
                          bool products = false);

#endif

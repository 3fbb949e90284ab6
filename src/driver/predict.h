// Prediction: the decision values of new rows under a trained model, by the
// kernel expansion directly, without solver or cache.
//
// A computation reads one decision_data: the kernel, the new rows and the
// support vectors (both borrowed), their squared norms and the number of
// coordinates of the new rows. Nothing else is read or written, so any
// number of computations may run at once, beside any training. Indices: i
// is a new row, j a support vector.
//
// The decision value of row i is s = sum over j of alpha[j] * K(row i,
// sv j) - bias, summed from -bias up in the order of j. A kernel value that
// is not finite is kept as it is: its row's decision says so.
//
// The written prediction entry keeps the driver's process-wide form: the
// model's support vectors in Xsv[0 .. msv - 1] with their coefficients in
// alpha[0 .. msv - 1] and the bias in b0, the new rows in the driver's
// X[0 .. m - 1], prepared by adapt_data, and the configured kernel. Whoever
// appends rows to Xsv destroys them, as for X. global_decision_data gives
// that state as a decision_data.
#ifndef OSMIR_DRIVER_PREDICT_H
#define OSMIR_DRIVER_PREDICT_H

#include "driver/growable.h"
#include "driver/packed_rows.h"
#include "support/kernel.h"
#include "support/vector.h"

#include <vector>

// What one computation of decision values reads. The norms are those of
// squared_norms, read only by the RBF kernel (and may be null for another).
struct decision_data {
  osmir_kernel_s kernel = {2, 1.0, 3.0, 0.0};
  osmir_sparsevector_s* const* rows = nullptr;  // new row i is rows[i]
  int m = 0;                                    // new rows
  const double* row_norms = nullptr;            // rows[i] . rows[i]
  osmir_sparsevector_s* const* svs = nullptr;   // support vector j is svs[j]
  int msv = 0;                                  // support vectors
  const double* sv_norms = nullptr;             // svs[j] . svs[j]
  int columns = 0;                              // coordinates of the new rows
  // Packed copies of the new rows and of the support vectors made by the
  // caller, both or neither; where given, rows and svs are not read and
  // may be null. Without them every computation packs its own.
  const packed_rows* packed = nullptr;
  const packed_rows* packed_svs = nullptr;
};

// norms[k] = rows[k] . rows[k] for k < n when the kernel is RBF, the only
// one that reads them; otherwise norms is left empty.
void squared_norms(const osmir_kernel_s& kernel,
                   osmir_sparsevector_s* const* rows, int n,
                   std::vector<double>& norms);

// The same for every row of a packed copy, the same values bit for bit.
void squared_norms(const osmir_kernel_s& kernel, const packed_rows& rows,
                   std::vector<double>& norms);

// Replaces `copy` by the first `count` rows of a column-major matrix of
// nrow rows and ncol columns, its zeros left out: the copy pack_rows makes
// of the sparse rows of that matrix.
void pack_matrix_rows(const double* elements, int nrow, int ncol, int count,
                      packed_rows& copy);

extern growable<osmir_sparsevector_s*> Xsv;  // support vector j of the model
extern growable<double> xsv_square;          // Xsv[j] . Xsv[j], RBF only
extern int msv;                              // number of support vectors

// Prepares the count support vectors Xsv[0 .. count - 1]: their squared
// norms for the RBF kernel; then sets msv to count.
void adapt_support_vectors(int count);

// The process-wide state above (X, m, x_square, Xsv, msv, xsv_square,
// max_index and the configured kernel) as a decision_data.
decision_data global_decision_data();

// The configured kernel between X[i] and Xsv[j]; the closure is ignored.
// Unlike the training kernel it does not count evaluations, and a value
// that is not finite is returned as it is.
double predictKernel(int i, int j, void* closure);

// The kernel between new row i and every support vector of `data`, into
// values[0 .. msv - 1]; `rows` and `svs` are packed copies of its rows and
// support vectors. Dense rows are taken against four dense support vectors at a time.
// With `scratch`, a zeroed array of at least the larger width of rows and
// svs, left zeroed, the other dot products scatter row i into it and gather
// each finite support vector (driver/packed_rows): the same values.
void kernel_row_values(const decision_data& data, const packed_rows& rows,
                       const packed_rows& svs, int i, double* values,
                       double* scratch = nullptr);

// Writes the decision value of every new row of `data` to decisions[0 ..
// m - 1] under the coefficients alpha[0 .. msv - 1] and the bias. The
// values are those of predictKernel in the order above, but dense rows are
// taken against four dense support vectors at a time from packed copies of
// both lists, which exist only during the call; where every support vector
// is dense of one length, rows dense of that length take their values
// several rows at a time from a packed expansion of them
// (support/dense_kernel), the same values. The rows are shared out in
// whole chunks among up to `threads` threads, so every row's value is the
// same for every count. With `products` the dot products of rows whose
// values are all finite come from matrix products through R's BLAS
// instead: the same formula, the dot products summed in BLAS's order.
void decision_values(const decision_data& data, const double* alpha,
                     double bias, double* decisions, int threads = 1,
                     bool products = false);

// decision_values over the process-wide state, with alpha and b0.
void decision_values(double* decisions, int threads = 1, bool products = false);

// The decision values of every new row of `data` for every pair of
// `classes` classes, one against one. The support vectors of class c are
// svs[starts[c] .. starts[c + 1] - 1]; coefficients is an msv x (classes -
// 1) matrix by columns, where a support vector of class c holds its
// coefficient against class o < c in column o and against o > c in column
// o - 1; rho holds the bias of each pair. Pairs are in the order (0, 1),
// (0, 2), ..., (1, 2), ...; decisions is an m x pairs matrix by columns.
// The value of pair (a, b) is positive on b's side, as in a two-class model
// whose first class is a. Threads and products as for decision_values.
// The sums of a block of rows run class by class, one vector lane a sum
// (driver/predict.cpp), each in exactly the order above.
void pair_decision_values(const decision_data& data, int classes,
                          const int* starts, const double* coefficients,
                          const double* rho, double* decisions,
                          int threads = 1, bool products = false);

#endif

// Training set: the examples as sparse rows with their labels, the number of
// prepared examples, the number of coordinates and the squared norm of each
// row, plus the driver's kernel between two examples and the configured
// kernel's settings.
//
// Examples are indexed 0 .. m - 1; coordinates 0 .. max_index - 1. X holds
// borrowed pointers: whoever appends a row destroys it, and emptying X
// releases nothing. x_square is kept only for the RBF kernel, which needs
// it for every example it is evaluated on. resetVars empties or zeroes all
// of this except kernel_type_table.
//
// The kernel reads a copy of rows 0 .. m - 1: a dense matrix where that
// takes at most twice the memory of the packed copy, its values formed by
// the dense kernel (support/dense_kernel); else a packed copy
// (driver/packed_rows), its values formed by osmir_kernel_from_dot. Either
// way a value is a function of its two rows only, the same from kernel(),
// kernel_row() and the expansions. The copy is made at the first kernel
// call after adapt_data, so a caller that never asks for a kernel value
// (prediction) never pays for it, and it holds the rows as they were then;
// discard_row_copy gives its memory back.
//
// Finite rows give a finite RBF value. Other kernels can still overflow
// on finite rows; the training kernel then ends the call with an error
// that names the kernel and the rows, since no solver step means anything
// once a value is not finite.
#ifndef OSMIR_DRIVER_TRAINSET_H
#define OSMIR_DRIVER_TRAINSET_H

#include "driver/growable.h"
#include "driver/options.h"
#include "support/kernel.h"
#include "support/vector.h"

#include <cstddef>
#include <cstdint>

extern growable<osmir_sparsevector_s*> X;  // row of example i
extern growable<int> Y;                    // label of example i: +1 or -1
extern int m;                              // examples prepared by adapt_data
extern int max_index;                      // number of coordinates
extern growable<double> x_square;          // X[i] . X[i], RBF only
extern std::int64_t kcalcs;                // kernel values since the reset
extern int kernel_threads;                 // threads that kernel_row,
                                           // kernel_expansions and the
                                           // training's kernel cache may
                                           // use, >= 1

// Names of the kernel types, indexed by kernel_type.
extern const char* const kernel_type_table[4];

// The configured kernel between examples i and j; has the kernel cache's
// osmir_kernel_fn signature and ignores the closure. Indices are not
// checked. A value that is not finite ends the call with a
// std::runtime_error naming the kernel, its settings and the rows
// (1-based); building it touches nothing of R.
double kernel(int i, int j, void* closure);

// values[t] = kernel(i, js[t]) for t < count, the cache's
// osmir_kernel_row_fn: the same values, formed several at a time, and in
// blocks on kernel_threads threads. Errors as kernel(); the same values
// and error for every number of threads.
void kernel_row(int i, const int* js, int count, double* values, void* closure);

// sum_k coefficients[k] * kernel(i, rows[k]) over n rows, with the same
// kernel values, term k added into lane k mod 4 (each lane in increasing
// k) and the lanes as (l0 + l1) + (l2 + l3).
double kernel_expansion(int i, const int* rows, const double* coefficients,
                        std::size_t n);

// The configured kernel and its settings, for osmir_kernel_from_dot.
inline osmir_kernel_s configured_kernel() {
  return osmir_kernel_s{kernel_type, kgamma, degree, coef0};
}

// The squared norm of row i for the kernel formula: norms[i] for the RBF
// kernel, the only one that reads it and the only one for which the norms
// are kept, and 0 otherwise.
inline double kernel_norm(const growable<double>& norms, int i) {
  return kernel_type == 2 ? norms[i] : 0.0;
}

// Prepares the count rows appended at X[m] .. X[m + count - 1]: their
// squared norms for the RBF kernel and the kgamma default of 1 / max_index,
// then advances m. max_index must be set first. Discards the row copy.
void adapt_data(int count);

// sums[t] = kernel_expansion(first + t, rows, coefficients, n) for t <
// count, the examples shared out among kernel_threads threads; the same
// sums and error for every number of threads.
void kernel_expansions(int first, int count, const int* rows,
                       const double* coefficients, std::size_t n,
                       double* sums);

// sums[t] = kernel_expansion(targets[t], rows, coefficients, n) for t <
// count, as kernel_expansions forms them; the cache's
// osmir_kernel_expansions_fn.
void kernel_expansions_at(const int* targets, int count, const int* rows,
                          const double* coefficients, int n, double* sums,
                          void* closure);

// Frees the kernel's copy of the rows; the next kernel call makes it anew.
// Whoever releases rows of X calls it.
void discard_row_copy();

#endif

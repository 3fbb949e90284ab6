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
// discard_row_copy gives its memory back. Rows that come in the dense
// layout already (kernel_data::dense_rows) are not copied: the copy then
// holds their addresses only.
//
// Finite rows give a finite RBF value. Other kernels can still overflow
// on finite rows; the training kernel then ends the call with an error
// that names the kernel and the rows, since no solver step means anything
// once a value is not finite.
#ifndef OSMIR_DRIVER_TRAINSET_H
#define OSMIR_DRIVER_TRAINSET_H

#include "driver/growable.h"
#include "driver/options.h"
#include "driver/packed_rows.h"
#include "support/dense_kernel.h"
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

// The kernel's copy of rows 0 .. m - 1 of a training: either dense, row r
// at dense_row[r] with dense_length values (zeros where the row has no
// pair, the length a multiple of 4), whole when dense_count == m; or
// packed, whole when packed.count == m. tried is set once a copy of the
// current rows was attempted, so that a set whose rows are not all there
// is not scanned again on every kernel call. Also the expansion of the
// last expansion call over the dense copy, packed for the dense kernel,
// with the list and coefficients it was packed from (a pass over every
// example asks for the same expansion chunk after chunk), and the scatter
// arrays of the packed copy's dot products, one per thread. Made and
// compared on the training's own thread only.
struct kernel_copy {
  std::vector<double> dense_values;
  std::vector<const double*> dense_row;
  std::size_t dense_length = 0;
  int dense_count = 0;
  packed_rows packed;
  bool tried = false;
  osmir_dense_expansion expansion;
  std::vector<int> expansion_rows;
  std::vector<double> expansion_coefficients;
  scatter_arrays scatter;
};

// What one training's kernel reads: the kernel and its settings, the rows
// of its examples (borrowed, read only; they may be rows shared with other
// trainings), their squared norms (RBF only), the threads its kernel rows
// may use, where it counts its kernel values, and its own copy of the rows.
// The closure of the training's kernel cache points at one of these.
struct kernel_data {
  osmir_kernel_s kernel = {2, 1.0, 3.0, 0.0};
  osmir_sparsevector_s* const* rows = nullptr;  // example i is rows[i]
  // Or, where the rows came as a dense matrix that the kernel copies
  // densely (dense_copy_fits), example i as dense_length values at
  // dense_rows[i] in the kernel's layout (zeros past the row's pairs,
  // +0.0 for a zero of either sign): the kernel reads these in place of a
  // copy, and rows may be null. Borrowed, read only.
  const double* const* dense_rows = nullptr;
  std::size_t dense_length = 0;
  int m = 0;                                    // examples
  std::size_t held = 0;                         // rows there, at least m
                                                // for the kernel to copy
  const double* norms = nullptr;                // rows[i] . rows[i], RBF
  int threads = 1;                              // >= 1
  std::int64_t* kcalcs = nullptr;               // kernel values counted
  kernel_copy* copy = nullptr;                  // owned by the training
};

// Whether the kernel copies `rows` rows of `pairs` pairs in all, none
// wider than `width` coordinates, densely (rows of dense_copy_length(width)
// values): where that takes at most twice the memory of the packed copy.
bool dense_copy_fits(std::size_t rows, std::size_t pairs, int width);
inline std::size_t dense_copy_length(int width) {
  return (static_cast<std::size_t>(width) + 3) / 4 * 4;
}

// The process-wide training set above as a kernel_data, with the copy
// that the functions below use when their closure is null.
kernel_data global_kernel_data();

// Frees a copy of rows; the next kernel call makes it anew.
void discard_copy(kernel_copy& copy);

// The configured kernel between examples i and j; has the kernel cache's
// osmir_kernel_fn signature: the closure is a kernel_data, or null for the
// process-wide training set (global_kernel_data). Indices are not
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

// kernel_row, kernel_expansion and kernel_expansions over the training a
// kernel_data describes; the functions above are these over the closure
// or the process-wide set.
void kernel_row_of(const kernel_data& data, int i, const int* js, int count,
                   double* values);
double kernel_expansion_of(const kernel_data& data, int i, const int* rows,
                           const double* coefficients, std::size_t n);
void kernel_expansions_of(const kernel_data& data, int first, int count,
                          const int* rows, const double* coefficients,
                          std::size_t n, double* sums);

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

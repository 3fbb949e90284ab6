// Training set: the examples as sparse rows with their labels, the number of
// prepared examples, the number of coordinates and the squared norm of each
// row, plus the driver's kernel between two examples and the kernel formula
// that training and prediction share.
//
// Examples are indexed 0 .. m - 1; coordinates 0 .. max_index - 1. X holds
// borrowed pointers: whoever appends a row destroys it, and emptying X
// releases nothing. x_square is kept only for the RBF kernel, which needs
// it for every example it is evaluated on. resetVars empties or zeroes all
// of this except kernel_type_table.
//
// The kernel forms its dot products from a compact copy of rows 0 .. m - 1
// (12 bytes a pair, all rows in one block): a row's record and its pairs
// are then one memory access away instead of two. The copy is made at the
// first kernel call after adapt_data, so a caller that never asks for a
// kernel value (prediction) never pays for it, and it holds the rows as
// they were then; discard_row_copy gives its memory back.
//
// Finite rows give a finite RBF value: where the squared norms or the dot
// product have overflowed, the distance is summed over the rows instead.
// Other kernels can still overflow on finite rows; the training kernel
// then ends the call with an error that names the kernel and the rows,
// since no solver step means anything once a value is not finite.
#ifndef OSMIR_DRIVER_TRAINSET_H
#define OSMIR_DRIVER_TRAINSET_H

#include "driver/growable.h"
#include "driver/options.h"
#include "support/vector.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern growable<osmir_sparsevector_s*> X;  // row of example i
extern growable<int> Y;                    // label of example i: +1 or -1
extern int m;                              // examples prepared by adapt_data
extern int max_index;                      // number of coordinates
extern growable<double> x_square;          // X[i] . X[i], RBF only
extern std::int64_t kcalcs;                // kernel calls since the reset

// Names of the kernel types, indexed by kernel_type.
extern const char* const kernel_type_table[4];

// The configured kernel between examples i and j; has the kernel cache's
// osmir_kernel_fn signature and ignores the closure. Indices are not
// checked. A value that is not finite ends the call with a
// std::runtime_error naming the kernel, its settings and the rows
// (1-based); building it touches nothing of R.
double kernel(int i, int j, void* closure);

// sum_k coefficients[k] * kernel(i, rows[k]) over n rows, with the same
// kernel values and the same order of additions as that loop, but faster
// where the rows are dense.
double kernel_expansion(int i, const int* rows, const double* coefficients,
                        std::size_t n);

// |a - b|^2 summed over the indices of either row in increasing order, a
// missing entry reading as 0.
double squared_distance(const osmir_sparsevector_s* a,
                        const osmir_sparsevector_s* b);

// The configured kernel between row i of a_rows and row j of b_rows, given
// their dot product d. Only the RBF kernel reads the rows and the squared
// norms beside them: |a - b|^2 = |a|^2 + |b|^2 - 2d, so that one dot
// product suffices, or the directly summed distance where that is not
// finite. Inline because the training kernel calls it for every value.
inline double kernel_from_dot(double d,
                              const growable<osmir_sparsevector_s*>& a_rows,
                              const growable<double>& a_norms, int i,
                              const growable<osmir_sparsevector_s*>& b_rows,
                              const growable<double>& b_norms, int j) {
  switch (kernel_type) {
    case 0:
      return d;
    case 1:
      return std::pow(kgamma * d + coef0, degree);
    case 2: {
      double distance = (a_norms[i] + b_norms[j]) - 2 * d;
      if (!std::isfinite(distance))
        distance = squared_distance(a_rows[i], b_rows[j]);
      return std::exp(-kgamma * distance);
    }
    case 3:
      return std::tanh(kgamma * d + coef0);
    default:
      return 0.0;
  }
}

// Prepares the count rows appended at X[m] .. X[m + count - 1]: their
// squared norms for the RBF kernel and the kgamma default of 1 / max_index,
// then advances m. max_index must be set first. Discards the row copy.
void adapt_data(int count);

// Frees the kernel's copy of the rows; the next kernel call makes it anew.
// Whoever releases rows of X calls it.
void discard_row_copy();

#endif

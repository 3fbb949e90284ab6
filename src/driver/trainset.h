// Training set: the examples as sparse rows with their labels, the number of
// prepared examples, the number of coordinates and the squared norm of each
// row, plus the driver's kernel between two examples.
//
// Examples are indexed 0 .. m - 1; coordinates 0 .. max_index - 1. X holds
// borrowed pointers: whoever appends a row destroys it, and emptying X
// releases nothing. x_square is kept only for the RBF kernel, which needs
// it for every example it is evaluated on. resetVars empties or zeroes all
// of this except kernel_type_table.
//
// adapt_data also keeps a compact copy of the prepared rows' pairs (12
// bytes a pair, all rows in one block), from which the kernel forms its dot
// products: a row's record and its pairs are then one memory access away
// instead of two. The copy holds the rows as they were when prepared; it
// is used only while every example 0 .. m - 1 is in it, so after a reset
// (m = 0) the kernel reads X until the next adapt_data.
#ifndef OSMIR_DRIVER_TRAINSET_H
#define OSMIR_DRIVER_TRAINSET_H

#include "driver/growable.h"
#include "support/vector.h"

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
// checked.
double kernel(int i, int j, void* closure);

// Prepares the count rows appended at X[m] .. X[m + count - 1]: their
// squared norms for the RBF kernel and the kgamma default of 1 / max_index,
// then advances m. max_index must be set first.
void adapt_data(int count);

#endif

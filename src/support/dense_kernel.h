// Kernel values between dense rows, several at a time, and the exponential
// of the radial kernel.
//
// Each value here is defined by one fixed sequence of double operations,
// which the portable code, the AVX2 code and, for kernel rows and packed
// expansions, the AVX-512 code (the best the processor has, chosen once at
// load time on x86-64) all perform, lane for lane, with no fused
// multiply-add. A value is therefore the same bit for bit whichever code
// forms it, alone or in a group, on any thread.
//
// A row is an array of `length` doubles. The sum over the features of a
// pair of rows runs in four lanes, feature t in lane t mod 4, features past
// the end of the rows reading as 0 on both sides; the lanes are then added
// as (l0 + l1) + (l2 + l3). For the radial kernel the terms are (a - b)^2
// and the value is osmir_exp(-gamma * distance); for the other kernels the
// terms are a * b and the value is the formula of support/kernel.h on that
// dot product. An expansion sum_k c_k K(a, b_k) runs in four lanes the same
// way, term k in lane k mod 4, each lane summed in increasing k from 0.
//
// Row lists are given as pointers and an optional index: row k of a list is
// rows[index[k]], or rows[k] where index is null.
#ifndef OSMIR_SUPPORT_DENSE_KERNEL_H
#define OSMIR_SUPPORT_DENSE_KERNEL_H

#include "support/kernel.h"

#include <cstddef>
#include <vector>

// e^x within a few units in the last place of the libm value for x from
// about -708 to 709.78 (relative error below 1e-15); below that, values
// under the smallest normal double are rounded once into the subnormals
// and reach exactly 0 near -745.2; +inf above 709.78, 0 at -inf, NaN as
// given.
double osmir_exp(double x);

// y[t] = osmir_exp(x[t]) for t < n; y may be x.
void osmir_exp_array(const double* x, double* y, std::size_t n);

// The kernel between rows a and b of `length` values.
double osmir_dense_kernel(const osmir_kernel_s& kernel, const double* a,
                          const double* b, std::size_t length);

// values[t] = osmir_dense_kernel(kernel, a, row t of the list) for t <
// count; returns whether every value is finite.
bool osmir_dense_kernel_row(const osmir_kernel_s& kernel, const double* a,
                            const double* const* rows, const int* index,
                            std::size_t count, std::size_t length,
                            double* values);

// sums[r] = sum_k coefficients[k] * K(a[r], row k of the list) over the n
// rows of the list, for r < count, summed in lanes as above.
void osmir_dense_kernel_expansions(const osmir_kernel_s& kernel,
                                   const double* const* a, std::size_t count,
                                   const double* const* rows, const int* index,
                                   const double* coefficients, std::size_t n,
                                   std::size_t length, double* sums);

// The rows and coefficients of an expansion, as given and, for the vector
// code, also laid out for reading many times: the rows four (AVX2) or
// eight (AVX-512) at a time, feature-major, so that one vector holds a
// feature of that many rows. Packed under one code path, it is read by the
// packed code of that path only; under another path, the list is read. Made by
// osmir_dense_pack_expansion on one thread, then only read, by any thread;
// the rows, index and coefficients given must outlive it unchanged.
struct osmir_dense_expansion {
  // Moved, never copied: blocks points into storage.
  osmir_dense_expansion() = default;
  osmir_dense_expansion(const osmir_dense_expansion&) = delete;
  osmir_dense_expansion& operator=(const osmir_dense_expansion&) = delete;
  osmir_dense_expansion(osmir_dense_expansion&&) = default;
  osmir_dense_expansion& operator=(osmir_dense_expansion&&) = default;

  const double* const* rows = nullptr;
  const int* index = nullptr;
  const double* coefficients = nullptr;
  std::size_t n = 0;
  std::size_t length = 0;
  // Block b, from blocks + w * length * b for the width w, holds rows
  // wb .. wb + w - 1 of the list, feature t of row wb + j at [wt + j];
  // rows past n are zeros. Null, width 0, where the code path is the
  // portable one.
  const double* blocks = nullptr;
  std::size_t width = 0;
  // The coefficients, zeros past n up to a whole block.
  std::vector<double> block_coefficients;
  std::vector<double> storage;
};

void osmir_dense_pack_expansion(const double* const* rows, const int* index,
                                const double* coefficients, std::size_t n,
                                std::size_t length,
                                osmir_dense_expansion& expansion);

// sums[r] = sum_k coefficients[k] * K(a[r], row k) over the packed
// expansion, for r < count: the same values, bit for bit, as
// osmir_dense_kernel_expansions over the list it was packed from.
void osmir_dense_packed_expansions(const osmir_kernel_s& kernel,
                                   const double* const* a, std::size_t count,
                                   const osmir_dense_expansion& expansion,
                                   double* sums);

// values[r * stride + k] = osmir_dense_kernel(kernel, a[r], row k of the
// list the expansion was packed from), for r < count and k < n: the same
// values bit for bit, several rows of a against each block of the packed
// rows. The expansion's coefficients are not read.
void osmir_dense_packed_kernel_values(const osmir_kernel_s& kernel,
                                      const double* const* a,
                                      std::size_t count,
                                      const osmir_dense_expansion& expansion,
                                      double* values, std::size_t stride);

// Whether index[t] < bound for every t < count: many indices at a time.
bool osmir_indices_below(const int* index, std::size_t count, int bound);

// The code that forms the values: 0 portable, 1 AVX2, 2 AVX-512 for
// kernel rows and packed expansions and AVX2 for the rest. Setting a path
// the processor lacks is refused (false). For tests, from the main thread and
// outside any parallel work.
int osmir_dense_code_path();
bool osmir_set_dense_code_path(int path);

#endif

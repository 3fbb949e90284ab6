// Packed rows: a compact copy of sparse rows for the kernel's dot products,
// all pairs in one block of 12 bytes a pair, so that a row's record and its
// pairs are one memory access away instead of two.
//
// Rows are numbered 0 .. count - 1 as in the list they were copied from;
// the pairs of row r, in list order, are entries start[r] .. start[r + 1] - 1
// of index and value. dense[r] is set when row r's indices are 0, 1, 2, ...
// without a gap, as in a row of a matrix without zeros: two dense rows of
// the same length then pair their values slot by slot. The copy holds the
// rows as they were when packed. finite[r] is set when every value of row r
// is finite; width is one more than the largest index of any row.
//
// Scatter and gather: the dot products of one fixed row with many others
// can also be formed by writing the fixed row's values into a zeroed array
// of `width` doubles (scatter_row) and, for each other row, summing its
// values times the array's entries at its indices in increasing order
// (gathered_dot_product). That adds the products of the common indices in
// the merge's order, plus products with a zero entry, which are +0.0 or
// -0.0: a sum started at +0.0 is never -0.0, so they leave it as it is, and
// the result is the merge's bit for bit as long as the gathered row is
// finite (0 * Inf would be NaN); rows that are not go through the merge.
// unscatter_row zeroes the array again by walking the row's indices.
#ifndef OSMIR_DRIVER_PACKED_ROWS_H
#define OSMIR_DRIVER_PACKED_ROWS_H

#include "support/vector.h"

#include <cstddef>
#include <vector>

struct packed_rows {
  std::vector<std::size_t> start;     // count + 1 offsets into index and value
  std::vector<int> index;             // coordinate of every pair
  std::vector<double> value;          // value of every pair
  std::vector<unsigned char> dense;   // 1: the row's indices are 0 .. n - 1
  std::vector<unsigned char> finite;  // 1: every value of the row is finite
  int width = 0;                      // largest index + 1 over all rows
  int count = 0;                      // rows copied; 0 until a copy is whole
};

// Replaces the copy by one of rows[0 .. n - 1], at the exact size. count is
// set only once every row is in, so a copy cut short by a failed allocation
// reads as empty.
void pack_rows(packed_rows& copy, const osmir_sparsevector_s* const* rows,
               int n);

// Empties the copy and gives its memory back.
void clear_packed_rows(packed_rows& copy);

// The dot product of row i of a and row j of b: the same merge, in the same
// order of additions, as osmir_sparsevector_dot_product over the rows
// themselves.
double packed_dot_product(const packed_rows& a, int i, const packed_rows& b,
                          int j);

// scatter_row writes row i's values into `scratch` at their indices, and
// unscatter_row sets them back to 0.0; scratch holds at least copy.width
// values, all 0.0 before scatter_row.
inline void scatter_row(const packed_rows& copy, int i, double* scratch) {
  const int* index = copy.index.data();
  const double* value = copy.value.data();
  for (std::size_t p = copy.start[i], end = copy.start[i + 1]; p < end; p++)
    scratch[index[p]] = value[p];
}

inline void unscatter_row(const packed_rows& copy, int i, double* scratch) {
  const int* index = copy.index.data();
  for (std::size_t p = copy.start[i], end = copy.start[i + 1]; p < end; p++)
    scratch[index[p]] = 0.0;
}

// The dot product of the scattered row with row j of b, which must be
// finite and whose indices lie below the scratch array's length: the value
// packed_dot_product gives with the scattered row, bit for bit.
inline double gathered_dot_product(const double* scratch, const packed_rows& b,
                                   int j) {
  const int* index = b.index.data();
  const double* value = b.value.data();
  double sum = 0.0;
  for (std::size_t q = b.start[j], end = b.start[j + 1]; q < end; q++)
    sum += scratch[index[q]] * value[q];
  return sum;
}

// gathered_dot_product for rows j[0] .. j[3] of b into d[0] .. d[3], as four
// independent sums, each added in the same order as alone.
inline void gathered_dot_products4(const double* scratch, const packed_rows& b,
                                   const int* j, double* d) {
  const int* index = b.index.data();
  const double* value = b.value.data();
  std::size_t p[4], end[4];
  std::size_t common = static_cast<std::size_t>(-1);
  for (int r = 0; r < 4; r++) {
    p[r] = b.start[j[r]];
    end[r] = b.start[j[r] + 1];
    if (end[r] - p[r] < common) common = end[r] - p[r];
  }
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t k = 0; k < common; k++) {
    s0 += scratch[index[p[0] + k]] * value[p[0] + k];
    s1 += scratch[index[p[1] + k]] * value[p[1] + k];
    s2 += scratch[index[p[2] + k]] * value[p[2] + k];
    s3 += scratch[index[p[3] + k]] * value[p[3] + k];
  }
  double sums[4] = {s0, s1, s2, s3};
  for (int r = 0; r < 4; r++) {
    double sum = sums[r];
    for (std::size_t q = p[r] + common; q < end[r]; q++)
      sum += scratch[index[q]] * value[q];
    d[r] = sum;
  }
}

// Scatter arrays of `width` doubles, one per thread of a run_tasks call,
// allocated on the calling thread before the tasks run. None are kept when
// width exceeds scatter_width_limit (2^20 columns, 8 MB an array), and
// there are no more arrays than fit in scatter_bytes_limit (16 MB) together;
// a thread without one takes the merge, which gives the same values.
const std::size_t scatter_width_limit = std::size_t(1) << 20;
const std::size_t scatter_bytes_limit = std::size_t(16) << 20;

struct scatter_arrays {
  std::vector<std::vector<double>> per_thread;
  std::size_t width = 0;
};

// Makes `arrays` hold `threads` zeroed arrays of at least `width` values,
// or as many as the byte limit allows (none when width is 0 or above the
// width limit); arrays already there are kept.
void prepare_scatter_arrays(scatter_arrays& arrays, int threads,
                            std::size_t width);

// Gives the arrays' memory back.
void clear_scatter_arrays(scatter_arrays& arrays);

// The array of the calling thread (its number in the OpenMP team of the
// run_tasks call, 0 outside one), or null when there is none for it, as
// inside a nested parallel region.
double* thread_scatter_array(scatter_arrays& arrays);

inline std::size_t packed_length(const packed_rows& copy, int r) {
  return copy.start[r + 1] - copy.start[r];
}

inline const double* packed_values(const packed_rows& copy, int r) {
  return copy.value.data() + copy.start[r];
}

// Row r of the copy is dense and has `length` pairs.
inline bool dense_of_length(const packed_rows& copy, int r,
                            std::size_t length) {
  return copy.dense[r] && packed_length(copy, r) == length;
}

// The dot products of a with b[0] .. b[3], n values each, as four
// independent sums, each in the order packed_dot_product gives two dense
// rows of length n.
inline void dense_dot_products4(const double* a, const double* const* b,
                                std::size_t n, double* d) {
  const double* b0 = b[0];
  const double* b1 = b[1];
  const double* b2 = b[2];
  const double* b3 = b[3];
  double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
  for (std::size_t t = 0; t < n; t++) {
    d0 += a[t] * b0[t];
    d1 += a[t] * b1[t];
    d2 += a[t] * b2[t];
    d3 += a[t] * b3[t];
  }
  d[0] = d0;
  d[1] = d1;
  d[2] = d2;
  d[3] = d3;
}

#endif

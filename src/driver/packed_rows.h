// Packed rows: a compact copy of sparse rows for the kernel's dot products,
// all pairs in one block of 12 bytes a pair, so that a row's record and its
// pairs are one memory access away instead of two.
//
// Rows are numbered 0 .. count - 1 as in the list they were copied from;
// the pairs of row r, in list order, are entries start[r] .. start[r + 1] - 1
// of index and value. dense[r] is set when row r's indices are 0, 1, 2, ...
// without a gap, as in a row of a matrix without zeros: two dense rows of
// the same length then pair their values slot by slot. The copy holds the
// rows as they were when packed.
#ifndef OSMIR_DRIVER_PACKED_ROWS_H
#define OSMIR_DRIVER_PACKED_ROWS_H

#include "support/vector.h"

#include <cstddef>
#include <vector>

struct packed_rows {
  std::vector<std::size_t> start;    // count + 1 offsets into index and value
  std::vector<int> index;            // coordinate of every pair
  std::vector<double> value;         // value of every pair
  std::vector<unsigned char> dense;  // 1: the row's indices are 0 .. n - 1
  int count = 0;                     // rows copied; 0 until a copy is whole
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

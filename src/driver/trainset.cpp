// Training-set storage, the driver's kernel and the preparation of new rows.
#include "driver/trainset.h"

#include "driver/options.h"

#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

growable<osmir_sparsevector_s*> X;
growable<int> Y;
int m = 0;
int max_index = 0;
growable<double> x_square;
std::int64_t kcalcs = 0;

// Compact copy of rows 0 .. packed_rows - 1: the pairs of row r, in list
// order, are entries row_start[r] .. row_start[r + 1] - 1 of pair_index and
// pair_value. row_dense[r] is set when row r's indices are 0, 1, 2, ...
// without a gap, as in a row of a matrix without zeros. copy_tried is set
// once a copy of the current rows was attempted, so that a set whose rows
// are not all in X is not scanned again on every kernel call.
static std::vector<std::size_t> row_start;
static std::vector<int> pair_index;
static std::vector<double> pair_value;
static std::vector<unsigned char> row_dense;
static int packed_rows = 0;
static bool copy_tried = false;

// The dot product of two copied rows: the same merge, in the same order of
// additions, as osmir_sparsevector_dot_product over the rows themselves.
static double packed_dot_product(int i, int j) {
  const std::size_t a_begin = row_start[i], a_end = row_start[i + 1];
  const std::size_t b_begin = row_start[j], b_end = row_start[j + 1];
  const int* index = pair_index.data();
  const double* value = pair_value.data();
  double sum = 0.0;
  if (row_dense[i] && row_dense[j] && a_end - a_begin == b_end - b_begin) {
    // The same indices on both sides: the merge would pair them one by one.
    const double* va = value + a_begin;
    const double* vb = value + b_begin;
    const std::size_t n = a_end - a_begin;
    for (std::size_t k = 0; k < n; k++) sum += va[k] * vb[k];
    return sum;
  }
  std::size_t a = a_begin, b = b_begin;
  while (a < a_end && b < b_end) {
    int ia = index[a];
    int ib = index[b];
    if (ia == ib) {
      sum += value[a] * value[b];
      a++;
      b++;
    } else if (ia < ib) {
      a++;
    } else {
      b++;
    }
  }
  return sum;
}

void discard_row_copy() {
  std::vector<std::size_t>().swap(row_start);
  std::vector<int>().swap(pair_index);
  std::vector<double>().swap(pair_value);
  std::vector<unsigned char>().swap(row_dense);
  packed_rows = 0;
  copy_tried = false;
}

// Copies rows 0 .. m - 1 of X, at the exact size; without all of them in X
// there is no copy and the kernel reads X.
static void copy_rows() {
  copy_tried = true;
  if (m <= 0 || m > static_cast<int>(X.size())) return;
  std::size_t pairs = 0;
  for (int r = 0; r < m; r++) pairs += static_cast<std::size_t>(X[r]->npairs);
  row_start.reserve(static_cast<std::size_t>(m) + 1);
  row_dense.reserve(static_cast<std::size_t>(m));
  pair_index.reserve(pairs);
  pair_value.reserve(pairs);
  row_start.push_back(0);
  for (int r = 0; r < m; r++) {
    bool dense = true;
    int expected = 0;
    for (const osmir_sparsevector_pair_s* p = X[r]->pairs; p; p = p->next) {
      pair_index.push_back(p->index);
      pair_value.push_back(p->data);
      dense = dense && p->index == expected++;
    }
    row_start.push_back(pair_index.size());
    row_dense.push_back(dense ? 1 : 0);
  }
  packed_rows = m;
}

const char* const kernel_type_table[4] = {"linear", "polynomial", "rbf",
                                          "sigmoid"};

double squared_distance(const osmir_sparsevector_s* a,
                        const osmir_sparsevector_s* b) {
  double sum = 0.0;
  const osmir_sparsevector_pair_s* p = a->pairs;
  const osmir_sparsevector_pair_s* q = b->pairs;
  while (p || q) {
    double difference;
    if (!q || (p && p->index < q->index)) {
      difference = p->data;
      p = p->next;
    } else if (!p || q->index < p->index) {
      difference = -q->data;
      q = q->next;
    } else {
      difference = p->data - q->data;
      p = p->next;
      q = q->next;
    }
    sum += difference * difference;
  }
  return sum;
}

// Ends the training: the kernel between examples i and j is not finite.
// The kernel is named as the user names it, with the settings it reads.
[[noreturn]] static void nonfinite_kernel(int i, int j) {
  std::ostringstream text;
  text << "the ";
  switch (kernel_type) {
    case 0:
      text << "linear kernel";
      break;
    case 1:
      text << "polynomial kernel (degree " << degree << ", gamma " << kgamma
           << ", coef0 " << coef0 << ")";
      break;
    case 2:
      text << "radial kernel (gamma " << kgamma << ")";
      break;
    case 3:
      text << "sigmoid kernel (gamma " << kgamma << ", coef0 " << coef0 << ")";
      break;
    default:
      text << "kernel of type " << kernel_type;
      break;
  }
  text << " gives a value that is not finite ";
  if (i == j)
    text << "at row " << i + 1;
  else
    text << "between rows " << i + 1 << " and " << j + 1;
  text << (kernel_type == 1 ? "; lower the degree or scale the data"
                            : "; scale the data");
  throw std::runtime_error(text.str());
}

// Called for every kernel value the cache lacks: one sparse dot product and
// at most one library function, nothing allocated while the value is
// finite.
double kernel(int i, int j, void*) {
  kcalcs++;
  if (!copy_tried) copy_rows();
  const bool packed = packed_rows == m && i < packed_rows && j < packed_rows;
  double d = packed ? packed_dot_product(i, j)
                    : osmir_sparsevector_dot_product(X[i], X[j]);
  double value = kernel_from_dot(d, X, x_square, i, X, x_square, j);
  if (!std::isfinite(value)) nonfinite_kernel(i, j);
  return value;
}

// Four dense rows of row i's length at a time: their dot products with row
// i run as four independent sums, each in the order of packed_dot_product,
// so every kernel value is the one kernel() gives.
double kernel_expansion(int i, const int* rows, const double* coefficients,
                        std::size_t n) {
  if (!copy_tried) copy_rows();
  const bool packed = packed_rows == m && i < packed_rows && row_dense[i];
  const std::size_t length = packed ? row_start[i + 1] - row_start[i] : 0;
  const double* a = packed ? pair_value.data() + row_start[i] : nullptr;
  auto dense_like_i = [&](int j) {
    return j < packed_rows && row_dense[j] &&
           row_start[j + 1] - row_start[j] == length;
  };
  auto value_of = [&](double d, int j) {
    double value = kernel_from_dot(d, X, x_square, i, X, x_square, j);
    if (!std::isfinite(value)) nonfinite_kernel(i, j);
    return value;
  };
  double sum = 0.0;
  std::size_t k = 0;
  if (packed) {
    for (; k + 4 <= n; k += 4) {
      const int* j = rows + k;
      if (!(dense_like_i(j[0]) && dense_like_i(j[1]) && dense_like_i(j[2]) &&
            dense_like_i(j[3])))
        break;
      const double* b0 = pair_value.data() + row_start[j[0]];
      const double* b1 = pair_value.data() + row_start[j[1]];
      const double* b2 = pair_value.data() + row_start[j[2]];
      const double* b3 = pair_value.data() + row_start[j[3]];
      double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
      for (std::size_t t = 0; t < length; t++) {
        d0 += a[t] * b0[t];
        d1 += a[t] * b1[t];
        d2 += a[t] * b2[t];
        d3 += a[t] * b3[t];
      }
      kcalcs += 4;
      sum += coefficients[k] * value_of(d0, j[0]);
      sum += coefficients[k + 1] * value_of(d1, j[1]);
      sum += coefficients[k + 2] * value_of(d2, j[2]);
      sum += coefficients[k + 3] * value_of(d3, j[3]);
    }
  }
  for (; k < n; k++) sum += coefficients[k] * kernel(i, rows[k], nullptr);
  return sum;
}

void adapt_data(int count) {
  discard_row_copy();
  if (kernel_type == 2) {
    x_square.resize(static_cast<std::size_t>(m + count), 0.0);
    for (int k = 0; k < count; k++) {
      osmir_sparsevector_s* row = X[m + k];
      x_square[m + k] = osmir_sparsevector_dot_product(row, row);
    }
  }
  if (kgamma == -1.0) kgamma = 1.0 / static_cast<double>(max_index);
  m += count;
}

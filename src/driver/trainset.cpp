// Training-set storage, the driver's kernel and the preparation of new rows.
#include "driver/trainset.h"

#include "driver/options.h"
#include "driver/packed_rows.h"
#include "driver/tasks.h"

#include <cmath>
#include <cstddef>
#include <exception>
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
int kernel_threads = 1;

// The kernel's copy of rows 0 .. m - 1, whole when row_copy.count == m.
// copy_tried is set once a copy of the current rows was attempted, so that
// a set whose rows are not all in X is not scanned again on every kernel
// call.
static packed_rows row_copy;
static bool copy_tried = false;

void discard_row_copy() {
  clear_packed_rows(row_copy);
  copy_tried = false;
}

// Copies rows 0 .. m - 1 of X; without all of them in X there is no copy
// and the kernel reads X.
static void copy_rows() {
  copy_tried = true;
  if (m <= 0 || m > static_cast<int>(X.size())) return;
  pack_rows(row_copy, X.data(), m);
}

const char* const kernel_type_table[4] = {"linear", "polynomial", "rbf",
                                          "sigmoid"};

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

// The configured kernel between examples i and j given their dot product.
static inline double value_from_dot(double d, int i, int j) {
  return osmir_kernel_from_dot(
      configured_kernel(), d, kernel_norm(x_square, i),
      kernel_norm(x_square, j),
      [i, j] { return osmir_sparsevector_squared_distance(X[i], X[j]); });
}

// Called for every kernel value the cache lacks: one sparse dot product and
// at most one library function, nothing allocated while the value is
// finite.
double kernel(int i, int j, void*) {
  kcalcs++;
  if (!copy_tried) copy_rows();
  const int packed = row_copy.count;
  const bool both_packed = packed == m && i < packed && j < packed;
  double d = both_packed ? packed_dot_product(row_copy, i, row_copy, j)
                         : osmir_sparsevector_dot_product(X[i], X[j]);
  double value = value_from_dot(d, i, j);
  if (!std::isfinite(value)) nonfinite_kernel(i, j);
  return value;
}

// The dot products of row i with rows js[0 .. count - 1]: four dense rows of
// row i's length at a time as four independent sums, each in the order of
// packed_dot_product, the others one by one; d[t] is the one kernel() forms.
static void dot_products(int i, const int* js, int count, double* d) {
  const int packed = row_copy.count;
  const bool all_packed = packed == m && i < packed;
  const bool i_dense = all_packed && row_copy.dense[i];
  const std::size_t length = i_dense ? packed_length(row_copy, i) : 0;
  const double* a = i_dense ? packed_values(row_copy, i) : nullptr;
  auto dense_like_i = [&](int j) {
    return j < packed && dense_of_length(row_copy, j, length);
  };
  int t = 0;
  if (i_dense) {
    for (; t + 4 <= count; t += 4) {
      const int* j = js + t;
      if (dense_like_i(j[0]) && dense_like_i(j[1]) && dense_like_i(j[2]) &&
          dense_like_i(j[3])) {
        const double* b[4] = {packed_values(row_copy, j[0]),
                              packed_values(row_copy, j[1]),
                              packed_values(row_copy, j[2]),
                              packed_values(row_copy, j[3])};
        dense_dot_products4(a, b, length, d + t);
      } else {
        for (int u = 0; u < 4; u++)
          d[t + u] = packed_dot_product(row_copy, i, row_copy, j[u]);
      }
    }
  }
  for (; t < count; t++) {
    const int j = js[t];
    d[t] = all_packed && j < packed
               ? packed_dot_product(row_copy, i, row_copy, j)
               : osmir_sparsevector_dot_product(X[i], X[j]);
  }
}

// Kernel rows are formed in blocks of this many values, whatever the number
// of threads, so that every value is formed by the same code path (and the
// dot products grouped by four from the same offsets) for every count.
static const int kernel_block = 512;

// values[t] = kernel(i, js[t]) for t < count (at most one block), without
// counting: the dot products first, then the formula over all of them.
static void block_values(int i, const int* js, int count, double* values) {
  dot_products(i, js, count, values);
  for (int t = 0; t < count; t++) {
    const double value = value_from_dot(values[t], i, js[t]);
    if (!std::isfinite(value)) nonfinite_kernel(i, js[t]);
    values[t] = value;
  }
}

void kernel_row(int i, const int* js, int count, double* values, void*) {
  if (count <= 0) return;
  kcalcs += count;
  if (!copy_tried) copy_rows();
  const int blocks = (count + kernel_block - 1) / kernel_block;
  run_tasks(kernel_threads, blocks, [=](int b) {
    const int first = b * kernel_block;
    const int n = count - first < kernel_block ? count - first : kernel_block;
    block_values(i, js + first, n, values + first);
  });
}

// The expansion of example i in blocks, summed in the order of the loop;
// nothing counted.
static double expansion_of(int i, const int* rows, const double* coefficients,
                           std::size_t n) {
  double values[kernel_block];
  double sum = 0.0;
  const std::size_t block = kernel_block;
  for (std::size_t k = 0; k < n; k += block) {
    const std::size_t count = n - k < block ? n - k : block;
    block_values(i, rows + k, static_cast<int>(count), values);
    for (std::size_t t = 0; t < count; t++)
      sum += coefficients[k + t] * values[t];
  }
  return sum;
}

double kernel_expansion(int i, const int* rows, const double* coefficients,
                        std::size_t n) {
  if (!copy_tried) copy_rows();
  kcalcs += static_cast<std::int64_t>(n);
  return expansion_of(i, rows, coefficients, n);
}

void kernel_expansions(int first, int count, const int* rows,
                       const double* coefficients, std::size_t n,
                       double* sums) {
  if (count <= 0) return;
  if (!copy_tried) copy_rows();
  kcalcs += static_cast<std::int64_t>(count) * static_cast<std::int64_t>(n);
  run_tasks(kernel_threads, count, [=](int t) {
    sums[t] = expansion_of(first + t, rows, coefficients, n);
  });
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

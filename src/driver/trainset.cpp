// Training-set storage, the driver's kernel and the preparation of new rows.
#include "driver/trainset.h"

#include "driver/options.h"
#include "driver/packed_rows.h"
#include "support/dense_kernel.h"
#include "support/tasks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The copy the kernel functions use for the process-wide training set.
static kernel_copy global_copy;

kernel_data global_kernel_data() {
  kernel_data data;
  data.kernel = configured_kernel();
  data.rows = X.data();
  data.m = m;
  data.held = X.size();
  data.norms = x_square.data();
  data.threads = kernel_threads;
  data.kcalcs = &kcalcs;
  data.copy = &global_copy;
  return data;
}

void discard_copy(kernel_copy& c) {
  clear_packed_rows(c.packed);
  clear_scatter_arrays(c.scatter);
  std::vector<double>().swap(c.dense_values);
  std::vector<const double*>().swap(c.dense_row);
  c.dense_length = 0;
  c.dense_count = 0;
  c.tried = false;
  c.expansion = osmir_dense_expansion();
  std::vector<int>().swap(c.expansion_rows);
  std::vector<double>().swap(c.expansion_coefficients);
}

void discard_row_copy() { discard_copy(global_copy); }

// The dense copy of rows 0 .. n - 1, `length` values a row, the first
// row on a 64-byte boundary so that no vector load of a row straddles two
// cache lines (length is a multiple of 4 doubles, 32 bytes).
static void densify_rows(const kernel_data& k, int n, std::size_t length) {
  kernel_copy& c = *k.copy;
  const std::size_t rows = static_cast<std::size_t>(n);
  c.dense_values.assign(rows * length + 8, 0.0);
  double* first = c.dense_values.data();
  while (reinterpret_cast<std::uintptr_t>(first) % 64 != 0) first++;
  c.dense_row.resize(rows);
  for (std::size_t r = 0; r < rows; r++) {
    double* values = first + r * length;
    for (const osmir_sparsevector_pair_s* p = k.rows[r]->pairs; p; p = p->next)
      values[p->index] = p->data;
    c.dense_row[r] = values;
  }
  c.dense_length = length;
  c.dense_count = n;
}

bool dense_copy_fits(std::size_t rows, std::size_t pairs, int width) {
  const std::size_t length = dense_copy_length(width);
  const double n = static_cast<double>(rows);
  const double dense_bytes = 8.0 * n * static_cast<double>(length);
  const double packed_bytes = 12.0 * static_cast<double>(pairs) + 9.0 * n;
  return length > 0 && dense_bytes <= 2.0 * packed_bytes;
}

// Dense rows given in the kernel's layout that lie apart, as the rows of
// a pair of classes among a many-class model's, are gathered into a block
// of their own in example order where it is small: the kernel then reads
// neighbouring memory, where the first value of each row waited on the
// row's memory before (letter's 26 classes on one thread: 3% to 15% less
// time, the more the busier the machine's other cores). The values are
// the same.
static const std::size_t gathered_bytes_limit = 4u << 20;

static bool gather_pays(const kernel_data& k) {
  const std::size_t length = k.dense_length;
  const std::size_t n = static_cast<std::size_t>(k.m);
  if (length == 0 || n * length * sizeof(double) > gathered_bytes_limit)
    return false;
  for (std::size_t r = 1; r < n; r++)
    if (k.dense_rows[r] != k.dense_rows[r - 1] + length) return true;
  return false;
}

static void gather_dense_rows(const kernel_data& k) {
  kernel_copy& c = *k.copy;
  const std::size_t length = k.dense_length;
  const std::size_t n = static_cast<std::size_t>(k.m);
  c.dense_values.resize(n * length + 8);
  double* first = c.dense_values.data();
  while (reinterpret_cast<std::uintptr_t>(first) % 64 != 0) first++;
  c.dense_row.resize(n);
  for (std::size_t r = 0; r < n; r++) {
    double* values = first + r * length;
    std::memcpy(values, k.dense_rows[r], length * sizeof(double));
    c.dense_row[r] = values;
  }
}

// Copies rows 0 .. m - 1, densely where that takes at most twice the
// memory of the packed copy (as for rows with few zeros), else packed;
// without any rows there is no copy and the kernel reads the rows.
// Dense rows given in the kernel's layout are read where they are: the
// copy holds only their addresses.
static void copy_rows(const kernel_data& k) {
  kernel_copy& c = *k.copy;
  c.tried = true;
  if (k.m <= 0) return;
  if (k.dense_rows) {
    c.dense_length = k.dense_length;
    c.dense_count = k.m;
    if (gather_pays(k)) {
      gather_dense_rows(k);
      return;
    }
    c.dense_row.assign(k.dense_rows, k.dense_rows + k.m);
    return;
  }
  if (static_cast<std::size_t>(k.m) > k.held) return;
  std::size_t pairs = 0;
  int width = 0;
  for (int r = 0; r < k.m; r++) {
    pairs += static_cast<std::size_t>(k.rows[r]->npairs);
    if (k.rows[r]->size > width) width = k.rows[r]->size;
  }
  const std::size_t length = dense_copy_length(width);
  if (dense_copy_fits(static_cast<std::size_t>(k.m), pairs, width))
    densify_rows(k, k.m, length);
  else {
    pack_rows(c.packed, k.rows, k.m);
    prepare_scatter_arrays(c.scatter, k.threads,
                           static_cast<std::size_t>(c.packed.width));
  }
}

// The copy, made at the first kernel call.
static inline kernel_copy& copy_of(const kernel_data& k) {
  if (!k.copy->tried) copy_rows(k);
  return *k.copy;
}

const char* const kernel_type_table[4] = {"linear", "polynomial", "rbf",
                                          "sigmoid"};

// Ends the training: the kernel between examples i and j is not finite.
// The kernel is named as the user names it, with the settings it reads.
[[noreturn]] static void nonfinite_kernel(const kernel_data& k, int i,
                                          int j) {
  const int kernel_type = k.kernel.type;
  const double kgamma = k.kernel.gamma, degree = k.kernel.degree,
               coef0 = k.kernel.coef0;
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
static inline double norm_of(const kernel_data& k, int i) {
  return k.kernel.type == 2 ? k.norms[i] : 0.0;
}

static inline double value_from_dot(const kernel_data& k, double d, int i,
                                    int j) {
  return osmir_kernel_from_dot(
      k.kernel, d, norm_of(k, i), norm_of(k, j), [&k, i, j] {
        return osmir_sparsevector_squared_distance(k.rows[i], k.rows[j]);
      });
}

// Called for every kernel value the cache lacks: one sparse dot product and
// at most one library function, nothing allocated while the value is
// finite.
static double kernel_of(const kernel_data& k, int i, int j) {
  (*k.kcalcs)++;
  const kernel_copy& c = copy_of(k);
  const int m = k.m;
  if (c.dense_count == m && i < m && j < m) {
    const double value = osmir_dense_kernel(k.kernel, c.dense_row[i],
                                            c.dense_row[j], c.dense_length);
    if (!std::isfinite(value)) nonfinite_kernel(k, i, j);
    return value;
  }
  const int packed = c.packed.count;
  const bool both_packed = packed == m && i < packed && j < packed;
  double d = both_packed ? packed_dot_product(c.packed, i, c.packed, j)
                         : osmir_sparsevector_dot_product(k.rows[i], k.rows[j]);
  double value = value_from_dot(k, d, i, j);
  if (!std::isfinite(value)) nonfinite_kernel(k, i, j);
  return value;
}

double kernel(int i, int j, void* closure) {
  if (closure) return kernel_of(*static_cast<const kernel_data*>(closure), i, j);
  return kernel_of(global_kernel_data(), i, j);
}

// The dot products of row i with rows js[0 .. count - 1]: four dense rows of
// row i's length at a time as four independent sums, each in the order of
// packed_dot_product; the others, where the thread has a scatter array,
// with row i scattered and four finite packed rows gathered at a time, else
// one by one; d[t] is the one kernel() forms.
static void dot_products(const kernel_data& k, int i, const int* js,
                         int count, double* d) {
  kernel_copy& c = *k.copy;
  const packed_rows& row_copy = c.packed;
  osmir_sparsevector_s* const* X = k.rows;
  const int m = k.m;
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
  double* scratch = all_packed && t < count &&
                            c.scatter.width >=
                                static_cast<std::size_t>(row_copy.width)
                        ? thread_scatter_array(c.scatter)
                        : nullptr;
  if (scratch) {
    // Row i scattered, the others gathered: the merge's sums, bit for bit.
    scatter_row(row_copy, i, scratch);
    auto gathered = [&](int j) { return j < packed && row_copy.finite[j]; };
    auto one = [&](int j) {
      if (j >= packed) return osmir_sparsevector_dot_product(X[i], X[j]);
      if (row_copy.finite[j]) return gathered_dot_product(scratch, row_copy, j);
      return packed_dot_product(row_copy, i, row_copy, j);
    };
    for (; t + 4 <= count; t += 4) {
      const int* j = js + t;
      if (gathered(j[0]) && gathered(j[1]) && gathered(j[2]) && gathered(j[3])) {
        gathered_dot_products4(scratch, row_copy, j, d + t);
      } else {
        for (int u = 0; u < 4; u++) d[t + u] = one(j[u]);
      }
    }
    for (; t < count; t++) d[t] = one(js[t]);
    unscatter_row(row_copy, i, scratch);
    return;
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
static const int kernel_values_per_thread = 512;

// Whether the dense copy holds row i and rows js[0 .. count - 1].
static bool dense_holds(const kernel_data& k, int i, const int* js,
                        int count) {
  const int m = k.m;
  if (k.copy->dense_count != m || i >= m) return false;
  return osmir_indices_below(js, static_cast<std::size_t>(count), m);
}

// values[t] = kernel(i, js[t]) for t < count (at most one block), without
// counting: from the dense copy, or the dot products first and then the
// formula over all of them.
static void block_values(const kernel_data& k, int i, const int* js,
                         int count, double* values) {
  if (dense_holds(k, i, js, count)) {
    const kernel_copy& c = *k.copy;
    if (osmir_dense_kernel_row(k.kernel, c.dense_row[i], c.dense_row.data(),
                               js, static_cast<std::size_t>(count),
                               c.dense_length, values))
      return;
    for (int t = 0; t < count; t++)
      if (!std::isfinite(values[t])) nonfinite_kernel(k, i, js[t]);
    return;
  }
  dot_products(k, i, js, count, values);
  for (int t = 0; t < count; t++) {
    const double value = value_from_dot(k, values[t], i, js[t]);
    if (!std::isfinite(value)) nonfinite_kernel(k, i, js[t]);
    values[t] = value;
  }
}

void kernel_row_of(const kernel_data& k, int i, const int* js, int count,
                   double* values) {
  if (count <= 0) return;
  *k.kcalcs += count;
  copy_of(k);
  const int kernel_threads = k.threads;
  const int blocks = (count + kernel_block - 1) / kernel_block;
  // A row takes the team only with kernel_values_per_thread values or more
  // for each thread, else it is formed on the calling thread: waking the
  // team for less would cost more than it saves, and a region for each
  // short row of the pass, with little work in it, waits long on any
  // thread that another process holds off its core (shuttle on 15 threads
  // of 15 busy cores took 29 s where it takes 0.5). The blocks, and so the
  // values, are the same whatever the team.
  const int threads =
      count >= kernel_values_per_thread * usable_threads(kernel_threads)
          ? kernel_threads
          : 1;
  run_tasks(threads, blocks, [=](int b) {
    const int first = b * kernel_block;
    const int n = count - first < kernel_block ? count - first : kernel_block;
    block_values(k, i, js + first, n, values + first);
  });
}

void kernel_row(int i, const int* js, int count, double* values,
                void* closure) {
  if (closure)
    kernel_row_of(*static_cast<const kernel_data*>(closure), i, js, count,
                  values);
  else
    kernel_row_of(global_kernel_data(), i, js, count, values);
}

// An expansion sum_k c_k K(i, rows[k]) adds term k into lane k mod 4 and
// the lanes as (l0 + l1) + (l2 + l3), the order of the dense kernel's
// vector code, also where the values come one block at a time.
static double expansion_of(const kernel_data& data, int i, const int* rows,
                           const double* coefficients, std::size_t n) {
  double values[kernel_block];
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t block = kernel_block;
  for (std::size_t k = 0; k < n; k += block) {
    const std::size_t count = n - k < block ? n - k : block;
    block_values(data, i, rows + k, static_cast<int>(count), values);
    for (std::size_t t = 0; t < count; t++) {
      const std::size_t q = (k + t) & 3;
      lanes[q] = lanes[q] + coefficients[k + t] * values[t];
    }
  }
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Examples in groups of this many per task, whatever the number of threads.
static const int expansion_group = 8;

// Ends the training with the error of the first kernel value between
// example i and the rows of the expansion that is not finite.
static void nonfinite_expansion(const kernel_data& data, int i,
                                const int* rows, std::size_t n) {
  const kernel_copy& c = *data.copy;
  for (std::size_t j = 0; j < n; j++) {
    const double value = osmir_dense_kernel(
        data.kernel, c.dense_row[i], c.dense_row[rows[j]], c.dense_length);
    if (!std::isfinite(value)) nonfinite_kernel(data, i, rows[j]);
  }
}

// sums[t] = the expansion of example target(t) for t < count, count at most
// expansion_group, from the dense copy, over the expansion as packed or,
// where packed is null, as listed; a sum that is not finite is looked into
// value by value, for the error of the first value that is not.
template <typename Target>
static void dense_expansions(const kernel_data& data, Target target,
                             int count, const int* rows,
                             const double* coefficients, std::size_t n,
                             const osmir_dense_expansion* packed,
                             double* sums) {
  const osmir_kernel_s k = data.kernel;
  const std::vector<const double*>& dense_row = data.copy->dense_row;
  const std::size_t dense_length = data.copy->dense_length;
  const double* a[expansion_group] = {};
  for (int t = 0; t < count; t++) a[t] = dense_row[target(t)];
  if (packed)
    osmir_dense_packed_expansions(k, a, static_cast<std::size_t>(count),
                                  *packed, sums);
  else
    osmir_dense_kernel_expansions(k, a, static_cast<std::size_t>(count),
                                  dense_row.data(), rows, coefficients, n,
                                  dense_length, sums);
  for (int t = 0; t < count; t++)
    if (!std::isfinite(sums[t]))
      nonfinite_expansion(data, target(t), rows, n);
}

// The expansion packed, from the last call's packing where the list and
// the coefficients are the same bit for bit.
static const osmir_dense_expansion& packed_expansion(
    kernel_copy& c, const int* rows, const double* coefficients,
    std::size_t n) {
  osmir_dense_expansion& dense_expansion = c.expansion;
  std::vector<int>& expansion_rows = c.expansion_rows;
  std::vector<double>& expansion_coefficients = c.expansion_coefficients;
  const std::vector<const double*>& dense_row = c.dense_row;
  const bool same =
      dense_expansion.rows == dense_row.data() && dense_expansion.n == n &&
      expansion_rows.size() == n &&
      (n == 0 ||
       (std::memcmp(expansion_rows.data(), rows, n * sizeof *rows) == 0 &&
        std::memcmp(expansion_coefficients.data(), coefficients,
                    n * sizeof *coefficients) == 0));
  if (!same) {
    expansion_rows.assign(rows, rows + n);
    expansion_coefficients.assign(coefficients, coefficients + n);
    osmir_dense_pack_expansion(dense_row.data(), expansion_rows.data(),
                               expansion_coefficients.data(), n, c.dense_length,
                               dense_expansion);
  }
  return dense_expansion;
}

// Whether the dense copy holds examples target(0) .. target(count - 1) and
// the rows of the expansion.
template <typename Target>
static bool dense_holds_expansion(const kernel_data& data, Target target,
                                  int count, const int* rows, std::size_t n) {
  const int m = data.m;
  if (data.copy->dense_count != m) return false;
  for (int t = 0; t < count; t++)
    if (target(t) < 0 || target(t) >= m) return false;
  for (std::size_t k = 0; k < n; k++)
    if (rows[k] >= m) return false;
  return true;
}

double kernel_expansion_of(const kernel_data& data, int i, const int* rows,
                           const double* coefficients, std::size_t n) {
  copy_of(data);
  *data.kcalcs += static_cast<std::int64_t>(n);
  auto target = [i](int) { return i; };
  if (dense_holds_expansion(data, target, 1, rows, n)) {
    double sum;
    dense_expansions(data, target, 1, rows, coefficients, n, nullptr, &sum);
    return sum;
  }
  return expansion_of(data, i, rows, coefficients, n);
}

double kernel_expansion(int i, const int* rows, const double* coefficients,
                        std::size_t n) {
  return kernel_expansion_of(global_kernel_data(), i, rows, coefficients, n);
}

// kernel_expansions for the examples target(0) .. target(count - 1).
template <typename Target>
static void expansions_of(const kernel_data& data, Target target, int count,
                          const int* rows, const double* coefficients,
                          std::size_t n, double* sums) {
  if (count <= 0) return;
  copy_of(data);
  *data.kcalcs +=
      static_cast<std::int64_t>(count) * static_cast<std::int64_t>(n);
  // The team only for kernel_values_per_thread values or more a thread, as
  // for a kernel row; the sums are the same whatever the team.
  const int kernel_threads =
      static_cast<std::size_t>(count) * n >=
              static_cast<std::size_t>(kernel_values_per_thread) *
                  static_cast<std::size_t>(usable_threads(data.threads))
          ? data.threads
          : 1;
  const kernel_data* shared = &data;
  if (dense_holds_expansion(data, target, count, rows, n)) {
    const osmir_dense_expansion* packed =
        &packed_expansion(*data.copy, rows, coefficients, n);
    const int tasks = (count + expansion_group - 1) / expansion_group;
    run_tasks(kernel_threads, tasks, [=](int task) {
      const int begin = task * expansion_group;
      const int size = count - begin < expansion_group ? count - begin
                                                       : expansion_group;
      auto shifted = [=](int t) { return target(begin + t); };
      dense_expansions(*shared, shifted, size, rows, coefficients, n, packed,
                       sums + begin);
    });
    return;
  }
  run_tasks(kernel_threads, count, [=](int t) {
    sums[t] = expansion_of(*shared, target(t), rows, coefficients, n);
  });
}

void kernel_expansions_of(const kernel_data& data, int first, int count,
                          const int* rows, const double* coefficients,
                          std::size_t n, double* sums) {
  expansions_of(data, [first](int t) { return first + t; }, count, rows,
                coefficients, n, sums);
}

void kernel_expansions(int first, int count, const int* rows,
                       const double* coefficients, std::size_t n,
                       double* sums) {
  kernel_expansions_of(global_kernel_data(), first, count, rows, coefficients,
                       n, sums);
}

void kernel_expansions_at(const int* targets, int count, const int* rows,
                          const double* coefficients, int n, double* sums,
                          void* closure) {
  const kernel_data global = closure ? kernel_data() : global_kernel_data();
  const kernel_data& data =
      closure ? *static_cast<const kernel_data*>(closure) : global;
  expansions_of(data, [targets](int t) { return targets[t]; }, count, rows,
                coefficients, static_cast<std::size_t>(n > 0 ? n : 0), sums);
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

// The support vectors of a model and the decision values of new rows.
//
// The pair sums of many classes run in AVX2 or AVX-512 code where the
// processor has it, each lane one sum formed by the same multiplies and
// adds in the same order as the portable loop. No multiply and add may be
// fused into one rounding, or the codes would part in the last bit; the
// pragma keeps GCC from contracting where a user's flags would.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "driver/predict.h"

#include "driver/options.h"
#include "driver/packed_rows.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "support/dense_kernel.h"
#include "support/kernel.h"
#include "support/tasks.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(OSMIR_PORTABLE_ONLY)
#define OSMIR_PAIR_SIMD 1
#include <immintrin.h>
#define OSMIR_PAIR_AVX2 __attribute__((target("avx2")))
#define OSMIR_PAIR_AVX512 __attribute__((target("avx512f")))
#endif

growable<osmir_sparsevector_s*> Xsv;
growable<double> xsv_square;
int msv = 0;

void adapt_support_vectors(int count) {
  if (kernel_type == 2) {
    xsv_square.resize(static_cast<std::size_t>(count));
    for (int j = 0; j < count; j++)
      xsv_square[j] = osmir_sparsevector_dot_product(Xsv[j], Xsv[j]);
  }
  msv = count;
}

void squared_norms(const osmir_kernel_s& kernel,
                   osmir_sparsevector_s* const* rows, int n,
                   std::vector<double>& norms) {
  norms.clear();
  if (kernel.type != 2) return;
  norms.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; k++)
    norms[k] = osmir_sparsevector_dot_product(rows[k], rows[k]);
}

void squared_norms(const osmir_kernel_s& kernel, const packed_rows& rows,
                   std::vector<double>& norms) {
  norms.clear();
  if (kernel.type != 2) return;
  norms.resize(static_cast<std::size_t>(rows.count));
  for (int k = 0; k < rows.count; k++)
    norms[k] = packed_dot_product(rows, k, rows, k);
}

void pack_matrix_rows(const double* elements, int nrow, int ncol, int count,
                      packed_rows& copy) {
  clear_packed_rows(copy);
  if (count <= 0) return;
  const std::size_t stride = static_cast<std::size_t>(nrow);
  std::size_t pairs = 0;
  for (int j = 0; j < ncol; j++) {
    const double* column = elements + static_cast<std::size_t>(j) * stride;
    for (int r = 0; r < count; r++) pairs += column[r] != 0.0;
  }
  copy.start.reserve(static_cast<std::size_t>(count) + 1);
  copy.dense.reserve(static_cast<std::size_t>(count));
  copy.finite.reserve(static_cast<std::size_t>(count));
  copy.index.reserve(pairs);
  copy.value.reserve(pairs);
  int width = 0;
  copy.start.push_back(0);
  for (int r = 0; r < count; r++) {
    bool dense = true;
    bool finite = true;
    int expected = 0;
    const double* element = elements + r;
    for (int j = 0; j < ncol; j++, element += stride) {
      const double value = *element;
      if (value == 0.0) continue;
      copy.index.push_back(j);
      copy.value.push_back(value);
      dense = dense && j == expected++;
      finite = finite && std::isfinite(value);
      if (j >= width) width = j + 1;
    }
    copy.start.push_back(copy.index.size());
    copy.dense.push_back(dense ? 1 : 0);
    copy.finite.push_back(finite ? 1 : 0);
  }
  copy.width = width;
  copy.count = count;
}

// |row i of a - row j of b|^2 summed over the union of their indices: the
// merge of osmir_sparsevector_squared_distance, in its order.
static double packed_squared_distance(const packed_rows& a, int i,
                                      const packed_rows& b, int j) {
  const int* a_index = a.index.data();
  const int* b_index = b.index.data();
  const double* a_value = a.value.data();
  const double* b_value = b.value.data();
  std::size_t p = a.start[i], q = b.start[j];
  const std::size_t p_end = a.start[i + 1], q_end = b.start[j + 1];
  double sum = 0.0;
  while (p < p_end || q < q_end) {
    double difference;
    if (q == q_end || (p < p_end && a_index[p] < b_index[q])) {
      difference = a_value[p++];
    } else if (p == p_end || b_index[q] < a_index[p]) {
      difference = -b_value[q++];
    } else {
      difference = a_value[p++] - b_value[q++];
    }
    sum += difference * difference;
  }
  return sum;
}

decision_data global_decision_data() {
  decision_data data;
  data.kernel = configured_kernel();
  data.rows = X.data();
  data.m = m;
  data.row_norms = x_square.data();
  data.svs = Xsv.data();
  data.msv = msv;
  data.sv_norms = xsv_square.data();
  data.columns = max_index;
  return data;
}

// The kernel between new row i and support vector j of `data` given their
// dot product.
static inline double value_from_dot(const decision_data& data, double d, int i,
                                    int j) {
  const bool rbf = data.kernel.type == 2;
  return osmir_kernel_from_dot(
      data.kernel, d, rbf ? data.row_norms[i] : 0.0,
      rbf ? data.sv_norms[j] : 0.0, [&data, i, j] {
        if (data.packed)
          return packed_squared_distance(*data.packed, i, *data.packed_svs, j);
        return osmir_sparsevector_squared_distance(data.rows[i], data.svs[j]);
      });
}

double predictKernel(int i, int j, void*) {
  const decision_data data = global_decision_data();
  return value_from_dot(data, osmir_sparsevector_dot_product(X[i], Xsv[j]), i,
                        j);
}

void kernel_row_values(const decision_data& data, const packed_rows& rows,
                       const packed_rows& svs, int i, double* values,
                       double* scratch) {
  // Runs of support vectors dense like row i go to the dense kernel, up to
  // run_limit at a time; the others are gathered from the scattered row i,
  // four at a time where they are finite, or else merged one by one.
  const osmir_kernel_s kernel = data.kernel;
  const int msv = data.msv;
  const bool i_dense = rows.dense[i];
  const std::size_t length = packed_length(rows, i);
  const double* a = packed_values(rows, i);
  const int run_limit = 64;
  const double* run[run_limit];
  if (scratch) scatter_row(rows, i, scratch);
  int j = 0;
  while (j < msv) {
    int n = 0;
    while (i_dense && n < run_limit && j + n < msv &&
           dense_of_length(svs, j + n, length)) {
      run[n] = packed_values(svs, j + n);
      n++;
    }
    if (n > 0) {
      osmir_dense_kernel_row(kernel, a, run, nullptr,
                             static_cast<std::size_t>(n), length, values + j);
      j += n;
    } else if (scratch && !i_dense && j + 4 <= msv && svs.finite[j] &&
               svs.finite[j + 1] && svs.finite[j + 2] && svs.finite[j + 3]) {
      // Four support vectors gathered at once (no dense run can start
      // among them, row i not being dense).
      const int group[4] = {j, j + 1, j + 2, j + 3};
      double dots[4];
      gathered_dot_products4(scratch, svs, group, dots);
      for (int u = 0; u < 4; u++) values[j + u] = value_from_dot(data, dots[u], i, j + u);
      j += 4;
    } else {
      const double dot = scratch && svs.finite[j]
                             ? gathered_dot_product(scratch, svs, j)
                             : packed_dot_product(rows, i, svs, j);
      values[j] = value_from_dot(data, dot, i, j);
      j++;
    }
  }
  if (scratch) unscatter_row(rows, i, scratch);
}

namespace {

// Rows are taken in chunks of this many, whatever the number of threads:
// every chunk is one task, and a matrix product covers one chunk, so every
// row's kernel values are formed by the same code path for every count.
const int chunk_rows = 64;

// The support vectors as the columns of a d x msv matrix, for products
// with chunks of rows; columns at or past d meet nothing in a dot product
// and are left out.
struct dense_support_vectors {
  std::vector<double> values;  // column j holds Xsv[j], d values
  int d = 0;                   // coordinates
};

// Fills `dense` with the support vectors of `data`, cut to the columns of
// its new rows, when the products can stand in for the direct loop: the
// new rows have at least one coordinate, every support vector value is
// finite (a NaN would reach every row through its zeros), and both dense
// matrices stay within a size (bytes) that needs no thought.
bool fill_dense_support_vectors(const decision_data& data,
                                const packed_rows& svs,
                                dense_support_vectors& dense) {
  const int msv = data.msv;
  const int max_index = data.columns;
  const std::size_t d = static_cast<std::size_t>(max_index);
  const std::size_t limit = std::size_t(1) << 28;
  if (d == 0 || msv == 0 ||
      d * (static_cast<std::size_t>(msv) + chunk_rows) * sizeof(double) > limit)
    return false;
  dense.values.assign(d * static_cast<std::size_t>(msv), 0.0);
  dense.d = max_index;
  for (int j = 0; j < msv; j++) {
    double* column = dense.values.data() + static_cast<std::size_t>(j) * d;
    for (std::size_t p = svs.start[j]; p < svs.start[j + 1]; p++) {
      if (!std::isfinite(svs.value[p])) return false;
      const int index = svs.index[p];
      if (index < max_index) column[index] = svs.value[p];
    }
  }
  return true;
}

// Row i of `rows` holds a value that is not finite.
bool nonfinite_row(const packed_rows& rows, int i) {
  for (std::size_t p = rows.start[i]; p < rows.start[i + 1]; p++)
    if (!std::isfinite(rows.value[p])) return true;
  return false;
}

// The kernel values of rows first .. first + n - 1 against every support
// vector from one matrix product: values is msv x n by columns, column t
// for row first + t. The dot products come from R's BLAS. A row with a
// value that is not finite is taken by the direct loop instead, since a
// product would meet its NaN or Inf with the zeros that sparse rows skip,
// and so is a single dot product that is not finite, so that the kernel's
// own fallback sees the dot product the direct loop forms.
void product_values(const decision_data& data, const packed_rows& rows,
                    const packed_rows& svs, const dense_support_vectors& dense,
                    int first, int n, double* values) {
  const int msv = data.msv;
  const std::size_t d = static_cast<std::size_t>(dense.d);
  std::vector<double> block(d * static_cast<std::size_t>(n), 0.0);
  for (int t = 0; t < n; t++) {
    double* column = block.data() + static_cast<std::size_t>(t) * d;
    const int i = first + t;
    for (std::size_t p = rows.start[i]; p < rows.start[i + 1]; p++)
      column[rows.index[p]] = rows.value[p];
  }
  const char transposed = 'T', plain = 'N';
  const double one = 1.0, zero = 0.0;
  const int k = dense.d;
  F77_CALL(dgemm)(&transposed, &plain, &msv, &n, &k, &one, dense.values.data(),
                  &k, block.data(), &k, &zero, values, &msv FCONE FCONE);
  for (int t = 0; t < n; t++) {
    const int i = first + t;
    double* row_values = values + static_cast<std::size_t>(t) * msv;
    if (nonfinite_row(rows, i)) {
      kernel_row_values(data, rows, svs, i, row_values);
      continue;
    }
    for (int j = 0; j < msv; j++) {
      double dot = row_values[j];
      if (!std::isfinite(dot)) dot = packed_dot_product(rows, i, svs, j);
      row_values[j] = value_from_dot(data, dot, i, j);
    }
  }
}

// Work arrays of one run_tasks call, one per thread, made on the calling
// thread before the tasks run: an array the size of a block's kernel
// values, allocated by every task, would be mapped and unmapped each time,
// which serialises the threads.
struct thread_arrays {
  std::vector<std::vector<double>> per_thread;

  void prepare(int threads, std::size_t size) {
    per_thread.assign(static_cast<std::size_t>(std::max(1, threads)),
                      std::vector<double>(size));
  }

  // The calling thread's array (its number in the team of the run_tasks
  // call, 0 outside one), or null inside a nested parallel region.
  double* get() {
#ifdef _OPENMP
    if (omp_get_level() > 1) return nullptr;
    const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
#else
    const std::size_t thread = 0;
#endif
    return thread < per_thread.size() ? per_thread[thread].data() : nullptr;
  }
};

// Rows of a block of the direct loop: as many as keep their kernel values
// within about 256 KB, so that the sums read them from a near cache, but
// at least 8, enough for the pair sums' tiles of rows.
int direct_block_rows(int msv) {
  const int fit = msv > 0 ? (1 << 15) / msv : chunk_rows;
  return std::max(8, std::min(chunk_rows, fit));
}

// The support vectors as a packed dense expansion (support/dense_kernel),
// when every one is dense of the same length of at least 1 and the packed
// copy stays within a size (bytes) that needs no thought; length 0
// otherwise. A row dense of that length meets every support vector in the
// dense kernel in kernel_row_values, so its values are the same from here.
struct dense_expansion_rows {
  std::vector<const double*> rows;
  std::vector<double> coefficients;  // zeros: the values only are read
  osmir_dense_expansion packed;
  std::size_t length = 0;
};

void pack_dense_support_vectors(const packed_rows& svs,
                                dense_expansion_rows& expansion) {
  const int msv = svs.count;
  if (msv == 0 || osmir_dense_code_path() == 0) return;
  const std::size_t length = packed_length(svs, 0);
  const std::size_t limit = std::size_t(1) << 28;
  if (length == 0 ||
      length * static_cast<std::size_t>(msv) * sizeof(double) > limit)
    return;
  for (int j = 0; j < msv; j++)
    if (!dense_of_length(svs, j, length)) return;
  expansion.rows.resize(static_cast<std::size_t>(msv));
  for (int j = 0; j < msv; j++) expansion.rows[j] = packed_values(svs, j);
  expansion.coefficients.assign(static_cast<std::size_t>(msv), 0.0);
  osmir_dense_pack_expansion(expansion.rows.data(), nullptr,
                             expansion.coefficients.data(),
                             static_cast<std::size_t>(msv), length,
                             expansion.packed);
  expansion.length = length;
}

// Calls block_done(first, n, values) for blocks of consecutive new rows of
// `data`, where row first + t has its kernel values against every support
// vector in values[t * msv .. t * msv + msv - 1]; the rows in chunks on up
// to `threads` threads, a block never crossing a chunk. block_done must
// write only what belongs to rows first .. first + n - 1. With `products`
// the values come from matrix products where they can (product_values),
// else from kernel_row_values, the same values for any block.
template <class BlockDone>
void for_each_block(const decision_data& data, int threads, bool products,
                    BlockDone block_done) {
  const int m = data.m;
  const int msv = data.msv;
  if (m <= 0) return;
  packed_rows own_rows;
  packed_rows own_support_vectors;
  if (!data.packed) {
    pack_rows(own_rows, data.rows, m);
    pack_rows(own_support_vectors, data.svs, msv);
  }
  const packed_rows& rows = data.packed ? *data.packed : own_rows;
  const packed_rows& support_vectors =
      data.packed ? *data.packed_svs : own_support_vectors;
  dense_support_vectors dense;
  const bool use_products =
      products && fill_dense_support_vectors(data, support_vectors, dense);
  // No more threads than chunks: a call has one region, and threads
  // without a chunk would only be started and waited for.
  const int chunks = (m + chunk_rows - 1) / chunk_rows;
  threads = std::min(usable_threads(threads), chunks);
  // Scatter arrays for the direct loop, one per thread, made here.
  scatter_arrays scatter;
  if (!use_products) {
    const int width = rows.width > support_vectors.width ? rows.width
                                                         : support_vectors.width;
    prepare_scatter_arrays(scatter, threads, static_cast<std::size_t>(width));
  }
  // Support vectors all dense of one length, from whose packed rows the
  // rows dense of that length take their values several at a time.
  dense_expansion_rows expansion;
  if (!use_products) pack_dense_support_vectors(support_vectors, expansion);
  const int block = direct_block_rows(msv);
  thread_arrays value_arrays;
  if (!use_products)
    value_arrays.prepare(threads, static_cast<std::size_t>(msv) *
                                      static_cast<std::size_t>(block));
  run_tasks(threads, chunks, [&](int chunk) {
    const int first = chunk * chunk_rows;
    const int n = m - first < chunk_rows ? m - first : chunk_rows;
    const std::size_t length = static_cast<std::size_t>(msv);
    if (use_products) {
      std::vector<double> values(length * static_cast<std::size_t>(n));
      product_values(data, rows, support_vectors, dense, first, n,
                     values.data());
      block_done(first, n, values.data());
    } else {
      std::vector<double> own_values;
      double* values = value_arrays.get();
      if (!values) {
        own_values.resize(length * static_cast<std::size_t>(block));
        values = own_values.data();
      }
      double* scratch = thread_scatter_array(scatter);
      std::vector<const double*> run;
      for (int b = first; b < first + n; b += block) {
        const int count = std::min(block, first + n - b);
        int t = 0;
        while (t < count) {
          // A run of rows dense of the support vectors' length, or else
          // one row by the direct loop.
          int end = t;
          run.clear();
          while (expansion.length > 0 && end < count &&
                 dense_of_length(rows, b + end, expansion.length)) {
            run.push_back(packed_values(rows, b + end));
            end++;
          }
          double* to = values + static_cast<std::size_t>(t) * length;
          if (end > t) {
            osmir_dense_packed_kernel_values(data.kernel, run.data(),
                                             run.size(), expansion.packed, to,
                                             length);
            t = end;
          } else {
            kernel_row_values(data, rows, support_vectors, b + t, to, scratch);
            t++;
          }
        }
        block_done(b, count, values);
      }
    }
  });
}

// The coefficients of a model of many classes laid out for the pair sums.
// Row j of `coefficients` holds support vector j's coefficients against
// the other classes, column q as in the model's matrix, padded with zeros
// to `width` columns, a whole number of vectors of `lanes` values (1 for
// the portable code). Column q of a support vector of class c adds to the
// pair pair_of[c * columns + q]: (q, c) for q < c, (c, q + 1) otherwise.
struct pair_layout {
  int classes = 0;
  int columns = 0;  // classes - 1
  int pairs = 0;
  int lanes = 1;
  int width = 0;
  const int* starts = nullptr;
  std::vector<double> coefficients;
  std::vector<int> pair_of;
};

// The position of pair (a, b), a < b, in the order (0, 1), (0, 2), ...,
// (1, 2), ...
inline int pair_position(int classes, int a, int b) {
  return a * (2 * classes - a - 1) / 2 + (b - a - 1);
}

void make_pair_layout(int classes, int msv, const int* starts,
                      const double* coefficients, int lanes,
                      pair_layout& layout) {
  layout.classes = classes;
  layout.columns = classes - 1;
  layout.pairs = classes * (classes - 1) / 2;
  layout.lanes = lanes;
  layout.width = (layout.columns + lanes - 1) / lanes * lanes;
  layout.starts = starts;
  const std::size_t width = static_cast<std::size_t>(layout.width);
  const std::size_t rows = static_cast<std::size_t>(msv);
  layout.coefficients.assign(rows * width, 0.0);
  for (int q = 0; q < layout.columns; q++) {
    const double* column = coefficients + static_cast<std::size_t>(q) * rows;
    for (std::size_t j = 0; j < rows; j++)
      layout.coefficients[j * width + static_cast<std::size_t>(q)] = column[j];
  }
  layout.pair_of.resize(static_cast<std::size_t>(classes) *
                        static_cast<std::size_t>(layout.columns));
  for (int c = 0; c < classes; c++)
    for (int q = 0; q < layout.columns; q++)
      layout.pair_of[static_cast<std::size_t>(c * layout.columns + q)] =
          q < c ? pair_position(classes, q, c)
                : pair_position(classes, c, q + 1);
}

// The pair sums of n rows: sums[t * pairs + p] of row t goes on from where
// it is, over the support vectors class by class, each in increasing j:
// sum = values[t * msv + j] * coefficient + sum. A pair (a, b) meets class
// a before class b, so each sum is taken in the order of the one-pair loop.
void pair_sums_portable(const pair_layout& layout, const double* values,
                        int msv, int n, double* sums) {
  const int columns = layout.columns;
  const std::size_t width = static_cast<std::size_t>(layout.width);
  std::vector<double> acc(static_cast<std::size_t>(columns));
  for (int t = 0; t < n; t++) {
    const double* v = values + static_cast<std::size_t>(t) * msv;
    double* row_sums = sums + static_cast<std::size_t>(t) * layout.pairs;
    for (int c = 0; c < layout.classes; c++) {
      const int* to = layout.pair_of.data() + c * columns;
      for (int q = 0; q < columns; q++) acc[q] = row_sums[to[q]];
      for (int j = layout.starts[c]; j < layout.starts[c + 1]; j++) {
        const double x = v[j];
        const double* cf = layout.coefficients.data() + j * width;
        for (int q = 0; q < columns; q++) acc[q] = x * cf[q] + acc[q];
      }
      for (int q = 0; q < columns; q++) row_sums[to[q]] = acc[q];
    }
  }
}

#ifdef OSMIR_PAIR_SIMD

// The sums of R rows and V vectors of columns over `count` support vectors
// of one class: acc holds R x V vectors, row r's vector w at (r V + w)
// lanes; v[r] points at row r's kernel values of the class's first
// support vector, cf at that support vector's coefficients of the first
// column, the next support vector's `width` values on.
template <int R, int V>
OSMIR_PAIR_AVX2 static void class_tile_avx2(const double* const* v,
                                            const double* cf,
                                            std::size_t width, int count,
                                            double* acc) {
  __m256d s[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; r++)
#pragma GCC unroll 4
    for (int w = 0; w < V; w++) s[r][w] = _mm256_loadu_pd(acc + (r * V + w) * 4);
  for (int j = 0; j < count; j++, cf += width) {
    __m256d c[V];
#pragma GCC unroll 4
    for (int w = 0; w < V; w++) c[w] = _mm256_loadu_pd(cf + 4 * w);
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
      const __m256d x = _mm256_set1_pd(v[r][j]);
#pragma GCC unroll 4
      for (int w = 0; w < V; w++)
        s[r][w] = _mm256_add_pd(_mm256_mul_pd(x, c[w]), s[r][w]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; r++)
#pragma GCC unroll 4
    for (int w = 0; w < V; w++) _mm256_storeu_pd(acc + (r * V + w) * 4, s[r][w]);
}

template <int R, int V>
OSMIR_PAIR_AVX512 static void class_tile_avx512(const double* const* v,
                                                const double* cf,
                                                std::size_t width, int count,
                                                double* acc) {
  __m512d s[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; r++)
#pragma GCC unroll 4
    for (int w = 0; w < V; w++) s[r][w] = _mm512_loadu_pd(acc + (r * V + w) * 8);
  for (int j = 0; j < count; j++, cf += width) {
    __m512d c[V];
#pragma GCC unroll 4
    for (int w = 0; w < V; w++) c[w] = _mm512_loadu_pd(cf + 8 * w);
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
      const __m512d x = _mm512_set1_pd(v[r][j]);
#pragma GCC unroll 4
      for (int w = 0; w < V; w++)
        s[r][w] = _mm512_add_pd(_mm512_mul_pd(x, c[w]), s[r][w]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; r++)
#pragma GCC unroll 4
    for (int w = 0; w < V; w++) _mm512_storeu_pd(acc + (r * V + w) * 8, s[r][w]);
}

// The tiles of one code: Lanes values a vector, rows(V) rows a tile of V
// vectors (enough independent sums to hide the adds' latency, few enough
// to stay in registers), tile<V> the tile of rows(V) rows.
struct avx2_tiles {
  static const int lanes = 4;
  static int rows(int vectors) {
    return vectors == 1 ? 8 : vectors == 2 ? 4 : vectors == 3 ? 3 : 2;
  }
  static void tile(int vectors, const double* const* v, const double* cf,
                   std::size_t width, int count, double* acc) {
    switch (vectors) {
      case 1: return class_tile_avx2<8, 1>(v, cf, width, count, acc);
      case 2: return class_tile_avx2<4, 2>(v, cf, width, count, acc);
      case 3: return class_tile_avx2<3, 3>(v, cf, width, count, acc);
      default: return class_tile_avx2<2, 4>(v, cf, width, count, acc);
    }
  }
};

struct avx512_tiles {
  static const int lanes = 8;
  static int rows(int vectors) {
    return vectors <= 2 ? 8 : vectors == 3 ? 5 : 4;
  }
  static void tile(int vectors, const double* const* v, const double* cf,
                   std::size_t width, int count, double* acc) {
    switch (vectors) {
      case 1: return class_tile_avx512<8, 1>(v, cf, width, count, acc);
      case 2: return class_tile_avx512<8, 2>(v, cf, width, count, acc);
      case 3: return class_tile_avx512<5, 3>(v, cf, width, count, acc);
      default: return class_tile_avx512<4, 4>(v, cf, width, count, acc);
    }
  }
};

// pair_sums_portable in tiles of rows and columns, one lane a sum: every
// sum meets the same terms in the same order. Rows past n in the last
// tile read row n - 1's values and are not written back, nor are the
// padding columns.
template <class Tiles>
void pair_sums_tiled(const pair_layout& layout, const double* values, int msv,
                     int n, double* sums) {
  const int lanes = Tiles::lanes;
  const int columns = layout.columns;
  const int vectors = layout.width / lanes;
  const std::size_t width = static_cast<std::size_t>(layout.width);
  double acc[8 * 4 * 8];
  const double* v[8];
  for (int c = 0; c < layout.classes; c++) {
    const int start = layout.starts[c];
    const int count = layout.starts[c + 1] - start;
    if (count == 0) continue;
    const int* to = layout.pair_of.data() + c * columns;
    for (int g = 0; g < vectors; g += 4) {
      const int group = std::min(4, vectors - g);
      const int span = group * lanes;
      const int q0 = g * lanes;
      const int tile_rows = Tiles::rows(group);
      const double* cf = layout.coefficients.data() +
                         static_cast<std::size_t>(start) * width +
                         static_cast<std::size_t>(q0);
      for (int t0 = 0; t0 < n; t0 += tile_rows) {
        const int real = std::min(tile_rows, n - t0);
        for (int r = 0; r < tile_rows; r++) {
          const int t = std::min(t0 + r, n - 1);
          v[r] = values + static_cast<std::size_t>(t) * msv + start;
          const double* row_sums = sums + static_cast<std::size_t>(t) * layout.pairs;
          for (int q = 0; q < span; q++)
            acc[r * span + q] = q0 + q < columns ? row_sums[to[q0 + q]] : 0.0;
        }
        Tiles::tile(group, v, cf, width, count, acc);
        for (int r = 0; r < real; r++) {
          double* row_sums =
              sums + static_cast<std::size_t>(t0 + r) * layout.pairs;
          for (int q = 0; q < span && q0 + q < columns; q++)
            row_sums[to[q0 + q]] = acc[r * span + q];
        }
      }
    }
  }
}

#endif

// The lanes of the pair sums' code: 8 for AVX-512, 4 for AVX2, else 1.
int pair_lanes() {
#ifdef OSMIR_PAIR_SIMD
  const int path = osmir_dense_code_path();
  if (path == 2) return 8;
  if (path == 1) return 4;
#endif
  return 1;
}

void pair_sums(const pair_layout& layout, const double* values, int msv,
               int n, double* sums) {
#ifdef OSMIR_PAIR_SIMD
  if (layout.lanes == 8)
    return pair_sums_tiled<avx512_tiles>(layout, values, msv, n, sums);
  if (layout.lanes == 4)
    return pair_sums_tiled<avx2_tiles>(layout, values, msv, n, sums);
#endif
  pair_sums_portable(layout, values, msv, n, sums);
}

}  // namespace

void decision_values(const decision_data& data, const double* alpha,
                     double bias, double* decisions, int threads,
                     bool products) {
  const int msv = data.msv;
  for_each_block(data, threads, products,
                 [=](int first, int n, const double* values) {
    for (int t = 0; t < n; t++) {
      const double* v = values + static_cast<std::size_t>(t) * msv;
      double s = -bias;
      for (int j = 0; j < msv; j++) s = v[j] * alpha[j] + s;
      decisions[first + t] = s;
    }
  });
}

void decision_values(double* decisions, int threads, bool products) {
  decision_values(global_decision_data(), alpha.data(), b0, decisions, threads,
                  products);
}

void pair_decision_values(const decision_data& data, int classes,
                          const int* starts, const double* coefficients,
                          const double* rho, double* decisions, int threads,
                          bool products) {
  const int msv = data.msv;
  const std::size_t n_rows = static_cast<std::size_t>(data.m);
  if (data.m <= 0) return;
  pair_layout layout;
  make_pair_layout(classes, msv, starts, coefficients, pair_lanes(), layout);
  const int pairs = layout.pairs;
  // The sums of the largest block, for each thread for_each_block uses.
  const int block_rows = products ? chunk_rows : direct_block_rows(msv);
  const std::size_t block_sums =
      static_cast<std::size_t>(block_rows) * static_cast<std::size_t>(pairs);
  const int chunks = (data.m + chunk_rows - 1) / chunk_rows;
  thread_arrays sum_arrays;
  sum_arrays.prepare(std::min(usable_threads(threads), chunks), block_sums);
  for_each_block(data, threads, products,
                 [&](int first, int n, const double* values) {
    std::vector<double> own_sums;
    double* sums = sum_arrays.get();
    if (!sums) {
      own_sums.resize(block_sums);
      sums = own_sums.data();
    }
    for (int t = 0; t < n; t++)
      for (int p = 0; p < pairs; p++)
        sums[static_cast<std::size_t>(t * pairs + p)] = -rho[p];
    pair_sums(layout, values, msv, n, sums);
    for (int p = 0; p < pairs; p++) {
      double* column = decisions + static_cast<std::size_t>(p) * n_rows +
                       static_cast<std::size_t>(first);
      for (int t = 0; t < n; t++)
        column[t] = sums[static_cast<std::size_t>(t * pairs + p)];
    }
  });
}

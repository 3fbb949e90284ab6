// The support vectors of a model and the decision values of new rows.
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

// Calls row_done(i, values) for every new row i of `data` with its kernel
// values against every support vector in values[0 .. msv - 1], the rows in
// chunks
// on up to `threads` threads. row_done must write only what belongs to
// row i. With `products` the values come from matrix products where they
// can (product_values), else from kernel_row_values.
template <class RowDone>
void for_each_row(const decision_data& data, int threads, bool products,
                  RowDone row_done) {
  const int m = data.m;
  const int msv = data.msv;
  if (m <= 0) return;
  packed_rows rows;
  packed_rows support_vectors;
  pack_rows(rows, data.rows, m);
  pack_rows(support_vectors, data.svs, msv);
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
  run_tasks(threads, chunks, [&](int chunk) {
    const int first = chunk * chunk_rows;
    const int n = m - first < chunk_rows ? m - first : chunk_rows;
    const std::size_t length = static_cast<std::size_t>(msv);
    if (use_products) {
      std::vector<double> values(length * static_cast<std::size_t>(n));
      product_values(data, rows, support_vectors, dense, first, n,
                     values.data());
      for (int t = 0; t < n; t++)
        row_done(first + t, values.data() + static_cast<std::size_t>(t) * length);
    } else {
      std::vector<double> values(length);
      double* scratch = thread_scatter_array(scatter);
      for (int i = first; i < first + n; i++) {
        kernel_row_values(data, rows, support_vectors, i, values.data(),
                          scratch);
        row_done(i, values.data());
      }
    }
  });
}

}  // namespace

void decision_values(const decision_data& data, const double* alpha,
                     double bias, double* decisions, int threads,
                     bool products) {
  const int msv = data.msv;
  for_each_row(data, threads, products, [=](int i, const double* values) {
    double s = -bias;
    for (int j = 0; j < msv; j++) s = values[j] * alpha[j] + s;
    decisions[i] = s;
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
  const std::size_t column = static_cast<std::size_t>(data.msv);
  const std::size_t n_rows = static_cast<std::size_t>(data.m);
  for_each_row(data, threads, products, [=](int i, const double* values) {
    std::size_t pair = 0;
    for (int a = 0; a < classes; a++) {
      for (int b = a + 1; b < classes; b++, pair++) {
        // Class a's coefficients against b sit in column b - 1, class b's
        // against a in column a.
        const double* ca = coefficients + static_cast<std::size_t>(b - 1) * column;
        const double* cb = coefficients + static_cast<std::size_t>(a) * column;
        double s = -rho[pair];
        for (int j = starts[a]; j < starts[a + 1]; j++) s = values[j] * ca[j] + s;
        for (int j = starts[b]; j < starts[b + 1]; j++) s = values[j] * cb[j] + s;
        decisions[pair * n_rows + static_cast<std::size_t>(i)] = s;
      }
    }
  });
}

// The support vectors of a model and the decision values of new rows.
#include "driver/predict.h"

#include "driver/options.h"
#include "driver/packed_rows.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "support/dense_kernel.h"
#include "support/kernel.h"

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

// The configured kernel between X[i] and Xsv[j] given their dot product.
static inline double value_from_dot(double d, int i, int j) {
  return osmir_kernel_from_dot(
      configured_kernel(), d, kernel_norm(x_square, i),
      kernel_norm(xsv_square, j),
      [i, j] { return osmir_sparsevector_squared_distance(X[i], Xsv[j]); });
}

double predictKernel(int i, int j, void*) {
  return value_from_dot(osmir_sparsevector_dot_product(X[i], Xsv[j]), i, j);
}

void kernel_row_values(const packed_rows& rows, const packed_rows& svs, int i,
                       double* values) {
  // Runs of support vectors dense like row i go to the dense kernel, up to
  // run_limit at a time; the others are taken one by one.
  const osmir_kernel_s kernel = configured_kernel();
  const bool i_dense = rows.dense[i];
  const std::size_t length = packed_length(rows, i);
  const double* a = packed_values(rows, i);
  const int run_limit = 64;
  const double* run[run_limit];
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
    } else {
      values[j] = value_from_dot(packed_dot_product(rows, i, svs, j), i, j);
      j++;
    }
  }
}

void decision_values(double* decisions) {
  packed_rows rows;
  packed_rows support_vectors;
  pack_rows(rows, X.data(), m);
  pack_rows(support_vectors, Xsv.data(), msv);
  std::vector<double> values(static_cast<std::size_t>(msv));
  for (int i = 0; i < m; i++) {
    kernel_row_values(rows, support_vectors, i, values.data());
    double s = -b0;
    for (int j = 0; j < msv; j++) s = values[j] * alpha[j] + s;
    decisions[i] = s;
  }
}

void pair_decision_values(int classes, const int* starts,
                          const double* coefficients, const double* rho,
                          double* decisions) {
  packed_rows rows;
  packed_rows support_vectors;
  pack_rows(rows, X.data(), m);
  pack_rows(support_vectors, Xsv.data(), msv);
  std::vector<double> values(static_cast<std::size_t>(msv));
  const std::size_t column = static_cast<std::size_t>(msv);
  const std::size_t n_rows = static_cast<std::size_t>(m);
  for (int i = 0; i < m; i++) {
    kernel_row_values(rows, support_vectors, i, values.data());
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
  }
}

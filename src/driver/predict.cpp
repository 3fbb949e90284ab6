// The support vectors of a model and the decision values of new rows.
#include "driver/predict.h"

#include "driver/options.h"
#include "driver/packed_rows.h"
#include "driver/train.h"
#include "driver/trainset.h"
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
  const bool i_dense = rows.dense[i];
  const std::size_t length = packed_length(rows, i);
  const double* a = packed_values(rows, i);
  int j = 0;
  while (j < msv) {
    const bool four_dense = i_dense && j + 4 <= msv &&
                            dense_of_length(svs, j, length) &&
                            dense_of_length(svs, j + 1, length) &&
                            dense_of_length(svs, j + 2, length) &&
                            dense_of_length(svs, j + 3, length);
    if (four_dense) {
      const double* b[4] = {packed_values(svs, j), packed_values(svs, j + 1),
                            packed_values(svs, j + 2),
                            packed_values(svs, j + 3)};
      double d[4];
      dense_dot_products4(a, b, length, d);
      for (int t = 0; t < 4; t++, j++) values[j] = value_from_dot(d[t], i, j);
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

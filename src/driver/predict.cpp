// The support vectors of a model and the decision values of new rows.
#include "driver/predict.h"

#include "driver/options.h"
#include "driver/packed_rows.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "support/kernel.h"

#include <cstddef>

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

void decision_values(double* decisions) {
  packed_rows rows;
  packed_rows support_vectors;
  pack_rows(rows, X.data(), m);
  pack_rows(support_vectors, Xsv.data(), msv);
  for (int i = 0; i < m; i++) {
    const bool i_dense = rows.dense[i];
    const std::size_t length = packed_length(rows, i);
    const double* a = packed_values(rows, i);
    double s = -b0;
    int j = 0;
    while (j < msv) {
      const bool four_dense =
          i_dense && j + 4 <= msv &&
          dense_of_length(support_vectors, j, length) &&
          dense_of_length(support_vectors, j + 1, length) &&
          dense_of_length(support_vectors, j + 2, length) &&
          dense_of_length(support_vectors, j + 3, length);
      if (four_dense) {
        const double* b[4] = {packed_values(support_vectors, j),
                              packed_values(support_vectors, j + 1),
                              packed_values(support_vectors, j + 2),
                              packed_values(support_vectors, j + 3)};
        double d[4];
        dense_dot_products4(a, b, length, d);
        for (int t = 0; t < 4; t++, j++)
          s = value_from_dot(d[t], i, j) * alpha[j] + s;
      } else {
        double d = packed_dot_product(rows, i, support_vectors, j);
        s = value_from_dot(d, i, j) * alpha[j] + s;
        j++;
      }
    }
    decisions[i] = s;
  }
}

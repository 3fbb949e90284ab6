// Training-set storage, the driver's kernel and the preparation of new rows.
#include "driver/trainset.h"

#include "driver/options.h"

#include <cmath>
#include <cstddef>

growable<osmir_sparsevector_s*> X;
growable<int> Y;
int m = 0;
int max_index = 0;
growable<double> x_square;
std::int64_t kcalcs = 0;

const char* const kernel_type_table[4] = {"linear", "polynomial", "rbf",
                                          "sigmoid"};

// Called for every kernel value the cache lacks: one sparse dot product and
// at most one library function, nothing allocated.
double kernel(int i, int j, void*) {
  kcalcs++;
  double d = osmir_sparsevector_dot_product(X[i], X[j]);
  switch (kernel_type) {
    case 0:
      return d;
    case 1:
      return std::pow(kgamma * d + coef0, degree);
    case 2:
      // |a - b|^2 from the stored squared norms, so one dot product suffices.
      return std::exp(-kgamma * ((x_square[i] + x_square[j]) - 2 * d));
    case 3:
      return std::tanh(kgamma * d + coef0);
    default:
      return 0.0;
  }
}

void adapt_data(int count) {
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

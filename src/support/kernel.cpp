// Linear and RBF kernels over dense and sparse vector arrays. The RBF form
// uses |a - b|^2 = |a|^2 + |b|^2 - 2 a.b with stored squared norms, so every
// value costs one dot product.
#include "support/kernel.h"

#include "support/messages.h"

#include <cmath>

static double rbf(double norm_i, double norm_j, double dot, double gamma) {
  return std::exp(-gamma * ((norm_i + norm_j) - 2 * dot));
}

double osmir_vectorproblem_lin_kernel(int i, int j, void* closure) {
  const osmir_vectorproblem_s* p = static_cast<osmir_vectorproblem_s*>(closure);
  osmir_assert(i >= 0 && i < p->count, "kernel", 50);
  osmir_assert(j >= 0 && j < p->count, "kernel", 51);
  return osmir_vector_dot_product(p->vectors[i], p->vectors[j]);
}

double osmir_vectorproblem_rbf_kernel(int i, int j, void* closure) {
  const osmir_vectorproblem_s* p = static_cast<osmir_vectorproblem_s*>(closure);
  osmir_assert(i >= 0 && i < p->count, "kernel", 61);
  osmir_assert(j >= 0 && j < p->count, "kernel", 62);
  double dot = osmir_vector_dot_product(p->vectors[i], p->vectors[j]);
  return rbf(p->squared_norms[i], p->squared_norms[j], dot, p->gamma);
}

double osmir_sparsevectorproblem_lin_kernel(int i, int j, void* closure) {
  const osmir_sparsevectorproblem_s* p =
      static_cast<osmir_sparsevectorproblem_s*>(closure);
  osmir_assert(i >= 0 && i < p->count, "kernel", 73);
  osmir_assert(j >= 0 && j < p->count, "kernel", 74);
  return osmir_sparsevector_dot_product(p->vectors[i], p->vectors[j]);
}

double osmir_sparsevectorproblem_rbf_kernel(int i, int j, void* closure) {
  const osmir_sparsevectorproblem_s* p =
      static_cast<osmir_sparsevectorproblem_s*>(closure);
  osmir_assert(i >= 0 && i < p->count, "kernel", 83);
  osmir_assert(j >= 0 && j < p->count, "kernel", 84);
  double dot = osmir_sparsevector_dot_product(p->vectors[i], p->vectors[j]);
  return rbf(p->squared_norms[i], p->squared_norms[j], dot, p->gamma);
}

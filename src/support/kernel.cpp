// Linear and RBF kernels over dense and sparse vector arrays, each value
// one dot product through the shared kernel formula.
#include "support/kernel.h"

#include "support/messages.h"

// The bounds are checked before either pointer is read, and a failed check raises an error instead
// of returning. The dot product runs over the shorter vector's length.
double osmir_vectorproblem_lin_kernel(int i, int j, void* closure) {
  const osmir_vectorproblem_s* p = static_cast<osmir_vectorproblem_s*>(closure);
  osmir_assert(i >= 0 && i < p->count, "kernel", 50);
  osmir_assert(j >= 0 && j < p->count, "kernel", 51);
  return osmir_vector_dot_product(p->vectors[i], p->vectors[j]);
}

// Uses the stored squared norms, so they must still match the vectors. With a = (1, 2) and b = (3,
// 4), 5 + 25 - 2 * 11 = 8, giving exp(-8 * gamma).
double osmir_vectorproblem_rbf_kernel(int i, int j, void* closure) {
  const osmir_vectorproblem_s* p = static_cast<osmir_vectorproblem_s*>(closure);
  osmir_assert(i >= 0 && i < p->count, "kernel", 61);
  osmir_assert(j >= 0 && j < p->count, "kernel", 62);
  const osmir_vector_s* a = p->vectors[i];
  const osmir_vector_s* b = p->vectors[j];
  // Type 2 selects the RBF branch, which reads neither degree nor coef0, hence the zeros.
  const osmir_kernel_s rbf = {2, p->gamma, 0.0, 0.0};
  return osmir_kernel_from_dot(
      rbf, osmir_vector_dot_product(a, b), p->squared_norms[i],
      p->squared_norms[j], [&] { return osmir_vector_squared_distance(a, b); });
}

// Only indices stored in both vectors contribute; vectors with none in common give 0.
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
  const osmir_sparsevector_s* a = p->vectors[i];
  const osmir_sparsevector_s* b = p->vectors[j];
  const osmir_kernel_s rbf = {2, p->gamma, 0.0, 0.0};
  // The lambda defers the second walk over the pairs until the norm-based distance turns out not
  // finite.
  return osmir_kernel_from_dot(
      rbf, osmir_sparsevector_dot_product(a, b), p->squared_norms[i],
      p->squared_norms[j],
      [&] { return osmir_sparsevector_squared_distance(a, b); });
}

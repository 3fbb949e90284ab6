// The kernel formula and the kernels over arrays of vectors, ready to hand
// to the kernel cache.
//
// osmir_kernel_from_dot is the one place where a kernel value is formed;
// training, prediction and the vector-problem kernels all call it. It
// takes the dot product of the two vectors and, for the RBF kernel, their
// squared norms: |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, so that one dot product
// suffices. Where that sum is not finite (the norms or the dot product have
// overflowed on finite vectors) the distance is summed over the vectors
// instead, so finite vectors give a finite RBF value.
//
// The closure records are filled by the caller: `count` vectors, valid
// example indices 0 .. count - 1, and for the RBF kernels the dot product of
// every vector with itself in `squared_norms` (the kernels neither fill nor
// check it). The linear kernels read only `count` and `vectors`.
#ifndef OSMIR_SUPPORT_KERNEL_H
#define OSMIR_SUPPORT_KERNEL_H

#include "support/vector.h"

#include <cmath>

// A kernel and its settings. type: 0 linear a.b, 1 polynomial
// (gamma a.b + coef0)^degree, 2 RBF exp(-gamma |a - b|^2), 3 sigmoid
// tanh(gamma a.b + coef0); any other type gives 0.
struct osmir_kernel_s {
  int type;
  double gamma;
  double degree;
  double coef0;
};

// The kernel between vectors a and b given their dot product. Only the RBF
// kernel reads the squared norms, and calls direct_distance() (which returns
// |a - b|^2 summed over the vectors) only where their sum is not finite.
// Inline because it is called for every kernel value.
template <class DirectDistance>
inline double osmir_kernel_from_dot(const osmir_kernel_s& kernel, double dot,
                                    double norm_a, double norm_b,
                                    DirectDistance direct_distance) {
  switch (kernel.type) {
    case 0:
      return dot;
    case 1:
      return std::pow(kernel.gamma * dot + kernel.coef0, kernel.degree);
    case 2: {
      double distance = (norm_a + norm_b) - 2 * dot;
      if (!std::isfinite(distance)) distance = direct_distance();
      return std::exp(-kernel.gamma * distance);
    }
    case 3:
      return std::tanh(kernel.gamma * dot + kernel.coef0);
    default:
      return 0.0;
  }
}

struct osmir_vectorproblem_s {
  int count;                 // number of vectors
  osmir_vector_s** vectors;  // count dense vectors
  void* user_data;           // free for the caller; no kernel reads it
  double* squared_norms;     // count values, vector k dotted with itself
  double gamma;              // RBF width: exp(-gamma * |a - b|^2)
};

struct osmir_sparsevectorproblem_s {
  int count;                       // number of vectors
  osmir_sparsevector_s** vectors;  // count sparse vectors
  void* user_data;                 // free for the caller; no kernel reads it
  double* squared_norms;           // count values, vector k dotted with itself
  double gamma;                    // RBF width: exp(-gamma * |a - b|^2)
};

// Each takes two example indices and the closure record of its kind.
double osmir_vectorproblem_lin_kernel(int i, int j, void* closure);
double osmir_vectorproblem_rbf_kernel(int i, int j, void* closure);
double osmir_sparsevectorproblem_lin_kernel(int i, int j, void* closure);
double osmir_sparsevectorproblem_rbf_kernel(int i, int j, void* closure);

#endif

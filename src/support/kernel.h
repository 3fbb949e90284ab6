// Kernel functions over arrays of vectors, ready to hand to the kernel cache.
//
// The closure record is filled by the caller: `count` vectors, valid example
// indices 0 .. count - 1, and for the RBF kernels the dot product of every
// vector with itself in `squared_norms` (the kernels neither fill nor check
// it). The linear kernels read only `count` and `vectors`.
#ifndef OSMIR_SUPPORT_KERNEL_H
#define OSMIR_SUPPORT_KERNEL_H

#include "support/vector.h"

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

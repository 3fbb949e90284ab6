// Results of a training run: the per-example coefficients and the bias left
// by the finishing step, the index lists of the current pass, and the
// support-vector counts. Indices are example indices into the training set;
// during a pass every example 0 .. m - 1 is in exactly one of inew and iold.
// resetVars empties the lists and zeroes the numbers.
#ifndef OSMIR_DRIVER_TRAIN_H
#define OSMIR_DRIVER_TRAIN_H

#include "driver/growable.h"

extern growable<double> alpha;  // coefficient of example i, 0.0 outside the
                                // solver's expansion; m elements after a run
extern double b0;               // the solver's bias after a run; 0.0 at load,
                                // 1.0 after resetVars
extern growable<int> inew;      // examples not yet fed in the current pass
extern growable<int> iold;      // examples fed in the current pass, in order
extern int sv1;                 // support vectors among the +1 examples
extern int sv2;                 // support vectors among the other examples
extern double max_alpha;        // largest absolute coefficient
extern double alpha_tol;        // max_alpha / 1000: least |coefficient| of a
                                // support vector

#endif

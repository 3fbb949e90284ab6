// Storage of the training results; see train.h for their meaning.
#include "driver/train.h"

growable<double> alpha;
double b0 = 0.0;
growable<int> inew;
growable<int> iold;
int sv1 = 0;
int sv2 = 0;
double max_alpha = 0.0;
double alpha_tol = 0.0;

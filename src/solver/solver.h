// Online solver for the dual of a two-class SVM.
//
// The solver owns its examples' coefficients, bounds and gradients, all
// indexed by position: the position of an example is its place in the
// kernel cache's permutation, and the solver reorders examples only by
// swapping positions through the cache, so every cached row stays aligned
// with these arrays. Positions 0 .. l-1 hold the solver's examples, the
// prefix 0 .. active-1 the ones that steps look at (active < l only inside
// osmir_finish). Example indices are the caller's numbers, as in the cache.
//
// Invariants: 0 <= active <= l <= capacity; alpha_min[k] <= alpha[k] <=
// alpha_max[k], with bounds (0, cp) for a positive example and (-cn, 0) for
// a negative one; for active k, g[k] = p_k - sum_j alpha[j] K(k, j) with the
// linear term p_k of the example (its label y_k unless `linear` is set) and
// the cache's single-precision kernel values (or, for the gradients that a
// finishing rebuilds through the cache's kernel for expansions, with that
// kernel's double-precision ones). The four extreme fields mean
// something only while extremes_valid is set; a pair step sets them anew
// from its own pass over the gradients, a single step clears them. The
// capacity counts the entries of order as well.
#ifndef OSMIR_SOLVER_SOLVER_H
#define OSMIR_SOLVER_SOLVER_H

#include "solver/kcache.h"

struct osmir_s {
  osmir_kcache_s* cache;  // borrowed; the solver never destroys it
  int sum_constraint;     // nonzero: sum(alpha) = 0, pair steps, a bias
  double cp;              // upper bound of a positive coefficient
  double cn;              // magnitude of the lower bound of a negative one
  int capacity;           // entries of each of the four arrays below
  int active;             // positions below it are active
  int l;                  // positions below it hold the solver's examples
  double* alpha;          // coefficient per position
  double* alpha_min;      // lower bound per position: 0 or -cn
  double* alpha_max;      // upper bound per position: cp or 0
  double* g;              // gradient of the dual per position
  int* order;             // scratch of a pass of moves: the old position of
                          // the example now at each position
  double g_low;           // smallest gradient of an active, decreasable one
  double g_high;          // largest gradient of an active, increasable one
  int pos_low;            // position of g_low, -1 if none
  int pos_high;           // position of g_high, -1 if none
  int extremes_valid;     // the four fields above match the current state
  int none_inert;         // the last pair step found, in its pass over
                          // every position, no example that a removal of
                          // inert examples would drop; read and cleared
                          // by osmir_reprocess
  int finish_stalled;     // the last osmir_finish stopped at its attempt
                          // limit with a step still justified
  double last_gradient;   // the gradient osmir_process last formed for the
                          // example it was given, NaN where it formed none
  void (*shrink_observer)(const osmir_s* self, int attempts);
                          // this solver's own observer (see below), null
                          // when none; called after the process-wide one
  void* observer_data;    // for shrink_observer, which reads it from self
  const double* linear;   // borrowed, optional: the linear term of the dual
                          // of each example index, where a gradient starts;
                          // null: the label (+1 or -1). The label still
                          // gives the bounds.
  void (*moved)(int example, void* data);
                          // optional: told of the example index of every
                          // coefficient a step moves, after the step
  void* moved_data;       // for moved
};

osmir_s* osmir_create(osmir_kcache_s* cache, int sum_constraint, double cp,
                      double cn);
void osmir_destroy(osmir_s* self);

// The linear term of example xi with label y.
inline double osmir_linear_term(const osmir_s* self, int xi, double y) {
  return self->linear ? self->linear[xi] : y;
}

// Offers example xi with label y (+1 or -1). Returns l afterwards, or 0
// when the example was rejected.
int osmir_process(osmir_s* self, int xi, double y);
// Adds example xi with label y and the given gradient at coefficient 0,
// without a step and without the test of osmir_process; for a caller that
// optimises the held examples itself. Returns l afterwards.
int osmir_insert(osmir_s* self, int xi, double y, double gradient);
// One step among the held examples, then drops those that cannot matter.
// Returns l when a step was taken, else 0.
int osmir_reprocess(osmir_s* self, double epsgr);
// Optimises until no step is justified by a gradient gap of epsgr;
// returns the number of step attempts, the last unsuccessful one included.
// A gap below the rounding noise of the gradients can never be reached, so
// the attempts are capped (osmir_finish_attempt_limit); a finish that stops
// there warns and sets finish_stalled.
int osmir_finish(osmir_s* self, double epsgr);
// The cap of one osmir_finish over l examples: the larger of
// osmir_finish_attempt_floor (10^7) and 100 l attempts.
extern long osmir_finish_attempt_floor;
long osmir_finish_attempt_limit(int l);
// Fills an empty solver with the examples sv[j] whose coef[j] is non-zero;
// grad, when given, holds their gradients, else they are computed.
void osmir_init(osmir_s* self, int n, const int* sv, const double* coef,
                const double* grad);

// f(x) = sum_k alpha[k] K(x, e_k) - b for any example index.
double osmir_predict(osmir_s* self, int xi);
// As osmir_predict, but a row the cache did not hold is demoted afterwards.
double osmir_predict_nocache(osmir_s* self, int xi);

int osmir_get_l(osmir_s* self);
double osmir_get_cp(osmir_s* self);
double osmir_get_cn(osmir_s* self);
// Fill entries 0 .. l-1 in position order and return l.
int osmir_get_alpha(osmir_s* self, double* alpha);
int osmir_get_sv(osmir_s* self, int* sv);
int osmir_get_g(osmir_s* self, double* g);
// Replaces the gradients of positions 0 .. l-1 (position order, as
// osmir_get_g gives them), for a caller that recomputed them more exactly.
void osmir_set_g(osmir_s* self, const double* g);
// Replaces the coefficients of positions 0 .. l-1, each held to its
// bounds; the caller sets the matching gradients with osmir_set_g.
void osmir_set_alpha(osmir_s* self, const double* alpha);
// Largest remaining gradient gap, never negative.
double osmir_get_delta(osmir_s* self);
double osmir_get_b(osmir_s* self);
// Dual objective sum p_k alpha_k - 1/2 alpha'K alpha from the stored
// gradients (sum|alpha| - 1/2 alpha'K alpha for labels as linear terms).
double osmir_get_w2(osmir_s* self);

// When set, osmir_finish calls it just before each shrinking of the active
// set with the number of step attempts made so far: for diagnostics, and
// for the training loop's interrupt check, which may end the finishing by
// throwing. It must leave the solver and its cache alone. A solver's own
// shrink_observer is called in the same way.
typedef void (*osmir_shrink_observer_fn)(const osmir_s* self, int attempts);
extern osmir_shrink_observer_fn osmir_shrink_observer;

#endif

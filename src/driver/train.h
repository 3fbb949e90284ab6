// The online training loop and its results.
//
// train_online creates a kernel cache over the driver's kernel and a solver,
// seeds the solver with up to five examples of each class (or, with
// warm_start, starts it from the examples with a coefficient there, which
// the first pass then leaves out), makes `epochs`
// passes in which select picks the next example at random (R's uniform
// draws) and the solver takes it, then finishes and copies the results
// below. The cache and the solver live only inside one run and are released
// on every way out of it. Indices are example indices into the training set;
// during a pass every example 0 .. m - 1 is in exactly one of inew and iold.
// cache_size is in megabytes, the stopping value of termination type 2 in
// seconds. resetVars empties the lists and zeroes the numbers.
#ifndef OSMIR_DRIVER_TRAIN_H
#define OSMIR_DRIVER_TRAIN_H

#include "driver/growable.h"
#include "solver/solver.h"

extern growable<double> alpha;  // coefficient of example i, 0.0 outside the
                                // solver's expansion; m elements after a run
extern double b0;               // the solver's bias after a run; 0.0 at load,
                                // 1.0 after resetVars
extern growable<int> inew;      // examples not yet fed in the current pass
extern growable<int> iold;      // examples fed in the current pass, in order
extern int sv1;                 // support vectors among the +1 examples
extern int sv2;                 // support vectors among the other examples
extern double max_alpha;        // largest absolute coefficient
extern double alpha_tol;        // max_alpha * 1e-12: least |coefficient| of
                                // a support vector
extern int finish_converged;    // after a run: 1 when the finishing reached
                                // epsgr, 0 when it stopped at a limit, -1
                                // when no finishing ran
extern int finish_rounds;       // rounds in which examples that violate the
                                // optimality conditions were offered again
extern growable<double> gradient;  // the solver's gradient of example i
                                // after a run (m elements; 0.0 outside its
                                // expansion), for a later warm start
extern growable<double> warm_gradient;  // set by the caller, optional: the
                                // gradient of each warm-started example,
                                // used as given instead of being computed
extern growable<double> warm_start;  // set by the caller: the coefficient
                                // each example starts from (0: none); empty
                                // or all 0 means the usual seeding. Each
                                // non-zero one must have its label's sign
                                // and lie within its class's bound.
extern bool record_online;      // set by the caller: keep online_decisions
extern growable<double> online_decisions;  // after a run with record_online:
                                // the decision value of each example just
                                // before the first pass offered it (an
                                // out-of-sample value), NaN for the examples
                                // that seeded the expansion or were not
                                // offered

// What a training tells its caller while it runs.
enum class training_phase { pass, finishing, done };
struct training_progress {
  double offered;       // examples the passes have taken so far; those that
                        // seeded or warm-started the expansion count in the
                        // first pass
  double to_offer;      // epochs * m, what the passes take unless a stop
                        // rule ends them early
  int expansion;        // examples the solver holds
  training_phase phase;
};
typedef void (*training_progress_fn)(const training_progress& progress,
                                     void* data);
// Set by the caller, optional (nullptr: nothing is reported): called with
// progress_data on the main thread only, at most about every 0.2 s of wall
// clock during the passes and the finishing, once as the finishing starts
// and once when the training is done. It may throw; the run is then
// released as on an interrupt.
extern training_progress_fn progress_report;
extern void* progress_data;

// Runs one whole training over the m prepared examples; both names are
// ignored. Expects inew and iold empty and select_size holding the stopping
// value. Needs R's random-number state loaded; a user interrupt ends it
// with Rcpp::internal::InterruptedException.
void train_online(char* model_file_name, char* report_file_name);

// Takes one example out of inew by the rule of selection_type, appends it
// to iold and returns its index. inew must not be empty.
int select(osmir_s* solver);

// Moves example index from inew to iold; nothing when it is not in inew.
void make_old(int index);

// Finishing iterations (optimizer 1), then the solver's coefficients into
// alpha (m elements), its gradients into gradient and its bias into b0. With check_rows the finishing
// goes on until every example, held by the solver or not, meets the
// optimality conditions to epsgr by gradients computed in double precision;
// the bias then comes from those gradients.
void finish(osmir_s* solver);

// Whether an example with this coefficient and label is a support vector
// when least is the smallest |coefficient| kept (alpha_tol): its
// coefficient has its label's sign (label > 0: positive; otherwise
// negative) and reaches least. A coefficient of 0 never is, so a training
// whose coefficients are all 0 has no support vectors; NaN never is.
inline bool is_support_vector(double coefficient, int label, double least) {
  const double signed_coefficient = label > 0 ? coefficient : -coefficient;
  return signed_coefficient > 0.0 && signed_coefficient >= least;
}

// Sets max_alpha, alpha_tol, sv1 and sv2 from alpha and Y by
// is_support_vector; returns sv1 + sv2.
int count_svs();

#endif

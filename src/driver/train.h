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
#include "driver/trainset.h"
#include "solver/solver.h"
#include "support/messages.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// Where a training draws its uniform numbers in (0, 1). With uniform null
// they come from R's stream (Rf_runif(0, 1)), which only the main thread
// may read, with R's random-number state loaded.
struct random_source {
  double (*uniform)(void* state) = nullptr;
  void* state = nullptr;
};

// The settings of one training, one field for each concept, named as the R
// layer's settings list names them.
struct training_settings {
  double cost = 1.0;             // regularisation constant
  double weight_positive = 1.0;  // factor of cost for the +1 class
  double weight_negative = 1.0;  // factor of cost for the -1 class
  int bias = 1;                  // 1: the classifier has a bias (the
                                 // solver's sum constraint)
  int kernel = 2;                // 0 linear, 1 polynomial, 2 rbf, 3 sigmoid
  double gamma = 1.0;            // kernel scale, as used (never -1 here)
  double degree = 3.0;           // exponent of the polynomial kernel
  double coef0 = 0.0;            // additive constant of poly and sigmoid
  int cachesize = 256;           // kernel cache limit, megabytes
  int epochs = 1;                // passes over the examples
  int candidates = 50;           // random candidates of selections 1 and 2
  int selection = 0;             // 0 random, 1 label margin, 2 |margin|
  int stop = 0;                  // what stop_value measures: 0 steps of a
                                 // pass, 1 expansion size, 2 seconds;
                                 // others: no early stop
  double stop_value = 1e8;       // the value at which the passes stop
  int saves = 1;                 // stop values the option parser counted;
                                 // above 1 the finishing is skipped
  double tolerance = 0.001;      // gap of reprocessing and the finishing
  double deltamax = 1000.0;      // reprocessing: below 1000 repeated while
                                 // the gap exceeds it, above 1000 none
  int finish = 1;                // 1: the finishing runs after the passes
  bool finish_all = false;       // the finishing ends only when every
                                 // example meets the optimality conditions
  int check_batch = 0;           // most violators a round of that check
                                 // offers, the most violating (0: all)
  int verbosity = 0;             // 0 silent; 1 and 2 print progress
  int threads = 1;               // threads of the kernel rows, >= 1
  bool online = false;           // keep online_decisions
};

// A training kept alive for its continuation: the kernel cache and the
// solver of its last run, cut down to the model's support vectors and
// numbered as the model holds them (0 .. examples - 1: first those of the
// +1 class, then the others, each in training order), with what tells
// whether a later training continues this one: its kernel and bounds and
// a checksum of the rows. The next training that passes it on takes both
// as they are, where a warm start would build a solver anew and compute
// every kernel row again. Owns both; its copies are never made.
struct live_training {
  osmir_kcache_s* cache = nullptr;
  osmir_s* solver = nullptr;
  int examples = 0;
  int kernel = -1;
  double gamma = 0, degree = 0, coef0 = 0, cp = 0, cn = 0;
  int bias = 0;
  double checksum = 0;
  live_training() = default;
  live_training(const live_training&) = delete;
  live_training& operator=(const live_training&) = delete;
  ~live_training();
};

// The record of one training: its settings, its examples, its run state
// and results, its kernel-evaluation count, its random source and hooks.
// Trainings with records of their own share nothing but read-only rows;
// the lists below are the record's own.
struct training {
  training_settings settings;
  // The examples: kernel.rows[i] and labels[i] for i < kernel.m, borrowed
  // and read only (the rows may be shared with other trainings).
  kernel_data kernel;
  const int* labels = nullptr;  // +1 or -1
  std::size_t label_count = 0;  // labels there (at least kernel.m)
  // Optional, borrowed: the linear term of the dual of each example (the
  // label when null). A regression offers each row as two examples, one
  // with label +1 and term z - epsilon, one with -1 and z + epsilon; a one
  // class model gives every example label +1 and term 0.
  const double* linear = nullptr;
  // 0, or examples i and i + twin are the same row (a regression's two
  // halves), whose kernel rows the cache copies from one another.
  int twin = 0;
  // The kernel's copy of the rows and the count of its values, used unless
  // kernel.copy and kernel.kcalcs point elsewhere.
  kernel_copy copy;
  std::int64_t kernel_evaluations = 0;
  // Megabytes the kernel cache may hold when above 0, else
  // settings.cachesize: a job shares the budget among the trainings that
  // run at once. The cached values are those computed anew, so the model
  // does not depend on it.
  int cache_share = 0;

  // Optional warm start, one value per example (see warm_start below).
  growable<double> warm_start;
  growable<double> warm_gradient;
  // With warm_gradient: the examples 0 .. warm_exact - 1 have gradients
  // there that are exact double-precision sums for the starting
  // coefficients, also those that start at 0 (rows of a model whose
  // training ended in a converged check over every example). The check
  // over every example then forms theirs from those by the coefficients
  // that changed since the start, and the passes leave the ones at 0 to
  // it, as rows at an optimum.
  int warm_exact = 0;

  // Run state.
  growable<int> inew;          // examples not yet fed in the current pass
  growable<int> iold;          // examples fed in the current pass, in order
  growable<double> stop_list;  // the stop value while not yet reached
  std::vector<double> pass_gradient;  // per example, the gradient the
                                      // last pass formed when offering it
                                      // (NaN: none); kept for the check
                                      // over every example only

  // Results (see the globals of the same meaning below).
  growable<double> alpha;
  double rho = 1.0;            // the bias: decision = sum - rho
  growable<double> gradient;
  growable<double> online_decisions;
  int sv_positive = 0;
  int sv_negative = 0;
  double max_alpha = 0.0;
  double alpha_tol = 0.0;
  int converged = -1;
  int rounds = 0;
  // After a run that ended in a converged check over every example (a
  // classification): exact_gradient holds every example's gradient, summed
  // in double precision for the coefficients of alpha, and gradients_exact
  // is true. Otherwise empty and false.
  bool gradients_exact = false;
  std::vector<double> exact_gradient;

  random_source random;

  // Optional: the live training that this one continues (taken when it
  // matches these examples and settings: the examples that start with a
  // coefficient are exactly its support vectors, in its order, first),
  // and whether to leave this one's live training in `kept` at the end.
  std::unique_ptr<live_training> live;
  bool keep_live = false;
  bool continued_live = false;  // after a run: it went on from `live`
  std::unique_ptr<live_training> kept;

  // Hooks, all optional; each is called on the training's own thread.
  // progress hears of the run (see training_progress_fn); interrupted is
  // asked a few times a second whether to stop (null: R's interrupt check,
  // main thread only), and a true answer ends the run with
  // Rcpp::internal::InterruptedException; observer hears every shrinking
  // of the finishing; messages receives the core's messages of the run
  // (null: the process-wide procedure).
  training_progress_fn progress = nullptr;
  void* progress_data = nullptr;
  bool (*interrupted)(void* data) = nullptr;
  void* interrupt_data = nullptr;
  void (*observer)(const osmir_s* solver, int attempts, void* data) = nullptr;
  void* observer_data = nullptr;
  osmir_message_hook_t messages = nullptr;
  void* message_data = nullptr;

  // The run's progress as reported: the examples offered in the passes
  // already over, whether a pass is under way, and when the last report
  // went out.
  struct progress_state {
    osmir_s* solver = nullptr;
    double offered_before = 0;
    bool in_pass = false;
    // Taken from inew by the pass's screening, drawn ahead, not yet offered.
    double drawn_ahead = 0;
    double to_offer = 0;
    training_phase phase = training_phase::pass;
    std::chrono::steady_clock::time_point last;
  } reporting;

  training() {
    kernel.copy = &copy;
    kernel.kcalcs = &kernel_evaluations;
  }
  training(const training&) = delete;
  training& operator=(const training&) = delete;
};

// The one training loop: runs the whole training t describes, with a
// kernel cache over t.kernel and a solver of its own, leaving the results
// in t. Expects t.inew and t.iold empty and t.stop_list holding the
// stopping value (train_online below does it over the process-wide
// state).
void train(training& t);
int select(training& t, osmir_s* solver);
void make_old(training& t, int index);
void finish(training& t, osmir_s* solver);
int count_svs(training& t);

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

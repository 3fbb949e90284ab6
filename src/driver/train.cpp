// The online training loop, the selection of examples, the finishing and
// the support-vector count; the result globals are declared in train.h.
#include "driver/train.h"

#include "driver/options.h"
#include "driver/trainset.h"
#include "solver/kcache.h"
#include "solver/solver.h"
#include "support/tasks.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

growable<double> alpha;
double b0 = 0.0;
growable<int> inew;
growable<int> iold;
int sv1 = 0;
int sv2 = 0;
double max_alpha = 0.0;
double alpha_tol = 0.0;
int finish_converged = -1;
int finish_rounds = 0;
growable<double> gradient;
growable<double> warm_gradient;
growable<double> warm_start;
bool record_online = false;
growable<double> online_decisions;
training_progress_fn progress_report = nullptr;
void* progress_data = nullptr;

namespace {

// The largest cache size, in megabytes, whose byte count fits the cache's
// signed 32-bit budget.
const int max_cache_megabytes = 2047;
const int bytes_per_megabyte = 1048576;

// Owns the cache and the solver of one run, so that both are released
// however the run ends: normally, by an error of any layer, or by an
// interrupt. The solver borrows the cache and goes first.
struct run_resources {
  osmir_kcache_s* cache = nullptr;
  osmir_s* solver = nullptr;
  run_resources() = default;
  run_resources(const run_resources&) = delete;
  run_resources& operator=(const run_resources&) = delete;
  ~run_resources() {
    if (solver) osmir_destroy(solver);
    if (cache) osmir_kcache_destroy(cache);
  }
};

void poll_interrupt(void*) { R_CheckUserInterrupt(); }

void subtract_changes(training& t, const std::vector<int>& targets,
                      const std::vector<int>& moved,
                      const std::vector<double>& change,
                      std::vector<double>& gradient);

// The leading examples whose given gradients are exact for the starting
// coefficients (see training::warm_exact): none where the gradients start
// from linear terms or twin rows, or where no gradients were given.
int exact_start_rows(const training& t) {
  if (t.linear || t.twin != 0 || t.warm_exact <= 0) return 0;
  const std::size_t n = std::min(
      {static_cast<std::size_t>(t.warm_exact),
       static_cast<std::size_t>(std::max(t.kernel.m, 0)), t.warm_start.size(),
       t.warm_gradient.size()});
  return static_cast<int>(n);
}

// The examples the current pass has taken out of inew.
double offered_in_pass(const training& t) {
  return static_cast<double>(t.kernel.m) - static_cast<double>(t.inew.size()) -
         t.reporting.drawn_ahead;
}

// Wall clock between reports: a bar moves smoothly and R is called at most
// five times a second.
const std::chrono::milliseconds progress_interval(200);

void report_progress(training& t) {
  training::progress_state& p = t.reporting;
  if (!t.progress || !p.solver) return;
  training_progress state;
  state.offered = p.offered_before;
  if (p.in_pass) state.offered += offered_in_pass(t);
  state.to_offer = p.to_offer;
  state.expansion = osmir_get_l(p.solver);
  state.phase = p.phase;
  p.last = std::chrono::steady_clock::now();
  t.progress(state, t.progress_data);
}

// Called beside the interrupt checks, which come a few times a second of
// work; reads the wall clock only when someone listens.
void report_progress_if_due(training& t) {
  if (!t.progress || !t.reporting.solver) return;
  if (std::chrono::steady_clock::now() - t.reporting.last < progress_interval)
    return;
  report_progress(t);
}

// Ties the progress state to one run and clears it on every way out.
struct progress_scope {
  training& t;
  progress_scope(training& run, osmir_s* solver, double to_offer) : t(run) {
    t.reporting = training::progress_state();
    t.reporting.solver = solver;
    t.reporting.to_offer = to_offer;
    t.reporting.last = std::chrono::steady_clock::now();
  }
  ~progress_scope() { t.reporting = training::progress_state(); }
  progress_scope(const progress_scope&) = delete;
  progress_scope& operator=(const progress_scope&) = delete;
};

// R_CheckUserInterrupt would jump out of the C++ frames on an interrupt;
// run at top level it only reports failure, which becomes an exception
// that unwinds normally. A training with its own interrupt hook asks that
// instead.
void check_interrupt(training& t) {
  const bool stop = t.interrupted ? t.interrupted(t.interrupt_data)
                                  : !R_ToplevelExec(poll_interrupt, nullptr);
  if (stop) throw Rcpp::internal::InterruptedException();
}

// The solver's finishing calls its shrink observer at least every 1000
// step attempts. While finish runs, the observer also checks for an
// interrupt, so that a long finishing (up to its attempt limit, minutes on
// large or badly conditioned problems) can be stopped like a pass.
void observe_finishing(const osmir_s* solver, int attempts) {
  training& t = *static_cast<training*>(solver->observer_data);
  if (t.observer) t.observer(solver, attempts, t.observer_data);
  check_interrupt(t);
  report_progress_if_due(t);
}

struct finishing_interrupts {
  osmir_s* solver;
  finishing_interrupts(training& t, osmir_s* s) : solver(s) {
    solver->shrink_observer = observe_finishing;
    solver->observer_data = &t;
  }
  ~finishing_interrupts() {
    solver->shrink_observer = nullptr;
    solver->observer_data = nullptr;
  }
  finishing_interrupts(const finishing_interrupts&) = delete;
  finishing_interrupts& operator=(const finishing_interrupts&) = delete;
};

double elapsed_seconds(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// Interrupt checks by the clock inside long loops (a pass, the check of
// every example), so that a user waits at most a fraction of a second
// whatever one step costs. The clock itself is read every few calls only,
// and it is the wall clock: the processor time of std::clock() is a system
// call (about 1% of a many-class training on one thread) and runs faster
// than the wall clock when several trainings share the process.
// Progress goes out at the same points, when due.
constexpr int interrupt_interval_ms = 50;  // milliseconds of work

class interrupt_clock {
 public:
  explicit interrupt_clock(training& t)
      : t_(t), last_(std::chrono::steady_clock::now()) {}
  void tick() {
    if (++calls_ % 16 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(interrupt_interval_ms)) return;
    check_interrupt(t_);
    report_progress_if_due(t_);
    last_ = now;
  }

 private:
  training& t_;
  std::chrono::steady_clock::time_point last_;
  unsigned calls_ = 0;
};

void fill_inew(training& t) {
  t.inew.clear();
  t.iold.clear();
  t.inew.reserve(static_cast<size_t>(t.kernel.m));
  t.iold.reserve(static_cast<size_t>(t.kernel.m));
  for (int i = 0; i < t.kernel.m; i++) t.inew.push_back(i);
}

// A uniform number in (0, 1) from the training's source.
double uniform(training& t) {
  if (t.random.uniform) return t.random.uniform(t.random.state);
  return Rf_runif(0.0, 1.0);
}

// A position of inew drawn uniformly: n times a uniform number, as
// Rf_runif(0, n) forms it.
int draw_position(training& t, int n) {
  int position = static_cast<int>(static_cast<double>(n) * uniform(t));
  // The draw is below n; the clamp keeps a rounding at the top in range.
  return position < n ? position : n - 1;
}

// Removes the element at position from inew in constant time (the last
// element fills the gap) and appends it to iold.
int take_from_inew(training& t, int position) {
  int index = t.inew[position];
  t.inew[position] = t.inew.back();
  t.inew.pop_back();
  t.iold.push_back(index);
  return index;
}

// Whether the stopping criterion is met after step number step of a pass.
bool stop_reached(const training& t, osmir_s* solver, int step, double value,
                  std::clock_t start) {
  switch (t.settings.stop) {
    case 0: return static_cast<double>(step) == value;
    case 1: return static_cast<double>(osmir_get_l(solver)) >= value;
    case 2: return elapsed_seconds(start) >= value;
    default: return false;
  }
}

// Screening of the examples a pass offers. Offering an example costs a
// kernel row against the whole expansion, in single precision through the
// cache, and at scale most examples are then turned away. So the pass
// draws the next examples ahead (the same draws in the same order), forms
// their gradients against the expansion at once, in double precision and
// on the threads, and before each offer brings that gradient up to date
// by the coefficients the steps since have moved (few: a kernel value for
// each). An example whose gradient lies clearly on the side the solver
// turns away, farther than the rounding of the single-precision row could
// reach, is turned away as the solver would have turned it away, without
// the row; every other one is offered as before. The solver thus takes the
// same steps as without the screening and the model is the same.
//
// Only where the kernel is bounded by 1 (the radial kernel, so that the
// rounding of a value is at most 2^-24 of 1), the examples are drawn at
// random with no early stop (so drawing ahead draws what the pass would),
// and nothing asks for the decision values. Where the check over every
// example asks for the gradient each offer formed, an example turned away
// gives the one the screening formed: in double precision, where the
// solver's is formed over single-precision values.
struct offer_screen {
  static constexpr int batch = 512;         // examples drawn ahead
  static constexpr int least_expansion = 2048;  // below: no screening

  training& t;
  osmir_s* solver;
  std::vector<int> ahead;         // examples drawn, in the order drawn
  std::size_t next = 0;           // the next of them to offer
  std::vector<double> gradient;   // of each drawn example, at the snapshot
  std::vector<double> snapshot;   // per example: its coefficient then (0
                                  // outside the expansion)
  std::vector<int> in_snapshot;   // examples with a snapshot value set
  std::vector<unsigned char> marked;  // per example: in `changed`
  std::vector<int> changed;       // examples whose coefficient moved since
  double snapshot_sum = 0;        // sum of |coefficient| at the snapshot
  bool screening = false;         // the drawn examples have gradients
  int screened = 0;               // examples of this draw screened
  int rejected = 0;               // of them turned away
  int resting = 0;                // draws left without screening
  double screened_gradient = 0;   // of the example last turned away
  std::vector<double> values;     // scratch

  offer_screen(training& run, osmir_s* s) : t(run), solver(s) {
    const int m = t.kernel.m;
    snapshot.assign(static_cast<std::size_t>(m), 0.0);
    marked.assign(static_cast<std::size_t>(m), 0);
    solver->moved = &offer_screen::note;
    solver->moved_data = this;
  }
  ~offer_screen() {
    t.reporting.drawn_ahead = 0;
    solver->moved = nullptr;
    solver->moved_data = nullptr;
  }
  offer_screen(const offer_screen&) = delete;
  offer_screen& operator=(const offer_screen&) = delete;

  static bool applies(const training& t, bool record) {
    const training_settings& s = t.settings;
    return s.kernel == 2 && s.selection == 0 && (s.stop < 0 || s.stop > 2) &&
           !record && !t.linear && t.twin == 0;
  }

  static void note(int example, void* data) {
    offer_screen& screen = *static_cast<offer_screen*>(data);
    if (!screen.screening || screen.marked[example]) return;
    screen.marked[example] = 1;
    screen.changed.push_back(example);
  }

  double coefficient_now(int example) const {
    const int position = solver->cache->i2r[example];
    return position < solver->l ? solver->alpha[position] : 0.0;
  }

  // The next example of the pass, drawing ahead when none is left.
  int take() {
    if (next == ahead.size()) {
      // Where the solver takes most examples in, the gradients drawn
      // ahead cost more than the rows they save: the next few draws go
      // unscreened. The counts alone decide, never the clock, so the
      // model is the same for every thread count either way.
      if (resting > 0) {
        resting--;
      } else if (screened >= 64 && rejected * 2 < screened) {
        resting = 8;
      }
      screened = rejected = 0;
      ahead.clear();
      ahead.reserve(batch);
      next = 0;
      while (!t.inew.empty() && static_cast<int>(ahead.size()) < batch)
        ahead.push_back(select(t, solver));
      refresh();
    } else if (screening &&
               changed.size() * 8 > static_cast<std::size_t>(solver->l)) {
      refresh();
    }
    const int e = ahead[next++];
    t.reporting.drawn_ahead = static_cast<double>(ahead.size() - next);
    return e;
  }

  // Gradients of the drawn examples not yet offered, against the
  // expansion as it is now.
  void refresh() {
    for (int e : in_snapshot) snapshot[e] = 0.0;
    in_snapshot.clear();
    for (int e : changed) marked[e] = 0;
    changed.clear();
    const int l = osmir_get_l(solver);
    screening = l >= least_expansion && resting == 0;
    if (!screening) return;
    std::vector<int> expansion(static_cast<std::size_t>(l));
    osmir_get_sv(solver, expansion.data());
    snapshot_sum = 0;
    for (int k = 0; k < l; k++) {
      snapshot[expansion[k]] = solver->alpha[k];
      snapshot_sum += std::fabs(solver->alpha[k]);
    }
    in_snapshot = expansion;
    const int count = static_cast<int>(ahead.size() - next);
    gradient.assign(ahead.size(), 0.0);
    values.resize(static_cast<std::size_t>(count));
    kernel_expansions_at(ahead.data() + next, count, expansion.data(),
                         solver->alpha, l, values.data(), &t.kernel);
    for (int k = 0; k < count; k++)
      gradient[next + k] = static_cast<double>(t.labels[ahead[next + k]]) -
                           values[k];
  }

  // Whether the solver would surely turn example e (the one just taken)
  // away now.
  bool turned_away(int e) {
    if (!screening) return false;
    const int l = solver->l;
    if (osmir_kcache_i2r(solver->cache, e + 1)[e] < l) return false;
    double g = gradient[next - 1];
    double moved_sum = 0;
    if (!changed.empty()) {
      values.resize(changed.size());
      kernel_row_of(t.kernel, e, changed.data(),
                    static_cast<int>(changed.size()), values.data());
      for (std::size_t k = 0; k < changed.size(); k++) {
        const double change = coefficient_now(changed[k]) - snapshot[changed[k]];
        g -= change * values[k];
        moved_sum += std::fabs(change);
      }
    }
    // The single-precision values differ from the exact ones by at most
    // 2^-24 each; the sum by that times the sum of |coefficient|. Ten
    // times that covers the rounding of both sums.
    const double slack = 1e-6 * (snapshot_sum + moved_sum + 1.0);
    const double y = static_cast<double>(t.labels[e]);
    screened++;
    bool away;
    if (!solver->sum_constraint) {
      away = y * g < -slack;
    } else {
      osmir_get_delta(solver);  // brings the extremes up to date
      away = solver->g_high > solver->g_low &&
             (y > 0 ? g + slack < solver->g_low : g - slack > solver->g_high);
    }
    if (away) {
      rejected++;
      screened_gradient = g;
    }
    return away;
  }
};

// One pass over the examples left in inew. reprocessed carries the result
// of the run's most recent reprocess call across steps and passes; record
// keeps each example's decision value before it is offered. Returns false
// when the time limit ended the whole run in the middle of the pass.
bool run_pass(training& t, osmir_s* solver, std::clock_t start,
              int& reprocessed, bool record) {
  const training_settings& s = t.settings;
  const int m = t.kernel.m;
  if (m <= 0) return true;
  const int period = m >= 20 ? 10 : m;
  interrupt_clock interrupts(t);
  std::unique_ptr<offer_screen> screen;
  if (offer_screen::applies(t, record)) screen.reset(new offer_screen(t, solver));
  for (int step = 0; !t.inew.empty() || (screen && screen->next < screen->ahead.size());) {
    interrupts.tick();
    int e = screen ? screen->take() : select(t, solver);
    if (record) t.online_decisions[e] = osmir_predict(solver, e);
    int processed;
    double offered_gradient;
    if (screen && screen->turned_away(e)) {
      // As the solver turns an example away: its row is not kept.
      osmir_kcache_drop_row(solver->cache, e);
      processed = 0;
      offered_gradient = screen->screened_gradient;
    } else {
      processed = osmir_process(solver, e, static_cast<double>(t.labels[e]));
      offered_gradient = solver->last_gradient;
    }
    if (!t.pass_gradient.empty()) t.pass_gradient[e] = offered_gradient;
    if (s.deltamax <= 1000) {
      reprocessed = osmir_reprocess(solver, s.tolerance);
      if (s.stop == 2 && step % period == 1 && !t.stop_list.empty() &&
          elapsed_seconds(start) >= t.stop_list.front())
        return false;
      // A call that takes no step leaves the gap as it is; repeating it
      // would never end when deltamax is below what the tolerance lets it
      // reach.
      while (osmir_get_delta(solver) > s.deltamax && s.deltamax < 1000) {
        reprocessed = osmir_reprocess(solver, s.tolerance);
        if (reprocessed == 0) break;
      }
    }

    if (s.verbosity == 2) {
      Rcpp::Rcout << "l=" << osmir_get_l(solver) << " process=" << processed
                  << " reprocess=" << reprocessed << "\n";
    } else if (s.verbosity == 1 && step % 100 == 0) {
      Rcpp::Rcout << ".." << step << std::flush;
      check_interrupt(t);
    }

    if (!t.stop_list.empty() &&
        stop_reached(t, solver, step, t.stop_list.front(), start))
      t.stop_list.erase(t.stop_list.begin());
    if (t.stop_list.empty()) break;
    step++;
    if (step >= m) break;
  }
  return true;
}

// A training over the process-wide state: the settings, the training set
// and the lists of the globals, the lists moved into the record for the
// call and back out of it however it ends, with the results.
struct global_training {
  training t;
  global_training() {
    training_settings& s = t.settings;
    s.cost = C;
    s.weight_positive = C_pos;
    s.weight_negative = C_neg;
    s.bias = use_b0;
    s.kernel = kernel_type;
    s.gamma = kgamma;
    s.degree = degree;
    s.coef0 = coef0;
    s.cachesize = cache_size;
    s.epochs = epochs;
    s.candidates = candidates;
    s.selection = selection_type;
    s.stop = termination_type;
    s.stop_value = select_size.empty() ? 1e8 : select_size.front();
    s.saves = saves;
    s.tolerance = epsgr;
    s.deltamax = deltamax;
    s.finish = optimizer;
    s.finish_all = check_rows != 0;
    s.verbosity = verbosity;
    s.threads = kernel_threads;
    s.online = record_online;
    // The process-wide kernel, its copy and its count: a cache made over
    // the driver's kernel outside the record reads the same values.
    t.kernel = global_kernel_data();
    t.labels = Y.data();
    t.label_count = Y.size();
    t.progress = progress_report;
    t.progress_data = progress_data;
    t.rho = b0;
    t.sv_positive = sv1;
    t.sv_negative = sv2;
    t.max_alpha = max_alpha;
    t.alpha_tol = alpha_tol;
    t.converged = finish_converged;
    t.rounds = finish_rounds;
    swap_lists();
  }
  ~global_training() {
    swap_lists();
    b0 = t.rho;
    sv1 = t.sv_positive;
    sv2 = t.sv_negative;
    ::max_alpha = t.max_alpha;
    ::alpha_tol = t.alpha_tol;
    finish_converged = t.converged;
    finish_rounds = t.rounds;
  }
  void swap_lists() {
    t.inew.swap(::inew);
    t.iold.swap(::iold);
    t.stop_list.swap(select_size);
    t.alpha.swap(::alpha);
    t.gradient.swap(::gradient);
    t.warm_start.swap(::warm_start);
    t.warm_gradient.swap(::warm_gradient);
    t.online_decisions.swap(::online_decisions);
  }
  global_training(const global_training&) = delete;
  global_training& operator=(const global_training&) = delete;
};

// A checksum of the rows of examples which[0 .. count - 1], in that order:
// the same rows give the same value, as sparse vectors or in the kernel's
// dense layout (whose zeros add nothing).
double rows_checksum(const kernel_data& k, const int* which, int count) {
  auto weight = [](int index) {
    return 0.5 + std::fmod((index + 1) * 0.6180339887498949, 1.0);
  };
  double sum = 0;
  for (int c = 0; c < count; c++) {
    double row = 0;
    if (k.dense_rows) {
      const double* values = k.dense_rows[which[c]];
      for (std::size_t j = 0; j < k.dense_length; j++)
        if (values[j] != 0.0) row += values[j] * weight(static_cast<int>(j));
    } else {
      for (const osmir_sparsevector_pair_s* p = k.rows[which[c]]->pairs; p;
           p = p->next)
        row += p->data * weight(p->index);
    }
    sum += row * (1.0 + std::fmod((c + 1) * 0.7548776662466927, 1.0));
  }
  return sum;
}

// Whether t continues the live training `live`: the same kernel and bounds
// of a classification, the same support vectors first (their rows and
// their coefficients as the warm start gives them), and no other example
// starting with a coefficient.
bool continues(const training& t, const live_training& live) {
  const training_settings& s = t.settings;
  const int n = live.examples;
  const int m = t.kernel.m;
  if (t.linear || t.twin != 0 || n <= 0 || n > m || !live.cache ||
      !live.solver)
    return false;
  if (live.kernel != s.kernel || live.gamma != s.gamma ||
      live.degree != s.degree || live.coef0 != s.coef0 ||
      live.bias != s.bias || live.cp != s.cost * s.weight_positive ||
      live.cn != s.cost * s.weight_negative)
    return false;
  if (static_cast<int>(t.warm_start.size()) < m) return false;
  const int* i2r = live.cache->i2r;
  for (int i = 0; i < m; i++) {
    const double a = t.warm_start[i];
    if (i >= n) {
      if (a != 0) return false;
      continue;
    }
    if (i2r[i] >= live.solver->l || live.solver->alpha[i2r[i]] != a)
      return false;
  }
  std::vector<int> first(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) first[i] = i;
  return rows_checksum(t.kernel, first.data(), n) == live.checksum;
}

// The live training of a finished run: its cache and solver cut down to the
// support vectors (in the order the model holds them), which keep their
// coefficients, gradients and cached kernel values.
std::unique_ptr<live_training> keep_alive(training& t, osmir_kcache_s* cache) {
  const training_settings& s = t.settings;
  const int m = t.kernel.m;
  count_svs(t);
  std::vector<int> keep;
  for (int group = 0; group < 2; group++) {
    for (int i = 0; i < m; i++) {
      if ((t.labels[i] > 0) != (group == 0)) continue;
      if (is_support_vector(t.alpha[i], t.labels[i], t.alpha_tol))
        keep.push_back(i);
    }
  }
  const int n = static_cast<int>(keep.size());
  if (n == 0) return nullptr;
  std::unique_ptr<live_training> live(new live_training);
  live->examples = n;
  live->kernel = s.kernel;
  live->gamma = s.gamma;
  live->degree = s.degree;
  live->coef0 = s.coef0;
  live->bias = s.bias;
  live->cp = s.cost * s.weight_positive;
  live->cn = s.cost * s.weight_negative;
  live->checksum = rows_checksum(t.kernel, keep.data(), n);
  live->cache = osmir_kcache_carry(cache, keep.data(), n);
  // Detached from this training's rows until the next one takes it.
  live->cache->kclosure = nullptr;
  live->solver = osmir_create(live->cache, s.bias, live->cp, live->cn);
  std::vector<int> examples(static_cast<std::size_t>(n));
  std::vector<double> coefficients(static_cast<std::size_t>(n));
  std::vector<double> gradients(static_cast<std::size_t>(n));
  for (int q = 0; q < n; q++) {
    const int k = live->cache->r2i[q];
    examples[q] = k;
    coefficients[q] = t.alpha[keep[k]];
    gradients[q] = t.gradient[keep[k]];
  }
  osmir_init(live->solver, n, examples.data(), coefficients.data(),
             gradients.data());
  return live;
}

}  // namespace

live_training::~live_training() {
  if (solver) osmir_destroy(solver);
  if (cache) osmir_kcache_destroy(cache);
}

void train(training& t) {
  const training_settings& s = t.settings;
  const int m = t.kernel.m;
  // The byte budget is a signed 32-bit count; a larger size would wrap.
  if (s.cachesize > max_cache_megabytes)
    Rcpp::stop("cache size must be at most " +
               std::to_string(max_cache_megabytes) + " megabytes, not " +
               std::to_string(s.cachesize));
  const std::clock_t start = std::clock();
  osmir_message_scope messages(t.messages, t.message_data);

  // The kernel reads the training's settings.
  t.kernel.kernel = osmir_kernel_s{s.kernel, s.gamma, s.degree, s.coef0};
  t.kernel.threads = s.threads;

  t.gradients_exact = false;
  t.exact_gradient.clear();
  run_resources run;
  // A live training that this one continues lends its cache and solver;
  // any other is released.
  t.continued_live = false;
  t.kept.reset();
  {
    std::unique_ptr<live_training> live = std::move(t.live);
    if (live && continues(t, *live)) {
      run.cache = live->cache;
      run.solver = live->solver;
      live->cache = nullptr;
      live->solver = nullptr;
      run.cache->kfunc = kernel;
      run.cache->kclosure = &t.kernel;
      t.continued_live = true;
    }
  }
  if (!run.cache) run.cache = osmir_kcache_create(kernel, &t.kernel);
  osmir_kcache_set_row_kernel(run.cache, kernel_row);
  // A value of dense rows of a few columns costs less than its copy from
  // another cached row, a read from memory far away (a stream of 20
  // columns spent 12% of its time in such copies, 3% without them).
  osmir_kcache_set_fill_by_kernel(
      run.cache, t.kernel.dense_rows && t.kernel.dense_length <= 32);
  osmir_kcache_set_expansion_kernel(run.cache, kernel_expansions_at);
  osmir_kcache_set_threads(run.cache, s.threads);
  run.cache->twin = t.twin;
  // Sizes of zero or less are refused by the cache itself; the product is
  // formed wide so that a very negative size cannot overflow on the way.
  std::int64_t bytes =
      static_cast<std::int64_t>(t.cache_share > 0 ? t.cache_share
                                                  : s.cachesize) *
      bytes_per_megabyte;
  osmir_kcache_set_maximum_size(run.cache,
                                bytes > 0 ? static_cast<int>(bytes) : 0);
  // A job's trainings share the budget and run side by side: a trim from
  // one would lock every thread's heap and flush every thread's address
  // translations, and the pages it gave back are taken again by the next
  // task on that thread.
  run.cache->keep_heap = t.cache_share > 0;
  if (!run.solver)
    run.solver = osmir_create(run.cache, s.bias, s.cost * s.weight_positive,
                              s.cost * s.weight_negative);
  osmir_s* solver = run.solver;
  solver->linear = t.linear;
  if (s.verbosity > 0)
    Rcpp::Rcout << "set cache size to " << s.cachesize << "\n";

  t.online_decisions.assign(s.online ? static_cast<size_t>(m) : 0,
                            std::nan(""));
  t.pass_gradient.assign(
      s.finish == 1 && s.finish_all && s.saves <= 1 ? static_cast<size_t>(m)
                                                    : 0,
      std::nan(""));

  // A warm start takes the examples with a starting coefficient into the
  // solver at once; the first pass offers the others.
  std::vector<int> warm_rows;
  std::vector<double> warm_coefficients;
  std::vector<double> warm_gradients;
  // A live training holds them already, with their gradients.
  const int n_warm = t.continued_live
                         ? 0
                         : std::min(m, static_cast<int>(t.warm_start.size()));
  const bool given = static_cast<int>(t.warm_gradient.size()) >= n_warm;
  std::vector<unsigned char> started(static_cast<size_t>(m > 0 ? m : 0), 0);
  if (t.continued_live)
    for (int i = 0; i < m; i++) started[i] = t.warm_start[i] != 0;
  for (int i = 0; i < n_warm; i++) {
    if (t.warm_start[i] == 0) continue;
    warm_rows.push_back(i);
    warm_coefficients.push_back(t.warm_start[i]);
    if (given) warm_gradients.push_back(t.warm_gradient[i]);
  }
  for (int i : warm_rows) started[i] = 1;
  // A row that starts at 0 with a NaN gradient, or with an exact one, is
  // one that the model being continued left at 0 at its optimum (many
  // classes: a support vector of another pair). Where the check over every
  // example follows, the first pass does not offer it: the check forms its
  // gradient exactly and offers it only if it violates. Offered, each would
  // cost a kernel row over the expansion, and nearly all would be turned
  // away.
  const bool settled_to_check = !t.continued_live && s.finish == 1 &&
                                s.finish_all && s.saves <= 1;
  const int n_gradients = static_cast<int>(t.warm_gradient.size());
  const int n_exact = exact_start_rows(t);
  // Either list may come to hold every row: room for them once.
  t.iold.reserve(t.iold.size() + static_cast<size_t>(m));
  t.inew.reserve(t.inew.size() + static_cast<size_t>(m));
  for (int i = 0; i < m; i++) {
    if (started[i])
      t.iold.push_back(i);
    else if (!(settled_to_check && i < n_gradients &&
               (i < n_exact || std::isnan(t.warm_gradient[i]))))
      t.inew.push_back(i);
  }
  // Where gradients start from linear terms (regression, one class) and
  // none are given, those of the starting examples are summed by the
  // kernel for expansions, several rows at a time in double precision,
  // rather than over a cache row each: a one class model starts with half
  // its rows at nu 0.5, whose rows need not fit the cache (diamonds, 20000
  // rows: 3.8 to 3.1 s). So are a classifier's, where the starting
  // examples' rows would not fit the cache and so would be formed for
  // nothing, one at a time on the threads (a cascade's last merge, 59k
  // examples: most of its time).
  const double start_rows_bytes = 4.0 * static_cast<double>(warm_rows.size()) *
                                  static_cast<double>(warm_rows.size());
  if (!warm_rows.empty() && !given &&
      (t.linear || start_rows_bytes > static_cast<double>(bytes))) {
    std::vector<double> sums(static_cast<size_t>(m), 0.0);
    for (int i : warm_rows)
      sums[i] = t.linear ? t.linear[i] : static_cast<double>(t.labels[i]);
    subtract_changes(t, warm_rows, warm_rows, warm_coefficients, sums);
    for (int i : warm_rows) warm_gradients.push_back(sums[i]);
  }
  if (!warm_rows.empty())
    osmir_init(solver, static_cast<int>(warm_rows.size()), warm_rows.data(),
               warm_coefficients.data(),
               warm_gradients.empty() ? nullptr : warm_gradients.data());

  // Otherwise up to five examples of each class start the expansion.
  int seeded_pos = 0, seeded_neg = 0;
  if (!warm_rows.empty() || t.continued_live) seeded_pos = seeded_neg = 5;
  for (int i = 0; i < m && (seeded_pos < 5 || seeded_neg < 5); i++) {
    if (t.labels[i] == 1 && seeded_pos < 5) {
      osmir_process(solver, i, 1.0);
      make_old(t, i);
      seeded_pos++;
    } else if (t.labels[i] == -1 && seeded_neg < 5) {
      osmir_process(solver, i, -1.0);
      make_old(t, i);
      seeded_neg++;
    }
  }

  progress_scope reporting(
      t, solver,
      static_cast<double>(s.epochs > 0 ? s.epochs : 0) * (m > 0 ? m : 0));
  training::progress_state& progress = t.reporting;
  int reprocessed = 0;
  bool out_of_time = false;
  for (int e = 0; e < s.epochs && !out_of_time; e++) {
    check_interrupt(t);
    report_progress_if_due(t);
    progress.in_pass = true;
    out_of_time = !run_pass(t, solver, start, reprocessed, s.online && e == 0);
    progress.offered_before += offered_in_pass(t);
    progress.in_pass = false;
    if (!out_of_time) fill_inew(t);
  }

  if (s.saves <= 1) {
    if (s.finish == 1) {
      progress.phase = training_phase::finishing;
      report_progress(t);
    }
    finish(t, solver);
  }
  progress.phase = training_phase::done;
  report_progress(t);
  if (t.keep_live && s.saves <= 1 && !t.linear && t.twin == 0)
    t.kept = keep_alive(t, run.cache);

  if (s.verbosity > 0) {
    Rcpp::Rcout << "\n";
    Rcpp::Rcout << "nSVs=" << count_svs(t) << "\n";
    Rcpp::Rcout << "||w||^2=" << osmir_get_w2(solver) << "\n";
    Rcpp::Rcout << "kcalcs=" << *t.kernel.kcalcs << std::endl;
  }
}

void train_online(char*, char*) {
  global_training g;
  train(g.t);
}

int select(osmir_s* solver) {
  global_training g;
  return select(g.t, solver);
}

int select(training& t, osmir_s* solver) {
  const int n = static_cast<int>(t.inew.size());
  if (n <= 0) Rcpp::stop("select(): no example left to select");

  int position = draw_position(t, n);
  const int type = t.settings.selection;
  if (type == 1 || type == 2) {
    // k candidates, each followed by the next draw: k + 1 draws, the last
    // unused. A NaN or huge value never wins; without a winner the first
    // draw stands.
    const int k = std::min(t.settings.candidates, n);
    int candidate = position;
    double best_value = 1e60;
    for (int c = 0; c < k; c++) {
      int e = t.inew[candidate];
      double f = osmir_predict(solver, e);
      double value = type == 1 ? f * static_cast<double>(t.labels[e])
                               : std::fabs(f);
      if (value < best_value) {
        best_value = value;
        position = candidate;
      }
      candidate = draw_position(t, n);
    }
  }
  return take_from_inew(t, position);
}

void make_old(training& t, int index) {
  growable<int>::iterator found =
      std::find(t.inew.begin(), t.inew.end(), index);
  if (found != t.inew.end())
    take_from_inew(t, static_cast<int>(found - t.inew.begin()));
}

void make_old(int index) {
  global_training g;
  make_old(g.t, index);
}

namespace {

// Reactivated examples can reopen the gap; a NaN gap ends the loop, and so
// does a finish that gave up on a gap it cannot close.
void finish_held(training& t, osmir_s* solver) {
  const double epsgr = t.settings.tolerance;
  do {
    osmir_finish(solver, epsgr);
  } while (osmir_get_delta(solver) > epsgr && !solver->finish_stalled);
}

// Rows far inside their side of the margin are deferred: their gradients
// stay as they were at the snapshot of their group (the coefficients when
// they were last summed; none at all where the snapshot is empty) until a
// round finds no violator among the other rows, which then brings them up
// to date at once.
struct deferred_group {
  std::vector<double> snapshot;
  std::vector<int> rows;
};

// Every example's coefficient (0 outside the expansion), its position in
// the solver (-1 outside) and its gradient y - sum_j alpha_j K(i, j),
// summed in double precision over fresh kernel values, except that the
// gradients of deferred rows lag behind.
struct example_state {
  std::vector<double> coefficient;
  std::vector<int> position;
  std::vector<double> gradient;
  std::vector<unsigned char> deferred;
  std::vector<deferred_group> groups;
  int deferred_count = 0;
};

// Puts every coefficient within rounding of a bound on that bound. The sum
// constraint is kept by steps of equal and opposite size, so its rounding
// gathers in the last coefficient that moved; where every other one sits at
// a bound, that one is left a hair inside its own, counted as free, and the
// bias becomes its gradient instead of a point of the interval the
// optimality conditions allow. The gradients move by at most the rounding
// times a kernel value.
void settle_at_bounds(osmir_s* solver) {
  const int l = osmir_get_l(solver);
  // The rounding of the steps is relative to the coefficients they move,
  // which can all be far below the cost.
  double largest = 0;
  for (int k = 0; k < l; k++)
    largest = std::max(largest, std::fabs(solver->alpha[k]));
  const double rounding = 1e-12 * largest;
  bool moved = false;
  for (int k = 0; k < l; k++) {
    double& a = solver->alpha[k];
    if (a == solver->alpha_max[k] || a == solver->alpha_min[k]) continue;
    if (std::fabs(solver->alpha_max[k] - a) <= rounding) {
      a = solver->alpha_max[k];
      moved = true;
    } else if (std::fabs(a - solver->alpha_min[k]) <= rounding) {
      a = solver->alpha_min[k];
      moved = true;
    }
  }
  if (moved) solver->extremes_valid = 0;
}

// Adds sum_j change_j K(i, j) over `moved` to the gradients of the rows
// `targets`, in groups of about a million kernel values per thread, shared
// out among the threads; interrupts are checked between groups. Each sum is
// formed alike in any group, so the groups do not change the result.
void subtract_changes(training& t, const std::vector<int>& targets,
                      const std::vector<int>& moved,
                      const std::vector<double>& change,
                      std::vector<double>& gradient) {
  const size_t n = moved.size();
  const size_t count = targets.size();
  if (n == 0 || count == 0) return;
  const size_t per_chunk = (size_t{1} << 20) *
                           static_cast<size_t>(std::max(t.settings.threads, 1)) /
                           n;
  const size_t chunk = std::max<size_t>(1, std::min(count, per_chunk));
  std::vector<double> sums(chunk);
  interrupt_clock interrupts(t);
  for (size_t first = 0; first < count; first += chunk) {
    interrupts.tick();
    const size_t size = std::min(chunk, count - first);
    kernel_expansions_at(targets.data() + first, static_cast<int>(size),
                         moved.data(), change.data(), static_cast<int>(n),
                         sums.data(), &t.kernel);
    for (size_t k = 0; k < size; k++) gradient[targets[first + k]] -= sums[k];
  }
}

// The rows whose coefficient differs between `from` (empty: all 0) and
// `to`, and by how much.
void changes_between(const std::vector<double>& from,
                     const std::vector<double>& to, std::vector<int>& moved,
                     std::vector<double>& change) {
  moved.clear();
  change.clear();
  const bool zero = from.empty();
  for (size_t j = 0; j < to.size(); j++) {
    const double delta = zero ? to[j] : to[j] - from[j];
    if (delta != 0) {
      moved.push_back(static_cast<int>(j));
      change.push_back(delta);
    }
  }
}

// Before the first sums: the rows outside the solver that the last pass
// found farther than pass_defer_distance inside their side of the held
// examples' present extremes are deferred from the start, their gradients
// the labels and their snapshot no coefficient at all; so are those the
// pass left to the check whose exact starting gradient lies farther than
// exact_defer_distance inside, with that gradient and the starting
// coefficients as their snapshot.
const double pass_defer_distance = 1.0;
// Rows with an exact starting gradient are deferred nearer the extremes:
// the changes since the start move them little, and each costs a sum over
// the changed coefficients in every round it is not deferred (letter's 26
// classes continued on a tenth more rows: 41.0 million kernel values at
// 0.25, 45.9 at 1, 48.5 at 0, where more of them come to violate).
const double exact_defer_distance = 0.25;

void defer_by_pass(const training& t, osmir_s* solver, example_state& state) {
  // Only where gradients start from the labels (classification): twin rows
  // and linear terms are summed without deferral.
  if (t.linear) return;
  const int m = t.kernel.m;
  if (t.pass_gradient.size() != static_cast<size_t>(m)) return;
  const double distance = pass_defer_distance;
  double low = 0, high = 0;
  if (solver->sum_constraint) {
    osmir_get_delta(solver);
    low = solver->g_low;
    high = solver->g_high;
  }
  if (!std::isfinite(low) || !std::isfinite(high)) return;
  // Rows with an exact starting gradient hold it, as of the starting
  // coefficients; the others their labels, as of no coefficient at all.
  const int n_exact = exact_start_rows(t);
  deferred_group exact, group;
  for (int i = 0; i < m; i++) {
    double g = t.pass_gradient[i];
    double far = distance;
    // A row the pass left to the check with an exact starting gradient (at
    // 0 where the model continued left it, at its optimum) is judged by
    // that gradient.
    if (std::isnan(g) && i < n_exact) {
      g = t.warm_gradient[i];
      far = exact_defer_distance;
    }
    if (std::isnan(g) || state.position[i] >= 0) continue;
    const double inside = t.labels[i] > 0 ? low - g : g - high;
    if (inside > far) {
      state.deferred[i] = 1;
      (i < n_exact ? exact : group).rows.push_back(i);
    }
  }
  if (!exact.rows.empty()) {
    exact.snapshot.assign(static_cast<size_t>(m), 0.0);
    for (int i = 0; i < n_exact; i++) exact.snapshot[i] = t.warm_start[i];
    state.deferred_count += static_cast<int>(exact.rows.size());
    state.groups.push_back(std::move(exact));
  }
  if (group.rows.empty()) return;
  state.deferred_count += static_cast<int>(group.rows.size());
  state.groups.push_back(std::move(group));
}

// The first call sums every gradient over the whole expansion, except that
// rows with an exact starting gradient go on from it by the changes of the
// coefficients since the start (where most coefficients kept their value,
// far fewer kernel values); later calls subtract only the changes of the
// coefficients that moved since, which after a round of finishing are few,
// and only from the rows not deferred. Either way the solver then goes on
// from the exact gradients of the examples it holds, which are never
// deferred.
void compute_example_state(training& t, osmir_s* solver,
                           example_state& state) {
  settle_at_bounds(solver);
  const int m = t.kernel.m;
  const int l = osmir_get_l(solver);
  std::vector<int> held(static_cast<size_t>(l));
  std::vector<double> coefficients(static_cast<size_t>(l));
  osmir_get_sv(solver, held.data());
  osmir_get_alpha(solver, coefficients.data());
  const bool first = state.gradient.empty();
  std::vector<double> previous(static_cast<size_t>(m), 0.0);
  if (first) {
    if (t.linear)
      state.gradient.assign(t.linear, t.linear + m);
    else
      state.gradient.assign(t.labels, t.labels + m);
    state.deferred.assign(static_cast<size_t>(m), 0);
    state.deferred_count = 0;
  } else {
    previous.swap(state.coefficient);
  }
  const int n_exact = first ? exact_start_rows(t) : 0;
  for (int i = 0; i < n_exact; i++) state.gradient[i] = t.warm_gradient[i];
  state.coefficient.assign(static_cast<size_t>(m), 0.0);
  state.position.assign(static_cast<size_t>(m), -1);
  for (int k = 0; k < l; k++) {
    state.position[held[k]] = k;
    state.coefficient[held[k]] = coefficients[k];
  }
  if (first) defer_by_pass(t, solver, state);
  std::vector<int> moved;
  std::vector<double> change;
  changes_between(previous, state.coefficient, moved, change);
  if (t.twin > 0) {
    // Twin examples (one row under two indices) have the same sums: those
    // of the first half are formed, and given to both.
    std::vector<int> first_half(static_cast<size_t>(t.twin));
    for (int i = 0; i < t.twin; i++) first_half[i] = i;
    std::vector<double> before(state.gradient.begin(),
                               state.gradient.begin() + t.twin);
    subtract_changes(t, first_half, moved, change, state.gradient);
    for (int i = 0; i < t.twin; i++)
      state.gradient[i + t.twin] -= before[i] - state.gradient[i];
  } else {
    std::vector<int> targets, exact;
    targets.reserve(static_cast<size_t>(m - state.deferred_count));
    for (int i = 0; i < m; i++) {
      if (state.deferred[i]) continue;
      (i < n_exact ? exact : targets).push_back(i);
    }
    subtract_changes(t, targets, moved, change, state.gradient);
    if (!exact.empty()) {
      std::vector<double> start(static_cast<size_t>(m), 0.0);
      for (int i = 0; i < n_exact; i++) start[i] = t.warm_start[i];
      std::vector<int> moved_since;
      std::vector<double> change_since;
      changes_between(start, state.coefficient, moved_since, change_since);
      subtract_changes(t, exact, moved_since, change_since, state.gradient);
    }
  }
  std::vector<double> held_gradients(static_cast<size_t>(l));
  for (int k = 0; k < l; k++) held_gradients[k] = state.gradient[held[k]];
  osmir_set_g(solver, held_gradients.data());
}

// Brings the deferred rows up to date: the changes of the coefficients
// since the snapshot of each group.
void close_deferred(training& t, example_state& state) {
  std::vector<int> moved;
  std::vector<double> change;
  for (const deferred_group& group : state.groups) {
    changes_between(group.snapshot, state.coefficient, moved, change);
    subtract_changes(t, group.rows, moved, change, state.gradient);
  }
  state.groups.clear();
  std::fill(state.deferred.begin(), state.deferred.end(), 0);
  state.deferred_count = 0;
}

// The extremes of the gradients over every example, as the solver forms
// them over the examples it holds: low among coefficients that can
// decrease, high among those that can increase.
struct gradient_extremes {
  double low;
  double high;
};

bool can_increase(int label, double a, double cp) {
  return label > 0 ? a < cp : a < 0;
}
bool can_decrease(int label, double a, double cn) {
  return label > 0 ? a > 0 : a > -cn;
}

gradient_extremes extremes_of(const training& t, osmir_s* solver,
                              const example_state& state, bool held_only) {
  const int m = t.kernel.m;
  const int* Y = t.labels;
  const double start = solver->sum_constraint ? static_cast<double>(FLT_MAX)
                                              : 0.0;
  gradient_extremes e = {start, -start};
  const double cp = osmir_get_cp(solver), cn = osmir_get_cn(solver);
  for (int i = 0; i < m; i++) {
    if (held_only && state.position[i] < 0) continue;
    if (state.deferred[i]) continue;
    const double a = state.coefficient[i], g = state.gradient[i];
    if (can_increase(Y[i], a, cp) && g > e.high) e.high = g;
    if (can_decrease(Y[i], a, cn) && g < e.low) e.low = g;
  }
  return e;
}

// The examples outside the solver whose gradient exceeds `above` (+1
// examples, which can only grow) or lies below `below` (the others) by more
// than `margin`, most violating first (ties by index, so the order is
// reproducible).
std::vector<int> violators(const training& t, const example_state& state,
                           double above, double below, double margin) {
  const int m = t.kernel.m;
  const int* Y = t.labels;
  std::vector<std::pair<double, int>> found;
  for (int i = 0; i < m; i++) {
    if (state.position[i] >= 0 || state.deferred[i]) continue;
    const double g = state.gradient[i];
    const double violation = Y[i] > 0 ? g - above : below - g;
    if (violation > margin) found.push_back({-violation, i});
  }
  std::sort(found.begin(), found.end());
  std::vector<int> result;
  result.reserve(found.size());
  for (const auto& v : found) result.push_back(v.second);
  return result;
}

// The bias from the exact gradients: the mean over the free coefficients,
// or, when every coefficient sits at a bound, the middle of the interval
// that the optimality conditions leave to it.
double bias_of(const training& t, osmir_s* solver, const example_state& state,
               const gradient_extremes& e) {
  const int m = t.kernel.m;
  const int* Y = t.labels;
  if (!solver->sum_constraint) return 0.0;
  const double cp = osmir_get_cp(solver), cn = osmir_get_cn(solver);
  double sum = 0;
  int free = 0;
  for (int i = 0; i < m; i++) {
    const double a = state.coefficient[i];
    if (a != 0 && can_increase(Y[i], a, cp) && can_decrease(Y[i], a, cn)) {
      sum += state.gradient[i];
      free++;
    }
  }
  // Without a coefficient that can increase (or decrease) the interval is
  // open on that side, and its other end is taken.
  const double open = static_cast<double>(FLT_MAX);
  double lambda = free > 0            ? sum / free
                        : e.high <= -open   ? e.low
                        : e.low >= open     ? e.high
                                            : (e.low + e.high) * 0.5;
  // The optimality conditions hold the bias between the extremes: a mean
  // of a few coefficients barely off their bounds must not leave them.
  if (e.high <= e.low) lambda = std::min(std::max(lambda, e.high), e.low);
  return -lambda;
}

// Optimises the held examples again in double precision, over their exact
// kernel matrix and from the exact gradients of `state`: at large costs the
// solver's steps, which update gradients with single-precision kernel
// values, leave a gap of rounding (coefficient times 1e-7) that they cannot
// close. Pair steps on the pair of the second-order choice, as batch
// solvers take them; single steps without the sum constraint. Skipped when
// the matrix would not fit in the kernel cache's budget; the steps are
// capped as the solver's finishing is.
enum class polish { skipped, done, stopped };

polish polish_held(training& run, osmir_s* solver,
                   const example_state& state) {
  const double epsgr = run.settings.tolerance;
  const int cache_size = run.settings.cachesize;
  const int l = osmir_get_l(solver);
  const double bytes = 8.0 * static_cast<double>(l) * static_cast<double>(l);
  if (l < 2 || bytes > static_cast<double>(cache_size) * 1048576.0)
    return polish::skipped;
  const size_t n = static_cast<size_t>(l);
  std::vector<int> held(n);
  osmir_get_sv(solver, held.data());
  std::vector<double> a(solver->alpha, solver->alpha + l);
  const double* lo = solver->alpha_min;
  const double* hi = solver->alpha_max;
  std::vector<double> g(n);
  for (size_t k = 0; k < n; k++) g[k] = state.gradient[held[k]];
  std::vector<double> q(n * n);
  interrupt_clock interrupts(run);
  for (size_t i = 0; i < n; i++) {
    interrupts.tick();
    double* row = &q[i * n];
    kernel_row_of(run.kernel, held[i], held.data(), static_cast<int>(i + 1),
                  row);
    for (size_t j = 0; j < i; j++) q[j * n + i] = row[j];
  }
  const bool pairs = solver->sum_constraint != 0;
  const long limit = osmir_finish_attempt_limit(l);
  polish outcome = polish::stopped;
  for (long step = 0; step < limit; step++) {
    if (step % 1024 == 0) interrupts.tick();
    if (!pairs) {
      // The coordinate that violates most: one that can grow with g > 0
      // or shrink with g < 0.
      int k = -1;
      double worst = epsgr / 2;
      for (int m = 0; m < l; m++) {
        const double v = g[m] > 0 ? (a[m] < hi[m] ? g[m] : 0)
                                  : (a[m] > lo[m] ? -g[m] : 0);
        if (v > worst) worst = v, k = m;
      }
      if (k < 0) {
        outcome = polish::done;
        break;
      }
      const double* qk = &q[static_cast<size_t>(k) * n];
      double t = g[k] / std::max(qk[k], 1e-12);
      t = std::min(hi[k] - a[k], std::max(lo[k] - a[k], t));
      a[k] += t;
      for (int m = 0; m < l; m++) g[m] -= t * qk[m];
      continue;
    }
    int i = -1;
    double g_high = -DBL_MAX, g_low = DBL_MAX;
    for (int m = 0; m < l; m++) {
      if (a[m] < hi[m] && g[m] > g_high) g_high = g[m], i = m;
      if (a[m] > lo[m] && g[m] < g_low) g_low = g[m];
    }
    if (i < 0 || g_high - g_low <= epsgr) {
      outcome = polish::done;
      break;
    }
    const double* qi = &q[static_cast<size_t>(i) * n];
    int j = -1;
    double best = 0;
    for (int m = 0; m < l; m++) {
      if (!(a[m] > lo[m]) || !(g[m] < g_high)) continue;
      const double d = g_high - g[m];
      const double kappa = std::max(qi[i] + q[m * n + m] - 2 * qi[m], 1e-12);
      const double gain = d * d / kappa;
      if (gain > best) best = gain, j = m;
    }
    if (j < 0) break;
    const double* qj = &q[static_cast<size_t>(j) * n];
    const double kappa = std::max(qi[i] + qj[j] - 2 * qi[j], 1e-12);
    double t = (g[i] - g[j]) / kappa;
    t = std::min(t, std::min(hi[i] - a[i], a[j] - lo[j]));
    if (!(t > 0)) break;
    a[i] += t;
    a[j] -= t;
    // A bound reached is set exactly, so that the coefficient counts as
    // at its bound from now on.
    if (hi[i] - a[i] <= 0) a[i] = hi[i];
    if (a[j] - lo[j] <= 0) a[j] = lo[j];
    for (int m = 0; m < l; m++) g[m] -= t * (qi[m] - qj[m]);
  }
  osmir_set_alpha(solver, a.data());
  osmir_set_g(solver, g.data());
  return outcome;
}

// Rounds of: exact gradients of every example; done when they meet the
// optimality conditions to epsgr; else the violators are offered again
// and the held examples finished. The rounds are capped, as the finishing
// itself is, for a gap that rounding never lets close.
const int max_check_rounds = 50;
const int narrow_rounds = 2;
// Rounds that offered only a batch of their violators do not count towards
// that cap, up to this many.
const int max_batch_rounds = 1000;

// A row outside the solver whose exact gradient lies farther than this on
// the right side of the held examples' extremes is deferred: the rounds
// that follow rarely move a gradient that far, and the rounds in between
// update only the other rows. No round ends the check before every row is
// up to date again, so a deferred row that came to violate is offered then.
const double defer_distance = 1.0;

void defer_far_rows(const training& t, example_state& state,
                    const gradient_extremes& held) {
  if (t.linear) return;
  const int m = t.kernel.m;
  const int* Y = t.labels;
  const double distance = defer_distance;
  deferred_group group;
  for (int i = 0; i < m; i++) {
    if (state.position[i] >= 0 || state.deferred[i]) continue;
    const double g = state.gradient[i];
    const double inside = Y[i] > 0 ? held.low - g : g - held.high;
    if (inside > distance) {
      state.deferred[i] = 1;
      group.rows.push_back(i);
    }
  }
  if (group.rows.empty()) return;
  state.deferred_count += static_cast<int>(group.rows.size());
  group.snapshot = state.coefficient;
  state.groups.push_back(std::move(group));
}

// The kernel rows of the violators a round offers are formed ahead, in
// batches on the threads, each row whole on one thread, and handed to the
// cache when it asks for them; the offers themselves follow one another on
// the training's thread. Forming each offered row on the whole team waited
// on the team far longer than it computed (1e6 rows: 180k offers of rows of
// 58k values). A row is handed over only where the cache asks for the held
// examples from the first position on, as it does for a row of which it
// holds nothing; the values handed over are those of whole groups of eight
// from the start of the row, which the kernel forms alike in any call (it
// forms a call's last few values another way), and the rest are formed as
// before, so the cache holds the values it would have formed itself.
struct row_supply {
  int row = -1;                    // the example whose row is ready, or -1
  const double* values = nullptr;  // its values at the held examples
  const int* held = nullptr;       // the examples at positions 0 .. count - 1
  int count = 0;
  const void* kernel = nullptr;    // the closure the cache hands over
};
thread_local row_supply* supplied_rows = nullptr;

void supplied_kernel_row(int i, const int* js, int count, double* values,
                         void* closure) {
  row_supply* s = supplied_rows;
  if (s && i == s->row && closure == s->kernel && count >= s->count &&
      std::equal(js, js + s->count, s->held)) {
    std::copy(s->values, s->values + s->count, values);
    // Counted where handed over, as the cache would have counted them.
    *static_cast<const kernel_data*>(closure)->kcalcs += s->count;
    s->row = -1;
    kernel_row(i, js + s->count, count - s->count, values + s->count,
               closure);
    return;
  }
  kernel_row(i, js, count, values, closure);
}

// The cache's row kernel for the offers of a batch, put back on every way
// out.
struct supply_scope {
  osmir_kcache_s* cache;
  supply_scope(osmir_kcache_s* c, row_supply& supply) : cache(c) {
    supplied_rows = &supply;
    osmir_kcache_set_row_kernel(cache, supplied_kernel_row);
  }
  ~supply_scope() {
    supplied_rows = nullptr;
    osmir_kcache_set_row_kernel(cache, kernel_row);
  }
  supply_scope(const supply_scope&) = delete;
  supply_scope& operator=(const supply_scope&) = delete;
};

// The offers and the finishing of the held examples that follow them step
// by step, a kernel row or two a step: on the whole team each such row
// waited on its threads longer than it computed, so within the check they
// run on the training's thread alone (200k rows on 15 threads: the
// finishing 1.7 to 1.9 s on the team, 0.9 to 1.2 s alone; 1e6 rows 63 s
// and 48 s), and the threads go to the sums over every row and to the
// offered rows, formed ahead. Put back on every way out.
struct one_thread_steps {
  training& t;
  osmir_kcache_s* cache;
  const int threads;
  one_thread_steps(training& run, osmir_kcache_s* c)
      : t(run), cache(c), threads(run.kernel.threads) {
    t.kernel.threads = 1;
    osmir_kcache_set_threads(cache, 1);
  }
  ~one_thread_steps() {
    t.kernel.threads = threads;
    osmir_kcache_set_threads(cache, threads);
  }
  one_thread_steps(const one_thread_steps&) = delete;
  one_thread_steps& operator=(const one_thread_steps&) = delete;
};

// Rows of fewer held examples are formed as they are asked for.
const int least_supplied_row = 256;
// The batch's rows take at most this many values (32 MB).
const size_t supplied_values = size_t{1} << 22;

// Offers the violators to the solver in this order, each as osmir_process
// takes an example.
void offer_violators(training& t, osmir_s* solver,
                     const std::vector<int>& offered) {
  const int* Y = t.labels;
  const int team = usable_threads(t.settings.threads);
  const int count = osmir_get_l(solver) / 8 * 8;
  if (team <= 1 || count < least_supplied_row || offered.size() < 2) {
    for (int i : offered) osmir_process(solver, i, static_cast<double>(Y[i]));
    return;
  }
  osmir_kcache_s* cache = solver->cache;
  const int* positions = osmir_kcache_r2i(cache, count);
  const std::vector<int> held(positions, positions + count);
  const size_t batch = std::min(
      offered.size(),
      std::max(static_cast<size_t>(team), supplied_values / count));
  std::vector<double> rows(batch * static_cast<size_t>(count));
  // Values formed ahead are counted as the cache takes them.
  std::vector<std::int64_t> counted(batch, 0);
  // The kernel's copy of the rows is made on this thread, if not yet.
  {
    kernel_data k = t.kernel;
    k.kcalcs = &counted[0];
    double value;
    kernel_row_of(k, offered[0], held.data(), 1, &value);
  }
  row_supply supply;
  supply.held = held.data();
  supply.count = count;
  supply.kernel = cache->kclosure;
  interrupt_clock interrupts(t);
  const kernel_data& kernel = t.kernel;
  for (size_t first = 0; first < offered.size(); first += batch) {
    interrupts.tick();
    const size_t size = std::min(batch, offered.size() - first);
    run_tasks(team, static_cast<int>(size), [&](int b) {
      kernel_data k = kernel;
      k.threads = 1;
      k.kcalcs = &counted[b];
      kernel_row_of(k, offered[first + b], held.data(), count,
                    &rows[static_cast<size_t>(b) * count]);
    });
    supply_scope scope(cache, supply);
    for (size_t b = 0; b < size; b++) {
      const int i = offered[first + b];
      supply.row = i;
      supply.values = &rows[b * static_cast<size_t>(count)];
      osmir_process(solver, i, static_cast<double>(Y[i]));
    }
    supply.row = -1;
  }
}

void finish_all_examples(training& t, osmir_s* solver) {
  const double epsgr = t.settings.tolerance;
  const int* Y = t.labels;
  example_state state;
  // Once the single-precision steps have left an exact gap open, later
  // rounds finish the held examples in double precision only.
  bool polishing = false;
  int batch_rounds = 0;
  for (int round = 0;; round++) {
    const int counted = round - batch_rounds;
    compute_example_state(t, solver, state);
    gradient_extremes e = extremes_of(t, solver, state, false);
    double gap = e.high - e.low;
    // A round that may end the check, or that finds no violator among the
    // rows up to date, first brings the deferred rows up to date.
    if (state.deferred_count > 0 &&
        (!(gap > epsgr) || counted >= max_check_rounds ||
         solver->finish_stalled)) {
      close_deferred(t, state);
      e = extremes_of(t, solver, state, false);
      gap = e.high - e.low;
    }
    const double bias = bias_of(t, solver, state, e);
    if (gap <= epsgr) {
      t.converged = 1;
      // Every gradient is now up to date and summed in double precision:
      // kept for a later warm start (classification only).
      if (!t.linear && t.twin == 0) {
        t.gradients_exact = true;
        t.exact_gradient.swap(state.gradient);
      }
    } else if (!std::isnan(gap) && counted < max_check_rounds) {
      // The held examples first, where their exact gap is still open or
      // the single-precision finishing gave up on it.
      const gradient_extremes h = extremes_of(t, solver, state, true);
      if (h.high - h.low > epsgr || solver->finish_stalled) {
        const polish outcome = polish_held(t, solver, state);
        if (outcome != polish::skipped) {
          polishing = true;
          solver->finish_stalled = outcome == polish::stopped;
          t.rounds++;
          if (outcome == polish::done) continue;
          // Stopped at the cap: the bias from the gradients as they are.
          compute_example_state(t, solver, state);
          close_deferred(t, state);
          t.rho = bias_of(t, solver, state, extremes_of(t, solver, state, false));
          return;
        }
      }
      if (solver->finish_stalled) {
        t.rho = bias;
        return;
      }
      // The first rounds offer the examples that violate the optimality
      // conditions together with the held examples, just finished: where
      // the pass dropped few, that is all that is missing. Later rounds,
      // and a round where none does, offer every example that forms a
      // violating pair with an extreme of all examples: many more, but
      // where nearly every coefficient sits at a bound (tiny costs) the
      // bias swings between rounds until those are all in.
      std::vector<int> offered;
      if (round < narrow_rounds)
        offered = violators(t, state, h.low, h.high, epsgr);
      if (offered.empty())
        offered = violators(t, state, e.low, e.high, epsgr);
      // Where the violators are many more than the examples held, most of
      // them violate no longer once the worst are in: a batch of the most
      // violating is offered, and the next round judges the others by their
      // gradients brought up to date (1e6 rows: 180k violators against
      // 58k held, each offer a step over all held examples on one thread).
      const std::size_t batch = static_cast<std::size_t>(t.settings.check_batch);
      if (batch > 0 && offered.size() > batch &&
          batch_rounds < max_batch_rounds) {
        offered.resize(batch);
        batch_rounds++;
      }
      if (round == 0 || state.groups.empty()) defer_far_rows(t, state, h);
      // Polishing judges by exact gradients, so the violators go in as
      // they are; the solver's own test reads single-precision ones. So do
      // they where gradients start from linear terms (regression, one
      // class): there the violators are many rows near the margin, most of
      // which the finishing drops again without a step, and going in with
      // the exact gradient spares each a kernel row over the expansion
      // (friedman3, 6000 rows: 78.5 to 62.7 million kernel values).
      one_thread_steps steps(t, solver->cache);
      if (polishing || t.linear) {
        for (int i : offered)
          osmir_insert(solver, i, static_cast<double>(Y[i]), state.gradient[i]);
      } else {
        offer_violators(t, solver, offered);
      }
      t.rounds++;
      if (!polishing) finish_held(t, solver);
      continue;
    }
    t.rho = bias;
    return;
  }
}

}  // namespace

void finish(training& t, osmir_s* solver) {
  const training_settings& s = t.settings;
  const int m = t.kernel.m;
  t.converged = -1;
  if (s.finish == 1) {
    if (s.verbosity > 0) Rcpp::Rcout << "..[finishing]";
    finishing_interrupts interruptible(t, solver);
    finish_held(t, solver);
    t.converged = osmir_get_delta(solver) <= s.tolerance ? 1 : 0;
    if (s.finish_all) {
      t.converged = 0;
      finish_all_examples(t, solver);
    }
  }

  settle_at_bounds(solver);
  const int l = osmir_get_l(solver);
  std::vector<int> indices(static_cast<size_t>(l));
  std::vector<double> coefficients(static_cast<size_t>(l));
  std::vector<double> gradients(static_cast<size_t>(l));
  const int n = osmir_get_sv(solver, indices.data());
  osmir_get_alpha(solver, coefficients.data());
  osmir_get_g(solver, gradients.data());

  t.alpha.assign(static_cast<size_t>(m > 0 ? m : 0), 0.0);
  t.gradient.assign(static_cast<size_t>(m > 0 ? m : 0), 0.0);
  for (int k = 0; k < n; k++) {
    int index = indices[k];
    if (index < 0 || index >= m)
      Rcpp::stop("finish(): the solver holds example " + std::to_string(index) +
                 ", outside the " + std::to_string(m) + " training examples");
    t.alpha[index] = coefficients[k];
    t.gradient[index] = gradients[k];
  }
  if (!(s.finish == 1 && s.finish_all)) t.rho = osmir_get_b(solver);
}

void finish(osmir_s* solver) {
  global_training g;
  finish(g.t, solver);
}

int count_svs(training& t) {
  t.max_alpha = 0.0;
  t.sv_positive = 0;
  t.sv_negative = 0;
  const int m = t.kernel.m;
  if (m <= 0) {
    t.alpha_tol = 0.0;
    return 0;
  }
  // Only examples with both a coefficient and a label are read.
  const int n = static_cast<int>(
      std::min({static_cast<size_t>(m), t.alpha.size(), t.label_count}));
  for (int i = 0; i < n; i++) {
    double a = t.alpha[i];
    if (a > t.max_alpha) t.max_alpha = a;
    if (-a > t.max_alpha) t.max_alpha = -a;
  }
  // Any coefficient above rounding noise belongs to the model: with a bias
  // the coefficients sum to 0 only when all of them are kept.
  t.alpha_tol = t.max_alpha * 1e-12;
  for (int i = 0; i < n; i++) {
    if (!is_support_vector(t.alpha[i], t.labels[i], t.alpha_tol)) continue;
    if (t.labels[i] > 0)
      t.sv_positive++;
    else
      t.sv_negative++;
  }
  return t.sv_positive + t.sv_negative;
}

int count_svs() {
  global_training g;
  return count_svs(g.t);
}

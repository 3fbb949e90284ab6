// The online training loop, the selection of examples, the finishing and
// the support-vector count; the result globals are declared in train.h.
#include "driver/train.h"

#include "driver/options.h"
#include "driver/trainset.h"
#include "solver/kcache.h"
#include "solver/solver.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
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

// R_CheckUserInterrupt would jump out of the C++ frames on an interrupt;
// run at top level it only reports failure, which becomes an exception
// that unwinds normally.
void check_interrupt() {
  if (!R_ToplevelExec(poll_interrupt, nullptr))
    throw Rcpp::internal::InterruptedException();
}

double elapsed_seconds(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

void fill_inew() {
  inew.clear();
  iold.clear();
  for (int i = 0; i < m; i++) inew.push_back(i);
}

// A position of inew drawn uniformly from R's stream.
int draw_position(int n) {
  int position = static_cast<int>(Rf_runif(0.0, static_cast<double>(n)));
  // The draw is below n; the clamp keeps a rounding at the top in range.
  return position < n ? position : n - 1;
}

// Removes the element at position from inew in constant time (the last
// element fills the gap) and appends it to iold.
int take_from_inew(int position) {
  int index = inew[position];
  inew[position] = inew.back();
  inew.pop_back();
  iold.push_back(index);
  return index;
}

// Whether the stopping criterion is met after step number step of a pass.
bool stop_reached(osmir_s* solver, int step, double value,
                  std::clock_t start) {
  switch (termination_type) {
    case 0: return static_cast<double>(step) == value;
    case 1: return static_cast<double>(osmir_get_l(solver)) >= value;
    case 2: return elapsed_seconds(start) >= value;
    default: return false;
  }
}

// One pass over the examples left in inew. reprocessed carries the result
// of the run's most recent reprocess call across steps and passes. Returns
// false when the time limit ended the whole run in the middle of the pass.
bool run_pass(osmir_s* solver, std::clock_t start, int& reprocessed) {
  if (m <= 0) return true;
  const int period = m >= 20 ? 10 : m;
  for (int step = 0; !inew.empty();) {
    int t = select(solver);
    int processed = osmir_process(solver, t, static_cast<double>(Y[t]));
    if (deltamax <= 1000) {
      reprocessed = osmir_reprocess(solver, epsgr);
      if (termination_type == 2 && step % period == 1 && !select_size.empty() &&
          elapsed_seconds(start) >= select_size.front())
        return false;
      // A call that takes no step leaves the gap as it is; repeating it
      // would never end when deltamax is below what epsgr lets it reach.
      while (osmir_get_delta(solver) > deltamax && deltamax < 1000) {
        reprocessed = osmir_reprocess(solver, epsgr);
        if (reprocessed == 0) break;
      }
    }

    if (verbosity == 2) {
      Rcpp::Rcout << "l=" << osmir_get_l(solver) << " process=" << processed
                  << " reprocess=" << reprocessed << "\n";
    } else if (verbosity == 1 && step % 100 == 0) {
      Rcpp::Rcout << ".." << step << std::flush;
      check_interrupt();
    }

    if (!select_size.empty() &&
        stop_reached(solver, step, select_size.front(), start))
      select_size.erase(select_size.begin());
    if (select_size.empty()) break;
    step++;
    if (step >= m) break;
  }
  return true;
}

}  // namespace

void train_online(char*, char*) {
  // The byte budget is a signed 32-bit count; a larger size would wrap.
  if (cache_size > max_cache_megabytes)
    Rcpp::stop("cache size must be at most " +
               std::to_string(max_cache_megabytes) + " megabytes, not " +
               std::to_string(cache_size));
  const std::clock_t start = std::clock();

  run_resources run;
  run.cache = osmir_kcache_create(kernel, nullptr);
  // Sizes of zero or less are refused by the cache itself; the product is
  // formed wide so that a very negative size cannot overflow on the way.
  std::int64_t bytes =
      static_cast<std::int64_t>(cache_size) * bytes_per_megabyte;
  osmir_kcache_set_maximum_size(run.cache,
                                bytes > 0 ? static_cast<int>(bytes) : 0);
  run.solver = osmir_create(run.cache, use_b0, C * C_pos, C * C_neg);
  osmir_s* solver = run.solver;
  if (verbosity > 0) Rcpp::Rcout << "set cache size to " << cache_size << "\n";

  for (int i = 0; i < m; i++) inew.push_back(i);

  // Up to five examples of each class start the expansion.
  int seeded_pos = 0, seeded_neg = 0;
  for (int i = 0; i < m && (seeded_pos < 5 || seeded_neg < 5); i++) {
    if (Y[i] == 1 && seeded_pos < 5) {
      osmir_process(solver, i, 1.0);
      make_old(i);
      seeded_pos++;
    } else if (Y[i] == -1 && seeded_neg < 5) {
      osmir_process(solver, i, -1.0);
      make_old(i);
      seeded_neg++;
    }
  }

  int reprocessed = 0;
  bool out_of_time = false;
  for (int e = 0; e < epochs && !out_of_time; e++) {
    check_interrupt();
    out_of_time = !run_pass(solver, start, reprocessed);
    if (!out_of_time) fill_inew();
  }

  if (saves <= 1) finish(solver);

  if (verbosity > 0) {
    Rcpp::Rcout << "\n";
    Rcpp::Rcout << "nSVs=" << count_svs() << "\n";
    Rcpp::Rcout << "||w||^2=" << osmir_get_w2(solver) << "\n";
    Rcpp::Rcout << "kcalcs=" << kcalcs << std::endl;
  }
}

int select(osmir_s* solver) {
  const int n = static_cast<int>(inew.size());
  if (n <= 0) Rcpp::stop("select(): no example left to select");

  int position = draw_position(n);
  if (selection_type == 1 || selection_type == 2) {
    // k candidates, each followed by the next draw: k + 1 draws, the last
    // unused. A NaN or huge value never wins; without a winner the first
    // draw stands.
    const int k = std::min(candidates, n);
    int candidate = position;
    double best_value = 1e60;
    for (int c = 0; c < k; c++) {
      int e = inew[candidate];
      double f = osmir_predict(solver, e);
      double value = selection_type == 1 ? f * static_cast<double>(Y[e])
                                         : std::fabs(f);
      if (value < best_value) {
        best_value = value;
        position = candidate;
      }
      candidate = draw_position(n);
    }
  }
  return take_from_inew(position);
}

void make_old(int index) {
  growable<int>::iterator found = std::find(inew.begin(), inew.end(), index);
  if (found != inew.end())
    take_from_inew(static_cast<int>(found - inew.begin()));
}

void finish(osmir_s* solver) {
  if (optimizer == 1) {
    if (verbosity > 0) Rcpp::Rcout << "..[finishing]";
    // Reactivated examples can reopen the gap; a NaN gap ends the loop, and
    // so does a finish that gave up on a gap it cannot close.
    do {
      osmir_finish(solver, epsgr);
    } while (osmir_get_delta(solver) > epsgr && !solver->finish_stalled);
  }

  const int l = osmir_get_l(solver);
  std::vector<int> indices(static_cast<size_t>(l));
  std::vector<double> coefficients(static_cast<size_t>(l));
  const int n = osmir_get_sv(solver, indices.data());
  osmir_get_alpha(solver, coefficients.data());

  alpha.assign(static_cast<size_t>(m > 0 ? m : 0), 0.0);
  for (int k = 0; k < n; k++) {
    int index = indices[k];
    if (index < 0 || index >= m)
      Rcpp::stop("finish(): the solver holds example " + std::to_string(index) +
                 ", outside the " + std::to_string(m) + " training examples");
    alpha[index] = coefficients[k];
  }
  b0 = osmir_get_b(solver);
}

int count_svs() {
  max_alpha = 0.0;
  sv1 = 0;
  sv2 = 0;
  if (m <= 0) {
    alpha_tol = 0.0;
    return 0;
  }
  // Only examples with both a coefficient and a label are read.
  const int n = static_cast<int>(
      std::min({static_cast<size_t>(m), alpha.size(), Y.size()}));
  for (int i = 0; i < n; i++) {
    double a = alpha[i];
    if (a > max_alpha) max_alpha = a;
    if (-a > max_alpha) max_alpha = -a;
  }
  alpha_tol = max_alpha / 1000;
  for (int i = 0; i < n; i++) {
    if (Y[i] > 0) {
      if (alpha[i] >= alpha_tol) sv1++;
    } else {
      if (-alpha[i] >= alpha_tol) sv2++;
    }
  }
  return sv1 + sv2;
}

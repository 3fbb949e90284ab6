// Unit tests of the online training loop: reproducibility under R's seed,
// seeding and the selection rules measured against R's uniform stream, the
// termination types, the console output, the support-vector count, and the
// errors that end a run.
#include "driver/options.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "solver/kcache.h"
#include "solver/solver.h"
#include "support/vector.h"
#include "test-support.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending
#include <Rcpp.h>
#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// R's random-number state, loaded for the lifetime of the object.
struct rng_scope {
  rng_scope() { GetRNGstate(); }
  ~rng_scope() { PutRNGstate(); }
  rng_scope(const rng_scope&) = delete;
  rng_scope& operator=(const rng_scope&) = delete;
};

void set_seed(int seed) { Rcpp::Function("set.seed")(seed); }

// The first n uniforms of R's stream after set.seed(seed).
std::vector<double> uniform_stream(int seed, int n) {
  set_seed(seed);
  rng_scope rng;
  std::vector<double> stream;
  for (int k = 0; k < n; k++) stream.push_back(unif_rand());
  return stream;
}

// How many uniforms of the stream of seed were used when next is the one
// that follows them; -1 when it is not among the first 5000.
int draws_before(int seed, double next) {
  std::vector<double> stream = uniform_stream(seed, 5000);
  std::vector<double>::iterator at =
      std::find(stream.begin(), stream.end(), next);
  return at == stream.end() ? -1 : static_cast<int>(at - stream.begin());
}

// Labels of points scattered in the plane: the side of a line, with every
// seventh label flipped so that some coefficients reach their bound.
std::vector<int> line_labels(int n) {
  std::vector<int> labels;
  std::mt19937 generator(11);
  std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
  for (int i = 0; i < n; i++) {
    double x1 = coordinate(generator), x2 = coordinate(generator);
    int label = x1 + 0.5 * x2 > 0 ? 1 : -1;
    labels.push_back(i % 7 == 3 ? -label : label);
  }
  return labels;
}

// A training set on the driver's globals, built as the training entry
// builds it: reset, sparse rows appended to X, max_index, adapt_data, the
// labels in Y. The points are those of line_labels; the rows are destroyed
// and the driver reset when the test ends.
struct training_set {
  std::vector<osmir_sparsevector_s*> rows;

  explicit training_set(const std::vector<int>& labels) {
    resetVars();
    std::mt19937 generator(11);
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    for (size_t i = 0; i < labels.size(); i++) {
      osmir_sparsevector_s* row = osmir_sparsevector_create();
      osmir_sparsevector_set(row, 0, coordinate(generator));
      osmir_sparsevector_set(row, 1, coordinate(generator));
      rows.push_back(row);
      X.push_back(row);
    }
    max_index = 2;
    adapt_data(static_cast<int>(labels.size()));
    Y = labels;
  }
  explicit training_set(int n) : training_set(line_labels(n)) {}
  ~training_set() {
    resetVars();
    for (osmir_sparsevector_s* row : rows) osmir_sparsevector_destroy(row);
  }
  training_set(const training_set&) = delete;
  training_set& operator=(const training_set&) = delete;
};

// Configures the driver as the entry does before a run: reset, options
// ("-s 1 -T 0 ..."), then the rows already in X prepared again. Without
// "-l" the stopping value becomes 1e8.
void configure(const std::vector<std::string>& options) {
  growable<osmir_sparsevector_s*> rows = X;
  growable<int> labels = Y;
  int columns = max_index;
  resetVars();
  std::vector<std::string> words = {"osmir"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  osmir_parse_command_line(static_cast<int>(argv.size()), argv.data(),
                           nullptr, nullptr);
  X = rows;
  max_index = columns;
  adapt_data(static_cast<int>(rows.size()));
  Y = labels;
}

struct run_output {
  std::string printed;
  int draws;  // uniforms of R's stream the run consumed
};

// One training run under set.seed(seed), with R's random state loaded as
// the entry loads it.
run_output run_training(int seed) {
  // A fresh run starts from empty lists, as after the entry's reset.
  inew.clear();
  iold.clear();
  set_seed(seed);
  console_capture console;
  double next;
  {
    rng_scope rng;
    train_online(nullptr, nullptr);
    next = unif_rand();
  }
  return {console.text(), draws_before(seed, next)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The verbosity-2 progress lines "l=.. process=.. reprocess=..", as numbers.
struct step_line {
  int l, process, reprocess;
};
std::vector<step_line> step_lines(const std::string& text) {
  static const std::regex shape("l=(\\d+) process=(\\d+) reprocess=(\\d+)");
  std::vector<step_line> steps;
  std::smatch match;
  for (const std::string& line : lines_of(text))
    if (std::regex_match(line, match, shape))
      steps.push_back({std::stoi(match[1]), std::stoi(match[2]),
                       std::stoi(match[3])});
  return steps;
}

int count_lines_starting(const std::string& text, const std::string& head) {
  int n = 0;
  for (const std::string& line : lines_of(text))
    if (line.compare(0, head.size(), head) == 0) n++;
  return n;
}

// The driver's kernel while nan_kernel_values is unset, NaN while it is
// set: new kernel values that are no number, which the driver's kernel
// itself refuses to give.
bool nan_kernel_values = false;
double kernel_or_nan(int i, int j, void* closure) {
  return nan_kernel_values ? std::nan("") : kernel(i, j, closure);
}

// A cache over the driver's kernel (or another) and a solver with a bias,
// for calling select and finish directly.
struct solver_fixture {
  osmir_kcache_s* cache;
  osmir_s* solver;
  explicit solver_fixture(osmir_kernel_fn kernel_fn = kernel)
      : cache(osmir_kcache_create(kernel_fn, nullptr)),
        solver(osmir_create(cache, 1, 1.0, 1.0)) {}
  ~solver_fixture() {
    osmir_destroy(solver);
    osmir_kcache_destroy(cache);
  }
  solver_fixture(const solver_fixture&) = delete;
  solver_fixture& operator=(const solver_fixture&) = delete;
};

// Feeds examples 0 .. count - 1 with their labels and puts the rest in inew.
void feed_first(osmir_s* solver, int count) {
  inew.clear();
  iold.clear();
  for (int i = 0; i < count; i++)
    osmir_process(solver, i, static_cast<double>(Y[i]));
  for (int i = count; i < m; i++) inew.push_back(i);
}

// The position select should choose under the stream of seed, computed from
// the written rule with the solver's own predictions.
int expected_position(osmir_s* solver, int seed) {
  const int n = static_cast<int>(inew.size());
  std::vector<double> u = uniform_stream(seed, candidates + 2);
  int first = static_cast<int>(n * u[0]);
  if (selection_type != 1 && selection_type != 2) return first;
  int best = -1;
  double best_value = 1e60;
  for (int c = 0; c < std::min(candidates, n); c++) {
    int position = static_cast<int>(n * u[c]);
    double f = osmir_predict(solver, inew[position]);
    double value = selection_type == 1 ? f * Y[inew[position]] : std::fabs(f);
    if (value < best_value) {
      best_value = value;
      best = position;
    }
  }
  return best < 0 ? first : best;
}

struct selection_result {
  int index;
  int draws;
};

selection_result select_under_seed(osmir_s* solver, int seed) {
  set_seed(seed);
  rng_scope rng;
  int index = select(solver);
  return {index, draws_before(seed, unif_rand())};
}

}  // namespace

context("training loop") {
  test_that("a seed fixes the run and another seed changes it") {
    for (int type = 0; type <= 2; type++) {
      training_set set(80);
      configure({"-s", std::to_string(type), "-C", "5"});
      run_training(17);
      std::vector<double> first_alpha = alpha;
      double first_b0 = b0;

      configure({"-s", std::to_string(type), "-C", "5"});
      run_training(17);
      expect_true(alpha.size() == 80u);
      expect_true(alpha == first_alpha);
      expect_true(b0 == first_b0);

      configure({"-s", std::to_string(type), "-C", "5"});
      run_training(18);
      expect_true(alpha != first_alpha);
    }
  }

  test_that("seeding feeds up to five examples per class in label order") {
    struct {
      std::vector<int> labels;
      std::vector<int> want_iold;
      std::vector<int> want_inew;
    } cases[] = {
        {{1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}, {7, 6, 5}},
        {{-1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 1, 1},
         {0, 1, 2, 3, 4, 6, 7, 8, 9, 10},
         {11, 5}},
        // Other labels are passed over by the seeding.
        {{0, 1, -1, 0}, {1, 2}, {0, 3}},
    };
    for (auto& c : cases) {
      training_set set(c.labels);
      configure({"-p", "0"});
      run_output out = run_training(5);
      // No pass: the seeding state stays, no draw is made, and only seeded
      // examples can carry a coefficient after the finishing.
      expect_true(iold == c.want_iold);
      expect_true(inew == c.want_inew);
      expect_true(out.draws == 0);
      expect_true(alpha.size() == c.labels.size());
      for (int i : c.want_inew) expect_true(alpha[i] == 0.0);
    }
  }

  test_that("no examples: no step, empty coefficients, bias from the solver") {
    training_set set(0);
    configure({});
    run_output out = run_training(3);
    expect_true(out.draws == 0);
    expect_true(alpha.empty());
    solver_fixture empty;
    expect_true(b0 == osmir_get_b(empty.solver));  // not the reset value 1.0
    expect_true(b0 != 1.0);
    expect_true(count_svs() == 0);
    expect_true(alpha_tol == 0.0);
  }

  test_that("a pass draws once per step, k + 1 times for types 1 and 2") {
    // 20 examples, 10 seeded: the pass selects from 10, 9, ..., 1 elements.
    struct {
      int type, candidates, want_draws;
    } cases[] = {
        {0, 50, 10},
        {1, 50, 11 + 10 + 9 + 8 + 7 + 6 + 5 + 4 + 3 + 2},
        {2, 3, 4 * 8 + 3 + 2},
        {1, 0, 10},   // no candidate: the first draw stands
        {7, 50, 10},  // an unknown type selects as type 0
    };
    for (auto& c : cases) {
      training_set set(20);
      configure({"-s", std::to_string(c.type), "-C",
                 std::to_string(c.candidates)});
      run_output out = run_training(23);
      expect_true(out.draws == c.want_draws);
      // A complete pass leaves every example back in inew, in order.
      expect_true(iold.empty());
      expect_true(inew.size() == 20u);
      expect_true(std::is_sorted(inew.begin(), inew.end()));
    }
  }

  test_that("select takes the best candidate and removes it in constant time") {
    for (int type : {0, 1, 2, 5}) {
      training_set set(40);
      solver_fixture fixture;
      feed_first(fixture.solver, 12);
      selection_type = type;
      candidates = 4;
      int old_count = 0;
      for (int seed = 100; seed < 120; seed++) {
        std::vector<int> before = inew;
        int n = static_cast<int>(before.size());
        int want = expected_position(fixture.solver, seed);
        selection_result got = select_under_seed(fixture.solver, seed);
        int k = (type == 1 || type == 2) ? std::min(candidates, n) + 1 : 1;
        expect_true(got.draws == k);
        expect_true(got.index == before[want]);
        // The last element fills the gap.
        before[want] = before.back();
        before.pop_back();
        expect_true(inew == before);
        expect_true(++old_count == static_cast<int>(iold.size()));
        expect_true(iold.back() == got.index);
      }
    }
  }

  test_that("candidates that predict NaN never win: the first draw stands") {
    training_set set(30);
    solver_fixture fixture(kernel_or_nan);
    feed_first(fixture.solver, 10);
    // The rows of the unfed examples are computed from here on, as NaN.
    nan_kernel_values = true;
    candidates = 3;
    for (int type : {1, 2}) {
      selection_type = type;
      std::vector<int> before = inew;
      std::vector<double> u = uniform_stream(9, 1);
      selection_result got = select_under_seed(fixture.solver, 9);
      expect_true(std::isnan(osmir_predict(fixture.solver, got.index)));
      expect_true(got.index == before[static_cast<int>(before.size() * u[0])]);
      expect_true(got.draws == 4);
    }
    nan_kernel_values = false;
    // The selection does not need a one-element list to be special.
    inew.assign(1, 29);
    selection_type = 0;
    expect_true(select_under_seed(fixture.solver, 9).index == 29);
    expect_true(inew.empty());
  }

  test_that("selecting from an empty list is an error, not a bad read") {
    training_set set(4);
    solver_fixture fixture;
    inew.clear();
    rng_scope rng;
    expect_true(error_message([&] { select(fixture.solver); }) ==
                "select(): no example left to select");
  }

  test_that("the termination types end the pass after the written step") {
    // 150 examples, 10 seeded: a full first pass makes 140 steps.
    struct {
      std::vector<std::string> options;
      int epochs;
      int want_steps;
    } cases[] = {
        {{"-T", "0", "-l", "0"}, 1, 1},
        {{"-T", "0", "-l", "99"}, 1, 100},
        {{"-T", "0"}, 1, 140},
        {{"-T", "0", "-l", "1e8"}, 2, 140 + 150},
        {{"-T", "0", "-l", "4"}, 3, 5 + 1 + 1},
        {{"-T", "3", "-l", "0"}, 1, 140},  // an unknown type never stops
    };
    for (auto& c : cases) {
      training_set set(150);
      configure(c.options);
      epochs = c.epochs;
      verbosity = 2;
      run_output out = run_training(31);
      int steps = static_cast<int>(step_lines(out.printed).size());
      expect_true(steps == c.want_steps);
      expect_true(out.draws == c.want_steps);
    }
  }

  test_that("termination type 1 stops once the expansion is large enough") {
    for (int limit : {5, 25}) {
      training_set set(150);
      configure({"-T", "1", "-l", std::to_string(limit)});
      verbosity = 2;
      std::vector<step_line> steps = step_lines(run_training(41).printed);
      expect_true(!steps.empty());
      for (size_t k = 0; k + 1 < steps.size(); k++)
        expect_true(steps[k].l < limit);
      expect_true(steps.back().l >= limit);
      if (limit == 25) expect_true(steps.size() > 1u);
    }
  }

  test_that("deltamax turns reprocessing off above 1000") {
    training_set set(60);
    configure({"-D", "1001"});
    verbosity = 2;
    std::vector<step_line> off = step_lines(run_training(7).printed);
    expect_true(off.size() == 50u);
    bool all_zero = true;
    for (const step_line& s : off) all_zero = all_zero && s.reprocess == 0;
    expect_true(all_zero);

    configure({"-D", "1000"});
    verbosity = 2;
    std::vector<step_line> on = step_lines(run_training(7).printed);
    bool any_reprocess = false;
    for (const step_line& s : on)
      any_reprocess = any_reprocess || s.reprocess > 0;
    expect_true(any_reprocess);
  }

  test_that("a deltamax below the tolerance reprocesses as far as it can") {
    // The gap never reaches 0, so with deltamax 0 each step reprocesses
    // until no step is justified; the run still ends, and leaves the
    // finishing nothing to do, unlike the online steps alone.
    training_set set(60);
    auto objective = [](std::vector<std::string> options) {
      configure(options);
      verbosity = 3;
      std::string printed = run_training(7).printed;
      size_t at = printed.find("||w||^2=");
      if (at == std::string::npos) return std::string();
      return lines_of(printed.substr(at))[0];
    };
    std::string reprocessed = objective({"-D", "0", "-o", "0"});
    expect_true(!reprocessed.empty());
    expect_true(objective({"-D", "0"}) == reprocessed);
    expect_true(objective({"-D", "1001", "-o", "0"}) !=
                objective({"-D", "1001"}));
  }

  test_that("verbosity 1 prints markers every 100 steps and a summary") {
    // 260 examples, 10 seeded: passes of 250 and 260 steps.
    training_set set(260);
    configure({"-p", "2"});
    verbosity = 1;
    std::string printed = run_training(3).printed;
    static const std::regex shape(
        "set cache size to 256\n"
        "\\.\\.0\\.\\.100\\.\\.200\\.\\.0\\.\\.100\\.\\.200"
        "\\.\\.\\[finishing\\]\n"
        "nSVs=(\\d+)\n"
        "\\|\\|w\\|\\|\\^2=[-+.e0-9]+\n"
        "kcalcs=(\\d+)\n");
    std::smatch match;
    expect_true(std::regex_match(printed, match, shape));
    if (match.size() == 3) {
      expect_true(std::stoi(match[1]) == count_svs());
      expect_true(std::stoll(match[2]) == kcalcs);
    }
  }

  test_that("verbosity 2 prints every step, 3 only the frame, 0 nothing") {
    training_set set(30);
    configure({});
    verbosity = 2;
    std::string two = run_training(3).printed;
    std::vector<std::string> lines = lines_of(two);
    expect_true(lines.size() == 1 + 20 + 4u);
    expect_true(lines.front() == "set cache size to 256");
    expect_true(step_lines(two).size() == 20u);
    expect_true(lines[21] == "..[finishing]");
    expect_true(lines[22].compare(0, 5, "nSVs=") == 0);

    configure({});
    verbosity = 3;
    std::string three = run_training(3).printed;
    expect_true(count_lines_starting(three, "l=") == 0);
    expect_true(lines_of(three).size() == 5u);
    expect_true(lines_of(three)[1] == "..[finishing]");

    configure({});
    verbosity = 0;
    expect_true(run_training(3).printed.empty());
  }

  test_that("finish fills alpha for the expansion and reaches the tolerance") {
    training_set set(40);
    solver_fixture fixture;
    feed_first(fixture.solver, 40);
    alpha.assign(3, 9.0);
    optimizer = 1;
    epsgr = 0.001;
    finish(fixture.solver);
    expect_true(osmir_get_delta(fixture.solver) <= epsgr);
    expect_true(alpha.size() == 40u);
    std::vector<int> sv(osmir_get_l(fixture.solver));
    std::vector<double> coef(sv.size());
    osmir_get_sv(fixture.solver, sv.data());
    osmir_get_alpha(fixture.solver, coef.data());
    std::vector<double> want(40, 0.0);
    for (size_t k = 0; k < sv.size(); k++) want[sv[k]] = coef[k];
    expect_true(alpha == want);
    expect_true(b0 == osmir_get_b(fixture.solver));

    // Without the optimiser the coefficients are copied as they stand.
    solver_fixture unfinished;
    feed_first(unfinished.solver, 40);
    double gap = osmir_get_delta(unfinished.solver);
    optimizer = 0;
    finish(unfinished.solver);
    expect_true(osmir_get_delta(unfinished.solver) == gap);
  }

  test_that("count_svs counts every coefficient above rounding of the largest") {
    struct {
      std::vector<double> alpha;
      std::vector<int> labels;
      double want_max;
      int want_sv1, want_sv2;
    } cases[] = {
        // A small free coefficient is kept (the sum with a bias needs it);
        // one below 1e-12 of the largest is rounding noise.
        {{0.5, -2.0, 0.001, 1e-13}, {1, -1, 1, 1}, 2.0, 2, 1},
        // With every coefficient 0 the tolerance is 0 too, and no
        // example is a support vector.
        {{0.0, 0.0, 0.0}, {1, -1, 1}, 0.0, 0, 0},
        // A tolerance that underflows to 0 still leaves the zeros out.
        {{5e-324, 0.0, -0.0}, {1, 1, -1}, 5e-324, 1, 0},
        // A coefficient against its label's sign is not a support vector;
        // a NaN neither sets the maximum nor counts.
        {{-1.0, 1.0, std::nan(""), 0.0015}, {1, -1, -1, 1}, 1.0, 1, 0},
    };
    for (auto& c : cases) {
      training_set set(c.labels);
      alpha = c.alpha;
      int n = count_svs();
      expect_true(max_alpha == c.want_max);
      expect_true(alpha_tol == c.want_max * 1e-12);
      expect_true(sv1 == c.want_sv1);
      expect_true(sv2 == c.want_sv2);
      expect_true(n == c.want_sv1 + c.want_sv2);
      expect_true(count_svs() == n);  // idempotent
    }
  }
}

context("training loop errors") {
  test_that("a label other than +1 or -1 reaching a step ends the run") {
    std::vector<int> labels = line_labels(30);
    labels[20] = 0;
    training_set set(labels);
    configure({});
    console_capture console;
    std::string error = error_message([] {
      set_seed(1);
      rng_scope rng;
      train_online(nullptr, nullptr);
    });
    expect_true(error == "error.");
    expect_true(console.text() ==
                "osmir_process(): argument y must be +1 or -1\n\n");
  }

  test_that("a user interrupt ends the run at the start of a pass") {
    training_set set(30);
    configure({});
    verbosity = 1;
    console_capture console;
    bool interrupted = false;
    // What R's SIGINT handler does when the user presses Ctrl-C.
    R_interrupts_pending = 1;
    try {
      rng_scope rng;
      train_online(nullptr, nullptr);
    } catch (Rcpp::internal::InterruptedException&) {
      interrupted = true;
    }
    expect_true(interrupted);
    expect_true(R_interrupts_pending == 0);
    // Seeded, but no step made and no result written.
    expect_true(console.text() == "set cache size to 256\n");
    expect_true(iold.size() == 10u);
    expect_true(alpha.empty());
  }

  test_that("cache sizes outside 1 .. 2047 megabytes are refused") {
    struct {
      const char* megabytes;
      std::string want_error;
    } cases[] = {
        {"2048", "cache size must be at most 2047 megabytes, not 2048"},
        {"4096", "cache size must be at most 2047 megabytes, not 4096"},
        {"0", "error."},
        {"-5000", "error."},
    };
    for (auto& c : cases) {
      training_set set(12);
      configure({"-m", c.megabytes});
      console_capture console;
      std::string error = error_message([] {
        rng_scope rng;
        train_online(nullptr, nullptr);
      });
      expect_true(error == c.want_error);
      if (c.want_error == "error.") {
        expect_true(console.text().find("Assertion failed: kcache") == 0);
      } else {
        expect_true(console.text().empty());
        expect_true(inew.empty());  // refused before anything started
      }
    }
    training_set set(12);
    configure({"-m", "2047"});
    run_training(2);
    expect_true(alpha.size() == 12u);
  }
}

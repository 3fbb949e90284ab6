// Unit tests of the online solver: optimality of finished solutions checked
// against gradients recomputed in double precision, the exact sizes of the
// first steps, the failure messages, the shrinking schedule, reactivation,
// warm start, prediction and the read-outs.
#include "solver/kcache.h"
#include "solver/solver.h"
#include "support/dense_kernel.h"
#include "support/messages.h"
#include "test-support.h"

#include <testthat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- kernels --------------------------------------------------------------

// Labelled points in the plane with an RBF or a linear kernel.
struct point_problem {
  std::vector<double> x1, x2, label;
  bool rbf = true;
};

double point_kernel(int i, int j, void* closure) {
  const point_problem* p = static_cast<const point_problem*>(closure);
  if (p->rbf) {
    double d1 = p->x1[i] - p->x1[j], d2 = p->x2[i] - p->x2[j];
    return std::exp(-(d1 * d1 + d2 * d2));
  }
  return p->x1[i] * p->x1[j] + p->x2[i] * p->x2[j];
}

// The expansions of point_kernel, for the solver's reactivation.
void point_expansions(const int* targets, int count, const int* rows,
                      const double* coefficients, int n, double* sums,
                      void* closure) {
  for (int t = 0; t < count; t++) {
    double sum = 0;
    for (int k = 0; k < n; k++)
      sum += coefficients[k] * point_kernel(targets[t], rows[k], closure);
    sums[t] = sum;
  }
}

// Two overlapping classes, alternating labels.
point_problem random_points(int n, unsigned seed, bool rbf) {
  point_problem p;
  p.rbf = rbf;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  for (int i = 0; i < n; i++) {
    double y = i % 2 == 0 ? 1.0 : -1.0;
    p.x1.push_back(0.4 * y + noise(rng));
    p.x2.push_back(0.3 * y + noise(rng));
    p.label.push_back(y);
  }
  return p;
}

// A symmetric table of kernel values that counts its calls.
struct table_kernel {
  std::vector<std::vector<double>> k;
  long calls = 0;
  explicit table_kernel(int n) : k(n, std::vector<double>(n, 0.0)) {}
  void set(int i, int j, double v) { k[i][j] = k[j][i] = v; }
};

double table_fn(int i, int j, void* closure) {
  table_kernel* t = static_cast<table_kernel*>(closure);
  t->calls++;
  return t->k[i][j];
}

double identity_fn(int i, int j, void*) { return i == j ? 1.0 : 0.0; }

float f32(double v) { return static_cast<float>(v); }

// Owns a cache and a solver over it, and releases both on every way out.
struct solver_fixture {
  osmir_kcache_s* cache;
  osmir_s* s;
  solver_fixture(osmir_kernel_fn kernel, void* closure, int sum, double cp,
                 double cn)
      : cache(osmir_kcache_create(kernel, closure)),
        s(osmir_create(cache, sum, cp, cn)) {}
  ~solver_fixture() {
    osmir_destroy(s);
    osmir_kcache_destroy(cache);
  }
  std::vector<int> sv() const {
    std::vector<int> out(s->l);
    osmir_get_sv(s, out.data());
    return out;
  }
  std::vector<double> alpha() const {
    std::vector<double> out(s->l);
    osmir_get_alpha(s, out.data());
    return out;
  }
  std::vector<double> g() const {
    std::vector<double> out(s->l);
    osmir_get_g(s, out.data());
    return out;
  }
};

// Records every shrinking pass of osmir_finish as (attempts, active).
std::vector<std::pair<int, int>> shrink_log;
void record_shrink(const osmir_s* s, int attempts) {
  shrink_log.emplace_back(attempts, s->active);
}
struct shrink_observer_guard {
  shrink_observer_guard() {
    shrink_log.clear();
    osmir_shrink_observer = record_shrink;
  }
  ~shrink_observer_guard() { osmir_shrink_observer = nullptr; }
};

// ---- independent optimality check -----------------------------------------

// Maximum of the dual over the given examples, in double precision by a
// plain maximal-violating-pair (or single coordinate) method.
double reference_dual(const point_problem& p, const std::vector<int>& ex,
                      bool sum, double C) {
  int n = ex.size();
  std::vector<std::vector<double>> K(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      K[i][j] = point_kernel(ex[i], ex[j], const_cast<point_problem*>(&p));
  std::vector<double> a(n, 0.0), g(n), lo(n), hi(n);
  for (int i = 0; i < n; i++) {
    g[i] = p.label[ex[i]];
    lo[i] = g[i] > 0 ? 0.0 : -C;
    hi[i] = g[i] > 0 ? C : 0.0;
  }
  for (int iter = 0; iter < 1000000; iter++) {
    if (sum) {
      int d = -1, u = -1;
      for (int i = 0; i < n; i++) {
        if (a[i] > lo[i] && (d < 0 || g[i] < g[d])) d = i;
        if (a[i] < hi[i] && (u < 0 || g[i] > g[u])) u = i;
      }
      if (d < 0 || u < 0 || g[u] - g[d] < 1e-12) break;
      double curvature = K[u][u] + K[d][d] - 2 * K[u][d];
      double t = std::min(hi[u] - a[u], a[d] - lo[d]);
      if (curvature > 1e-12) t = std::min(t, (g[u] - g[d]) / curvature);
      a[u] += t;
      a[d] -= t;
      for (int i = 0; i < n; i++) g[i] -= t * (K[u][i] - K[d][i]);
    } else {
      int best = -1;
      double violation = 1e-12;
      for (int i = 0; i < n; i++) {
        if (g[i] > violation && a[i] < hi[i]) violation = g[best = i];
        if (-g[i] > violation && a[i] > lo[i]) violation = -g[best = i];
      }
      if (best < 0) break;
      double t = g[best] / K[best][best];
      t = std::max(lo[best] - a[best], std::min(hi[best] - a[best], t));
      a[best] += t;
      for (int i = 0; i < n; i++) g[i] -= t * K[best][i];
    }
  }
  double w = 0;
  for (int i = 0; i < n; i++) {
    w += std::fabs(a[i]);
    for (int j = 0; j < n; j++) w -= 0.5 * a[i] * a[j] * K[i][j];
  }
  return w;
}

// The removal pass leaves no zero coefficient pushed against 0 under the
// extremes it used (for the sum constraint those are left recorded).
std::string check_removed(const osmir_s* s) {
  double low = s->sum_constraint ? s->g_low : 0.0;
  double high = s->sum_constraint ? s->g_high : 0.0;
  for (int k = 0; k < s->l; k++)
    if (s->alpha[k] == 0 && ((s->g[k] >= high && s->alpha_max[k] <= 0) ||
                             (s->g[k] <= low && s->alpha_min[k] >= 0)))
      return "a zero coefficient pushed against 0 was kept";
  return "";
}

// Seeds five examples of each class, makes `epochs` passes of process and
// reprocess in random order, then finishes until the gap is at most epsgr.
std::string train(osmir_s* s, const point_problem& p, int epochs,
                  double epsgr, unsigned seed) {
  int n = p.label.size();
  int seeded[2] = {0, 0};
  for (int i = 0; i < n; i++) {
    int c = p.label[i] > 0;
    if (seeded[c] < 5) {
      osmir_process(s, i, p.label[i]);
      seeded[c]++;
    }
  }
  std::mt19937 rng(seed);
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  for (int epoch = 0; epoch < epochs; epoch++) {
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      osmir_process(s, i, p.label[i]);
      osmir_reprocess(s, epsgr);
      std::string problem = check_removed(s);
      if (!problem.empty()) return problem;
    }
  }
  for (int round = 0; round < 100; round++) {
    osmir_finish(s, epsgr);
    if (s->active != s->l) return "finish left inactive examples";
    if (osmir_get_delta(s) <= epsgr) return "";
  }
  return "finish did not reach the tolerance";
}

// Checks the solver's solution against the optimality conditions of the
// dual over the examples it holds, with gradients recomputed from the
// kernel in double precision.
std::string check_optimal(osmir_s* s, const point_problem& p, bool sum,
                          double C, double epsgr) {
  int l = osmir_get_l(s);
  if (l == 0) return "no example held";
  std::vector<int> sv(l);
  std::vector<double> a(l), solver_g(l);
  osmir_get_sv(s, sv.data());
  osmir_get_alpha(s, a.data());
  osmir_get_g(s, solver_g.data());
  void* closure = const_cast<point_problem*>(&p);

  std::vector<double> G(l);
  double total = 0, w = 0;
  int at_bound = 0;
  for (int k = 0; k < l; k++) {
    double y = p.label[sv[k]];
    double lo = y > 0 ? 0.0 : -C, hi = y > 0 ? C : 0.0;
    if (a[k] < lo || a[k] > hi) return "a coefficient is outside its box";
    if (a[k] == lo + hi) at_bound++;
    G[k] = y;
    for (int j = 0; j < l; j++) G[k] -= a[j] * point_kernel(sv[k], sv[j], closure);
    if (std::fabs(G[k] - solver_g[k]) > 1e-5) return "stored gradient is off";
    total += a[k];
    w += std::fabs(a[k]) - 0.5 * a[k] * (y - G[k]);
  }
  if (at_bound == 0) return "no coefficient at its bound C";
  if (sum && std::fabs(total) > 1e-9) return "coefficients do not sum to 0";

  // Float kernel values move the gradients by far less than this.
  const double slack = 1e-5;
  double g_high = sum ? -INFINITY : 0, g_low = sum ? INFINITY : 0;
  for (int k = 0; k < l; k++) {
    double y = p.label[sv[k]];
    bool can_increase = a[k] < (y > 0 ? C : 0.0);
    bool can_decrease = a[k] > (y > 0 ? 0.0 : -C);
    if (can_increase) g_high = std::max(g_high, G[k]);
    if (can_decrease) g_low = std::min(g_low, G[k]);
  }
  // With the sum constraint a pair (increase u, decrease d) moves when
  // g_u - g_d is positive; without it a single coefficient moves when its
  // gradient points into the box.
  if (g_high - g_low > epsgr + slack) return "a step is still justified";

  if (std::fabs(osmir_get_w2(s) - w) > 1e-5 * (1 + std::fabs(w)))
    return "w2 is not the dual objective";
  double best = reference_dual(p, sv, sum, C);
  if (w > best + 1e-9 * (1 + best)) return "objective above the optimum";
  if (best - w > (epsgr + slack) * l * C) return "objective short of the optimum";

  double b = osmir_get_b(s);
  for (int e = 0; e < static_cast<int>(p.label.size()); e++) {
    double f = -b;
    for (int j = 0; j < l; j++) f += a[j] * point_kernel(e, sv[j], closure);
    if (std::fabs(osmir_predict_nocache(s, e) - f) > 1e-5)
      return "prediction differs from the kernel expansion";
  }
  return "";
}

}  // namespace

context("solver optimality") {
  test_that("finishing solves the dual over the held examples") {
    struct {
      bool rbf, sum;
      double C;
    } cases[] = {
        {true, true, 0.5},   {true, false, 0.5},  {false, true, 0.1},
        {false, false, 0.1}, {true, true, 0.02},  {false, true, 2.0},
        {true, false, 0.02}, {false, false, 2.0},
    };
    // Reactivation reads the cache's rows, or, with a kernel for
    // expansions installed, asks it for the sums.
    std::string problems;
    for (const auto& c : cases)
      for (unsigned seed : {11u, 12u})
        for (bool expansions : {false, true}) {
          point_problem p = random_points(60, seed, c.rbf);
          solver_fixture f(point_kernel, &p, c.sum, c.C, c.C);
          if (expansions)
            osmir_kcache_set_expansion_kernel(f.cache, point_expansions);
          const double epsgr = 1e-3;
          std::string problem = train(f.s, p, 2, epsgr, seed + 1);
          if (problem.empty())
            problem = check_optimal(f.s, p, c.sum, c.C, epsgr);
          if (!problem.empty())
            problems += std::string(c.rbf ? "rbf" : "linear") +
                        (c.sum ? " sum" : " nosum") + " C=" +
                        std::to_string(c.C) + " seed " + std::to_string(seed) +
                        (expansions ? " expansions" : "") + ": " + problem +
                        "\n";
        }
    expect_true(problems == "");
  }
}

context("solver steps") {
  test_that("the first example with the sum constraint keeps coefficient 0") {
    table_kernel k(2);
    k.set(0, 0, 0.7);
    solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
    expect_true(osmir_process(f.s, 0, -1.0) == 1);
    expect_true(f.s->alpha[0] == 0.0);
    expect_true(f.s->g[0] == -1.0);
    expect_true((f.s->alpha_min[0] == -1.0 && f.s->alpha_max[0] == 0.0));
    expect_true(f.s->extremes_valid == 0);
  }

  test_that("a negative example pairs with a held positive by min(2/kappa, bound)") {
    // Values whose sums differ in single and double precision.
    table_kernel k(2);
    k.set(0, 0, 0.7);
    k.set(1, 1, 1.3);
    k.set(0, 1, 0.1);
    float kappa = f32(0.7) + f32(1.3);
    kappa = kappa - f32(0.1);
    kappa = kappa - f32(0.1);
    double kappa_double = double(f32(0.7)) + f32(1.3) - f32(0.1) - f32(0.1);
    expect_true(2.0 / kappa != 2.0 / kappa_double);
    float diff0 = f32(0.7) - f32(0.1), diff1 = f32(0.1) - f32(1.3);
    expect_true(double(diff0) != double(f32(0.7)) - double(f32(0.1)));

    struct {
      double cp, cn, step;
    } cases[] = {
        {10.0, 10.0, 2.0 / double(kappa)},
        {0.5, 10.0, 0.5},
        {10.0, 0.25, 0.25},
    };
    for (const auto& c : cases) {
      solver_fixture f(table_fn, &k, 1, c.cp, c.cn);
      osmir_process(f.s, 0, 1.0);
      expect_true(osmir_process(f.s, 1, -1.0) == 2);
      expect_true(f.s->alpha[0] == c.step);
      expect_true(f.s->alpha[1] == -c.step);
      expect_true(f.s->g[0] == 1.0 - c.step * double(diff0));
      expect_true(f.s->g[1] == -1.0 - c.step * double(diff1));
    }
  }

  test_that("without the sum constraint a first positive steps min(1/K, cp)") {
    struct {
      double diag, cp, step;
    } cases[] = {
        {0.3, 10.0, 1.0 / double(f32(0.3))},
        {0.3, 2.0, 2.0},
        {0.0, 2.0, 2.0},    // flat: straight to the bound
        {1e-8, 2.0, 2.0},   // below the curvature threshold
        {-1e-8, 2.0, 2.0},  // slightly negative is still flat
    };
    for (const auto& c : cases) {
      table_kernel k(1);
      k.set(0, 0, c.diag);
      solver_fixture f(table_fn, &k, 0, c.cp, 1.0);
      expect_true(osmir_process(f.s, 0, 1.0) == 1);
      expect_true(f.s->alpha[0] == c.step);
      expect_true(f.s->g[0] == 1.0 - c.step * double(f32(c.diag)));
    }
  }

  test_that("failures end with their messages and leave both records destroyable") {
    table_kernel k(3);
    k.set(0, 0, -0.5);
    k.set(1, 1, -0.5);
    k.set(2, 2, 1.0);
    const int sv[] = {0};
    const double coef[] = {0.5}, grad[] = {1.0};
    const char* curvature = "Kernel is not positive (negative curvature)\n\n";
    const char* label = "osmir_process(): argument y must be +1 or -1\n\n";
    const char* internal = "osmir_process(): internal error\n\n";
    const char* count = "Argument l should be positive.\n\n";
    struct {
      int sum;
      std::function<void(osmir_s*)> call;
      const char* text;
    } cases[] = {
        {0, [](osmir_s* s) { osmir_process(s, 0, 1.0); }, curvature},
        {1, [](osmir_s* s) {
           osmir_process(s, 0, 1.0);
           osmir_process(s, 1, -1.0);
         }, curvature},
        {0, [&](osmir_s* s) {
           osmir_init(s, 1, sv, coef, grad);
           osmir_finish(s, 1e-3);
         }, curvature},
        {1, [](osmir_s* s) { osmir_process(s, 2, 0.5); }, label},
        {0, [](osmir_s* s) { osmir_process(s, 2, 0.0); }, label},
        {0, [](osmir_s* s) { osmir_process(s, 2, -2.0); }, label},
        {0, [](osmir_s* s) {
           osmir_process(s, 2, 1.0);
           s->active = 0;
           osmir_process(s, 1, 1.0);
         }, internal},
        {1, [](osmir_s* s) {
           osmir_process(s, 2, 1.0);
           s->active = 0;
           osmir_reprocess(s, 1e-3);
         }, internal},
        {0, [&](osmir_s* s) { osmir_init(s, 0, sv, coef, nullptr); }, count},
        {1, [&](osmir_s* s) { osmir_init(s, -3, sv, coef, nullptr); }, count},
    };
    for (auto& c : cases) {
      solver_fixture f(table_fn, &k, c.sum, 1.0, 1.0);
      console_capture console;
      expect_true(error_message([&] { c.call(f.s); }) == "error.");
      expect_true(console.text() == c.text);
    }
  }

  test_that("ties go to the lowest position and a gap equal to epsgr steps") {
    table_kernel k(3);
    for (int i = 0; i < 3; i++) k.set(i, i, 1.0);
    {
      // Both positives have gradient 1; the negative pairs with the first.
      solver_fixture f(table_fn, &k, 1, 0.5, 0.5);
      osmir_process(f.s, 0, 1.0);
      osmir_process(f.s, 1, 1.0);
      osmir_process(f.s, 2, -1.0);
      expect_true(f.alpha() == (std::vector<double>{0.5, 0.0, -0.5}));
    }
    // The gap between the extremes is exactly 0.5 with or without the sum
    // constraint: a step at epsgr 0.5, none just above it.
    const int sv[] = {0, 1};
    const double coef[] = {0.25, -0.25}, grad[] = {0.25, -0.25};
    for (int sum = 0; sum < 2; sum++) {
      solver_fixture f(table_fn, &k, sum, 1.0, 1.0);
      osmir_init(f.s, 2, sv, coef, grad);
      expect_true(osmir_reprocess(f.s, std::nextafter(0.5, 1.0)) == 0);
      expect_true(osmir_reprocess(f.s, 0.5) == 2);
    }
  }

  test_that("the extremes over many positions keep the first of equal values") {
    // Eleven examples, so that equal extremes fall in different lanes of
    // the scan and in its tail; position 1 has the largest gradient but
    // its coefficient sits at the upper bound, position 8 the smallest but
    // at the lower one.
    table_kernel k(11);
    for (int i = 0; i < 11; i++) k.set(i, i, 1.0);
    int sv[11];
    double coef[11], grad[11];
    for (int j = 0; j < 11; j++) {
      sv[j] = j;
      coef[j] = 0.5;
      grad[j] = 0.01 * j - 0.03;
    }
    coef[1] = 1.0, grad[1] = 9.0;
    coef[8] = -1.0, grad[8] = -9.0;
    grad[5] = grad[10] = 2.0;
    grad[2] = grad[7] = -2.0;
    solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
    osmir_init(f.s, 11, sv, coef, grad);
    expect_true(osmir_get_delta(f.s) == 4.0);
    expect_true((f.s->pos_high == 5 && f.s->g_high == 2.0));
    expect_true((f.s->pos_low == 2 && f.s->g_low == -2.0));
  }

  test_that("every code path finds the extremes that a single scan finds") {
    // Gradients of a few values, so that equal extremes abound, and
    // lengths that end in every lane of the scans and of their tails.
    std::mt19937 rng(20261225);
    const int best = osmir_dense_code_path();
    std::string problems;
    for (int n : {1, 3, 4, 7, 8, 9, 15, 16, 17, 203, 1000, 1031}) {
      std::vector<int> sv(n);
      std::vector<double> coef(n), grad(n);
      for (int j = 0; j < n; j++) {
        sv[j] = j;
        // At the upper bound, at the lower bound, or free.
        const double kinds[] = {1.0, -1.0, 0.5, -0.5};
        coef[j] = kinds[rng() % 4];
        grad[j] = 0.25 * static_cast<double>(rng() % 9) - 1.0;
      }
      for (int sum = 0; sum < 2; sum++) {
        double low = sum ? static_cast<double>(FLT_MAX) : 0.0;
        double high = -low;
        int pos_low = -1, pos_high = -1;
        for (int j = 0; j < n; j++) {
          const double lo = coef[j] > 0 ? 0.0 : -1.0;
          const double hi = coef[j] > 0 ? 1.0 : 0.0;
          if (grad[j] < low && coef[j] > lo) low = grad[j], pos_low = j;
          if (grad[j] > high && coef[j] < hi) high = grad[j], pos_high = j;
        }
        for (int path = 0; osmir_set_dense_code_path(path); path++) {
          solver_fixture f(identity_fn, nullptr, sum, 1.0, 1.0);
          osmir_init(f.s, n, sv.data(), coef.data(), grad.data());
          osmir_get_delta(f.s);
          if (f.s->pos_low != pos_low || f.s->pos_high != pos_high ||
              f.s->g_low != low || f.s->g_high != high)
            problems += "n " + std::to_string(n) + " sum " +
                        std::to_string(sum) + " path " +
                        std::to_string(path) + "\n";
        }
      }
    }
    osmir_set_dense_code_path(best);
    expect_true(problems == "");
  }

  test_that("steps leave the extremes a scan finds and no inert example") {
    // Online steps and finishing on problems whose active prefixes end in
    // every lane, on every code path; after each step the recorded extremes must be the ones
    // a scan of the solver's present state finds.
    std::string problems;
    auto check = [&problems](const osmir_s* s, const char* where) {
      if (!s->extremes_valid) return;
      double low = static_cast<double>(FLT_MAX), high = -low;
      int pos_low = -1, pos_high = -1;
      for (int k = 0; k < s->active; k++) {
        if (s->g[k] < low && s->alpha[k] > s->alpha_min[k])
          low = s->g[k], pos_low = k;
        if (s->g[k] > high && s->alpha[k] < s->alpha_max[k])
          high = s->g[k], pos_high = k;
      }
      if (s->pos_low != pos_low || s->pos_high != pos_high ||
          s->g_low != low || s->g_high != high)
        problems += std::string(where) + " at active " +
                    std::to_string(s->active) + "\n";
    };
    static std::function<void(const osmir_s*, int)> observe;
    observe = [&check](const osmir_s* s, int attempts) {
      if (attempts > 0) check(s, "finish");
    };
    const int best = osmir_dense_code_path();
    for (int path = 0; osmir_set_dense_code_path(path); path++)
    for (int n : {9, 23, 61, 300}) {
      point_problem p = random_points(n, 7u + static_cast<unsigned>(n), true);
      solver_fixture f(point_kernel, &p, 1, 0.5, 0.5);
      f.s->shrink_observer = [](const osmir_s* s, int attempts) {
        observe(s, attempts);
      };
      for (int i = 0; i < n; i++) {
        if (osmir_process(f.s, i, p.label[i])) check(f.s, "process");
        osmir_reprocess(f.s, 1e-3);
        // A reprocess leaves no example that it would drop.
        const osmir_s* s = f.s;
        const bool has_low = s->pos_low >= 0, has_high = s->pos_high >= 0;
        for (int k = 0; k < s->l; k++)
          if (s->alpha[k] == 0 &&
              ((has_high && s->g[k] >= s->g_high && s->alpha_max[k] <= 0) ||
               (has_low && s->g[k] <= s->g_low && s->alpha_min[k] >= 0)))
            problems += "inert example left at position " +
                        std::to_string(k) + "\n";
      }
      osmir_finish(f.s, 1e-6);
    }
    osmir_set_dense_code_path(best);
    expect_true(problems == "");
  }

  test_that("an example already held changes nothing") {
    table_kernel k(3);
    for (int i = 0; i < 3; i++) k.set(i, i, 1.0);
    k.set(0, 1, 0.2);
    k.set(1, 2, 0.3);
    solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
    osmir_process(f.s, 0, 1.0);
    osmir_process(f.s, 1, -1.0);
    osmir_process(f.s, 2, -1.0);
    int l = f.s->l;
    std::vector<int> order = recency_order(f.cache);
    std::vector<double> alpha = f.alpha(), g = f.g();
    long calls = k.calls;
    expect_true(osmir_process(f.s, 1, -1.0) == l);
    expect_true(f.s->l == l);
    expect_true(recency_order(f.cache) == order);
    expect_true(k.calls == calls);
    expect_true(f.alpha() == alpha);
    expect_true(f.g() == g);
  }

  test_that("the arrays grow past 256 entries and keep their contents") {
    solver_fixture f(identity_fn, nullptr, 0, 0.5, 0.5);
    std::string problem;
    for (int e = 0; e < 300; e++) {
      double y = e % 3 == 0 ? -1.0 : 1.0;
      if (osmir_process(f.s, e, y) != e + 1) problem = "not accepted";
    }
    expect_true(f.s->capacity >= 300);
    std::vector<double> alpha = f.alpha(), g = f.g();
    for (int k = 0; k < 300; k++) {
      double y = k % 3 == 0 ? -1.0 : 1.0;
      if (alpha[k] != 0.5 * y || g[k] != 0.5 * y) problem = "lost entry";
      if (f.s->alpha_min[k] != (y > 0 ? 0.0 : -0.5)) problem = "lost bound";
    }
    expect_true(problem == "");
  }

  test_that("a rejected example is not held and its row is dropped") {
    table_kernel k(3);
    k.set(0, 0, 1.0);
    k.set(1, 1, 5.0);
    k.set(0, 1, 2.0);
    solver_fixture f(table_fn, &k, 0, 10.0, 10.0);
    osmir_process(f.s, 0, 1.0);
    expect_true(f.s->alpha[0] == 1.0);
    // G = 1 - 1 * 2 = -1 for a positive label.
    expect_true(osmir_process(f.s, 1, 1.0) == 0);
    expect_true(f.s->l == 1);
    expect_true(osmir_kcache_status_row(f.cache, 1) == 0);
    expect_true(f.cache->lru_next[1] == 1);  // out of the recency list
  }

  test_that("reprocess without a justified step still drops inert examples") {
    // Example 1 arrives with gradient exactly 0 and keeps coefficient 0.
    table_kernel k(2);
    k.set(0, 0, 1.0);
    k.set(1, 1, 2.0);
    k.set(0, 1, 1.0);
    solver_fixture f(table_fn, &k, 0, 10.0, 10.0);
    osmir_process(f.s, 0, 1.0);
    expect_true(osmir_process(f.s, 1, 1.0) == 2);
    expect_true(f.s->alpha[1] == 0.0);
    expect_true(osmir_reprocess(f.s, 1e-3) == 0);
    expect_true(f.s->l == 1);
    expect_true(f.s->active == 1);
    expect_true(f.sv() == std::vector<int>{0});
    // The dropped example loses its row, and can be offered again.
    expect_true(osmir_kcache_status_row(f.cache, 1) == 0);
    expect_true(osmir_process(f.s, 1, 1.0) == 2);
  }
}

context("solver finishing") {
  test_that("finish counts its attempts and cleans up") {
    table_kernel k(2);
    k.set(0, 0, 1.0);
    k.set(1, 1, 2.0);
    k.set(0, 1, 1.0);
    {
      solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
      expect_true(osmir_finish(f.s, 1e-3) == 0);
      expect_true(f.s->l == 0);
    }
    // Nothing to do: one attempt, after which the zero coefficient goes.
    solver_fixture f(table_fn, &k, 0, 1.0, 1.0);
    osmir_process(f.s, 0, 1.0);
    osmir_process(f.s, 1, 1.0);
    expect_true(osmir_finish(f.s, 1e-3) == 1);
    expect_true((f.s->l == 1 && f.s->active == 1));
    expect_true(f.sv() == std::vector<int>{0});
  }

  test_that("finish gives up at its attempt limit on a gap it cannot close") {
    // With a negative epsgr every gap justifies a step, also the one left
    // at the optimum, so only the limit ends the finishing.
    struct floor_guard {
      long saved = osmir_finish_attempt_floor;
      ~floor_guard() { osmir_finish_attempt_floor = saved; }
    } guard;
    osmir_finish_attempt_floor = 500;
    expect_true(osmir_finish_attempt_limit(3) == 500);
    expect_true(osmir_finish_attempt_limit(7) == 700);

    table_kernel k(2);
    k.set(0, 0, 1.0);
    k.set(1, 1, 1.0);
    k.set(0, 1, 0.5);
    solver_fixture f(table_fn, &k, 1, 100.0, 100.0);
    osmir_process(f.s, 0, 1.0);
    osmir_process(f.s, 1, -1.0);
    console_capture console;
    expect_true(osmir_finish(f.s, -1.0) == 500);
    expect_true(f.s->finish_stalled == 1);
    expect_true(console.text() ==
                "osmir_finish(): stopped after 500 steps; the gradient gap "
                "stays above epsgr=-1\n");
    // A reachable tolerance finishes normally and clears the mark.
    expect_true(osmir_finish(f.s, 1e-3) == 1);
    expect_true(f.s->finish_stalled == 0);
  }

  test_that("shrinking runs at the first attempt, then every min(l, 1000)") {
    shrink_observer_guard guard;
    // 2500 examples on an identity kernel: 100 start pinned at a bound
    // (50 positive at cp, 50 negative at -cn), the others take one step
    // each, to cp, largest gradient first. Their gradients are given
    // without regard to the kernel, so rebuilt ones are easy to tell apart.
    const int n = 2500;
    std::vector<int> sv(n);
    std::vector<double> coef(n), grad(n);
    for (int e = 0; e < n; e++) {
      sv[e] = e;
      coef[e] = e < 50 ? 1.0 : e < 100 ? -1.0 : 0.5;
      grad[e] = e < 50 ? 0.3 : e < 100 ? -0.3 : 0.6 + e * 1e-4;
    }
    solver_fixture f(identity_fn, nullptr, 0, 1.0, 1.0);
    osmir_init(f.s, n, sv.data(), coef.data(), grad.data());
    expect_true(osmir_finish(f.s, 1e-3) == 2401);
    std::vector<std::pair<int, int>> expected = {
        {0, 2500}, {1000, 2400}, {2000, 1400}};
    expect_true(shrink_log == expected);

    // The 2100 examples inactive at the end had their gradients rebuilt
    // from +1 or -1 by the sign of the coefficient: 0 for all of them. The
    // 400 stepped last (examples 100 .. 499) kept their own.
    expect_true(f.s->l == n);
    std::string problem;
    std::vector<int> held = f.sv();
    std::vector<double> g = f.g(), alpha = f.alpha();
    for (int k = 0; k < n; k++) {
      int e = held[k];
      double want = e >= 100 && e < 500 ? grad[e] - 0.5 : 0.0;
      if (g[k] != want) problem = "gradient of " + std::to_string(e);
      if (alpha[k] != (e >= 50 && e < 100 ? -1.0 : 1.0))
        problem = "coefficient of " + std::to_string(e);
    }
    expect_true(problem == "");
    // The rows fetched only to rebuild gradients were demoted again.
    std::vector<int> order = recency_order(f.cache);
    std::set<int> oldest(order.end() - 100, order.end()), pinned;
    for (int e = 0; e < 100; e++) pinned.insert(e);
    expect_true(oldest == pinned);

    // 300 examples of a real problem, warm-started with small coefficients
    // and finished to a tight tolerance: every 300 attempts.
    shrink_log.clear();
    point_problem p = random_points(300, 7, true);
    std::vector<int> ids(300);
    std::vector<double> small(300);
    for (int e = 0; e < 300; e++) {
      ids[e] = e;
      small[e] = 1e-3 * p.label[e];
    }
    solver_fixture r(point_kernel, &p, 1, 5.0, 5.0);
    osmir_init(r.s, 300, ids.data(), small.data(), nullptr);
    int attempts = osmir_finish(r.s, 1e-6);
    expect_true(attempts > 600);
    std::vector<int> at;
    for (const auto& entry : shrink_log) at.push_back(entry.first);
    std::vector<int> every300;
    for (int a = 0; a < attempts; a += 300) every300.push_back(a);
    expect_true(at == every300);
  }

  test_that("a zero coefficient is rebuilt from its label") {
    // Example 0 negative with coefficient -2; example 1 positive arrives
    // with gradient exactly 0 and keeps coefficient 0.
    table_kernel k(2);
    k.set(0, 0, 0.75);
    k.set(1, 1, 1.0);
    k.set(0, 1, -0.5);
    solver_fixture f(table_fn, &k, 0, 10.0, 10.0);
    const int sv[] = {0};
    const double coef[] = {-2.0}, grad[] = {0.5};
    osmir_init(f.s, 1, sv, coef, grad);
    expect_true(osmir_process(f.s, 1, 1.0) == 2);
    expect_true(f.s->alpha[1] == 0.0);
    // The first shrink deactivates example 1; example 0 then steps to
    // alpha = -2 + 0.5 / 0.75, which lifts example 1's true gradient to
    // 1 - alpha * (-0.5) > 0. Rebuilt from its label +1, that gradient is
    // seen, and example 1 grows instead of being dropped. The driver
    // finishes again while reactivation reopens the gap.
    for (int round = 0; round < 5 && osmir_get_delta(f.s) > 1e-3; round++)
      osmir_finish(f.s, 1e-3);
    expect_true(f.sv() == (std::vector<int>{0, 1}));
    expect_true(f.s->alpha[1] > 0);
    expect_true(osmir_get_delta(f.s) <= 1e-3);
  }

  test_that("an insert holds the example at 0 with the gradient given") {
    table_kernel k(3);
    for (int i = 0; i < 3; i++) k.set(i, i, 1.0);
    solver_fixture f(table_fn, &k, 1, 2.0, 3.0);
    expect_true(osmir_insert(f.s, 2, -1.0, 0.25) == 1);
    expect_true(osmir_insert(f.s, 0, 1.0, -0.5) == 2);
    expect_true(osmir_insert(f.s, 2, -1.0, 9.0) == 2);  // held already
    expect_true(f.sv() == (std::vector<int>{2, 0}));
    expect_true(f.alpha() == (std::vector<double>{0.0, 0.0}));
    expect_true(f.g() == (std::vector<double>{0.25, -0.5}));
    expect_true((f.s->alpha_min[0] == -3.0 && f.s->alpha_max[0] == 0.0));
    expect_true((f.s->alpha_min[1] == 0.0 && f.s->alpha_max[1] == 2.0));
  }

  test_that("with a bias a lone first example survives a reprocess") {
    // No example of the other class exists yet to move with it.
    table_kernel k(1);
    k.set(0, 0, 1.0);
    solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
    expect_true(osmir_process(f.s, 0, 1.0) == 1);
    osmir_reprocess(f.s, 1e-3);
    expect_true(f.sv() == std::vector<int>{0});
  }

  test_that("extremes left beyond the active set do not drive a step") {
    // After the reprocess, the recorded largest gradient belongs to the
    // example just removed (position 2, beyond l). The first shrink then
    // deactivates both held examples; a step from those positions would
    // read row entries that were never requested.
    point_problem p;
    p.rbf = false;
    p.x1 = {1.0, 0.0, 1.0};
    p.x2 = {0.0, 1.0, -0.5};
    p.label = {1.0, -1.0, 1.0};
    solver_fixture f(point_kernel, &p, 1, 0.25, 0.25);
    osmir_process(f.s, 0, 1.0);
    osmir_process(f.s, 1, -1.0);
    expect_true(osmir_process(f.s, 2, 1.0) == 3);
    expect_true(osmir_reprocess(f.s, 1e-3) == 0);
    expect_true((f.s->l == 2 && f.s->extremes_valid && f.s->pos_high == 2));
    console_capture console;
    int attempts = -1;
    expect_true(error_message([&] { attempts = osmir_finish(f.s, 1e-3); }) ==
                "<no error>");
    expect_true(attempts == 1);
    expect_true(f.sv() == (std::vector<int>{1, 0}));
    expect_true(f.alpha() == (std::vector<double>{-0.25, 0.25}));
    expect_true(osmir_get_delta(f.s) == 0.0);
    expect_true(console.text().empty());
  }
}

context("solver warm start and read-outs") {
  test_that("init takes the non-zero coefficients in order") {
    table_kernel k(8);
    k.set(4, 4, 0.9);
    k.set(6, 6, 1.1);
    k.set(4, 6, 0.35);
    k.set(2, 2, 1.0);
    const int sv[] = {4, 2, 6};
    const double coef[] = {0.5, 0.0, -0.5};
    {
      solver_fixture f(table_fn, &k, 1, 2.0, 3.0);
      osmir_init(f.s, 3, sv, coef, nullptr);
      expect_true((f.s->l == 2 && f.s->active == 2));
      expect_true(f.sv() == (std::vector<int>{4, 6}));
      expect_true(f.alpha() == (std::vector<double>{0.5, -0.5}));
      expect_true((f.s->alpha_min[0] == 0.0 && f.s->alpha_max[0] == 2.0));
      expect_true((f.s->alpha_min[1] == -3.0 && f.s->alpha_max[1] == 0.0));
      double g0 = 1.0 - double(f32(0.9)) * 0.5;
      g0 -= double(f32(0.35)) * -0.5;
      double g1 = -1.0 - double(f32(0.35)) * 0.5;
      g1 -= double(f32(1.1)) * -0.5;
      expect_true(f.g() == (std::vector<double>{g0, g1}));
      expect_true(f.s->extremes_valid == 0);
    }
    // A given gradient array is used as it is, and no row is computed.
    const double grad[] = {0.125, 7.0, -0.25};
    k.calls = 0;
    solver_fixture f(table_fn, &k, 0, 2.0, 3.0);
    osmir_init(f.s, 3, sv, coef, grad);
    expect_true(f.g() == (std::vector<double>{0.125, -0.25}));
    expect_true(k.calls == 0);
  }

  test_that("prediction is the kernel expansion minus the bias") {
    table_kernel k(4);
    k.set(0, 0, 1.0);
    k.set(1, 1, 1.0);
    k.set(3, 3, 0.8);
    k.set(0, 3, 0.3);
    k.set(1, 3, 0.6);
    const int sv[] = {0, 1};
    const double coef[] = {0.4, -0.4}, grad[] = {0.25, -0.5};
    for (int sum = 0; sum < 2; sum++) {
      solver_fixture f(table_fn, &k, sum, 1.0, 1.0);
      osmir_init(f.s, 2, sv, coef, grad);
      double expansion = double(f32(0.3)) * 0.4 + double(f32(0.6)) * -0.4;
      double b = osmir_get_b(f.s);
      // Both coefficients are free: the extremes are 0.25 and -0.5.
      expect_true(b == (sum ? -(0.25 + -0.5) * 0.5 : 0.0));
      expect_true(osmir_get_delta(f.s) == 0.75);
      expect_true(osmir_predict_nocache(f.s, 3) == expansion - b);
      // A row the cache did not hold is demoted afterwards ...
      expect_true(f.cache->lru_prev[-1] == 3);
      osmir_predict(f.s, 0);
      expect_true(f.cache->lru_next[-1] == 0);
      // ... but one it held keeps its place.
      osmir_predict_nocache(f.s, 0);
      expect_true(f.cache->lru_next[-1] == 0);
    }
  }

  test_that("an empty solver predicts 0 and has nothing to gain") {
    table_kernel k(4);
    k.set(3, 3, 0.5);
    solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
    expect_true(osmir_predict(f.s, 3) == 0.0);
    expect_true(k.calls == 1);
    expect_true(f.cache->row_len[3] == 0);
    expect_true(osmir_get_delta(f.s) == 0.0);
    expect_true(osmir_get_w2(f.s) == 0.0);
    expect_true(osmir_get_l(f.s) == 0);
    expect_true((osmir_get_cp(f.s) == 1.0 && osmir_get_cn(f.s) == 1.0));
  }

  test_that("with nothing able to decrease the bias takes the start value") {
    table_kernel k(2);
    k.set(0, 0, 1.0);
    k.set(1, 1, 1.0);
    solver_fixture f(table_fn, &k, 1, 1.0, 1.0);
    osmir_process(f.s, 0, 1.0);
    expect_true(osmir_process(f.s, 1, 1.0) == 2);
    expect_true(f.alpha() == (std::vector<double>{0.0, 0.0}));
    expect_true(osmir_get_b(f.s) == -(1.0 + 3.4028234663852886e38) * 0.5);
    expect_true(osmir_get_delta(f.s) == 0.0);
  }
}

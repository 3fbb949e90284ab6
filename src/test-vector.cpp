/*
 * Tests sparse index-value lists, dense vectors and the linear and RBF kernels computed over both.
 * Random sets go into a sparse list and a plain array side by side, and each sparse result is then
 * compared with the same sum or lookup done on the arrays. Fixed cases cover insertion order, zero
 * coefficients, empty input and differing lengths. Failure cases provoke an assertion and match
 * the captured console text, unit and line included, so the expected numbers must follow the
 * checks when those move. The kernel tests share one set of points, rebuilt for each test section.
 */
#include "support/kernel.h"
#include "support/messages.h"
#include "support/vector.h"
#include "test-support.h"

#include <testthat.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The list's own invariants: increasing indices, size, npairs and last.
std::string check_sparse(const osmir_sparsevector_s* v) {
  // Starting previous at -1 rejects negative indices and makes an empty list require size 0.
  int count = 0, previous = -1;
  // link holds the address of the pointer that ends the list: &v->pairs when empty, otherwise
  // &next of the final pair. last must equal that address, not the address of the final pair.
  osmir_sparsevector_pair_s* const* link = &v->pairs;
  for (const osmir_sparsevector_pair_s* p = v->pairs; p; p = p->next) {
    if (p->index <= previous) return "indices do not increase";
    previous = p->index;
    count++;
    link = &p->next;
  }
  if (count != v->npairs) return "npairs is off";
  if (v->size != previous + 1) return "size is off";
  if (v->last != link) return "last does not end the list";
  return "";
}

// A sparse vector built in random index order next to its dense twin.
struct sparse_fixture {
  // The fixture owns v, so pass it by reference; a copy would hold the same pointer and both
  // destructors would destroy it.
  osmir_sparsevector_s* v = osmir_sparsevector_create();
  std::vector<double> dense;
  // Tells a stored zero from an index that was never set, which dense alone cannot do since both
  // read 0.0.
  std::vector<char> present;
  ~sparse_fixture() { osmir_sparsevector_destroy(v); }
};

// width must be at least 1, or the index range 0 to width - 1 is invalid. Up to 2 * width sets
// means some indices repeat and overwrite, while zero sets leaves the list empty.
void fill_randomly(sparse_fixture& f, int width, std::mt19937& rng) {
  f.dense.assign(static_cast<size_t>(width), 0.0);
  f.present.assign(static_cast<size_t>(width), 0);
  std::uniform_int_distribution<int> index(0, width - 1);
  std::uniform_int_distribution<int> kind(0, 3);
  std::normal_distribution<double> value(0.0, 2.0);
  int sets = std::uniform_int_distribution<int>(0, 2 * width)(rng);
  for (int s = 0; s < sets; s++) {
    int k = index(rng);
    double x = kind(rng) == 0 ? 0.0 : value(rng);  // zeros are stored too
    osmir_sparsevector_set(f.v, k, x);
    f.dense[k] = x;
    f.present[k] = 1;
  }
}

// A kernel with its closure and the line of its first index check.
struct osmir_kernel_like {
  double (*fn)(int, int, void*);
  void* closure;
  int first_line;
};

}  // namespace

context("sparse and dense vectors") {
  test_that("random sets in any order agree with a dense reference") {
    std::mt19937 rng(7);
    std::string problem;
    // Widths cycle through 1 to 25, twelve rounds each. The loop ends after the first round with a
    // problem, so the next round's assignment from check_sparse cannot erase the message.
    for (int round = 0; round < 300 && problem.empty(); round++) {
      int width = 1 + round % 25;
      sparse_fixture a, b;
      fill_randomly(a, width, rng);
      fill_randomly(b, width, rng);

      problem = check_sparse(a.v);
      int pairs = 0, size = 0;
      for (int k = 0; k < width; k++) {
        // k rises, so size ends as the highest stored index plus one, even if the value stored
        // there is 0.0.
        if (a.present[k]) pairs++, size = k + 1;
        if (osmir_sparsevector_get(a.v, k) != a.dense[k]) problem = "get is off";
      }
      if (osmir_sparsevector_get(a.v, width + 3) != 0.0) problem = "get past end";
      if (a.v->npairs != pairs || a.v->size != size) problem = "counts are off";

      // Products match up to rounding; the merge adds in index order, as
      // the dense loop does, so they are in fact equal.
      if (osmir_sparsevector_dot_product(a.v, b.v) != dense_dot(a.dense, b.dense))
        problem = "dot product is off";

      // Every third round zeroes the first coefficient, yet the indices of a must still appear in
      // the result.
      double ca = round % 3 == 0 ? 0.0 : 1.5, cb = -0.25;
      osmir_sparsevector_s* c = osmir_sparsevector_combine(a.v, ca, b.v, cb);
      std::string combined = check_sparse(c);
      if (!combined.empty()) problem = "combine: " + combined;
      int union_pairs = 0;
      for (int k = 0; k < width; k++) {
        bool in_either = a.present[k] || b.present[k];
        union_pairs += in_either;
        double expected = a.dense[k] * ca + b.dense[k] * cb;
        if (in_either && osmir_sparsevector_get(c, k) != expected)
          problem = "combine value is off";
      }
      // A lost index whose expected value is 0 would still read back as 0 through get, so only
      // this count reveals it.
      if (c->npairs != union_pairs) problem = "combine lost or added an index";
      osmir_sparsevector_destroy(c);
    }
    expect_true(problem.empty());
  }

  test_that("set appends, inserts and overwrites") {
    osmir_sparsevector_s* v = osmir_sparsevector_create();
    expect_true(osmir_sparsevector_get(v, 0) == 0.0);
    osmir_sparsevector_set(v, 5, 2.0);
    expect_true(v->size == 6);
    expect_true(v->npairs == 1);
    // Goes in front of the existing head, so size stays 6: it follows the highest index, not the
    // number of pairs.
    osmir_sparsevector_set(v, 1, 1.0);
    osmir_sparsevector_set(v, 2, 0.0);  // inserted between 1 and 5
    expect_true(v->npairs == 3);
    expect_true(v->size == 6);
    osmir_sparsevector_set(v, 5, -4.0);  // overwritten in place
    expect_true(v->npairs == 3);
    expect_true(osmir_sparsevector_get(v, 5) == -4.0);
    expect_true(osmir_sparsevector_get(v, 2) == 0.0);
    expect_true(check_sparse(v).empty());
    osmir_sparsevector_clear(v);
    // After clearing, this demands size 0 and last pointing back at v->pairs, the state of an
    // empty list.
    expect_true(check_sparse(v).empty());
    expect_true(v->npairs == 0);
    osmir_sparsevector_set(v, 0, 3.0);  // a cleared vector is usable again
    expect_true(osmir_sparsevector_get(v, 0) == 3.0);
    osmir_sparsevector_destroy(v);
  }

  test_that("combine with a zero coefficient still copies the indices") {
    osmir_sparsevector_s* a = osmir_sparsevector_create();
    osmir_sparsevector_s* b = osmir_sparsevector_create();
    osmir_sparsevector_set(a, 0, 4.0);
    osmir_sparsevector_set(a, 3, 1.0);
    osmir_sparsevector_set(b, 3, 2.0);
    osmir_sparsevector_set(b, 7, 5.0);
    // The result holds indices 0, 3 and 7: 4 * 0 = 0, 1 * 0 + 2 * 1 = 2, and 5 * 1 = 5.
    osmir_sparsevector_s* c = osmir_sparsevector_combine(a, 0.0, b, 1.0);
    expect_true(c->npairs == 3);
    // Reads the head pair directly, because get returns 0.0 for a missing index as well as for a
    // stored zero.
    expect_true(c->pairs->index == 0);
    expect_true(c->pairs->data == 0.0);
    expect_true(osmir_sparsevector_get(c, 3) == 2.0);
    expect_true(osmir_sparsevector_get(c, 7) == 5.0);
    osmir_sparsevector_destroy(c);
    osmir_sparsevector_destroy(a);
    osmir_sparsevector_destroy(b);
  }

  test_that("dot products of disjoint or empty vectors are zero") {
    osmir_sparsevector_s* a = osmir_sparsevector_create();
    osmir_sparsevector_s* b = osmir_sparsevector_create();
    expect_true(osmir_sparsevector_dot_product(a, b) == 0.0);
    osmir_sparsevector_set(a, 1, 3.0);
    osmir_sparsevector_set(b, 2, 3.0);
    expect_true(osmir_sparsevector_dot_product(a, b) == 0.0);
    osmir_sparsevector_destroy(a);
    osmir_sparsevector_destroy(b);
  }

  test_that("the dense product stops at the shorter vector") {
    osmir_vector_s* a = osmir_vector_create(3);
    osmir_vector_s* b = osmir_vector_create(5);
    for (int k = 0; k < 3; k++) a->data[k] = k + 1;   // 1 2 3
    for (int k = 0; k < 5; k++) b->data[k] = 10 * k;  // 0 10 20 30 40
    // 1 * 0 + 2 * 10 + 3 * 20 = 80; the 30 and 40 have no partner. Swapping the arguments shows
    // that either one can set the limit.
    expect_true(osmir_vector_dot_product(a, b) == 80.0);
    expect_true(osmir_vector_dot_product(b, a) == 80.0);
    osmir_vector_destroy(a);
    osmir_vector_destroy(b);
    // 2 is the smallest length accepted; the failure cases below show 1 being refused.
    osmir_vector_destroy(osmir_vector_create(2));
  }

  test_that("vector checks fail with their unit and line") {
    osmir_sparsevector_s* v = osmir_sparsevector_create();
    osmir_sparsevector_set(v, 1, 1.0);
    osmir_sparsevector_set(v, 4, 1.0);
    // A vector whose bookkeeping was damaged from outside: size claims more
    // than the list holds, and the indices no longer increase.
    osmir_sparsevector_s* damaged = osmir_sparsevector_create();
    osmir_sparsevector_set(damaged, 1, 1.0);
    // Index 5 is now below the claimed size, but the only pair is at 1, so a search for its place
    // runs off the list.
    damaged->size = 10;
    osmir_sparsevector_s* unordered = osmir_sparsevector_create();
    osmir_sparsevector_set(unordered, 5, 1.0);
    osmir_sparsevector_set(unordered, 7, 1.0);
    unordered->pairs->next->index = 2;

    struct {
      std::function<void()> call;
      const char* text;
    } cases[] = {
        {[] { osmir_vector_create(1); }, "Assertion failed: vector:71\n\n"},
        {[] { osmir_vector_create(0); }, "Assertion failed: vector:71\n\n"},
        {[] { osmir_vector_create(-3); }, "Assertion failed: vector:71\n\n"},
        {[&] { osmir_sparsevector_get(v, -1); }, "Assertion failed: vector:140\n\n"},
        {[&] { osmir_sparsevector_set(damaged, 5, 2.0); },
         "Assertion failed: vector:178\n\n"},
        {[&] { osmir_sparsevector_combine(unordered, 1.0, v, 0.0); },
         "Assertion failed: vector:153\n\n"},
    };
    // A fresh capture per case keeps one case's message out of the next comparison. The lambdas
    // hold the vectors by reference, so these are destroyed only after the loop.
    for (auto& one : cases) {
      console_capture console;
      expect_true(error_message(one.call) == "error.");
      expect_true(console.text() == one.text);
    }
    osmir_sparsevector_destroy(v);
    osmir_sparsevector_destroy(damaged);
    osmir_sparsevector_destroy(unordered);
  }
}

context("vector-problem kernels") {
  // Three points as dense and as sparse vectors, with their squared norms.
  const double points[3][3] = {{1.0, 0.0, 2.0}, {0.0, -1.0, 0.5}, {3.0, 3.0, 0.0}};
  // testthat runs this body once per test_that section, so each section gets newly built vectors
  // and the cleanup at the end runs each time.
  osmir_vector_s* dense[3];
  osmir_sparsevector_s* sparse[3];
  double norms[3];
  for (int i = 0; i < 3; i++) {
    dense[i] = osmir_vector_create(3);
    sparse[i] = osmir_sparsevector_create();
    norms[i] = 0.0;
    for (int k = 0; k < 3; k++) {
      dense[i]->data[k] = points[i][k];
      // Zeros are left out, so the sparse kernels must treat missing indices as 0 to agree with
      // the dense ones.
      if (points[i][k] != 0.0) osmir_sparsevector_set(sparse[i], k, points[i][k]);
      norms[i] += points[i][k] * points[i][k];
    }
  }
  // The problems only point at the vectors and norms, which must outlive them. The final 0.5 has
  // to equal the factor in the reference formula below.
  osmir_vectorproblem_s dense_problem = {3, dense, nullptr, norms, 0.5};
  osmir_sparsevectorproblem_s sparse_problem = {3, sparse, nullptr, norms, 0.5};

  test_that("linear and RBF kernels match the direct formulas") {
    std::string problem;
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) {
        double dot = 0.0, distance = 0.0;
        for (int k = 0; k < 3; k++) {
          dot += points[i][k] * points[j][k];
          double d = points[i][k] - points[j][k];
          distance += d * d;
        }
        // For points 0 and 1, dot is 1 and distance is 1 + 1 + 2.25 = 4.25, giving exp(-2.125).
        // The norms lead to the same distance: 5 + 1.25 - 2 * 1. Dot products of these points are
        // exact in binary, hence the plain comparison, while the RBF values get a tolerance.
        double rbf = std::exp(-0.5 * distance);
        if (osmir_vectorproblem_lin_kernel(i, j, &dense_problem) != dot ||
            osmir_sparsevectorproblem_lin_kernel(i, j, &sparse_problem) != dot)
          problem = "linear kernel is off";
        if (std::fabs(osmir_vectorproblem_rbf_kernel(i, j, &dense_problem) - rbf) > 1e-12 ||
            std::fabs(osmir_sparsevectorproblem_rbf_kernel(i, j, &sparse_problem) - rbf) > 1e-12)
          problem = "rbf kernel is off";
      }
      // Distance 0 gives exp(0), so the diagonal must be exactly 1, without tolerance.
      if (osmir_vectorproblem_rbf_kernel(i, i, &dense_problem) != 1.0 ||
          osmir_sparsevectorproblem_rbf_kernel(i, i, &sparse_problem) != 1.0)
        problem = "rbf of a vector with itself is not 1";
    }
    expect_true(problem.empty());
  }

  test_that("out-of-range indices fail the first or second check") {
    osmir_kernel_like kernels[] = {
        {osmir_vectorproblem_lin_kernel, &dense_problem, 50},
        {osmir_vectorproblem_rbf_kernel, &dense_problem, 61},
        {osmir_sparsevectorproblem_lin_kernel, &sparse_problem, 73},
        {osmir_sparsevectorproblem_rbf_kernel, &sparse_problem, 83},
    };
    for (auto& k : kernels) {
      // Just one index is bad per call, either -1 or 3, one past the last point. A bad i must
      // report the first check and a bad j the line after it, such as 50 and 51 for the dense
      // linear kernel.
      struct {
        int i, j, line;
      } calls[] = {{3, 0, k.first_line}, {-1, 0, k.first_line},
                   {0, -1, k.first_line + 1}, {1, 3, k.first_line + 1}};
      for (auto& c : calls) {
        console_capture console;
        expect_true(error_message([&] { k.fn(c.i, c.j, k.closure); }) == "error.");
        expect_true(console.text() == "Assertion failed: kernel:" +
                                          std::to_string(c.line) + "\n\n");
      }
    }
  }

  // expect_true records a failure and carries on, so this cleanup is reached even when an
  // expectation fails.
  for (int i = 0; i < 3; i++) {
    osmir_vector_destroy(dense[i]);
    osmir_sparsevector_destroy(sparse[i]);
  }
}

/*
 * Checks osmir_kernel_from_dot against formulas written out beside it, then the rbf kernels of
 * dense and sparse vector problems on rows too large for finite norms. The function gets a dot
 * product, two squared norms and a callback that sums the squared distance directly; the tests
 * watch both the result and whether the callback ran. Results are compared with ==, so rounding
 * counts.
 */
#include "support/kernel.h"
#include "support/vector.h"

#include <testthat.h>

#include <cmath>
#include <limits>
#include <string>

context("kernel formula") {
  test_that("each kernel type gives the value of its own formula, bit for bit") {
    // Dot products and norms that are not dyadic, so that any change in the
    // order of the operations shows in the last bit.
    const double g = 0.37, r = 0.61, deg = 3.0;
    struct {
      double dot, norm_a, norm_b;
    } cases[] = {{0.1, 0.2, 0.3}, {-1.7, 2.9, 1.3}, {5.3, 5.3, 5.3},
                 {0.0, 0.0, 0.0}, {1e-3, 7.1, 0.4}};
    std::string problem;
    for (int type = 0; type <= 4; type++) {
      const osmir_kernel_s k = {type, g, deg, r};
      for (const auto& c : cases) {
        // No branch below covers type 4, so this 0.0 is what that type is expected to return.
        double want = 0.0;
        if (type == 0) want = c.dot;
        if (type == 1) want = std::pow(g * c.dot + r, deg);
        // The norms are added before twice the dot product is taken off; another grouping may
        // round differently and fail the == below. For {5.3, 5.3, 5.3} the bracket is 10.6 - 10.6
        // = 0 and the value is 1.
        if (type == 2) want = std::exp(-g * ((c.norm_a + c.norm_b) - 2 * c.dot));
        if (type == 3) want = std::tanh(g * c.dot + r);
        bool direct_called = false;
        double got = osmir_kernel_from_dot(k, c.dot, c.norm_a, c.norm_b, [&] {
          direct_called = true;
          return -1.0;
        });
        if (got != want) problem += "type " + std::to_string(type) + " differs; ";
        if (direct_called) problem += "direct distance used on finite norms; ";
      }
    }
    expect_true(problem.empty());
  }

  test_that("the rbf kernel sums the distance directly where the norms overflow") {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const osmir_kernel_s rbf = {2, 0.5, 3.0, 0.0};
    // Overflowed norms and dot product: inf - inf; an overflowed norm alone.
    struct {
      // Taken through the norms, the distances would be NaN, infinity and NaN; the middle one
      // would quietly give exp(-inf) = 0.
      double dot, norm_a, norm_b;
    } cases[] = {{inf, inf, inf}, {1.0, inf, 2.0}, {nan, 1.0, 1.0}};
    for (const auto& c : cases) {
      int calls = 0;
      double got = osmir_kernel_from_dot(rbf, c.dot, c.norm_a, c.norm_b, [&] {
        calls++;
        return 2.0;
      });
      expect_true(calls == 1);
      expect_true(got == std::exp(-0.5 * 2.0));
    }
  }

  test_that("vector-problem rbf kernels stay finite on rows whose norms overflow") {
    const double big = 1e200;
    // |a - b|^2 = 1 although every norm and the dot product overflow.
    const double rows[2][3] = {{big, 1.0, big}, {big, 0.0, big}};
    const double want = std::exp(-0.25 * 1.0);
    osmir_vector_s* dense[2];
    osmir_sparsevector_s* sparse[2];
    double norms[2];
    for (int i = 0; i < 2; i++) {
      dense[i] = osmir_vector_create(3);
      sparse[i] = osmir_sparsevector_create();
      for (int k = 0; k < 3; k++) {
        dense[i]->data[k] = rows[i][k];
        // Zeros are left out of the sparse row, so row 1 has no entry at index 1, and the distance
        // must still count the 1.0 that only row 0 holds there.
        if (rows[i][k] != 0.0) osmir_sparsevector_set(sparse[i], k, rows[i][k]);
      }
      norms[i] = osmir_vector_dot_product(dense[i], dense[i]);
    }
    osmir_vectorproblem_s dense_problem = {2, dense, nullptr, norms, 0.25};
    osmir_sparsevectorproblem_s sparse_problem = {2, sparse, nullptr, norms, 0.25};
    expect_true(std::isinf(norms[0]));
    expect_true(osmir_vectorproblem_rbf_kernel(0, 1, &dense_problem) == want);
    expect_true(osmir_sparsevectorproblem_rbf_kernel(0, 1, &sparse_problem) == want);
    // A row against itself has distance 0, hence exp(0) = 1, where inf - inf would give NaN.
    expect_true(osmir_vectorproblem_rbf_kernel(1, 1, &dense_problem) == 1.0);
    expect_true(osmir_sparsevectorproblem_rbf_kernel(1, 1, &sparse_problem) == 1.0);
    for (int i = 0; i < 2; i++) {
      osmir_vector_destroy(dense[i]);
      osmir_sparsevector_destroy(sparse[i]);
    }
  }

  test_that("the dense squared distance pairs the elements both vectors have") {
    osmir_vector_s* a = osmir_vector_create(3);
    osmir_vector_s* b = osmir_vector_create(2);
    a->data[0] = 1.0, a->data[1] = -2.0, a->data[2] = 100.0;
    b->data[0] = 0.5, b->data[1] = 1.0;
    // (1 - 0.5)^2 = 0.25 and (-2 - 1)^2 = 9; the 100 has no partner in b and is skipped in either
    // argument order.
    expect_true(osmir_vector_squared_distance(a, b) == 0.25 + 9.0);
    expect_true(osmir_vector_squared_distance(b, a) == 0.25 + 9.0);
    osmir_vector_destroy(a);
    osmir_vector_destroy(b);
  }
}

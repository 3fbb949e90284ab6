#include "support/dense_kernel.h"

#include <testthat.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t t = 0; t < a.size(); t++)
    if (!same_bits(a[t], b[t])) return false;
  return true;
}

// The code paths this processor has: always the portable one, AVX2 and
// AVX-512 where the processor has them.
std::vector<int> code_paths() {
  std::vector<int> paths = {0};
  const int best = osmir_dense_code_path();
  for (int path : {1, 2})
    if (osmir_set_dense_code_path(path)) paths.push_back(path);
  osmir_set_dense_code_path(best);
  return paths;
}

// Runs f on every code path and restores the path chosen at load.
template <class F>
void on_every_path(F f) {
  const int best = osmir_dense_code_path();
  for (int path : code_paths()) {
    osmir_set_dense_code_path(path);
    f(path);
  }
  osmir_set_dense_code_path(best);
}

// The sum over the features in four lanes, written out from the
// definition: lane q holds the terms of features q, q + 4, q + 8, ...
double lane_sum_reference(const std::vector<double>& a,
                          const std::vector<double>& b, bool distance) {
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  for (size_t t = 0; t < a.size(); t++) {
    const double term = distance ? (a[t] - b[t]) * (a[t] - b[t]) : a[t] * b[t];
    lanes[t % 4] = lanes[t % 4] + term;
  }
  for (size_t t = a.size(); t % 4 != 0; t++) lanes[t % 4] = lanes[t % 4] + 0.0;
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

struct random_rows {
  std::vector<std::vector<double>> rows;
  std::vector<const double*> pointers;
  random_rows(int n, size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    rows.assign(static_cast<size_t>(n), std::vector<double>(length));
    for (auto& row : rows)
      for (double& v : row) v = uniform(random);
    for (auto& row : rows) pointers.push_back(row.data());
  }
};

}  // namespace

context("dense kernel") {
  test_that("the exponential is within 1e-15 of libm over a wide sample") {
    // Relative error against std::exp where the result is a normal double;
    // in the subnormal range, where fewer bits are left, the same relative
    // error plus one unit of the subnormals.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> wide(-708.3, 709.7);
    std::uniform_real_distribution<double> kernel_range(-40.0, 0.0);
    std::uniform_real_distribution<double> subnormal(-745.0, -708.5);
    double worst = 0.0, worst_subnormal = 0.0;
    for (int k = 0; k < 200000; k++) {
      const double x = k % 2 ? wide(random) : kernel_range(random);
      worst = std::fmax(worst, std::fabs(osmir_exp(x) / std::exp(x) - 1.0));
      const double s = subnormal(random);
      const double want = std::exp(s);
      worst_subnormal = std::fmax(
          worst_subnormal, std::fabs(osmir_exp(s) - want) - 1e-15 * want);
    }
    expect_true(worst < 1e-15);
    expect_true(worst_subnormal <= std::numeric_limits<double>::denorm_min());
  }

  test_that("the exponential gives libm's values at the ends of its range") {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
      double x, want;
    } cases[] = {{0.0, 1.0},   {-0.0, 1.0},    {709.79, inf}, {1000.0, inf},
                 {inf, inf},   {-745.2, 0.0},  {-746.0, 0.0}, {-1e300, 0.0},
                 {-inf, 0.0}};
    std::string problem;
    for (const auto& c : cases)
      if (osmir_exp(c.x) != c.want) problem += std::to_string(c.x) + "; ";
    expect_true(problem.empty());
    expect_true(std::isfinite(osmir_exp(709.78)));
    expect_true(std::isnan(osmir_exp(std::nan(""))));
  }

  test_that("every code path gives the same exponentials bit for bit") {
    // Arrays of 0 to 9 values, so that groups of four break off anywhere,
    // with NaN and the ends of the range among them.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-750.0, 712.0);
    std::vector<double> x(4099);
    for (double& v : x) v = uniform(random);
    x[1] = std::nan("");
    x[6] = -std::numeric_limits<double>::infinity();
    x[11] = std::numeric_limits<double>::infinity();
    x[13] = -0.0;
    std::vector<std::vector<double>> results;
    on_every_path([&](int) {
      std::vector<double> y(x.size());
      for (size_t first = 0, n = 0; first < x.size(); first += n, n = (n + 1) % 10)
        osmir_exp_array(x.data() + first, y.data() + first,
                        std::min(n, x.size() - first));
      results.push_back(y);
    });
    std::string problem;
    for (const auto& y : results)
      for (size_t t = 0; t < x.size(); t++)
        if (!same_bits(y[t], osmir_exp(x[t]))) problem += std::to_string(t) + "; ";
    expect_true(problem.empty());
  }

  test_that("kernel rows give the lane sums' values on every path, for every length") {
    // Lengths 1 to 40 end the rows anywhere within a group of four
    // features, after up to ten whole groups; 21 rows end the list anywhere
    // within a group of four or of eight rows, after two groups of eight.
    // Row 10 is far from row 6, for radial values down in the subnormals
    // or at 0.
    std::string problem;
    for (size_t length = 1; length <= 40; length++) {
      random_rows rows(11, length, static_cast<unsigned>(length));
      for (double& v : rows.rows[10])
        v += 49.0 / std::sqrt(static_cast<double>(length));
      const std::vector<int> index = {3, 0, 10, 7, 7, 1, 2, 9, 4, 5, 8,
                                      6, 2, 10, 0, 9, 1, 3, 8, 5, 4};
      for (int type = 0; type <= 4; type++) {
        const osmir_kernel_s kernel = {type, 0.3, 3.0, 0.2};
        std::vector<double> want(index.size());
        for (size_t t = 0; t < index.size(); t++) {
          const double sum = lane_sum_reference(rows.rows[6], rows.rows[index[t]],
                                                type == 2);
          want[t] = type == 2 ? osmir_exp(-0.3 * sum)
                              : osmir_kernel_from_dot(kernel, sum, 0.0, 0.0,
                                                      [] { return 0.0; });
          // And the value is the kernel's formula.
          double direct = 0.0;
          for (size_t f = 0; f < length; f++) {
            const double a = rows.rows[6][f], b = rows.rows[index[t]][f];
            direct += type == 2 ? (a - b) * (a - b) : a * b;
          }
          const double formula =
              type == 2 ? std::exp(-0.3 * direct)
                        : osmir_kernel_from_dot(kernel, direct, 0, 0,
                                                [] { return 0.0; });
          if (std::fabs(want[t] - formula) > 1e-13 * (1 + std::fabs(formula)))
            problem += "formula; ";
        }
        // The rows also as a list of their own, without an index.
        std::vector<const double*> listed;
        for (int i : index) listed.push_back(rows.pointers[i]);
        on_every_path([&](int path) {
          for (size_t count = 0; count <= index.size(); count++) {
            std::vector<double> got(count), got_listed(count);
            osmir_dense_kernel_row(kernel, rows.pointers[6], rows.pointers.data(),
                                   index.data(), count, length, got.data());
            osmir_dense_kernel_row(kernel, rows.pointers[6], listed.data(),
                                   nullptr, count, length, got_listed.data());
            std::vector<double> head(want.begin(), want.begin() + count);
            if (!same_bits(got, head) || !same_bits(got_listed, head))
              problem += "path " + std::to_string(path) + " type " +
                         std::to_string(type) + " length " +
                         std::to_string(length) + " count " +
                         std::to_string(count) + "; ";
          }
          if (!same_bits(osmir_dense_kernel(kernel, rows.pointers[6],
                                            rows.pointers[index[2]], length),
                         want[2]))
            problem += "single value; ";
        });
      }
    }
    expect_true(problem.empty());
  }

  test_that("a kernel row tells whether every value is finite, on every path") {
    // Row 2 holds a NaN, row 5 an infinity, row 8 values large enough for
    // a polynomial value to overflow; each sits at a place in the list
    // that falls in a whole group of eight, of four, or in the last rows.
    const size_t length = 6;
    random_rows rows(10, length, 17);
    rows.rows[2][3] = std::nan("");
    rows.rows[5][0] = std::numeric_limits<double>::infinity();
    for (double& v : rows.rows[8]) v = 1e120;
    for (double& v : rows.rows[9]) v = 1e120;
    const std::vector<int> clean = {0, 1, 3, 4, 6, 7, 0, 1, 3, 4, 6, 7, 0};
    std::string problem;
    for (int bad : {2, 5, 8}) {
      for (size_t place : {1, 9, 12}) {
        std::vector<int> index = clean;
        index[place] = bad;
        for (int type = 0; type <= 3; type++) {
          const osmir_kernel_s kernel = {type, 0.3, 3.0, 0.2};
          on_every_path([&](int path) {
            for (size_t count = 0; count <= index.size(); count++) {
              std::vector<double> got(count);
              const bool finite = osmir_dense_kernel_row(
                  kernel, rows.pointers[9], rows.pointers.data(), index.data(),
                  count, length, got.data());
              const bool want =
                  std::all_of(got.begin(), got.end(),
                              [](double v) { return std::isfinite(v); });
              if (finite != want)
                problem += "path " + std::to_string(path) + " type " +
                           std::to_string(type) + " bad " + std::to_string(bad) +
                           " count " + std::to_string(count) + "; ";
            }
          });
        }
      }
    }
    expect_true(problem.empty());
  }

  test_that("a radial value of a row with itself is exactly 1, unless it is not finite") {
    random_rows rows(3, 5, 23);
    rows.rows[1][2] = std::nan("");
    rows.rows[2][4] = -std::numeric_limits<double>::infinity();
    const osmir_kernel_s radial = {2, 0.7, 3.0, 0.0};
    expect_true(same_bits(osmir_dense_kernel(radial, rows.pointers[0],
                                             rows.pointers[0], 5), 1.0));
    expect_true(std::isnan(osmir_dense_kernel(radial, rows.pointers[1],
                                              rows.pointers[1], 5)));
    expect_true(std::isnan(osmir_dense_kernel(radial, rows.pointers[2],
                                              rows.pointers[2], 5)));
    const osmir_kernel_s wide = {2, std::numeric_limits<double>::infinity(), 3.0,
                                 0.0};
    expect_true(std::isnan(osmir_dense_kernel(wide, rows.pointers[0],
                                              rows.pointers[0], 5)));
  }

  test_that("expansions add their terms in lanes, the same for any grouping of rows") {
    random_rows rows(9, 7, 11);
    const std::vector<int> index = {8, 1, 4, 0, 6, 2, 2, 5, 3, 7, 0};
    const std::vector<double> coefficients = {0.5, -1.25, 3.0,  -0.75, 2.5, -0.125,
                                              1.5, -2.0,  0.25, 1.0,   -0.5};
    std::string problem;
    for (int type : {0, 2, 3}) {
      const osmir_kernel_s kernel = {type, 0.15, 3.0, 0.4};
      for (size_t n = 0; n <= index.size(); n++) {
        // The reference: the values one by one, term k into lane k mod 4.
        std::vector<double> want(rows.pointers.size());
        for (size_t r = 0; r < want.size(); r++) {
          double lanes[4] = {0.0, 0.0, 0.0, 0.0};
          for (size_t k = 0; k < n; k++)
            lanes[k % 4] = lanes[k % 4] +
                           coefficients[k] *
                               osmir_dense_kernel(kernel, rows.pointers[r],
                                                  rows.pointers[index[k]], 7);
          want[r] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        }
        on_every_path([&](int path) {
          // All nine rows at once, and in groups of one, two and four.
          for (size_t group : {9, 1, 2, 4}) {
            std::vector<double> got(want.size());
            for (size_t first = 0; first < want.size(); first += group) {
              const size_t count = std::min(group, want.size() - first);
              osmir_dense_kernel_expansions(kernel, rows.pointers.data() + first,
                                            count, rows.pointers.data(),
                                            index.data(), coefficients.data(), n,
                                            7, got.data() + first);
            }
            if (!same_bits(got, want))
              problem += "path " + std::to_string(path) + " type " +
                         std::to_string(type) + " n " + std::to_string(n) +
                         " group " + std::to_string(group) + "; ";
          }
        });
      }
    }
    expect_true(problem.empty());
  }

  test_that("a packed expansion gives the sums of the listed one bit for bit") {
    // Every length from 1 to 9, expansions from none to past two batches
    // of the vector code's blocks with a part block at the end, and row
    // counts that break the rows of a into groups of three anywhere. Row 5
    // is far from the others, for kernel values down in the subnormals and
    // at 0.
    const size_t sizes[] = {0, 1, 3, 4, 5, 7, 13, 35, 70};
    std::string problem;
    for (size_t length = 1; length <= 9; length++) {
      random_rows rows(23, length, static_cast<unsigned>(40 + length));
      for (double& v : rows.rows[5]) v = 30.0 + v;
      std::mt19937 random(static_cast<unsigned>(length));
      std::uniform_real_distribution<double> uniform(-3.0, 3.0);
      std::vector<int> index(70);
      std::vector<double> coefficients(70);
      for (size_t k = 0; k < index.size(); k++) {
        index[k] = static_cast<int>(random() % rows.rows.size());
        coefficients[k] = uniform(random);
      }
      for (int type : {0, 1, 2, 3}) {
        const osmir_kernel_s kernel = {type, 0.4, 3.0, 0.4};
        for (size_t n : sizes) {
          // The reference: the values one by one, term k into lane k mod 4.
          std::vector<double> want(rows.pointers.size());
          for (size_t r = 0; r < want.size(); r++) {
            double lanes[4] = {0.0, 0.0, 0.0, 0.0};
            for (size_t k = 0; k < n; k++)
              lanes[k % 4] =
                  lanes[k % 4] +
                  coefficients[k] * osmir_dense_kernel(kernel, rows.pointers[r],
                                                       rows.pointers[index[k]],
                                                       length);
            want[r] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
          }
          on_every_path([&](int path) {
            osmir_dense_expansion packed;
            osmir_dense_pack_expansion(rows.pointers.data(), index.data(),
                                       coefficients.data(), n, length, packed);
            for (size_t count : {1, 2, 3, 5, 7, 8, 23}) {
              std::vector<double> got(want.size());
              for (size_t first = 0; first < want.size(); first += count) {
                const size_t rows_here = std::min(count, want.size() - first);
                osmir_dense_packed_expansions(kernel,
                                              rows.pointers.data() + first,
                                              rows_here, packed,
                                              got.data() + first);
              }
              if (!same_bits(got, want))
                problem += "path " + std::to_string(path) + " type " +
                           std::to_string(type) + " length " +
                           std::to_string(length) + " n " + std::to_string(n) +
                           " rows " + std::to_string(count) + "; ";
            }
          });
        }
      }
    }
    expect_true(problem.empty());
  }

  test_that("kernel values over a packed expansion are the listed values bit for bit") {
    // Lengths 1 to 9, lists from one row to past a batch of blocks with a
    // part block at the end, and counts of rows of a that break into the
    // vector code's groups anywhere; values written `stride` apart, the
    // gaps left alone. Row 5 is far from the others.
    const size_t sizes[] = {1, 3, 4, 5, 8, 13, 35, 70};
    std::string problem;
    for (size_t length = 1; length <= 9; length++) {
      random_rows rows(23, length, static_cast<unsigned>(60 + length));
      for (double& v : rows.rows[5]) v = 30.0 + v;
      std::mt19937 random(static_cast<unsigned>(length));
      std::vector<int> index(70);
      for (int& k : index) k = static_cast<int>(random() % rows.rows.size());
      const std::vector<double> coefficients(70, 1.0);
      for (int type : {0, 1, 2, 3}) {
        const osmir_kernel_s kernel = {type, 0.4, 3.0, 0.4};
        for (size_t n : sizes) {
          const size_t stride = n + 3;
          std::vector<double> want(rows.pointers.size() * stride, -7.0);
          for (size_t r = 0; r < rows.pointers.size(); r++)
            for (size_t k = 0; k < n; k++)
              want[r * stride + k] = osmir_dense_kernel(
                  kernel, rows.pointers[r], rows.pointers[index[k]], length);
          on_every_path([&](int path) {
            osmir_dense_expansion packed;
            osmir_dense_pack_expansion(rows.pointers.data(), index.data(),
                                       coefficients.data(), n, length, packed);
            for (size_t count : {1, 2, 3, 4, 5, 7, 23}) {
              std::vector<double> got(want.size(), -7.0);
              for (size_t first = 0; first < rows.pointers.size(); first += count) {
                const size_t rows_here = std::min(count, rows.pointers.size() - first);
                osmir_dense_packed_kernel_values(kernel, rows.pointers.data() + first,
                                                 rows_here, packed,
                                                 got.data() + first * stride, stride);
              }
              if (!same_bits(got, want))
                problem += "path " + std::to_string(path) + " type " +
                           std::to_string(type) + " length " +
                           std::to_string(length) + " n " + std::to_string(n) +
                           " rows " + std::to_string(count) + "; ";
            }
          });
        }
      }
    }
    expect_true(problem.empty());
  }

  test_that("indices are found below a bound on every path, wherever one is not") {
    std::string problem;
    on_every_path([&](int path) {
      for (size_t count = 0; count <= 20; count++) {
        std::vector<int> index(count);
        for (size_t t = 0; t < count; t++) index[t] = static_cast<int>(t % 7);
        if (!osmir_indices_below(index.data(), count, 7))
          problem += "path " + std::to_string(path) + " all below; ";
        for (size_t at = 0; at < count; at++) {
          std::vector<int> one = index;
          one[at] = 7;
          if (osmir_indices_below(one.data(), count, 7))
            problem += "path " + std::to_string(path) + " count " +
                       std::to_string(count) + " at " + std::to_string(at) + "; ";
        }
      }
    });
    expect_true(problem.empty());
  }

  test_that("a code path the processor lacks is refused") {
    const int best = osmir_dense_code_path();
    expect_false(osmir_set_dense_code_path(3));
    expect_false(osmir_set_dense_code_path(-1));
    expect_true(osmir_dense_code_path() == best);
  }
}

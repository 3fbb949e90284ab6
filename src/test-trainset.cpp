#include "driver/options.h"
#include "driver/trainset.h"
#include "support/dense_kernel.h"
#include "support/vector.h"
#include "test-support.h"

#include <testthat.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Dense rows of four columns; values are dyadic so that dot products,
// norms and small powers are exact.
const std::vector<std::vector<double>> dense_rows = {
    {1.0, 0.0, -2.0, 0.0},
    {0.0, 0.5, 3.0, 1.5},
    {0.0, 0.0, 0.0, 0.0},
    {-1.0, 0.0, 0.0, 2.0},
};

double dense_squared_distance(const std::vector<double>& a,
                              const std::vector<double>& b) {
  double sum = 0.0;
  for (size_t k = 0; k < a.size(); k++) sum += (a[k] - b[k]) * (a[k] - b[k]);
  return sum;
}

// Appends sparse copies of dense rows to X, the way an entry does, and
// destroys them when the test ends; the driver is reset on both sides.
struct training_rows {
  std::vector<osmir_sparsevector_s*> owned;
  training_rows() { resetVars(); }
  ~training_rows() {
    for (osmir_sparsevector_s* row : owned) osmir_sparsevector_destroy(row);
    resetVars();
  }
  void append(const std::vector<std::vector<double>>& rows) {
    for (const std::vector<double>& dense : rows) {
      osmir_sparsevector_s* row = osmir_sparsevector_create();
      for (size_t j = 0; j < dense.size(); j++)
        if (dense[j] != 0.0) osmir_sparsevector_set(row, static_cast<int>(j), dense[j]);
      owned.push_back(row);
      X.push_back(row);
    }
  }
};

bool close_to(double got, double want) {
  return std::fabs(got - want) <= 1e-12 * (1.0 + std::fabs(want));
}

// The message of the std::runtime_error that the kernel throws for i and
// j, or "<no error>".
std::string kernel_error(int i, int j) {
  try {
    kernel(i, j, nullptr);
  } catch (std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

context("training set") {
  test_that("each kernel type matches its formula on every pair") {
    training_rows rows;
    rows.append(dense_rows);
    max_index = 4;
    kgamma = 0.3;
    coef0 = 0.7;
    degree = 3.0;
    kernel_type = 2;
    adapt_data(4);

    int n = static_cast<int>(dense_rows.size());
    int mismatches = 0;
    for (int type = 0; type <= 4; type++) {
      kernel_type = type;
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          const std::vector<double>& a = dense_rows[i];
          const std::vector<double>& b = dense_rows[j];
          double d = dense_dot(a, b), want = 0.0;
          if (type == 0) want = d;
          if (type == 1) want = std::pow(0.3 * d + 0.7, 3.0);
          if (type == 2) want = std::exp(-0.3 * dense_squared_distance(a, b));
          if (type == 3) want = std::tanh(0.3 * d + 0.7);
          double got = kernel(i, j, nullptr);
          if (!(type == 4 ? got == 0.0 : close_to(got, want))) mismatches++;
        }
    }
    expect_true(mismatches == 0);
    // Every call counts, the unknown type included.
    expect_true(kcalcs == 5 * n * n);
  }

  test_that("edge values: exact rbf diagonal, cube, NaN power") {
    training_rows rows;
    rows.append(dense_rows);
    max_index = 4;
    kernel_type = 2;
    kgamma = 7.25;
    adapt_data(4);
    for (int i = 0; i < 4; i++) expect_true(kernel(i, i, nullptr) == 1.0);

    kernel_type = 1;
    kgamma = 1.0;
    coef0 = 0.0;
    degree = 3.0;
    expect_true(kernel(0, 1, nullptr) == -216.0);  // (-6)^3
    expect_true(kernel(2, 1, nullptr) == 0.0);     // empty row
    degree = 0.5;
    expect_true(kernel_error(0, 1) ==
                "the polynomial kernel (degree 0.5, gamma 1, coef0 0) gives a "
                "value that is not finite between rows 1 and 2; lower the "
                "degree or scale the data");

    // The counter is 64 bits wide and the reset clears it.
    kcalcs = INT64_C(4294967295);
    kernel(0, 0, nullptr);
    expect_true(kcalcs == INT64_C(4294967296));
    resetVars();
    expect_true(kcalcs == 0);
  }

  test_that("the squared distance merges the indices of both rows") {
    const double big = 1e200;
    const double inf = std::numeric_limits<double>::infinity();
    struct {
      std::vector<double> a, b;
      double want;
    } cases[] = {
        {{1.0, 0.0, -2.0, 0.0}, {0.0, 0.5, 3.0, 1.5}, 1.0 + 0.25 + 25.0 + 2.25},
        {{1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 4.0}, 17.0},  // disjoint
        {{0.0, 0.0, 0.0, 0.0}, {0.0, -3.0, 0.0, 0.0}, 9.0},  // one empty
        {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, 0.0},
        // The squared norms overflow, the distance does not.
        {{big, 0.0, big, 0.0}, {big, 1.0, big, 0.0}, 1.0},
        {{big, 0.0, 0.0, 2.0}, {big, 0.0, 0.0, 0.0}, 4.0},
        // A distance beyond the double range is infinite, not NaN.
        {{big, 0.0, 0.0, 0.0}, {-big, 0.0, 0.0, 0.0}, inf},
    };
    training_rows rows;
    std::string problem;
    int k = 0;
    for (const auto& c : cases) {
      rows.append({c.a, c.b});
      const osmir_sparsevector_s* a = rows.owned[rows.owned.size() - 2];
      const osmir_sparsevector_s* b = rows.owned.back();
      if (osmir_sparsevector_squared_distance(a, b) != c.want ||
          osmir_sparsevector_squared_distance(b, a) != c.want)
        problem += "case " + std::to_string(k) + "; ";
      k++;
    }
    expect_true(problem.empty());
  }

  test_that("the rbf kernel is finite on rows whose norms overflow") {
    // Four columns make a dense copy; a last row with a pair at column 300
    // makes the copy packed, where the kernel goes through the norms.
    const double big = 1e200;
    for (bool packed : {false, true}) {
      training_rows rows;
      rows.append(dense_rows);
      rows.append({{big, 0.0, big, 0.0},
                   {big, 1.0, big, 0.0},
                   {-big, 0.0, 0.0, 0.0}});
      std::vector<double> far(301, 0.0);
      far[300] = 1.0;
      if (packed) rows.append({far});
      max_index = packed ? 301 : 4;
      kernel_type = 2;
      kgamma = 0.3;
      adapt_data(packed ? 8 : 7);
      expect_true(std::isinf(x_square[4]));
      expect_true(kernel(4, 4, nullptr) == 1.0);
      const double e = packed ? std::exp(-0.3) : osmir_exp(-0.3);
      expect_true(kernel(4, 5, nullptr) == e);
      expect_true(kernel(4, 6, nullptr) == 0.0);
      expect_true(kernel(6, 0, nullptr) == 0.0);
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          const double want =
              std::exp(-0.3 * dense_squared_distance(dense_rows[i], dense_rows[j]));
          expect_true(close_to(kernel(i, j, nullptr), want));
        }
      if (packed) {
        // The packed copy keeps the value from the norms, bit for bit.
        for (int i = 0; i < 4; i++)
          for (int j = 0; j < 4; j++) {
            double d = dense_dot(dense_rows[i], dense_rows[j]);
            expect_true(kernel(i, j, nullptr) ==
                        std::exp(-0.3 * ((x_square[i] + x_square[j]) - 2 * d)));
          }
      }
    }
  }

  test_that("a kernel value that is not finite names the kernel and the rows") {
    training_rows rows;
    rows.append({{1e200, 0.0, 0.0, 0.0},
                 {2.0, 0.0, 0.0, 0.0},
                 {1.0, 0.0, 0.0, 0.0}});
    max_index = 4;
    kernel_type = 0;
    adapt_data(3);
    struct {
      int kernel_type;
      double kgamma, degree, coef0;
      int i, j;
      std::string want;
    } cases[] = {
        {0, 1.0, 3.0, 0.0, 0, 0,
         "the linear kernel gives a value that is not finite at row 1; "
         "scale the data"},
        {1, 0.5, 1000.0, 1.0, 0, 2,
         "the polynomial kernel (degree 1000, gamma 0.5, coef0 1) gives a "
         "value that is not finite between rows 1 and 3; lower the degree or "
         "scale the data"},
        // Finite values pass, however large: 2^1000 here.
        {1, 0.5, 1000.0, 1.0, 2, 1, "<no error>"},
        {0, 1.0, 3.0, 0.0, 0, 1, "<no error>"},
        {3, 1e300, 3.0, 1e300, 0, 0, "<no error>"},
    };
    std::string problem;
    for (const auto& c : cases) {
      kernel_type = c.kernel_type;
      kgamma = c.kgamma;
      degree = c.degree;
      coef0 = c.coef0;
      std::string got = kernel_error(c.i, c.j);
      if (got != c.want) problem += got + "; ";
    }
    expect_true(problem.empty());
  }

  test_that("adapt_data prepares norms for rbf only and derives kgamma") {
    struct {
      int kernel_type;
      double kgamma;       // before
      double want_kgamma;  // after
    } cases[] = {
        {2, -1.0, 0.25}, {0, -1.0, 0.25}, {3, -2.0, -2.0}, {2, 0.5, 0.5},
    };
    for (const auto& c : cases) {
      training_rows rows;
      rows.append({dense_rows[0], dense_rows[1], dense_rows[3]});
      kernel_type = c.kernel_type;
      kgamma = c.kgamma;
      max_index = 4;
      x_square = {9.0, 9.0, 9.0, 9.0, 9.0};  // stale values of longer data
      adapt_data(3);

      expect_true(m == 3);
      expect_true(kgamma == c.want_kgamma);
      if (c.kernel_type == 2) {
        expect_true(x_square == std::vector<double>({5.0, 11.5, 5.0}));
      } else {
        expect_true(x_square.size() == 5u);  // untouched
      }
    }
  }

  test_that("a second adapt_data appends norms and keeps the derived kgamma") {
    training_rows rows;
    kernel_type = 2;
    max_index = 4;
    rows.append({dense_rows[0], dense_rows[1]});
    adapt_data(2);
    rows.append({dense_rows[2], dense_rows[3]});
    max_index = 8;
    adapt_data(2);
    expect_true(m == 4);
    expect_true(kgamma == 0.25);
    expect_true(x_square == std::vector<double>({5.0, 11.5, 0.0, 5.0}));

    // With no new rows only the length of x_square follows m.
    struct {
      std::vector<double> before;
      std::vector<double> after;
    } lengths[] = {
        {{5.0, 11.5, 0.0, 5.0, 8.0, 8.0}, {5.0, 11.5, 0.0, 5.0}},
        {{5.0, 11.5}, {5.0, 11.5, 0.0, 0.0}},
    };
    for (const auto& c : lengths) {
      x_square = c.before;
      adapt_data(0);
      expect_true(x_square == c.after);
      expect_true(m == 4);
    }
  }

  test_that("the kernel follows the rows prepared last, also after a copy") {
    // The kernel reads a copy of the rows made at its first call; preparing
    // rows again, or a reset and a new set of the same size, must not leave
    // it reading the old copy.
    training_rows rows;
    kernel_type = 0;
    max_index = 4;
    rows.append({dense_rows[0], dense_rows[1]});
    adapt_data(2);
    double before = kernel(0, 1, nullptr);
    rows.append({dense_rows[2]});
    adapt_data(1);
    std::string problem;
    if (kernel(0, 1, nullptr) != before) problem += "changed by appending; ";
    if (kernel(2, 0, nullptr) != dense_dot(dense_rows[2], dense_rows[0]))
      problem += "appended row; ";

    resetVars();
    kernel_type = 0;
    max_index = 4;
    rows.append({dense_rows[3], dense_rows[1], dense_rows[0]});
    adapt_data(3);
    for (int i = 0; i < 3; i++) {
      const std::vector<double>* fresh[] = {&dense_rows[3], &dense_rows[1],
                                            &dense_rows[0]};
      if (kernel(i, 0, nullptr) != dense_dot(*fresh[i], dense_rows[3]))
        problem += "stale row " + std::to_string(i) + "; ";
    }
    expect_true(problem.empty());
  }

  test_that("resetVars empties the training set but keeps its rows alive") {
    training_rows rows;
    rows.append(dense_rows);
    Y = {1, -1, 1, -1};
    max_index = 4;
    kernel_type = 2;
    adapt_data(4);
    kernel(0, 1, nullptr);
    resetVars();
    expect_true(X.empty());
    expect_true(Y.empty());
    expect_true(x_square.empty());
    expect_true((m == 0 && max_index == 0 && kcalcs == 0));
    // The rows are still the caller's: reading them is valid, and the
    // fixture releases them once (valgrind sees any double release).
    expect_true(osmir_sparsevector_dot_product(rows.owned[1], rows.owned[1]) ==
                11.5);
  }

  test_that("rows of a larger block are read gathered, with the same values") {
    // Six rows of eight columns; a training over rows 4, 1, 5, 1 of them
    // reads its own copy of those rows, one over rows 2 .. 4 in order the
    // block itself.
    std::vector<double> block(6 * 8);
    for (std::size_t v = 0; v < block.size(); v++)
      block[v] = std::sin(0.37 * static_cast<double>(v * v + 1));
    const double* rows[6];
    for (int r = 0; r < 6; r++) rows[r] = block.data() + 8 * r;
    for (int kernel_type : {0, 2}) {
      const std::vector<int> which = {4, 1, 5, 1};
      const double* picked[4];
      for (int i = 0; i < 4; i++) picked[i] = rows[which[i]];
      kernel_copy copy;
      std::int64_t count = 0;
      kernel_data data;
      data.kernel = osmir_kernel_s{kernel_type, 0.3, 3.0, 0.0};
      data.dense_rows = picked;
      data.dense_length = 8;
      data.m = 4;
      data.held = 4;
      data.kcalcs = &count;
      data.copy = &copy;
      std::string problem;
      for (int i = 0; i < 4; i++) {
        const int js[4] = {0, 1, 2, 3};
        double values[4];
        kernel_row_of(data, i, js, 4, values);
        for (int j = 0; j < 4; j++) {
          const double want = osmir_dense_kernel(data.kernel, rows[which[i]],
                                                 rows[which[j]], 8);
          if (kernel(i, j, &data) != want || values[j] != want)
            problem = "a value differs from the block's";
        }
      }
      expect_true(problem.empty());
      expect_true(copy.dense_count == 4);
      for (int i = 0; i < 4; i++)
        expect_true((copy.dense_row[i] < block.data() ||
                     copy.dense_row[i] >= block.data() + block.size()));
      kernel_copy in_place;
      data.copy = &in_place;
      data.dense_rows = rows + 2;
      data.m = 3;
      data.held = 3;
      expect_true(kernel(0, 2, &data) ==
                  osmir_dense_kernel(data.kernel, rows[2], rows[4], 8));
      expect_true(in_place.dense_row[1] == rows[3]);
    }
  }

  test_that("the kernel type table names the four types") {
    expect_true(std::string(kernel_type_table[0]) == "linear");
    expect_true(std::string(kernel_type_table[1]) == "polynomial");
    expect_true(std::string(kernel_type_table[2]) == "rbf");
    expect_true(std::string(kernel_type_table[3]) == "sigmoid");
  }

  test_that("a kernel expansion adds the kernel's values in four lanes") {
    // Term k goes into lane k mod 4, the lanes added as (l0 + l1) + (l2 +
    // l3), whether the rows are copied densely (five columns) or packed (a
    // last row with a pair at column 400 makes the dense copy too large);
    // row 3 has a zero and row 6 is shorter.
    const std::vector<std::vector<double>> values = {
        {0.3, -1.1, 2.5, 0.7, 1.9},  {1.3, 0.2, -0.4, 2.2, -0.6},
        {-0.8, 1.7, 0.9, -1.5, 0.4}, {0.5, 0.0, 1.2, -0.3, 0.8},
        {2.1, -0.7, 0.6, 0.1, -1.2}, {-0.2, 0.9, -1.8, 1.1, 0.3},
        {1.0, 2.0},                  {0.6, -0.5, 0.35, 1.45, -0.9}};
    std::vector<double> far(401, 0.0);
    far[400] = 0.5;
    const std::vector<int> lists[] = {{0, 1, 2, 4, 5, 7, 1},
                                      {0, 1, 3, 4, 5, 6, 2, 7, 0},
                                      {2}};
    const std::vector<double> coefficients = {0.5, -1.25, 3.0, -0.75,
                                              2.5, -0.125, 1.5, -2.0, 0.25};
    for (bool packed : {false, true}) {
      training_rows rows;
      rows.append(values);
      if (packed) rows.append({far});
      max_index = packed ? 401 : 5;
      kgamma = 0.15;
      coef0 = 0.4;
      degree = 3.0;
      for (int type = 0; type < 4; type++) {
        kernel_type = type;
        m = 0;
        x_square.clear();
        adapt_data(packed ? 9 : 8);
        for (const std::vector<int>& list : lists) {
          std::vector<double> want(3);
          const int examples[] = {0, 3, 6};
          for (int e = 0; e < 3; e++) {
            double lanes[4] = {0.0, 0.0, 0.0, 0.0};
            for (size_t k = 0; k < list.size(); k++)
              lanes[k % 4] = lanes[k % 4] +
                             coefficients[k] * kernel(examples[e], list[k], nullptr);
            want[e] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            expect_true(kernel_expansion(examples[e], list.data(),
                                         coefficients.data(),
                                         list.size()) == want[e]);
          }
          // Examples 0 .. 6 at once: the same sums as one by one.
          std::vector<double> sums(7);
          kernel_expansions(0, 7, list.data(), coefficients.data(), list.size(),
                            sums.data());
          const bool same =
              sums[0] == want[0] && sums[3] == want[1] && sums[6] == want[2];
          expect_true(same);
        }
        // The same list again with other coefficients in the same memory:
        // the sums follow the coefficients, not the last call's packing.
        std::vector<double> changed(coefficients);
        std::vector<double> before(7), after(7);
        const std::vector<int>& list = lists[1];
        kernel_expansions(0, 7, list.data(), changed.data(), list.size(),
                          before.data());
        changed[2] = -4.5;
        kernel_expansions(0, 7, list.data(), changed.data(), list.size(),
                          after.data());
        bool follows = true;
        for (int e = 0; e < 7; e++)
          follows = follows && after[e] != before[e] &&
                    after[e] == kernel_expansion(e, list.data(), changed.data(),
                                                 list.size());
        expect_true(follows);
      }
    }
  }
}

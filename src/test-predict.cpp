#include "driver/options.h"
#include "driver/predict.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "support/dense_kernel.h"
#include "support/vector.h"

#include <testthat.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Sparse copies of dense rows in one of the driver's lists, zeros left out
// as the entries leave them out; destroyed and the driver reset at the end.
struct prediction_rows {
  std::vector<osmir_sparsevector_s*> owned;
  prediction_rows() { resetVars(); }
  ~prediction_rows() {
    for (osmir_sparsevector_s* row : owned) osmir_sparsevector_destroy(row);
    X.clear();
    Xsv.clear();
    xsv_square.clear();
    msv = 0;
    resetVars();
  }
  void append(std::vector<osmir_sparsevector_s*>& list,
              const std::vector<std::vector<double>>& rows) {
    for (const std::vector<double>& dense : rows) {
      osmir_sparsevector_s* row = osmir_sparsevector_create();
      for (size_t j = 0; j < dense.size(); j++)
        if (dense[j] != 0.0) osmir_sparsevector_set(row, static_cast<int>(j), dense[j]);
      owned.push_back(row);
      list.push_back(row);
    }
  }
};

// The decision values by the plain loop over predictKernel.
std::vector<double> plain_decisions() {
  std::vector<double> decisions(static_cast<size_t>(m));
  for (int i = 0; i < m; i++) {
    double s = -b0;
    for (int j = 0; j < msv; j++) s = predictKernel(i, j, nullptr) * alpha[j] + s;
    decisions[i] = s;
  }
  return decisions;
}

}  // namespace

context("prediction") {
  test_that("decision values equal the plain loop bit for bit, dense or not") {
    // Random values of five columns. Some rows have a zero inside (not
    // dense) or only trailing zeros (dense but shorter), and eleven support
    // vectors make groups of four break off in the middle and at the end.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    auto random_rows = [&](int n, const std::vector<int>& holes,
                           const std::vector<int>& short_rows) {
      std::vector<std::vector<double>> rows(static_cast<size_t>(n),
                                            std::vector<double>(5));
      for (auto& row : rows)
        for (double& v : row) v = uniform(random);
      for (int r : holes) rows[r][2] = 0.0;
      for (int r : short_rows) rows[r][3] = rows[r][4] = 0.0;
      return rows;
    };
    std::vector<std::vector<double>> support_vectors = random_rows(11, {5}, {9});
    std::vector<std::vector<double>> new_rows = random_rows(6, {1}, {4});
    new_rows.push_back(std::vector<double>(5, 0.0));  // an empty row

    std::string problem;
    for (int type = 0; type <= 3; type++) {
      prediction_rows rows;
      kernel_type = type;
      kgamma = 0.3;
      coef0 = 0.2;
      degree = 3.0;
      b0 = 0.45;
      rows.append(Xsv, support_vectors);
      adapt_support_vectors(11);
      alpha.clear();
      for (int j = 0; j < 11; j++) alpha.push_back(uniform(random));
      max_index = 5;
      m = 0;
      rows.append(X, new_rows);
      adapt_data(static_cast<int>(new_rows.size()));

      // Close to the plain loop, and the same bit for bit on every code
      // path of the dense kernel.
      std::vector<double> got(new_rows.size(), -99.0);
      decision_values(got.data());
      const std::vector<double> plain = plain_decisions();
      for (size_t i = 0; i < got.size(); i++)
        if (!(std::fabs(got[i] - plain[i]) <= 1e-12 * (1 + std::fabs(plain[i]))))
          problem += "type " + std::to_string(type) + "; ";
      const int best = osmir_dense_code_path();
      for (int path : {0, 1, 2}) {
        if (!osmir_set_dense_code_path(path)) continue;
        std::vector<double> again(new_rows.size(), -99.0);
        decision_values(again.data());
        if (again != got) problem += "path " + std::to_string(path) + "; ";
      }
      osmir_set_dense_code_path(best);
      // The empty row meets nothing but the bias in the linear kernel.
      if (type == 0 && got.back() != -0.45) problem += "empty row; ";
    }
    expect_true(problem.empty());
  }

  test_that("values that are not finite reach the decision, finite rbf rows stay finite") {
    const double big = 1e200;
    prediction_rows rows;
    kgamma = 1.0;
    coef0 = 0.0;
    degree = 2.0;
    b0 = 0.0;
    // Five identical dense support vectors: four go through the grouped
    // path, the fifth alone.
    std::vector<std::vector<double>> support_vectors(5, {big, 1.0});
    std::vector<std::vector<double>> new_rows = {{big, 0.0}, {big, 1.0}};
    for (int type : {1, 2}) {
      kernel_type = type;
      rows.append(Xsv, support_vectors);
      adapt_support_vectors(5);
      alpha.assign(5, 0.25);
      max_index = 2;
      m = 0;
      rows.append(X, new_rows);
      adapt_data(2);
      double got[2];
      decision_values(got);
      if (type == 1) {
        // (big^2)^2 overflows; the polynomial value stays infinite.
        expect_true(std::isinf(got[0]));
        expect_true(std::isinf(got[1]));
      } else {
        // The norms overflow, the distances are 1 and 0.
        expect_true(got[0] == plain_decisions()[0]);
        expect_true(std::isfinite(got[0]));
        expect_true(got[1] == 1.25);
      }
      X.clear();
      Xsv.clear();
    }
  }
}

namespace {

// The decision values of one pair the plain way: from -rho over class a's
// support vectors, then class b's, each in increasing order.
double plain_pair_sum(const double* values, const std::vector<int>& starts,
                      const std::vector<double>& coefficients, int msv, int a,
                      int b, double rho) {
  const double* ca = coefficients.data() + static_cast<size_t>(b - 1) * msv;
  const double* cb = coefficients.data() + static_cast<size_t>(a) * msv;
  double s = -rho;
  for (int j = starts[a]; j < starts[a + 1]; j++) s = values[j] * ca[j] + s;
  for (int j = starts[b]; j < starts[b + 1]; j++) s = values[j] * cb[j] + s;
  return s;
}

bool same_value(double x, double y) {
  return x == y || (std::isnan(x) && std::isnan(y));
}

}  // namespace

context("prediction of many classes") {
  test_that("pair decisions are the one-pair sums bit for bit, on every path and thread count") {
    // Class counts whose other classes fill vectors of 4 and 8 lanes in
    // part, whole, and in several groups; classes without support vectors;
    // 70 rows, past one chunk and not a whole number of tiles. One new row
    // overflows the polynomial kernel, so that values that are not finite
    // meet the padding lanes. Support vectors with zeros inside, or all
    // dense, which dense new rows then meet several at a time.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.5, 1.5);
    std::string problem;
    const int best = osmir_dense_code_path();
    for (int classes : {3, 5, 9, 12, 19, 34})
    for (bool dense_svs : {false, true}) {
      std::vector<int> counts(static_cast<size_t>(classes));
      for (int c = 0; c < classes; c++) counts[c] = (c % 4 == 1) ? 0 : 1 + (c * 7) % 6;
      std::vector<int> starts(1, 0);
      for (int n : counts) starts.push_back(starts.back() + n);
      const int msv = starts.back();
      std::vector<osmir_sparsevector_s*> owned;
      auto row = [&](int width, bool holes, double scale) {
        osmir_sparsevector_s* r = osmir_sparsevector_create();
        for (int t = 0; t < width; t++)
          if (!holes || t % 3 != 1) osmir_sparsevector_set(r, t, scale * uniform(random));
        owned.push_back(r);
        return r;
      };
      std::vector<osmir_sparsevector_s*> svs, rows;
      for (int j = 0; j < msv; j++) svs.push_back(row(6, !dense_svs && j % 5 == 0, 1.0));
      for (int i = 0; i < 70; i++) rows.push_back(row(6, i % 4 == 0, i == 33 ? 1e120 : 1.0));
      std::vector<double> coefficients(static_cast<size_t>(msv) * (classes - 1));
      for (double& c : coefficients) c = uniform(random);
      std::vector<double> rho(static_cast<size_t>(classes * (classes - 1) / 2));
      for (double& r : rho) r = uniform(random);

      for (int type : {1, 2}) {
        decision_data data;
        data.kernel = {type, 0.4, 3.0, 0.5};
        data.rows = rows.data();
        data.m = 70;
        data.svs = svs.data();
        data.msv = msv;
        data.columns = 6;
        std::vector<double> row_norms, sv_norms;
        squared_norms(data.kernel, rows.data(), 70, row_norms);
        squared_norms(data.kernel, svs.data(), msv, sv_norms);
        data.row_norms = row_norms.data();
        data.sv_norms = sv_norms.data();

        packed_rows packed, packed_svs;
        pack_rows(packed, rows.data(), 70);
        pack_rows(packed_svs, svs.data(), msv);
        std::vector<double> expected;
        std::vector<double> values(static_cast<size_t>(msv) + 1);
        for (int a = 0; a < classes; a++)
          for (int b = a + 1; b < classes; b++)
            for (int i = 0; i < 70; i++) {
              kernel_row_values(data, packed, packed_svs, i, values.data());
              expected.push_back(plain_pair_sum(values.data(), starts, coefficients,
                                                msv, a, b, rho[expected.size() / 70]));
            }
        bool nonfinite = false;
        for (double e : expected) nonfinite = nonfinite || !std::isfinite(e);
        if (type == 1 && !nonfinite) problem += "no overflow; ";

        for (int path : {0, 1, 2}) {
          if (!osmir_set_dense_code_path(path)) continue;
          for (int threads : {1, 3}) {
            std::vector<double> got(expected.size(), -99.0);
            pair_decision_values(data, classes, starts.data(), coefficients.data(),
                                 rho.data(), got.data(), threads);
            for (size_t k = 0; k < got.size(); k++)
              if (!same_value(got[k], expected[k])) {
                problem += "classes " + std::to_string(classes) +
                           (dense_svs ? " dense" : "") + " kernel " +
                           std::to_string(type) + " path " + std::to_string(path) +
                           " threads " + std::to_string(threads) + "; ";
                break;
              }
          }
        }
        osmir_set_dense_code_path(best);
      }
      for (osmir_sparsevector_s* r : owned) osmir_sparsevector_destroy(r);
    }
    expect_true(problem.empty());
  }
}

context("prediction from packed copies") {
  test_that("a matrix packs as its sparse rows do, and packed copies give the same decisions") {
    // Zeros inside and at the end, a signed zero, values that are not
    // finite, and rows of 1e160 with a zero inside (so that no dense kernel
    // takes them) whose norms overflow while their distances do not, so
    // that the radial kernel sums the distance over the rows.
    const double nan = std::nan(""), inf = HUGE_VAL;
    const std::vector<std::vector<double>> matrix_rows = {
        {1.0, 0.0, 2.0}, {0.5, -1.0, 0.0}, {-0.0, 3.0, 1.0}, {nan, 1.0, 2.0},
        {1e160, 0.0, 1e160}, {1e160 + 1e145, 0.0, 1e160}, {0.0, 0.0, 0.0},
        {inf, 0.0, 1.0}};
    const int n = static_cast<int>(matrix_rows.size());
    std::vector<double> by_columns;
    for (int j = 0; j < 3; j++)
      for (const std::vector<double>& row : matrix_rows) by_columns.push_back(row[j]);
    prediction_rows sparse;
    std::vector<osmir_sparsevector_s*> rows;
    sparse.append(rows, matrix_rows);
    packed_rows from_sparse, from_matrix;
    pack_rows(from_sparse, rows.data(), n);
    pack_matrix_rows(by_columns.data(), n, 3, n, from_matrix);
    expect_true(from_matrix.start == from_sparse.start);
    expect_true(from_matrix.index == from_sparse.index);
    expect_true(from_matrix.dense == from_sparse.dense);
    expect_true(from_matrix.finite == from_sparse.finite);
    expect_true(from_matrix.width == from_sparse.width);
    expect_true(from_matrix.count == n);
    bool same_values = from_matrix.value.size() == from_sparse.value.size();
    for (size_t k = 0; same_values && k < from_matrix.value.size(); k++)
      same_values = same_value(from_matrix.value[k], from_sparse.value[k]);
    expect_true(same_values);
    // The first five rows of a taller matrix.
    packed_rows first;
    pack_matrix_rows(by_columns.data(), n, 3, 5, first);
    const bool five = first.count == 5 && first.start.size() == 6 &&
                      first.start.back() == from_sparse.start[5];
    expect_true(five);

    for (int type = 0; type <= 3; type++) {
      decision_data data;
      data.kernel = {type, 0.7, 2.0, 0.1};
      data.rows = rows.data();
      data.m = n;
      data.svs = rows.data() + 4;
      data.msv = 4;
      data.columns = 3;
      std::vector<double> norms, packed_norms;
      squared_norms(data.kernel, rows.data(), n, norms);
      squared_norms(data.kernel, from_sparse, packed_norms);
      bool same_norms = norms.size() == packed_norms.size();
      for (size_t k = 0; same_norms && k < norms.size(); k++)
        same_norms = same_value(norms[k], packed_norms[k]);
      expect_true(same_norms);
      data.row_norms = norms.data();
      data.sv_norms = norms.data() + 4;
      const double alpha[4] = {0.5, -1.0, 0.25, 2.0};
      std::vector<double> direct(static_cast<size_t>(n)), packed(static_cast<size_t>(n));
      decision_values(data, alpha, 0.1, direct.data());
      packed_rows svs;
      pack_matrix_rows(by_columns.data() + 4, n, 3, 4, svs);
      data.packed = &from_matrix;
      data.packed_svs = &svs;
      data.rows = nullptr;
      data.svs = nullptr;
      decision_values(data, alpha, 0.1, packed.data());
      bool same = true;
      for (int i = 0; i < n; i++) same = same && same_value(direct[i], packed[i]);
      expect_true(same);
      // The rows of 1e160 meet finite radial values by the summed distance.
      const bool finite = std::isfinite(direct[4]) && std::isfinite(direct[5]);
      if (type == 2) expect_true(finite);
    }
  }
}

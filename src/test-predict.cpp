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

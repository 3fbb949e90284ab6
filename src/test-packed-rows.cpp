/*
 * Checks packed copies of sparse rows and the per-thread scratch arrays used to multiply them.
 * Each dot product is taken in two ways: by merging the indices of two packed rows, and by
 * scattering one row into a dense array and gathering the other row's indices from it. The two
 * must agree to the last bit for finite rows. The scratch array has to be all +0.0 before a
 * scatter, so every scatter is paired with an unscatter of the same row.
 */
#include "driver/packed_rows.h"
#include "support/vector.h"

#include <testthat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<int, double>> pairs;

// Sparse rows holding exactly the given pairs (explicit zeros included),
// packed; the rows are destroyed with the object.
struct packed_fixture {
  // Owned here and released in the destructor, so the fixture must not be copied: two objects
  // would destroy the same vectors.
  std::vector<osmir_sparsevector_s*> rows;
  packed_rows copy;
  explicit packed_fixture(const std::vector<pairs>& list) {
    for (const pairs& row : list) {
      osmir_sparsevector_s* v = osmir_sparsevector_create();
      for (const std::pair<int, double>& p : row)
        osmir_sparsevector_set(v, p.first, p.second);
      rows.push_back(v);
    }
    pack_rows(copy, rows.data(), static_cast<int>(rows.size()));
  }
  ~packed_fixture() {
    for (osmir_sparsevector_s* v : rows) osmir_sparsevector_destroy(v);
  }
};

// Compares representations because == calls -0.0 and +0.0 equal and a NaN unequal to itself.
bool same_bits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

}  // namespace

context("packed rows") {
  test_that("a gathered dot product is the merge's bit for bit") {
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Explicit zeros of both signs, products that cancel to +0.0, indices
    // on one side only, a row with no pairs.
    const std::vector<pairs> list = {
        {{0, -0.0}, {2, 1.0}, {5, 3.0}, {9, -2.0}},
        {{0, 1.0}, {2, -1.0}, {3, 7.0}, {5, 0.0}, {9, 0.5}},
        {{1, -0.0}, {2, 1.0}, {4, 0.0}, {9, 1.0}},
        {{0, -1.0}, {3, -0.0}, {5, -1e300}, {9, 1e300}},
        {{2, tiny}, {5, -tiny}, {8, 0.1}, {9, 0.2}},
        {},
        {{0, -3.0}, {1, -0.0}, {2, -0.0}, {3, -0.0}, {4, -0.0}},
    };
    packed_fixture f(list);
    // The width is the highest index plus one, here 9 + 1; the empty row adds nothing to it.
    expect_true(f.copy.width == 10);
    std::vector<double> scratch(static_cast<size_t>(f.copy.width), 0.0);
    const int n = static_cast<int>(list.size());
    // Runs over all 7 * 7 ordered pairs, so each row is met both as the scattered and as the
    // gathered side, and also against itself.
    for (int i = 0; i < n; i++) {
      scatter_row(f.copy, i, scratch.data());
      for (int j = 0; j < n; j++) {
        const double merged = packed_dot_product(f.copy, i, f.copy, j);
        const double gathered = gathered_dot_product(scratch.data(), f.copy, j);
        expect_true(same_bits(gathered, merged));
      }
      unscatter_row(f.copy, i, scratch.data());
      // A value left behind would enter the products of the next row i; the bit comparison also
      // catches a leftover -0.0.
      for (double value : scratch) expect_true(same_bits(value, 0.0));
    }
    // Products of -0.0 only: the sum stays +0.0.
    expect_false(std::signbit(packed_dot_product(f.copy, 6, f.copy, 2)));
  }

  test_that("rows with a value that is not finite are marked, the others not") {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    packed_fixture f({{{0, 1.0}, {3, inf}}, {{1, nan}}, {{2, 1.0}}, {}});
    expect_true(f.copy.finite[0] == 0);
    expect_true(f.copy.finite[1] == 0);
    expect_true(f.copy.finite[2] == 1);
    expect_true(f.copy.finite[3] == 1);
    expect_true(f.copy.width == 4);
    // Gathering the infinite row would meet 0 * Inf where the merge skips.
    std::vector<double> scratch(4, 0.0);
    scatter_row(f.copy, 2, scratch.data());
    // Row 2 holds only index 2 and row 0 only 0 and 3, so the merge multiplies nothing. The gather
    // computes 0 * 1.0 + 0 * Inf, which is NaN.
    expect_true(packed_dot_product(f.copy, 2, f.copy, 0) == 0.0);
    expect_true(std::isnan(gathered_dot_product(scratch.data(), f.copy, 0)));
    // Comes before the clear, because the row to undo is looked up in the packed copy.
    unscatter_row(f.copy, 2, scratch.data());
    clear_packed_rows(f.copy);
    expect_true(f.copy.width == 0);
    expect_true(f.copy.finite.empty());
  }

  test_that("scatter arrays exist per thread up to the width limit") {
    scatter_arrays arrays;
    prepare_scatter_arrays(arrays, 3, 100);
    expect_true(arrays.per_thread.size() == 3);
    expect_true(arrays.width == 100);
    double* mine = thread_scatter_array(arrays);
    expect_true(mine == arrays.per_thread[0].data());
    for (const std::vector<double>& a : arrays.per_thread) {
      expect_true(a.size() == 100);
      for (double value : a) expect_true(value == 0.0);
    }
    // Narrower rows keep the arrays; wider ones replace them.
    prepare_scatter_arrays(arrays, 1, 50);
    expect_true(arrays.per_thread.size() == 3);
    expect_true(arrays.width == 100);
    // Fewer threads but wider rows: the count drops from 3 to 2, so the old set is replaced, not
    // extended.
    prepare_scatter_arrays(arrays, 2, 200);
    expect_true(arrays.per_thread.size() == 2);
    expect_true(arrays.width == 200);
    expect_true(arrays.per_thread[1].size() == 200);
    // Rows wider than the limit, or without columns, get none.
    prepare_scatter_arrays(arrays, 2, scatter_width_limit + 1);
    expect_true(arrays.per_thread.empty());
    expect_true(arrays.width == 0);
    expect_true(thread_scatter_array(arrays) == nullptr);
    // At the width limit, no more arrays than the byte limit holds.
    const std::size_t fit =
        scatter_bytes_limit / (sizeof(double) * scatter_width_limit);
    // With a fit of 0 there would be no per_thread[0] to read below.
    expect_true(fit >= 1);
    // Asks for three arrays more than fit, so that the byte limit and not the thread count
    // decides.
    prepare_scatter_arrays(arrays, static_cast<int>(fit) + 3,
                           scatter_width_limit);
    expect_true(arrays.per_thread.size() == fit);
    expect_true(arrays.per_thread[0].size() == scatter_width_limit);
    clear_scatter_arrays(arrays);
    prepare_scatter_arrays(arrays, 2, 0);
    expect_true(thread_scatter_array(arrays) == nullptr);
  }
}

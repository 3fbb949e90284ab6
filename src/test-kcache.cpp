#include "solver/kcache.h"
#include "support/dense_kernel.h"
#include "support/messages.h"
#include "test-support.h"

#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A kernel over points on a curve that counts its calls and flags any call
// for a pair whose value the cache already holds.
struct counting_kernel {
  osmir_kcache_s* cache = nullptr;
  long calls = 0;
  long repeated = 0;  // calls for a value that was still cached
};

double point_x(int e) { return std::sin(1.3 * e); }
double point_y(int e) { return std::cos(0.7 * e) + 0.01 * e; }

double true_kernel(int i, int j) {
  double dx = point_x(i) - point_x(j), dy = point_y(i) - point_y(j);
  return std::exp(-(dx * dx + dy * dy));
}

double counted_kernel(int i, int j, void* closure) {
  counting_kernel* k = static_cast<counting_kernel*>(closure);
  k->calls++;
  osmir_kcache_s* c = k->cache;
  if (c && i < c->range && j < c->range) {
    if (i == j && c->row_len[i] >= 0) k->repeated++;
    if (i != j && c->i2r[i] < c->row_len[j]) k->repeated++;
  }
  return true_kernel(i, j);
}

// The same kernel over twins: examples e and e + 10 are one point.
double twin_kernel(int i, int j, void* closure) {
  static_cast<counting_kernel*>(closure)->calls++;
  return true_kernel(i % 10, j % 10);
}

osmir_kcache_s* make_cache(counting_kernel& k) {
  osmir_kcache_s* c = osmir_kcache_create(counted_kernel, &k);
  k.cache = c;
  return c;
}

const int record_bytes = static_cast<int>(sizeof(osmir_kcache_s));

// Each row with entries is in the bucket of its length, once, and no
// other row is.
std::string check_held_list(const osmir_kcache_s* c) {
  int with_entries = 0;
  for (int e = 0; e < c->range; e++) {
    const int slot = c->held_slot[e];
    if (c->row_len[e] > 0) {
      with_entries++;
      const int b = c->row_len[e] / 16;
      if (slot < 0 || slot >= c->bucket_size[b] || c->bucket_rows[b][slot] != e)
        return "row " + std::to_string(e) + " is not in its bucket";
    } else if (slot != -1) {
      return "row " + std::to_string(e) + " is listed without entries";
    }
  }
  for (int b = 0; b < c->bucket_count; b++)
    if (((c->bucket_used[b / 64] >> (b % 64)) & 1) != (c->bucket_size[b] > 0))
      return "bucket " + std::to_string(b) + " is marked wrongly";
  if (with_entries != c->held_count) return "held count is off";
  return "";
}

// Every structural property the cache promises; returns the first one
// broken, or an empty string.
std::string check_cache(const osmir_kcache_s* c) {
  long entries = 0;
  for (int e = 0; e < c->range; e++) {
    if (c->r2i[c->i2r[e]] != e || c->i2r[c->r2i[e]] != e)
      return "permutation is not a bijection at " + std::to_string(e);
    int n = c->row_len[e];
    if (n >= 0 && c->row_diag[e] != static_cast<float>(true_kernel(e, e)))
      return "wrong diagonal of " + std::to_string(e);
    if (n <= 0 && c->row_vals[e] != nullptr)
      return "storage kept for an empty row " + std::to_string(e);
    for (int p = 0; p < n; p++)
      if (c->row_vals[e][p] != static_cast<float>(true_kernel(e, c->r2i[p])))
        return "wrong entry " + std::to_string(p) + " of row " +
               std::to_string(e);
    if (n > 0) entries += n;
  }
  if (c->cur_bytes != record_bytes + 4 * entries) return "byte count is off";

  // The recency list is a consistent cycle through the sentinel and holds
  // every row with entries.
  std::vector<char> listed(static_cast<size_t>(c->range), 0);
  int steps = 0;
  for (int k = c->lru_next[-1]; k != -1; k = c->lru_next[k]) {
    if (k < 0 || k >= c->range || listed[k] || ++steps > c->range)
      return "recency list is broken";
    if (c->lru_prev[c->lru_next[k]] != k) return "recency links disagree";
    listed[k] = 1;
  }
  if (c->lru_next[c->lru_prev[-1]] != -1) return "sentinel links disagree";
  for (int e = 0; e < c->range; e++) {
    if (c->row_len[e] > 0 && !listed[e])
      return "row " + std::to_string(e) + " is missing from the list";
    if (!listed[e] && (c->lru_next[e] != e || c->lru_prev[e] != e))
      return "unlisted row " + std::to_string(e) + " does not link to itself";
  }
  return check_held_list(c);
}

}  // namespace

context("kernel cache") {
  test_that("random operations keep every stored value and invariant") {
   // Room for a few rows only, so purges and truncations happen often and
   // swaps repair the few rows held from their list; then room for most
   // rows, which swaps find by the rows' lengths.
   for (int budget : {400, 60000}) {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    osmir_kcache_set_maximum_size(c, record_bytes + 4 * budget);
    std::mt19937 rng(20261222);
    int dense_swaps = 0;
    auto below = [&rng](int n) {
      return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng));
    };

    std::string problem;
    int previous_row = -1, previous_len = 0;
    float* previous_values = nullptr;
    for (int step = 0; step < 4000 && problem.empty(); step++) {
      int op = below(12);
      if (op < 6) {
        // Mostly short rows of the first examples, sometimes long ones.
        int e = below(op == 0 ? 300 : 40);
        int len = op == 0 ? below(320) : below(60);
        float* values = osmir_kcache_query_row(c, e, len);
        if (len > 0 && values != c->row_vals[e]) problem = "row not returned";
        if (previous_row >= 0 && previous_row != e &&
            (c->row_len[previous_row] < previous_len ||
             c->row_vals[previous_row] != previous_values))
          problem = "the previous row was dropped by the next query";
        previous_row = e;
        previous_len = len;
        previous_values = values;
      } else {
        previous_row = -1;
        if (op >= 6 && op <= 8 && c->held_count * 8 >= c->range) dense_swaps++;
        if (op == 6) osmir_kcache_swap_rr(c, below(80), below(80));
        if (op == 7) osmir_kcache_swap_ii(c, below(80), below(80));
        if (op == 8) osmir_kcache_swap_ri(c, below(80), below(80));
        if (op == 10) {
          // A random rearrangement of a random segment.
          int first = below(60), count = 1 + below(80);
          std::vector<int> order(static_cast<size_t>(count));
          for (int t = 0; t < count; t++) order[t] = first + t;
          std::shuffle(order.begin(), order.end(), rng);
          osmir_kcache_permute(c, first, count, order.data());
        }
        if (op == 9) {
          int i = below(700), j = below(700);
          int bytes = c->cur_bytes, range = c->range;
          std::vector<int> order = recency_order(c);
          double v = osmir_kcache_query(c, i, j);
          double exact = true_kernel(i, j);
          if (v != exact && v != static_cast<double>(static_cast<float>(exact)))
            problem = "query returned a wrong value";
          if (c->cur_bytes != bytes || c->range != range ||
              recency_order(c) != order)
            problem = "query changed the cache";
        }
        if (op == 11) {
          const int e = below(300);
          const int before = osmir_kcache_status_row(c, e);
          osmir_kcache_drop_row(c, e);
          if (osmir_kcache_status_row(c, e) != 0 ||
              (before > 0 && c->lru_next[e] != e))
            problem = "a dropped row kept entries or its place";
        }
      }
      if (problem.empty()) problem = check_cache(c);
    }
    expect_true(problem.empty());
    expect_true(k.repeated == 0);
    expect_true(c->range == 512);
    // The large budget holds enough rows for swaps to scan every length.
    expect_true((budget == 400 || dense_swaps > 100));
    // Rows carried over to a new cache are held there and no longer here.
    std::vector<int> keep = {3, 17, 40, 41, 299};
    osmir_kcache_s* carried = osmir_kcache_carry(c, keep.data(), 5);
    expect_true(check_held_list(c).empty());
    expect_true(check_held_list(carried).empty());
    osmir_kcache_destroy(carried);
    osmir_kcache_destroy(c);
   }
  }

  test_that("a new cache is empty and extends its range in doubling steps") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    expect_true(osmir_kcache_get_current_size(c) == record_bytes);
    expect_true(osmir_kcache_get_maximum_size(c) == 268435456);
    expect_true(osmir_kcache_status_row(c, 0) == 0);
    expect_true(osmir_kcache_status_row(c, 10000) == 0);
    int* r2i = osmir_kcache_r2i(c, 1);
    expect_true(c->range == 256);
    bool identity = true;
    for (int p = 0; p < 256; p++) identity = identity && r2i[p] == p;
    expect_true(identity);
    osmir_kcache_i2r(c, 1025);
    expect_true(c->range == 2048);
    expect_true(k.calls == 0);
    osmir_kcache_destroy(c);
  }

  test_that("a row of length 0 computes only the diagonal") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    osmir_kcache_query_row(c, 3, 5);
    long calls = k.calls;
    expect_true(osmir_kcache_query_row(c, 7, 0) == nullptr);
    expect_true(k.calls == calls + 1);
    expect_true(c->row_len[7] == 0);
    expect_true(c->lru_next[-1] == 7);
    expect_true(osmir_kcache_get_current_size(c) == record_bytes + 4 * 5);
    osmir_kcache_destroy(c);
  }

  test_that("rows reuse the diagonal, the symmetric entry and stored rows") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    float* row2 = osmir_kcache_query_row(c, 2, 6);
    expect_true(k.calls == 6);  // K(2,2), then positions 0, 1, 3, 4, 5
    osmir_kcache_query_row(c, 4, 6);
    // K(4,4); positions 0, 1, 3, 5 by the kernel; 2 copied from row 2;
    // 4 from the diagonal.
    expect_true(k.calls == 6 + 5);
    expect_true(c->row_vals[4][2] == row2[4]);
    expect_true(osmir_kcache_query_row(c, 2, 4) == row2);
    expect_true(k.calls == 11);
    expect_true(c->lru_next[-1] == 2);
    // Growing keeps the old entries and computes only the new ones.
    osmir_kcache_query_row(c, 2, 8);
    expect_true(k.calls == 11 + 2);
    expect_true(osmir_kcache_status_row(c, 2) == 8);
    expect_true(check_cache(c).empty());
    expect_true(k.repeated == 0);
    osmir_kcache_destroy(c);
  }

  test_that("a row is copied from its twin's as far as that reaches") {
    counting_kernel k;
    osmir_kcache_s* c = osmir_kcache_create(twin_kernel, &k);
    c->twin = 10;
    const float* row3 = osmir_kcache_query_row(c, 3, 6);
    expect_true(k.calls == 6);
    const float* row13 = osmir_kcache_query_row(c, 13, 8);
    // K(13,13), then positions 6 and 7; 0 .. 5 come from row 3.
    expect_true(k.calls == 6 + 3);
    for (int p = 0; p < 6; p++) expect_true(row13[p] == row3[p]);
    for (int p = 6; p < 8; p++)
      expect_true(row13[p] == static_cast<float>(true_kernel(3, p)));
    // And back: row 3 grows from row 13 without a kernel call.
    osmir_kcache_query_row(c, 3, 8);
    expect_true(k.calls == 9);
    osmir_kcache_destroy(c);
  }

  test_that("a purge drops the oldest rows but never the last two used") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    for (int e = 0; e < 4; e++) osmir_kcache_query_row(c, e, 10);
    // Room for less than two rows: the two newest stay, above the budget.
    osmir_kcache_set_maximum_size(c, record_bytes + 4 * 15);
    expect_true(osmir_kcache_status_row(c, 0) == 0);
    expect_true(osmir_kcache_status_row(c, 1) == 0);
    expect_true(osmir_kcache_status_row(c, 2) == 0);
    expect_true(osmir_kcache_status_row(c, 3) == 10);
    float* a = osmir_kcache_query_row(c, 5, 10);
    float* b = osmir_kcache_query_row(c, 6, 10);
    expect_true(osmir_kcache_status_row(c, 5) == 10);
    expect_true(c->row_vals[5] == a);
    expect_true(c->row_vals[6] == b);
    expect_true(osmir_kcache_status_row(c, 3) == 0);
    expect_true(osmir_kcache_get_current_size(c) == record_bytes + 4 * 20);
    // A dropped row keeps its diagonal.
    long calls = k.calls;
    osmir_kcache_query_row(c, 0, 0);
    expect_true(k.calls == calls);
    expect_true(check_cache(c).empty());
    osmir_kcache_destroy(c);
  }

  test_that("a discarded row is served until it is the first one dropped") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    osmir_kcache_query_row(c, 1, 4);
    osmir_kcache_query_row(c, 2, 4);
    osmir_kcache_query_row(c, 3, 4);
    osmir_kcache_discard_row(c, 3);
    expect_true(c->lru_prev[-1] == 3);
    expect_true(osmir_kcache_status_row(c, 3) == 4);
    std::vector<int> order = recency_order(c);
    osmir_kcache_query_row(c, 9, 0);
    osmir_kcache_discard_row(c, 9);  // no entries: nothing happens
    osmir_kcache_discard_row(c, 5000);
    order.insert(order.begin(), 9);
    expect_true(recency_order(c) == order);
    osmir_kcache_set_maximum_size(c, record_bytes + 4 * 8);
    expect_true(osmir_kcache_status_row(c, 3) == 0);
    expect_true(osmir_kcache_status_row(c, 1) == 4);
    expect_true(osmir_kcache_status_row(c, 2) == 4);
    osmir_kcache_destroy(c);
  }

  test_that("freed blocks are taken again by rows of their size, in any cache") {
    osmir_kcache_release_blocks();
    const int lengths[] = {20, 200, 700, 3000};
    std::vector<float*> freed;
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    for (int t = 0; t < 4; t++) {
      freed.push_back(osmir_kcache_query_row(c, t, lengths[t]));
      osmir_kcache_drop_row(c, t);
    }
    // The next row of each size, now in the same cache, then in a new one
    // after the first is destroyed with one row still in it.
    for (int t = 0; t < 4; t++)
      expect_true(osmir_kcache_query_row(c, 10 + t, lengths[t]) == freed[t]);
    expect_true(check_cache(c).empty());
    osmir_kcache_destroy(c);
    counting_kernel k2;
    osmir_kcache_s* d = make_cache(k2);
    for (int t = 3; t >= 0; t--)
      expect_true(osmir_kcache_query_row(d, 20 + t, lengths[t]) == freed[t]);
    // A row of another size gets a block of its own.
    float* other = osmir_kcache_query_row(d, 30, 5000);
    expect_true(std::find(freed.begin(), freed.end(), other) == freed.end());
    expect_true(check_cache(d).empty());
    osmir_kcache_destroy(d);
    osmir_kcache_release_blocks();
  }

  test_that("a single query never stores and reads any stored orientation") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    double fresh = osmir_kcache_query(c, 1, 2);
    expect_true(fresh == true_kernel(1, 2));
    expect_true(c->range == 0);
    osmir_kcache_query_row(c, 2, 3);
    long calls = k.calls;
    float stored = static_cast<float>(true_kernel(1, 2));
    expect_true(osmir_kcache_query(c, 1, 2) == stored);  // from row 2
    expect_true(osmir_kcache_query(c, 2, 1) == stored);
    expect_true(osmir_kcache_query(c, 2, 2) == static_cast<float>(true_kernel(2, 2)));
    expect_true(k.calls == calls);
    expect_true(osmir_kcache_query(c, 2, 300) == true_kernel(2, 300));
    expect_true(c->range == 256);
    osmir_kcache_destroy(c);
  }

  test_that("a swap moves entries or shortens rows, never leaves them wrong") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    osmir_kcache_query_row(c, 0, 8);
    osmir_kcache_query_row(c, 5, 3);
    osmir_kcache_query_row(c, 7, 6);
    osmir_kcache_swap_ri(c, 1, 7);
    expect_true((c->r2i[1] == 7 && c->i2r[7] == 1));
    expect_true((c->r2i[7] == 1 && c->i2r[1] == 7));
    expect_true(osmir_kcache_status_row(c, 0) == 8);  // both entries swapped
    expect_true(osmir_kcache_status_row(c, 5) == 3);  // repaired from row 7
    expect_true(osmir_kcache_status_row(c, 7) == 6);  // its own diagonal
    osmir_kcache_swap_rr(c, 2, 2);
    osmir_kcache_swap_ii(c, 0, 5);
    expect_true(check_cache(c).empty());
    expect_true(k.repeated == 0);
    osmir_kcache_destroy(c);
  }

  test_that("an exchange shared among threads repairs as one thread does") {
    // Enough rows that reach the exchanged positions for a team of two;
    // the odd rows end between them, so they are repaired from the
    // symmetric entries or cut.
    counting_kernel k1, k2;
    osmir_kcache_s* one = make_cache(k1);
    osmir_kcache_s* two = make_cache(k2);
    osmir_kcache_set_threads(two, 2);
    const int rows = 17000;
    for (osmir_kcache_s* c : {one, two})
      for (int e = 0; e < rows; e++) osmir_kcache_query_row(c, e, e % 2 ? 5 : 12);
    for (osmir_kcache_s* c : {one, two}) {
      osmir_kcache_swap_rr(c, 3, 9);
      osmir_kcache_swap_rr(c, 9, 4);
      osmir_kcache_swap_rr(c, 0, 11);
    }
    bool same = one->cur_bytes == two->cur_bytes;
    for (int e = 0; e < rows && same; e++) {
      same = one->row_len[e] == two->row_len[e];
      for (int p = 0; p < one->row_len[e] && same; p++)
        same = one->row_vals[e][p] == two->row_vals[e][p];
    }
    expect_true(same);
    expect_true(osmir_kcache_status_row(one, 101) < 5);  // an odd row was cut
    expect_true(check_cache(two).empty());
    osmir_kcache_destroy(one);
    osmir_kcache_destroy(two);
  }

  test_that("a permutation gives the positions of the swaps it composes") {
    counting_kernel k;
    osmir_kcache_s* swapped = make_cache(k);
    counting_kernel k2;
    osmir_kcache_s* permuted = make_cache(k2);
    for (osmir_kcache_s* c : {swapped, permuted}) {
      osmir_kcache_query_row(c, 0, 40);   // covers every moved position
      osmir_kcache_query_row(c, 12, 25);  // ends inside them
      osmir_kcache_query_row(c, 30, 9);   // ends before them
      osmir_kcache_query_row(c, 33, 34);
    }
    // The moves of a shrink: from position 10 on, pinned ones to the end.
    const int swaps[][2] = {{10, 39}, {10, 38}, {14, 37}, {20, 36}, {31, 35}};
    std::vector<int> order(40);
    for (int p = 0; p < 40; p++) order[p] = p;
    for (const auto& s : swaps) {
      osmir_kcache_swap_rr(swapped, s[0], s[1]);
      std::swap(order[s[0]], order[s[1]]);
    }
    long calls = k2.calls;
    osmir_kcache_permute(permuted, 10, 30, order.data() + 10);
    expect_true(k2.calls == calls);
    bool same = true;
    for (int p = 0; p < 256; p++)
      same = same && swapped->r2i[p] == permuted->r2i[p] &&
             swapped->i2r[p] == permuted->i2r[p];
    expect_true(same);
    expect_true(osmir_kcache_status_row(permuted, 0) == 40);
    expect_true(osmir_kcache_status_row(permuted, 30) == 9);
    // Rows that end inside the moved positions are cut at the first one
    // whose new entry they do not hold.
    expect_true(osmir_kcache_status_row(permuted, 12) == 10);
    expect_true(osmir_kcache_status_row(permuted, 33) == 10);
    expect_true(check_cache(permuted).empty());
    expect_true(check_cache(swapped).empty());
    osmir_kcache_permute(permuted, 0, 0, nullptr);
    expect_true(check_cache(permuted).empty());
    osmir_kcache_destroy(swapped);
    osmir_kcache_destroy(permuted);
  }

  test_that("a row kernel gets every missing entry of a row in one call") {
    struct row_calls {
      long calls = 0;
      long values = 0;
    };
    static row_calls seen;
    seen = row_calls();
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    osmir_kcache_set_row_kernel(
        c, [](int i, const int* js, int count, double* values, void*) {
          seen.calls++;
          seen.values += count;
          for (int t = 0; t < count; t++) values[t] = true_kernel(i, js[t]);
        });
    osmir_kcache_query_row(c, 2, 6);
    expect_true(seen.calls == 1);
    expect_true(seen.values == 5);  // all but the diagonal
    expect_true(k.calls == 1);      // the diagonal through kfunc
    osmir_kcache_query_row(c, 4, 6);  // 2 from row 2, 4 its diagonal
    expect_true(seen.values == 5 + 4);
    osmir_kcache_query_row(c, 4, 6);  // held: no call
    osmir_kcache_query_row(c, 3, 0);  // nothing missing: no call
    expect_true(seen.calls == 2);
    // Position 10 lies beyond every row: all four entries are asked for,
    // none read from other rows; then its row grows past its diagonal.
    osmir_kcache_query_row(c, 10, 4);
    expect_true((seen.calls == 3 && seen.values == 9 + 4));
    osmir_kcache_query_row(c, 12, 16);
    expect_true((seen.calls == 4 && seen.values == 13 + 15));
    expect_true(check_cache(c).empty());
    // Filled by the kernel alone: row 5 is asked for whole though rows 2,
    // 4 and 12 hold its entries at positions 2, 4 and 12, and the values
    // are those the copies would give.
    osmir_kcache_set_fill_by_kernel(c, 1);
    const float* row5 = osmir_kcache_query_row(c, 5, 16);
    expect_true((seen.calls == 5 && seen.values == 28 + 15));
    expect_true((row5[2] == c->row_vals[2][5] && row5[12] == c->row_vals[12][5]));
    expect_true(check_cache(c).empty());
    osmir_kcache_destroy(c);
  }

  test_that("a row filled by the kernel alone asks for each missing entry once") {
    static long asked;
    // Example 3 sits at position 3; each case grows its row from one
    // length to another, its own position before, at either end of,
    // inside or beyond the entries that are missing.
    // On every code path of the conversion to single precision.
    const struct {
      int from, to;
    } cases[] = {{0, 9}, {4, 9}, {3, 9}, {0, 4}, {0, 3}, {1, 23}, {5, 23}};
    const int best = osmir_dense_code_path();
    for (int path = 0; osmir_set_dense_code_path(path); path++)
    for (const auto& g : cases) {
      counting_kernel k;
      osmir_kcache_s* c = make_cache(k);
      osmir_kcache_set_fill_by_kernel(c, 1);
      osmir_kcache_set_row_kernel(
          c, [](int i, const int* js, int count, double* values, void*) {
            asked += count;
            for (int t = 0; t < count; t++) values[t] = true_kernel(i, js[t]);
          });
      osmir_kcache_query_row(c, 3, g.from);
      asked = 0;
      osmir_kcache_query_row(c, 3, g.to);
      const bool own_missing = g.from <= 3 && 3 < g.to;
      expect_true(asked == g.to - g.from - (own_missing ? 1 : 0));
      expect_true(check_cache(c).empty());
      osmir_kcache_destroy(c);
    }
    osmir_set_dense_code_path(best);
  }

  test_that("argument checks fail with their unit and line") {
    counting_kernel k;
    osmir_kcache_s* c = make_cache(k);
    osmir_kcache_s* none = nullptr;
    struct {
      std::function<void()> call;
      const char* text;
    } cases[] = {
        {[&] { osmir_kcache_query(c, -1, 0); }, "Assertion failed: kcache:306\n\n"},
        {[&] { osmir_kcache_query(c, 0, -1); }, "Assertion failed: kcache:307\n\n"},
        {[&] { osmir_kcache_query_row(c, -1, 0); }, "Assertion failed: kcache:344\n\n"},
        {[&] { osmir_kcache_status_row(none, 0); }, "Assertion failed: kcache:389\n\n"},
        {[&] { osmir_kcache_status_row(c, -1); }, "Assertion failed: kcache:390\n\n"},
        {[&] { osmir_kcache_discard_row(none, 0); }, "Assertion failed: kcache:399\n\n"},
        {[&] { osmir_kcache_discard_row(c, -2); }, "Assertion failed: kcache:400\n\n"},
        {[&] { osmir_kcache_set_maximum_size(none, 5); }, "Assertion failed: kcache:415\n\n"},
        {[&] { osmir_kcache_set_maximum_size(c, 0); }, "Assertion failed: kcache:416\n\n"},
        {[&] { osmir_kcache_set_maximum_size(c, -3); }, "Assertion failed: kcache:416\n\n"},
        {[&] { osmir_kcache_get_maximum_size(none); }, "Assertion failed: kcache:424\n\n"},
        {[&] { osmir_kcache_get_current_size(none); }, "Assertion failed: kcache:431\n\n"},
    };
    for (auto& one : cases) {
      console_capture console;
      expect_true(error_message(one.call) == "error.");
      expect_true(console.text() == one.text);
    }
    expect_true(osmir_kcache_get_maximum_size(c) == 268435456);
    osmir_kcache_destroy(c);
    osmir_kcache_destroy(nullptr);
  }
}

// The packed copy of sparse rows and its dot product.
#include "driver/packed_rows.h"

#include <cmath>
#ifdef _OPENMP
#include <omp.h>
#endif

// The first pass reads just the pair counts, so that both blocks are reserved once; the second
// walks each row's linked list and appends its pairs in list order.
void pack_rows(packed_rows& copy, const osmir_sparsevector_s* const* rows,
               int n) {
  clear_packed_rows(copy);
  if (n <= 0) return;
  std::size_t pairs = 0;
  for (int r = 0; r < n; r++) pairs += static_cast<std::size_t>(rows[r]->npairs);
  copy.start.reserve(static_cast<std::size_t>(n) + 1);
  copy.dense.reserve(static_cast<std::size_t>(n));
  copy.finite.reserve(static_cast<std::size_t>(n));
  copy.index.reserve(pairs);
  copy.value.reserve(pairs);
  int width = 0;
  // Each row appends its end, which is also the next row's begin: rows of 2, 0 and 3 pairs give 0,
  // 2, 2, 5.
  copy.start.push_back(0);
  for (int r = 0; r < n; r++) {
    bool dense = true;
    bool finite = true;
    int expected = 0;
    for (const osmir_sparsevector_pair_s* p = rows[r]->pairs; p; p = p->next) {
      copy.index.push_back(p->index);
      copy.value.push_back(p->data);
      // Indices 0, 1, 3 fail at the third pair, where 2 was expected. A row without pairs stays
      // dense and finite.
      dense = dense && p->index == expected++;
      finite = finite && std::isfinite(p->data);
      if (p->index >= width) width = p->index + 1;
    }
    copy.start.push_back(copy.index.size());
    copy.dense.push_back(dense ? 1 : 0);
    copy.finite.push_back(finite ? 1 : 0);
  }
  copy.width = width;
  copy.count = n;
}

void clear_packed_rows(packed_rows& copy) {
  // clear() would keep the capacity; the swap hands the storage to a temporary that frees it at
  // once.
  std::vector<std::size_t>().swap(copy.start);
  std::vector<int>().swap(copy.index);
  std::vector<double>().swap(copy.value);
  std::vector<unsigned char>().swap(copy.dense);
  std::vector<unsigned char>().swap(copy.finite);
  copy.width = 0;
  copy.count = 0;
}

void prepare_scatter_arrays(scatter_arrays& arrays, int threads,
                            std::size_t width) {
  if (width == 0 || width > scatter_width_limit) {
    clear_scatter_arrays(arrays);
    return;
  }
  if (arrays.width < width) {
    // Arrays too short for the rows: every one is made anew.
    clear_scatter_arrays(arrays);
    arrays.width = width;
  }
  // Uses the width of the arrays held, which may exceed the one asked for. At the limit of 2^20
  // columns an array takes 8 MB, so two fit.
  const std::size_t fit = scatter_bytes_limit / (sizeof(double) * arrays.width);
  std::size_t count = threads > 1 ? static_cast<std::size_t>(threads) : 1;
  if (count > fit) count = fit;
  while (arrays.per_thread.size() < count)
    arrays.per_thread.emplace_back(arrays.width, 0.0);
}

void clear_scatter_arrays(scatter_arrays& arrays) {
  std::vector<std::vector<double>>().swap(arrays.per_thread);
  arrays.width = 0;
}

double* thread_scatter_array(scatter_arrays& arrays) {
#ifdef _OPENMP
  // Inner teams number their threads from 0 again, so threads of different teams would share one
  // array.
  if (omp_get_level() > 1) return nullptr;
  const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
#else
  const std::size_t thread = 0;
#endif
  return thread < arrays.per_thread.size() ? arrays.per_thread[thread].data()
                                           : nullptr;
}

double packed_dot_product(const packed_rows& a, int i, const packed_rows& b,
                          int j) {
  const std::size_t a_begin = a.start[i], a_end = a.start[i + 1];
  const std::size_t b_begin = b.start[j], b_end = b.start[j + 1];
  double sum = 0.0;
  // Dense rows of equal length n both have the indices 0 .. n - 1, so slots match without
  // comparing.
  if (a.dense[i] && b.dense[j] && a_end - a_begin == b_end - b_begin) {
    // The same indices on both sides: the merge would pair them one by one.
    const double* va = a.value.data() + a_begin;
    const double* vb = b.value.data() + b_begin;
    const std::size_t n = a_end - a_begin;
    for (std::size_t k = 0; k < n; k++) sum += va[k] * vb[k];
    return sum;
  }
  const int* a_index = a.index.data();
  const int* b_index = b.index.data();
  const double* a_value = a.value.data();
  const double* b_value = b.value.data();
  std::size_t p = a_begin, q = b_begin;
  // Relies on increasing indices: 0, 2, 5 against 2, 3, 5 multiplies at 2 and 5 only. Once one row
  // ends, the other's remaining pairs have no partner.
  while (p < a_end && q < b_end) {
    int ia = a_index[p];
    int ib = b_index[q];
    if (ia == ib) {
      sum += a_value[p] * b_value[q];
      p++;
      q++;
    } else if (ia < ib) {
      p++;
    } else {
      q++;
    }
  }
  return sum;
}

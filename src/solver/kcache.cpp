// Kernel cache. Rows are keyed by example index, their entries by position;
// the recency list runs through lru_next/lru_prev with sentinel slot -1
// (lru_next[-1] is the most recently used row). Sizes are bytes.
#include "solver/kcache.h"

#include "support/dense_kernel.h"
#include "support/messages.h"
#include "support/tasks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(OSMIR_PORTABLE_ONLY)
#include <immintrin.h>
#endif

static const int kcache_default_max_bytes = 268435456;  // 256 MiB
static const int kcache_min_range = 256;
// An exchange of positions shares the rows out among the threads only
// where each gets at least this many: a scan of fewer costs less than
// waking the team, and a region for every exchange, with little work in
// it, waits long on any thread that another process holds off its core.
static const int kcache_rows_per_thread = 8192;
static const int kcache_max_team = 64;
// Rows are kept in buckets of this many lengths.
static const int kcache_bucket_width = 16;

static const char* const malloc_failed = "Function malloc() has returned zero\n";
static const char* const realloc_failed = "Function realloc has returned zero\n";

// ---- recency list ---------------------------------------------------------

static void lru_remove(osmir_kcache_s* self, int e) {
  int next = self->lru_next[e];
  int prev = self->lru_prev[e];
  self->lru_next[prev] = next;
  self->lru_prev[next] = prev;
  self->lru_next[e] = e;
  self->lru_prev[e] = e;
}

// Links e just after slot `after` (-1: most recently used end).
static void lru_link_after(osmir_kcache_s* self, int e, int after) {
  int next = self->lru_next[after];
  self->lru_next[e] = next;
  self->lru_prev[e] = after;
  self->lru_prev[next] = e;
  self->lru_next[after] = e;
}

static void lru_make_newest(osmir_kcache_s* self, int e) {
  lru_remove(self, e);
  lru_link_after(self, e, -1);
}

static void lru_make_oldest(osmir_kcache_s* self, int e) {
  lru_remove(self, e);
  lru_link_after(self, e, self->lru_prev[-1]);
}

// ---- storage --------------------------------------------------------------

// Grows *array to count elements of the given size; on failure the old
// allocation is kept, so the cache can still be destroyed.
static void grow_array(void** array, size_t count, size_t element_size) {
  void* grown = std::realloc(*array, count * element_size);
  if (!grown) osmir_error(realloc_failed);
  *array = grown;
}

// The link arrays are stored from slot -1; *links points at slot 0.
static void grow_links(int** links, int new_range) {
  void* base = *links - 1;
  grow_array(&base, static_cast<size_t>(new_range) + 1, sizeof(int));
  *links = static_cast<int*>(base) + 1;
}

static void extend_range(osmir_kcache_s* self, int n) {
  if (self->range >= n) return;
  int new_range = self->range > kcache_min_range ? self->range : kcache_min_range;
  while (new_range < n) new_range *= 2;

  size_t count = static_cast<size_t>(new_range);
  grow_array(reinterpret_cast<void**>(&self->i2r), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->r2i), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->row_len), count, sizeof(int));
  grow_links(&self->lru_next, new_range);
  grow_links(&self->lru_prev, new_range);
  grow_array(reinterpret_cast<void**>(&self->row_diag), count, sizeof(float));
  grow_array(reinterpret_cast<void**>(&self->row_vals), count, sizeof(float*));
  grow_array(reinterpret_cast<void**>(&self->cut_rows), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->cut_lengths), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->held_slot), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->touched), count, sizeof(int));
  // A row has at most range entries.
  const int buckets = new_range / kcache_bucket_width + 1;
  const size_t bucket_words = static_cast<size_t>(buckets + 63) / 64;
  grow_array(reinterpret_cast<void**>(&self->bucket_rows), buckets, sizeof(int*));
  grow_array(reinterpret_cast<void**>(&self->bucket_size), buckets, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->bucket_capacity), buckets, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->bucket_used), bucket_words,
             sizeof(unsigned long long));
  for (int b = self->bucket_count; b < buckets; b++) {
    self->bucket_rows[b] = nullptr;
    self->bucket_size[b] = 0;
    self->bucket_capacity[b] = 0;
  }
  for (size_t w = static_cast<size_t>(self->bucket_count + 63) / 64;
       w < bucket_words; w++)
    self->bucket_used[w] = 0;
  self->bucket_count = buckets;

  for (int e = self->range; e < new_range; e++) {
    self->i2r[e] = e;
    self->r2i[e] = e;
    self->row_len[e] = -1;
    self->held_slot[e] = -1;
    self->lru_next[e] = e;
    self->lru_prev[e] = e;
    self->row_vals[e] = nullptr;
    self->held_slot[e] = -1;
  }
  self->range = new_range;
}

static void bucket_remove(osmir_kcache_s* self, int e, int b) {
  const int slot = self->held_slot[e];
  const int last = --self->bucket_size[b];
  const int moved = self->bucket_rows[b][last];
  self->bucket_rows[b][slot] = moved;
  self->held_slot[moved] = slot;
  self->held_slot[e] = -1;
  if (last == 0) self->bucket_used[b / 64] &= ~(1ULL << (b % 64));
}

static void bucket_add(osmir_kcache_s* self, int e, int b) {
  if (self->bucket_size[b] == self->bucket_capacity[b]) {
    // The rows of the examples a solver holds mostly share a few lengths,
    // so a bucket in use soon holds dozens.
    const int room = self->bucket_capacity[b] > 0 ? 2 * self->bucket_capacity[b] : 64;
    grow_array(reinterpret_cast<void**>(&self->bucket_rows[b]),
               static_cast<size_t>(room), sizeof(int));
    self->bucket_capacity[b] = room;
  }
  const int slot = self->bucket_size[b]++;
  self->bucket_rows[b][slot] = e;
  self->held_slot[e] = slot;
  self->bucket_used[b / 64] |= 1ULL << (b % 64);
}

// Sets the length of e's row, and keeps the buckets of rows by length.
static void set_row_len(osmir_kcache_s* self, int e, int len) {
  const int old_len = self->row_len[e];
  self->row_len[e] = len;
  const int from = old_len > 0 ? old_len / kcache_bucket_width : -1;
  const int to = len > 0 ? len / kcache_bucket_width : -1;
  if (from == to) return;
  if (from >= 0) {
    bucket_remove(self, e, from);
    self->held_count--;
  }
  if (to >= 0) {
    bucket_add(self, e, to);
    self->held_count++;
  }
}

// Lists in touched the rows with more than `shorter` entries; returns
// their number. Only the bucket of `shorter` itself needs each length
// read; the buckets above it are taken whole, the empty ones skipped by
// their bits.
static int rows_longer_than(osmir_kcache_s* self, int shorter) {
  const int first = (shorter + 1) / kcache_bucket_width;
  if (first >= self->bucket_count) return 0;
  int count = 0;
  const int words = (self->bucket_count + 63) / 64;
  for (int w = first / 64; w < words; w++) {
    unsigned long long bits = self->bucket_used[w];
    if (w == first / 64) bits &= ~0ULL << (first % 64);
    while (bits) {
      const int b = 64 * w + __builtin_ctzll(bits);
      bits &= bits - 1;
      const int* rows = self->bucket_rows[b];
      const int size = self->bucket_size[b];
      if (b == first) {
        for (int t = 0; t < size; t++)
          if (self->row_len[rows[t]] > shorter) self->touched[count++] = rows[t];
      } else {
        std::memcpy(self->touched + count, rows, sizeof(int) * size);
        count += size;
      }
    }
  }
  return count;
}

// Makes each scratch array hold at least n entries, growing them by half
// at least, and from kcache_min_range entries on: the rows of a pass grow
// one entry at a time, and a job's trainings each start a cache anew.
static void ensure_scratch(osmir_kcache_s* self, int n) {
  if (self->scratch_len >= n) return;
  if (n < self->scratch_len + self->scratch_len / 2)
    n = self->scratch_len + self->scratch_len / 2;
  if (n < kcache_min_range) n = kcache_min_range;
  size_t count = static_cast<size_t>(n);
  grow_array(reinterpret_cast<void**>(&self->fill_pos), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->fill_idx), count, sizeof(int));
  grow_array(reinterpret_cast<void**>(&self->fill_vals), count, sizeof(double));
  grow_array(reinterpret_cast<void**>(&self->moved_vals), count, sizeof(float));
  self->scratch_len = n;
}

// A row of len entries lives in a block of row_capacity(len) floats: len
// rounded up to a sixteenth of its largest power of two (at least 16). Rows
// grow a few entries at a time; a row that stays within its block keeps it,
// and blocks of a few sizes only are freed and taken again, where blocks of
// every length left the heap in holes too small for the next row (the heap
// grew to about 1.5 times the budget).
static int row_capacity(int len) {
  int top = 16;
  while (top <= len / 2) top *= 2;
  const int step = top >= 256 ? top / 16 : 16;
  return (len + step - 1) / step * step;
}

// Blocks come in few sizes, each with a class: the multiples of 16 floats
// up to 512, then 16 sizes in each doubling of the length.
static int size_class(int capacity) {
  if (capacity <= 512) return capacity / 16 - 1;
  int top = 512;
  int octave = 0;
  while (top < capacity / 2) {
    top *= 2;
    octave++;
  }
  return 32 + 16 * octave + (capacity - top) / (top / 16) - 1;
}

// Blocks of rows freed on this thread, by size class, for the next rows of
// their sizes in any cache that this thread works on. In a pass, the row
// of every example that the solver turns away is made and freed at once,
// the rows of examples that leave the solver are freed while those of new
// ones are made, and rows that grow leave their blocks to later rows; and
// a job's trainings on one thread make and free the same rows one after
// another. The heap, asked for each block, spent more time splitting and
// joining its chunks than the cache spent on the rows' upkeep (a third of
// a million blocks in a model of letter's 26 classes). Each thread keeps
// at most block_pool_limit bytes; the blocks go back to the heap when the
// thread ends. A block is taken only for a row no longer than its class
// holds, and a row's class never exceeds its block's, so any block in a
// class is large enough.
static const std::size_t block_pool_limit = std::size_t{2} << 20;

struct block_pool {
  // By class, the blocks kept, the last freed last. The blocks are listed
  // here rather than linked through their own first bytes: a block freed
  // long ago is no longer in the processor's caches, and taking it would
  // wait on memory for the link.
  std::vector<std::vector<float*>> blocks;
  std::size_t bytes = 0;  // bytes of the blocks kept

  void release() {
    for (std::vector<float*>& kept : blocks) {
      for (float* block : kept) std::free(block);
      kept.clear();
    }
    bytes = 0;
  }
  ~block_pool() { release(); }
};

static thread_local block_pool pool;

// A block for a row of count entries: one freed before on this thread,
// where one is kept, else a new one.
static float* allocate_floats(osmir_kcache_s*, int count) {
  const int capacity = row_capacity(count);
  const std::size_t c = static_cast<std::size_t>(size_class(capacity));
  if (c < pool.blocks.size() && !pool.blocks[c].empty()) {
    float* values = pool.blocks[c].back();
    pool.blocks[c].pop_back();
    pool.bytes -= sizeof(float) * static_cast<std::size_t>(capacity);
    return values;
  }
  float* values = static_cast<float*>(
      std::malloc(sizeof(float) * static_cast<size_t>(capacity)));
  if (!values) osmir_error(malloc_failed);
  return values;
}

// Keeps the block of a row of len entries for the next row of its size,
// within the limit of the blocks kept; returns whether it did. A block
// whose row holds no entries (a fill that ended in an error) is not kept,
// for its size is not known.
static bool keep_block(float* values, int len) {
  if (len <= 0) return false;
  const int capacity = row_capacity(len);
  const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(capacity);
  if (pool.bytes + bytes > block_pool_limit) return false;
  const std::size_t c = static_cast<std::size_t>(size_class(capacity));
  // Where the list cannot grow, the block goes back to the heap instead.
  try {
    if (c >= pool.blocks.size()) pool.blocks.resize(c + 1);
    pool.blocks[c].push_back(values);
  } catch (const std::bad_alloc&) {
    return false;
  }
  pool.bytes += bytes;
  return true;
}

// Frees the block of a row of len entries: it is kept for the next row of
// its size, or else goes back to the heap. The heap keeps the pages of the
// blocks freed: rows are dropped oldest first while the rows that follow
// are longer, so the holes they leave rarely fit a later row, and at a
// budget of 256 MiB (200k examples) the heap held about 90 MiB more than
// the rows. So after every eighth of the budget freed, the heap's free
// pages go back to the system, but only once the rows and the blocks freed
// since the last time could together exceed the budget: below it the
// holes cost no memory the budget does not allow, and giving their pages
// back only to fault them in again for the next rows was about 6% of a
// training that grows its rows within the budget (11000 faults in 0.35 s
// on 6000 rows).
static void free_floats(osmir_kcache_s* self, float* values, int len) {
  if (!values || keep_block(values, len)) return;
  std::free(values);
#if defined(__GLIBC__)
  if (self->keep_heap || len <= 0) return;
  self->heap_freed += sizeof(float) * static_cast<size_t>(row_capacity(len));
  const size_t budget = static_cast<size_t>(self->max_bytes);
  if (self->heap_freed >= budget / 8 &&
      static_cast<size_t>(self->cur_bytes) + self->heap_freed > budget) {
    self->heap_freed = 0;
    malloc_trim(0);
  }
#else
  (void)self;
#endif
}

// Shortens the row of example e to new_len entries (0 drops it from the list).
static void truncate_row(osmir_kcache_s* self, int e, int new_len) {
  int old_len = self->row_len[e];
  if (old_len <= new_len) return;
  if (new_len <= 0) {
    lru_remove(self, e);
    free_floats(self, self->row_vals[e], old_len);
    self->row_vals[e] = nullptr;
  } else if (row_capacity(new_len) != row_capacity(old_len)) {
    float* shorter = allocate_floats(self, new_len);
    std::memcpy(shorter, self->row_vals[e], sizeof(float) * new_len);
    free_floats(self, self->row_vals[e], old_len);
    self->row_vals[e] = shorter;
  }
  set_row_len(self, e, new_len);
  self->cur_bytes += 4 * (new_len - old_len);
}

// Drops rows from the least recently used end until the size fits; the most
// recently used row of the list always stays.
static void purge(osmir_kcache_s* self) {
  int k = self->lru_prev[-1];
  while (k != self->lru_next[-1]) {
    int newer = self->lru_prev[k];
    truncate_row(self, k, 0);
    if (self->cur_bytes <= self->max_bytes) return;
    k = newer;
  }
}

// ---- lifecycle ------------------------------------------------------------

osmir_kcache_s* osmir_kcache_create(osmir_kernel_fn kfunc, void* closure) {
  osmir_kcache_s* self =
      static_cast<osmir_kcache_s*>(std::calloc(1, sizeof(osmir_kcache_s)));
  if (!self) osmir_error(malloc_failed);
  self->kfunc = kfunc;
  self->kclosure = closure;
  self->cur_bytes = static_cast<int>(sizeof(osmir_kcache_s));
  self->max_bytes = kcache_default_max_bytes;

  int* next = static_cast<int*>(std::malloc(sizeof(int)));
  int* prev = static_cast<int*>(std::malloc(sizeof(int)));
  if (!next || !prev) {
    std::free(next);
    std::free(prev);
    std::free(self);
    osmir_error(malloc_failed);
  }
  next[0] = -1;
  prev[0] = -1;
  self->lru_next = next + 1;
  self->lru_prev = prev + 1;
  return self;
}

void osmir_kcache_destroy(osmir_kcache_s* self) {
  if (!self) return;
  for (int e = 0; e < self->range; e++)
    if (self->row_vals[e] && !keep_block(self->row_vals[e], self->row_len[e]))
      std::free(self->row_vals[e]);
  std::free(self->i2r);
  std::free(self->r2i);
  std::free(self->row_len);
  std::free(self->row_diag);
  std::free(self->row_vals);
  if (self->lru_next) std::free(self->lru_next - 1);
  if (self->lru_prev) std::free(self->lru_prev - 1);
  std::free(self->fill_pos);
  std::free(self->fill_idx);
  std::free(self->fill_vals);
  std::free(self->moved_vals);
  std::free(self->cut_rows);
  std::free(self->cut_lengths);
  for (int b = 0; b < self->bucket_count; b++) std::free(self->bucket_rows[b]);
  std::free(self->bucket_rows);
  std::free(self->bucket_size);
  std::free(self->bucket_capacity);
  std::free(self->bucket_used);
  std::free(self->held_slot);
  std::free(self->touched);
  std::memset(self, 0, sizeof(osmir_kcache_s));
  std::free(self);
}

// ---- permutation ----------------------------------------------------------

int* osmir_kcache_i2r(osmir_kcache_s* self, int n) {
  extend_range(self, n);
  return self->i2r;
}

int* osmir_kcache_r2i(osmir_kcache_s* self, int n) {
  extend_range(self, n);
  return self->r2i;
}

// Repairs row k for the exchange of positions p1 and p2, which hold e1 and
// e2: an entry that moves is restored from the diagonal or the symmetric
// entry of another row. A row that cannot be repaired must be cut short so
// that it is never wrong: the length to cut it to is returned (the row is
// left as it is), else -1. Only row k is written.
static int repair_row(const osmir_kcache_s* self, int k, int p1, int p2,
                      int e1, int e2) {
  int n = self->row_len[k];
  int q = self->i2r[k];
  float* row = self->row_vals[k];
  if (n > p1 && n > p2) {
    float t = row[p1];
    row[p1] = row[p2];
    row[p2] = t;
  } else if (n > p1) {
    // entry p1 must become K(k, e2)
    if (q == p2)
      row[p1] = self->row_diag[k];
    else if (q != p1 && q < self->row_len[e2])
      row[p1] = self->row_vals[e2][q];
    else
      return p1;
  } else if (n > p2) {
    // entry p2 must become K(k, e1)
    if (q == p1)
      row[p2] = self->row_diag[k];
    else if (q != p2 && q < self->row_len[e1])
      row[p2] = self->row_vals[e1][q];
    else
      return p2;
  }
  return -1;
}

// Repairs the rows touched[first .. end - 1] for the exchange of p1 and
// p2; the rows to cut go to cut_rows and cut_lengths from entry first on,
// in order. Returns their number.
static int repair_rows(const osmir_kcache_s* self, int first, int end, int p1,
                       int p2, int e1, int e2) {
  int cuts = 0;
  for (int t = first; t < end; t++) {
    const int k = self->touched[t];
    const int cut = repair_row(self, k, p1, p2, e1, e2);
    if (cut < 0) continue;
    self->cut_rows[first + cuts] = k;
    self->cut_lengths[first + cuts] = cut;
    cuts++;
  }
  return cuts;
}

// Exchanges positions p1 and p2 and repairs every row with entries. Only
// rows longer than the smaller position change. The rows may be repaired
// in any order, because a repair copies from e2's row only when p1 < p2
// and from e1's row only when p2 < p1, while the repairs cut e2's own row
// only when p2 < p1 and e1's only when p1 < p2: no repair reads a row that
// another repair has changed. So the rows are found through the buckets of
// rows by length: in the online pass an exchange reaches a few dozen of
// some thousands of rows, and a scan of every length cost more than the
// repairs themselves (the walk along the recency links waits at every
// step for the previous one besides). Where many rows are reached, they
// are shared out among threads, each repairing its own rows in place; the
// cuts, which free memory, change the size and the buckets, follow on
// this thread.
static void swap_positions(osmir_kcache_s* self, int p1, int p2) {
  if (p1 == p2) return;
  int e1 = self->r2i[p1];
  int e2 = self->r2i[p2];
  const int rows = rows_longer_than(self, p1 < p2 ? p1 : p2);
  int team = self->threads < kcache_max_team ? self->threads : kcache_max_team;
  if (rows == 0) {
    // No row reaches either position.
  } else if (team > 1 && rows >= kcache_rows_per_thread * team) {
    // One share of the rows a thread.
    const int share = (rows + team - 1) / team;
    int cuts[kcache_max_team];
    const osmir_kcache_s* cache = self;
    run_tasks(team, team, [=, &cuts](int t) {
      const int first = t * share < rows ? t * share : rows;
      const int end = first + share < rows ? first + share : rows;
      cuts[t] = repair_rows(cache, first, end, p1, p2, e1, e2);
    });
    for (int t = 0; t < team; t++) {
      const int first = t * share;
      for (int c = 0; c < cuts[t]; c++)
        truncate_row(self, self->cut_rows[first + c],
                     self->cut_lengths[first + c]);
    }
  } else {
    const int cuts = repair_rows(self, 0, rows, p1, p2, e1, e2);
    for (int c = 0; c < cuts; c++)
      truncate_row(self, self->cut_rows[c], self->cut_lengths[c]);
  }
  self->r2i[p1] = e2;
  self->r2i[p2] = e1;
  self->i2r[e1] = p2;
  self->i2r[e2] = p1;
}

static int larger(int a, int b) { return a > b ? a : b; }

// The positions that change (first + t with order[t] != first + t) and
// their sources are listed in ascending order. Each row longer than the
// lowest of them is rearranged once: its entries are gathered from their
// old positions, then written at the new ones. A row that ends inside the
// moved positions keeps what it can give in order and is cut at the first
// new position whose value it does not hold (its diagonal excepted), so it
// is never wrong.
void osmir_kcache_permute(osmir_kcache_s* self, int first, int count,
                          const int* order) {
  if (count <= 0) return;
  extend_range(self, first + count);
  ensure_scratch(self, count);
  int* moved = self->fill_pos;    // new positions that change, ascending
  int* source = self->fill_idx;   // the old position of each
  int changes = 0;
  for (int t = 0; t < count; t++) {
    if (order[t] == first + t) continue;
    moved[changes] = first + t;
    source[changes] = order[t];
    changes++;
  }
  if (changes == 0) return;
  const int lowest = moved[0];
  const int* r2i = self->r2i;
  float* gathered = self->moved_vals;
  // The rows are listed first: a cut moves a row to another bucket.
  const int rows = rows_longer_than(self, lowest);
  for (int t = 0; t < rows; t++) {
    const int k = self->touched[t];
    const int n = self->row_len[k];
    float* row = self->row_vals[k];
    int kept = changes;  // moved entries below the row's new length
    for (int c = 0; c < changes; c++) {
      const int p = moved[c];
      if (p >= n) {
        kept = c;
        break;
      }
      const int from = source[c];
      if (from < n) {
        gathered[c] = row[from];
      } else if (r2i[from] == k) {
        gathered[c] = self->row_diag[k];
      } else {
        kept = c;
        break;
      }
    }
    for (int c = 0; c < kept; c++) row[moved[c]] = gathered[c];
    if (kept < changes && moved[kept] < n) truncate_row(self, k, moved[kept]);
  }
  // The examples follow their entries; each source slot is read before the
  // example it names overwrites it.
  int* old_examples = source;
  for (int c = 0; c < changes; c++) old_examples[c] = self->r2i[source[c]];
  for (int c = 0; c < changes; c++) {
    self->r2i[moved[c]] = old_examples[c];
    self->i2r[old_examples[c]] = moved[c];
  }
}

void osmir_kcache_set_threads(osmir_kcache_s* self, int threads) {
  self->threads = threads;
}

void osmir_kcache_set_row_kernel(osmir_kcache_s* self,
                                 osmir_kernel_row_fn krow) {
  self->krow = krow;
}

void osmir_kcache_set_fill_by_kernel(osmir_kcache_s* self, int by_kernel) {
  self->fill_by_kernel = by_kernel;
}

void osmir_kcache_set_expansion_kernel(osmir_kcache_s* self,
                                       osmir_kernel_expansions_fn kexp) {
  self->kexp = kexp;
}

void osmir_kcache_swap_rr(osmir_kcache_s* self, int r1, int r2) {
  extend_range(self, 1 + larger(r1, r2));
  swap_positions(self, r1, r2);
}

void osmir_kcache_swap_ii(osmir_kcache_s* self, int i1, int i2) {
  extend_range(self, 1 + larger(i1, i2));
  swap_positions(self, self->i2r[i1], self->i2r[i2]);
}

void osmir_kcache_swap_ri(osmir_kcache_s* self, int r1, int i2) {
  extend_range(self, 1 + larger(r1, i2));
  swap_positions(self, r1, self->i2r[i2]);
}

// ---- values ---------------------------------------------------------------

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(OSMIR_PORTABLE_ONLY)
// The conversion below eight at a time, the last ones masked. (GCC warns
// of the undefined vector inside the masked load's own definition.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) static void to_floats8(float* to,
                                                          const double* from,
                                                          int n) {
  int t = 0;
  for (; t + 8 <= n; t += 8)
    _mm256_storeu_ps(to + t, _mm512_cvtpd_ps(_mm512_loadu_pd(from + t)));
  if (t < n) {
    const __mmask8 part = static_cast<__mmask8>((1u << (n - t)) - 1u);
    const __m256 low = _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(part, from + t));
    _mm512_mask_storeu_ps(to + t, static_cast<__mmask16>(part),
                          _mm512_castps256_ps512(low));
  }
}
#pragma GCC diagnostic pop
#define OSMIR_FLOATS8 1
#endif

// to[t] = from[t] in single precision, for t < n: the conversion of each
// value alone, four at a time where the processor has SSE2, eight where it
// has AVX-512.
static void to_floats(float* to, const double* from, int n) {
#ifdef OSMIR_FLOATS8
  if (osmir_dense_code_path() == 2) return to_floats8(to, from, n);
#endif
  int t = 0;
#ifdef __SSE2__
  for (; t + 4 <= n; t += 4) {
    const __m128 low = _mm_cvtpd_ps(_mm_loadu_pd(from + t));
    const __m128 high = _mm_cvtpd_ps(_mm_loadu_pd(from + t + 2));
    _mm_storeu_ps(to + t, _mm_movelh_ps(low, high));
  }
#endif
  for (; t < n; t++) to[t] = static_cast<float>(from[t]);
}

double osmir_kcache_query(osmir_kcache_s* self, int i, int j) {
  osmir_assert(i >= 0, "kcache", 306);
  osmir_assert(j >= 0, "kcache", 307);
  if (i < self->range && j < self->range) {
    int len_i = self->row_len[i];
    int len_j = self->row_len[j];
    if (len_i > self->i2r[j]) return self->row_vals[i][self->i2r[j]];
    if (len_i >= 0 && i == j) return self->row_diag[i];
    if (self->i2r[i] < len_j) return self->row_vals[j][self->i2r[i]];
  }
  return self->kfunc(i, j, self->kclosure);
}

float* osmir_kcache_query_row(osmir_kcache_s* self, int i, int len) {
  osmir_assert(i >= 0, "kcache", 344);
  if (i < self->range && self->row_len[i] >= len) {
    lru_make_newest(self, i);
    return self->row_vals[i];
  }
  extend_range(self, larger(i + 1, len));

  if (self->row_len[i] < 0) {
    self->row_diag[i] = static_cast<float>(self->kfunc(i, i, self->kclosure));
    set_row_len(self, i, 0);
  }
  int n = self->row_len[i];
  if (len > n) {
    ensure_scratch(self, len - n);
    float* grown = self->row_vals[i];
    if (!grown || row_capacity(len) != row_capacity(n)) {
      grown = allocate_floats(self, len);
      if (n > 0) std::memcpy(grown, self->row_vals[i], sizeof(float) * n);
      free_floats(self, self->row_vals[i], n);
    }
    // Still n entries valid, should the kernel end the fill by an error.
    self->row_vals[i] = grown;

    // A twin's row (the same data row under the other example index)
    // holds the same values at the same positions: its entries are
    // copied, and only those beyond it are formed.
    int from = n;
    if (self->twin > 0) {
      const int t = i < self->twin ? i + self->twin : i - self->twin;
      if (t < self->range && self->row_len[t] > from) {
        const int copied = self->row_len[t] < len ? self->row_len[t] : len;
        std::memcpy(grown + from, self->row_vals[t] + from,
                    sizeof(float) * static_cast<size_t>(copied - from));
        from = copied;
      }
    }
    const int* r2i = self->r2i;
    const int own_position = self->i2r[i];
    double* values = self->fill_vals;
    if (self->krow &&
        (self->fill_by_kernel || own_position >= self->longest_row)) {
      // Every entry but the diagonal is asked for, as the examples lie
      // before and after its own position, without reading the length of
      // every row: the kernel is cheaper than the copies, or no row
      // reaches this example's position, so no other row holds an entry
      // for it.
      // Positions from .. before - 1 and after .. len - 1.
      const int before =
          own_position < from ? from : (own_position < len ? own_position : len);
      const int after = own_position < from ? from : own_position + 1;
      // Where its own position lies outside them (an example the solver
      // does not hold yet), the examples asked for are those the
      // permutation lists, as they are.
      const int first_part = before - from;
      const int second_part = after < len ? len - after : 0;
      const int* missing_idx = r2i + from;
      if (first_part == 0) {
        missing_idx = r2i + after;
      } else if (second_part > 0) {
        int* listed = self->fill_idx;
        int t = 0;
        for (int p = from; p < before; p++) listed[t++] = r2i[p];
        for (int p = after; p < len; p++) listed[t++] = r2i[p];
        missing_idx = listed;
      }
      const int missing = first_part + second_part;
      if (missing > 0)
        self->krow(i, missing_idx, missing, values, self->kclosure);
      if (first_part > 0) to_floats(grown + from, values, first_part);
      if (second_part > 0)
        to_floats(grown + after, values + first_part, second_part);
      if (own_position >= from && own_position < len)
        grown[own_position] = self->row_diag[i];
    } else {
      // Entries the cache holds are copied; the others are asked for at
      // once.
      int* missing_pos = self->fill_pos;
      int* missing_idx = self->fill_idx;
      int missing = 0;
      for (int p = from; p < len; p++) {
        int j = r2i[p];
        if (j == i) {
          grown[p] = self->row_diag[i];
        } else if (own_position < self->row_len[j]) {
          grown[p] = self->row_vals[j][own_position];
        } else {
          missing_pos[missing] = p;
          missing_idx[missing] = j;
          missing++;
        }
      }
      if (self->krow) {
        if (missing > 0)
          self->krow(i, missing_idx, missing, values, self->kclosure);
      } else {
        for (int t = 0; t < missing; t++)
          values[t] = self->kfunc(i, missing_idx[t], self->kclosure);
      }
      for (int t = 0; t < missing; t++)
        grown[missing_pos[t]] = static_cast<float>(values[t]);
    }
    set_row_len(self, i, len);
    if (len > self->longest_row) self->longest_row = len;
    self->cur_bytes += 4 * (len - n);
  }

  lru_remove(self, i);
  if (self->cur_bytes > self->max_bytes) purge(self);
  lru_link_after(self, i, -1);
  return self->row_vals[i];
}

int osmir_kcache_status_row(osmir_kcache_s* self, int i) {
  osmir_assert(self != nullptr, "kcache", 389);
  osmir_assert(i >= 0, "kcache", 390);
  if (i < self->range && self->row_len[i] > 0) return self->row_len[i];
  return 0;
}

void osmir_kcache_discard_row(osmir_kcache_s* self, int i) {
  osmir_assert(self != nullptr, "kcache", 399);
  osmir_assert(i >= 0, "kcache", 400);
  if (i < self->range && self->row_len[i] > 0) lru_make_oldest(self, i);
}

void osmir_kcache_drop_row(osmir_kcache_s* self, int i) {
  if (i < self->range && self->row_len[i] > 0) truncate_row(self, i, 0);
}

void osmir_kcache_release_blocks() { pool.release(); }

// ---- budget ---------------------------------------------------------------

void osmir_kcache_set_maximum_size(osmir_kcache_s* self, int bytes) {
  osmir_assert(self != nullptr, "kcache", 415);
  osmir_assert(bytes > 0, "kcache", 416);
  self->max_bytes = bytes;
  if (self->cur_bytes > bytes) purge(self);
}

int osmir_kcache_get_maximum_size(osmir_kcache_s* self) {
  osmir_assert(self != nullptr, "kcache", 424);
  return self->max_bytes;
}

int osmir_kcache_get_current_size(osmir_kcache_s* self) {
  osmir_assert(self != nullptr, "kcache", 431);
  return self->cur_bytes;
}

// ---- carrying rows over ---------------------------------------------------

osmir_kcache_s* osmir_kcache_carry(osmir_kcache_s* from, const int* keep,
                                   int count) {
  osmir_kcache_s* self = osmir_kcache_create(from->kfunc, from->kclosure);
  self->max_bytes = from->max_bytes;
  self->krow = from->krow;
  self->kexp = from->kexp;
  self->fill_by_kernel = from->fill_by_kernel;
  self->threads = from->threads;
  if (count <= 0) return self;
  extend_range(self, count);
  // New positions follow the old ones in order, so that each row's entries
  // stay a prefix: new position q holds the example of the q-th lowest old
  // position among those kept.
  std::vector<std::pair<int, int>> by_position(static_cast<size_t>(count));
  for (int k = 0; k < count; k++) by_position[k] = {from->i2r[keep[k]], k};
  std::sort(by_position.begin(), by_position.end());
  std::vector<int> old_position(static_cast<size_t>(count));
  for (int q = 0; q < count; q++) {
    const int k = by_position[q].second;
    old_position[q] = by_position[q].first;
    self->r2i[q] = k;
    self->i2r[k] = q;
  }
  for (int q = count; q < self->range; q++) {
    self->r2i[q] = q;
    self->i2r[q] = q;
  }
  for (int k = 0; k < count; k++) {
    const int e = keep[k];
    const int n = from->row_len[e];
    if (n < 0) continue;
    self->row_diag[k] = from->row_diag[e];
    int len = 0;
    while (len < count && old_position[len] < n) len++;
    set_row_len(self, k, len);
    if (len == 0) continue;
    // The row moves over, its entries gathered forward in place (old
    // positions ascend and are never below the new ones), its block cut
    // to the new length.
    float* row = from->row_vals[e];
    for (int q = 0; q < len; q++) row[q] = row[old_position[q]];
    float* cut = static_cast<float*>(std::realloc(
        row, sizeof(float) * static_cast<size_t>(row_capacity(len))));
    self->row_vals[k] = cut ? cut : row;
    self->cur_bytes += 4 * len;
    if (len > self->longest_row) self->longest_row = len;
  }
  // The rows keep their order of recent use, oldest linked first; `from`
  // lets go of the rows that moved.
  std::vector<int> new_of_old(static_cast<size_t>(from->range), -1);
  for (int k = 0; k < count; k++) new_of_old[keep[k]] = k;
  for (int e = from->lru_prev[-1]; e != -1; e = from->lru_prev[e]) {
    const int k = new_of_old[e];
    if (k >= 0 && self->row_len[k] > 0) lru_link_after(self, k, -1);
  }
  for (int k = 0; k < count; k++) {
    const int e = keep[k];
    if (self->row_len[k] <= 0) continue;
    lru_remove(from, e);
    from->cur_bytes -= 4 * from->row_len[e];
    from->row_vals[e] = nullptr;
    set_row_len(from, e, 0);
  }
  if (self->cur_bytes > self->max_bytes) purge(self);
  return self;
}

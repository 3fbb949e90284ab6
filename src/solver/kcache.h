// Kernel cache: rows of single-precision kernel values and the permutation
// of example indices ("positions") that the solver uses as its own order.
//
// Example indices are the caller's numbers, handed to the kernel function;
// positions run from 0 to range - 1, and i2r/r2i are inverse permutations
// of that interval. The row of example e holds at entry p the value
// K(e, r2i[p]). Sizes are in bytes; every stored entry costs 4 bytes, and
// the record itself counts towards the current size. Rows are dropped from
// the least recently used end whenever the size exceeds the budget.
#ifndef OSMIR_SOLVER_KCACHE_H
#define OSMIR_SOLVER_KCACHE_H

#include <cstddef>

// K(i, j) of two example indices; the closure is passed through untouched.
typedef double (*osmir_kernel_fn)(int i, int j, void* closure);
// values[t] = K(i, js[t]) for t < count, each exactly the value the kernel
// function gives for that pair: the cache asks for all entries a row lacks
// in one call, so that they can be formed side by side.
typedef void (*osmir_kernel_row_fn)(int i, const int* js, int count,
                                    double* values, void* closure);

// sums[t] = sum_k coefficients[k] K(targets[t], rows[k]) over k < n, for
// t < count: the kernel's own double-precision values, the terms summed in
// the kernel's own order.
typedef void (*osmir_kernel_expansions_fn)(const int* targets, int count,
                                           const int* rows,
                                           const double* coefficients, int n,
                                           double* sums, void* closure);

struct osmir_kcache_s {
  osmir_kernel_fn kfunc;  // the kernel function
  void* kclosure;         // handed to every kfunc call; borrowed
  int max_bytes;          // byte budget of the stored rows
  int cur_bytes;          // record size plus 4 bytes per stored entry
  int range;              // indices and positions covered by the arrays below
  int* i2r;               // position of each example index
  int* r2i;               // example index at each position
  int* row_len;           // -1 nothing known, 0 diagonal only, n > 0 entries
  float* row_diag;        // K(e, e), valid once row_len[e] >= 0
  float** row_vals;       // exactly row_len[e] floats, or null
  int* lru_next;          // recency list towards older rows; slot -1 exists
  int* lru_prev;          // recency list towards newer rows; slot -1 exists
  osmir_kernel_row_fn krow;  // null: missing entries come from kfunc one by one
  osmir_kernel_expansions_fn kexp;  // null: none; the cache never calls it
  int scratch_len;        // entries of each scratch array below
  int* fill_pos;          // positions of a row's missing entries
  int* fill_idx;          // their example indices
  double* fill_vals;      // their kernel values
  float* moved_vals;      // entries of one row on their way to new positions
  int longest_row;        // no row holds more entries (an upper bound)
  int threads;            // threads an exchange of positions may use; <= 1:
                          // the calling thread alone
  int* cut_rows;          // range entries: rows an exchange must cut short
  int* cut_lengths;       // range entries: the length each is cut to
  // Rows with entries by length: bucket b holds the examples whose rows
  // have 16 b to 16 b + 15 entries, in no particular order, and a bit of
  // bucket_used is set for each bucket that holds any.
  int held_count;         // rows with entries
  int bucket_count;       // buckets allocated: range / width + 1
  int** bucket_rows;      // the examples in each bucket
  int* bucket_size;       // examples in each bucket
  int* bucket_capacity;   // room in each bucket
  unsigned long long* bucket_used;  // a bit a bucket, 64 a word
  int* held_slot;         // range entries: each example's place in its
                          // bucket, -1 when its row has no entries
  int* touched;           // range entries: rows an exchange reaches
  int fill_by_kernel;     // nonzero: the row kernel forms every entry a
                          // row lacks, none read from other rows
  int twin;               // 0, or examples e and e + twin (e < twin) have
                          // the same kernel values: a row is copied from
                          // its twin's as far as that reaches
  std::size_t heap_freed; // bytes of rows freed since the heap last gave
                          // its free pages back
  bool keep_heap;         // the heap keeps its free pages: set for caches
                          // that run beside others in one process, where
                          // handing pages back walks every thread's heap
                          // and interrupts every thread running
};

osmir_kcache_s* osmir_kcache_create(osmir_kernel_fn kfunc, void* closure);
void osmir_kcache_destroy(osmir_kcache_s* self);

int* osmir_kcache_i2r(osmir_kcache_s* self, int n);
int* osmir_kcache_r2i(osmir_kcache_s* self, int n);

void osmir_kcache_swap_rr(osmir_kcache_s* self, int r1, int r2);
void osmir_kcache_swap_ii(osmir_kcache_s* self, int i1, int i2);
void osmir_kcache_swap_ri(osmir_kcache_s* self, int r1, int i2);
// Moves the example at position order[t] to position first + t, for t <
// count; order is a permutation of first .. first + count - 1. Every row is
// rearranged once, where a sequence of swaps would visit it once per swap.
void osmir_kcache_permute(osmir_kcache_s* self, int first, int count,
                          const int* order);
// Threads that an exchange of positions may share the rows among; the
// cache is the same for every count. The kernel functions do their own
// sharing out.
void osmir_kcache_set_threads(osmir_kcache_s* self, int threads);
// Installs the kernel for whole rows (null: kfunc for every value).
void osmir_kcache_set_row_kernel(osmir_kcache_s* self, osmir_kernel_row_fn krow);

// With `by_kernel` set, the entries a row lacks all come from the row
// kernel, where otherwise those that other rows hold are copied from
// them: the same values, and cheaper where a kernel value costs less than
// a read from another row's memory (dense rows of a few columns). Without
// a row kernel every entry is copied where it can be.
void osmir_kcache_set_fill_by_kernel(osmir_kcache_s* self, int by_kernel);

// Installs the kernel for expansions, which the cache only passes on to
// its users (null: none).
void osmir_kcache_set_expansion_kernel(osmir_kcache_s* self,
                                       osmir_kernel_expansions_fn kexp);

double osmir_kcache_query(osmir_kcache_s* self, int i, int j);
float* osmir_kcache_query_row(osmir_kcache_s* self, int i, int len);
int osmir_kcache_status_row(osmir_kcache_s* self, int i);
void osmir_kcache_discard_row(osmir_kcache_s* self, int i);
// Frees the entries of example i's row at once (its diagonal stays).
void osmir_kcache_drop_row(osmir_kcache_s* self, int i);

// A new cache over the same kernel, budget and threads for the examples
// keep[0] .. keep[count - 1] of `from`, numbered 0 .. count - 1 there, at
// positions in the order of their positions in `from`: the rows `from`
// holds for them move over with their values among them, and `from` keeps
// only their diagonals (it is about to be destroyed).
osmir_kcache_s* osmir_kcache_carry(osmir_kcache_s* from, const int* keep,
                                   int count);

// The blocks of rows freed are kept, up to a few MiB a thread, for the
// next rows of their sizes in any cache on the same thread; this gives
// those of the calling thread back to the heap (a thread's go back when
// it ends).
void osmir_kcache_release_blocks();

void osmir_kcache_set_maximum_size(osmir_kcache_s* self, int bytes);
int osmir_kcache_get_maximum_size(osmir_kcache_s* self);
int osmir_kcache_get_current_size(osmir_kcache_s* self);

#endif

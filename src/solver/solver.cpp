// Online solver: record, elementary steps, online operations, finishing,
// warm start, prediction and read-outs.
//
// Every array is indexed by position (see solver.h). Steps touch only the
// active prefix and ask the cache for rows exactly that long. Gradient
// arithmetic is in double precision on the cache's single-precision kernel
// values; the curvature and the row difference of a pair step are formed
// in single precision, because results are meant to be reproducible bit
// for bit and depend on that order of operations.
#include "solver/solver.h"

#include "support/dense_kernel.h"
#include "support/messages.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
// The extremes' scan in AVX-512 where the dense kernel's code may use it.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(OSMIR_PORTABLE_ONLY)
#define OSMIR_EXTREMES_AVX512 1
#include <immintrin.h>
#endif

// Curvature below which a step goes straight to the bound (2^-23).
static const double curvature_tau = 1.1920928955078125e-7;
// Start value of the extremes with the sum constraint: FLT_MAX as a double.
static const double extreme_start = static_cast<double>(FLT_MAX);
static const int min_capacity = 256;
static const int max_shrink_interval = 1000;

static const char* const malloc_failed = "Function malloc() has returned NULL.\n";
static const char* const realloc_failed =
    "Function realloc() has returned NULL.\n";
static const char* const internal_error = "osmir_process(): internal error\n";
static const char* const bad_label =
    "osmir_process(): argument y must be +1 or -1\n";
static const char* const negative_curvature =
    "Kernel is not positive (negative curvature)\n";
static const char* const count_not_positive = "Argument l should be positive.\n";

osmir_shrink_observer_fn osmir_shrink_observer = nullptr;

static double smaller(double a, double b) { return b < a ? b : a; }

// ---- storage --------------------------------------------------------------

// Resizes the four arrays to max(n, 256) entries. On failure the arrays
// already resized keep their new storage and the others their old one, so
// every pointer stays valid for osmir_destroy; capacity is then unchanged
// and still no larger than any array.
static bool resize_arrays(osmir_s* self, int n) {
  int entries = n > min_capacity ? n : min_capacity;
  double** arrays[] = {&self->alpha, &self->alpha_min, &self->alpha_max,
                       &self->g};
  for (double** array : arrays) {
    void* resized =
        std::realloc(*array, sizeof(double) * static_cast<size_t>(entries));
    if (!resized) return false;
    *array = static_cast<double*>(resized);
  }
  void* resized =
      std::realloc(self->order, sizeof(int) * static_cast<size_t>(entries));
  if (!resized) return false;
  self->order = static_cast<int*>(resized);
  self->capacity = entries;
  return true;
}

// Grows the arrays to hold n entries, by half their size at least, so that
// adding examples one at a time moves them a few times, not at each one.
static void ensure_capacity(osmir_s* self, int n) {
  if (self->alpha && self->capacity >= n) return;
  const long grown = static_cast<long>(self->capacity) * 3 / 2;
  const int entries =
      grown > n ? static_cast<int>(std::min<long>(grown, INT_MAX)) : n;
  if (!resize_arrays(self, entries)) osmir_error(realloc_failed);
}

static void release_arrays(osmir_s* self) {
  std::free(self->alpha);
  std::free(self->alpha_min);
  std::free(self->alpha_max);
  std::free(self->g);
  std::free(self->order);
}

osmir_s* osmir_create(osmir_kcache_s* cache, int sum_constraint, double cp,
                      double cn) {
  osmir_s* self = static_cast<osmir_s*>(std::calloc(1, sizeof(osmir_s)));
  if (!self) osmir_error(malloc_failed);
  self->cache = cache;
  self->sum_constraint = sum_constraint;
  self->cp = cp;
  self->cn = cn;
  if (!resize_arrays(self, 0)) {
    // The caller never sees this record, so it is released here.
    release_arrays(self);
    std::free(self);
    osmir_error(realloc_failed);
  }
  return self;
}

void osmir_destroy(osmir_s* self) {
  release_arrays(self);
  std::memset(self, 0, sizeof(osmir_s));
  std::free(self);
}

// ---- internal operations --------------------------------------------------

// Exchanges positions a and b in the four arrays. Callers pass as a the
// example moving out and as b the one moving into its place; a recorded
// extreme at either position is then designated at a.
static void swap_arrays(osmir_s* self, int a, int b) {
  double* arrays[] = {self->alpha, self->alpha_min, self->alpha_max, self->g};
  for (double* array : arrays) {
    double t = array[a];
    array[a] = array[b];
    array[b] = t;
  }
  if (self->extremes_valid) {
    if (self->pos_low == a || self->pos_low == b) self->pos_low = a;
    if (self->pos_high == a || self->pos_high == b) self->pos_high = a;
  }
}

// The same exchange in the cache as well, which repairs every cached row
// that it cuts through from the symmetric entries where it can.
static void swap_positions(osmir_s* self, int a, int b) {
  osmir_kcache_swap_rr(self->cache, a, b);
  swap_arrays(self, a, b);
}

// A shrink exchanges positions in the solver's arrays at once and records
// the composed permutation in order; the cache then rearranges each row
// once at the end, which gives the same positions as exchanging them there
// swap by swap. A row that ends inside the moved positions is cut rather
// than repaired, which costs little in the finishing, whose rows span the
// active positions, but would in the pass, whose rows are mostly shorter
// than the expansion: removals there exchange positions one by one. A
// shrink moves positions a < b below its end, with a never decreasing, so
// order is set up from the first a on, and only when something moves.
struct pass_of_moves {
  int end;      // the positions moved lie below it
  int lowest;   // smallest position exchanged so far, or end
  int highest;  // largest one, or -1
};

static pass_of_moves begin_moves(int end) { return pass_of_moves{end, end, -1}; }

static void move(osmir_s* self, pass_of_moves& pass, int a, int b) {
  if (a == b) return;
  swap_arrays(self, a, b);
  if (pass.highest < 0) {
    for (int p = a; p < pass.end; p++) self->order[p] = p;
    pass.lowest = a;
  }
  int t = self->order[a];
  self->order[a] = self->order[b];
  self->order[b] = t;
  if (b > pass.highest) pass.highest = b;
}

static void end_moves(osmir_s* self, const pass_of_moves& pass) {
  if (pass.highest < pass.lowest) return;
  osmir_kcache_permute(self->cache, pass.lowest,
                       pass.highest - pass.lowest + 1,
                       self->order + pass.lowest);
}

// Takes a when take is set, else b, by masks rather than a branch.
static inline double select_bits(bool take, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t mask = 0 - static_cast<std::uint64_t>(take);
  const std::uint64_t u = (ua & mask) | (ub & ~mask);
  double result;
  std::memcpy(&result, &u, sizeof result);
  return result;
}

static inline int select_int(bool take, int a, int b) {
  const int mask = -static_cast<int>(take);
  return (a & mask) | (b & ~mask);
}

#ifdef __SSE2__
// Two lanes of a scan for the extremes: where gk passes lo (hi) and the
// coefficient a can still shrink (grow), its value and position `at` are
// kept, by masks. Positions travel as doubles beside the values.
static inline void extreme_lanes(__m128d gk, __m128d a, __m128d amin,
                                 __m128d amax, __m128d at, __m128d& lo,
                                 __m128d& plo, __m128d& hi, __m128d& phi) {
  const __m128d lower = _mm_and_pd(_mm_cmplt_pd(gk, lo), _mm_cmpgt_pd(a, amin));
  const __m128d higher = _mm_and_pd(_mm_cmpgt_pd(gk, hi), _mm_cmplt_pd(a, amax));
  lo = _mm_or_pd(_mm_and_pd(lower, gk), _mm_andnot_pd(lower, lo));
  plo = _mm_or_pd(_mm_and_pd(lower, at), _mm_andnot_pd(lower, plo));
  hi = _mm_or_pd(_mm_and_pd(higher, gk), _mm_andnot_pd(higher, hi));
  phi = _mm_or_pd(_mm_and_pd(higher, at), _mm_andnot_pd(higher, phi));
}
#endif

#ifdef OSMIR_EXTREMES_AVX512
#define OSMIR_AVX512 __attribute__((target("avx512f")))

// GCC warns of the undefined vector inside the masked loads' and the
// reductions' own definitions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The lanes of a scan merged as merge_extremes merges them: among the
// lanes that hold a position, the least value (the greatest for `high`)
// and, among equal values, the lowest position; where none holds one,
// lane 0's start value and -1. Positions are exact as doubles.
static inline OSMIR_AVX512 void merge_lanes8(__m512d value, __m512d at,
                                             bool high, double& extreme,
                                             int& position) {
  const __mmask8 held = _mm512_cmp_pd_mask(at, _mm512_setzero_pd(), _CMP_GE_OQ);
  if (!held) {
    extreme = _mm_cvtsd_f64(_mm512_castpd512_pd128(value));
    position = -1;
    return;
  }
  const double best =
      high ? _mm512_mask_reduce_max_pd(held, value)
           : _mm512_mask_reduce_min_pd(held, value);
  const __mmask8 equal =
      held & _mm512_cmp_pd_mask(value, _mm512_set1_pd(best), _CMP_EQ_OQ);
  const double first = _mm512_mask_reduce_min_pd(equal, at);
  const __mmask8 lane = _mm512_cmp_pd_mask(at, _mm512_set1_pd(first), _CMP_EQ_OQ);
  double values[8];
  _mm512_storeu_pd(values, value);
  extreme = values[__builtin_ctz(lane)];
  position = static_cast<int>(first);
}

// Lanes r < count of eight.
static inline __mmask8 first_lanes(int count) {
  return static_cast<__mmask8>((1u << count) - 1u);
}

// The scan of refresh_extremes over positions 0 .. n - 1 in eight lanes,
// lane r over the positions k = r mod 8, the last part of a group masked,
// into the extreme fields. Comparisons and selections only, as in the
// other scans.
OSMIR_AVX512 static void scan_extremes8(osmir_s* self, double low_start,
                                        double high_start) {
  const double* g = self->g;
  const double* alpha = self->alpha;
  const double* alpha_min = self->alpha_min;
  const double* alpha_max = self->alpha_max;
  const int n = self->active;
  __m512d lo = _mm512_set1_pd(low_start), hi = _mm512_set1_pd(high_start);
  __m512d plo = _mm512_set1_pd(-1.0), phi = plo;
  __m512d at = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d step = _mm512_set1_pd(8.0);
  for (int k = 0; k < n; k += 8) {
    const __mmask8 part = n - k >= 8 ? first_lanes(8) : first_lanes(n - k);
    const __m512d gk = _mm512_maskz_loadu_pd(part, g + k);
    const __m512d a = _mm512_maskz_loadu_pd(part, alpha + k);
    const __mmask8 lower =
        part & _mm512_cmp_pd_mask(gk, lo, _CMP_LT_OQ) &
        _mm512_cmp_pd_mask(a, _mm512_maskz_loadu_pd(part, alpha_min + k),
                           _CMP_GT_OQ);
    const __mmask8 higher =
        part & _mm512_cmp_pd_mask(gk, hi, _CMP_GT_OQ) &
        _mm512_cmp_pd_mask(a, _mm512_maskz_loadu_pd(part, alpha_max + k),
                           _CMP_LT_OQ);
    lo = _mm512_mask_mov_pd(lo, lower, gk);
    plo = _mm512_mask_mov_pd(plo, lower, at);
    hi = _mm512_mask_mov_pd(hi, higher, gk);
    phi = _mm512_mask_mov_pd(phi, higher, at);
    at = _mm512_add_pd(at, step);
  }
  merge_lanes8(lo, plo, false, self->g_low, self->pos_low);
  merge_lanes8(hi, phi, true, self->g_high, self->pos_high);
  self->extremes_valid = 1;
}
#pragma GCC diagnostic pop
#endif

static void merge_extremes(osmir_s* self, int k, int lanes, double* low,
                           int* pos_low, double* high, int* pos_high);

// Smallest gradient among active coefficients that can decrease and largest
// among those that can increase; ties keep the lowest position. Without the
// sum constraint both start at 0, so only a gradient strictly below (above)
// 0 is recorded. Many gradients beat the running extreme but sit at their
// bound, so the tests are combined by masks: as branches the processor
// would often mispredict them.
static void refresh_extremes(osmir_s* self) {
  const double low_start = self->sum_constraint ? extreme_start : 0.0;
  const double high_start = self->sum_constraint ? -extreme_start : 0.0;
  const double* g = self->g;
  const double* alpha = self->alpha;
  const double* alpha_min = self->alpha_min;
  const double* alpha_max = self->alpha_max;
  const int n = self->active;
  // Four lanes, lane r over the positions k = r mod 4, so that no lane
  // waits on another's comparison, or eight where the processor has
  // AVX-512; each keeps the first position of its extreme, and the lanes
  // are then merged by value and, on equal values, by the lower position:
  // the position a single scan would keep. Only comparisons and
  // selections, so every path gives the same extremes.
  const int max_lanes = 8;
  int lanes = 4;
  double low[max_lanes], high[max_lanes];
  int pos_low[max_lanes], pos_high[max_lanes];
  int k = 0;
#ifdef OSMIR_EXTREMES_AVX512
  if (osmir_dense_code_path() == 2) {
    scan_extremes8(self, low_start, high_start);
    return;
  }
#endif
#ifdef __SSE2__
  {
    // Positions travel as doubles beside the values (exact far beyond any
    // position), so that one mask selects both.
    __m128d low01 = _mm_set1_pd(low_start), low23 = low01;
    __m128d high01 = _mm_set1_pd(high_start), high23 = high01;
    __m128d plow01 = _mm_set1_pd(-1.0), plow23 = plow01;
    __m128d phigh01 = plow01, phigh23 = plow01;
    __m128d at01 = _mm_set_pd(1.0, 0.0), at23 = _mm_set_pd(3.0, 2.0);
    const __m128d step = _mm_set1_pd(4.0);
    for (; k + 4 <= n; k += 4) {
      extreme_lanes(_mm_loadu_pd(g + k), _mm_loadu_pd(alpha + k),
                    _mm_loadu_pd(alpha_min + k), _mm_loadu_pd(alpha_max + k), at01,
                    low01, plow01, high01, phigh01);
      extreme_lanes(_mm_loadu_pd(g + k + 2), _mm_loadu_pd(alpha + k + 2),
                    _mm_loadu_pd(alpha_min + k + 2), _mm_loadu_pd(alpha_max + k + 2),
                    at23, low23, plow23, high23, phigh23);
      at01 = _mm_add_pd(at01, step);
      at23 = _mm_add_pd(at23, step);
    }
    double out[2];
    auto unpack = [&out](__m128d v01, __m128d v23, double* to) {
      _mm_storeu_pd(out, v01);
      to[0] = out[0], to[1] = out[1];
      _mm_storeu_pd(out, v23);
      to[2] = out[0], to[3] = out[1];
    };
    double p[4];
    unpack(low01, low23, low);
    unpack(high01, high23, high);
    unpack(plow01, plow23, p);
    for (int r = 0; r < 4; r++) pos_low[r] = static_cast<int>(p[r]);
    unpack(phigh01, phigh23, p);
    for (int r = 0; r < 4; r++) pos_high[r] = static_cast<int>(p[r]);
  }
#else
  for (int r = 0; r < lanes; r++) {
    low[r] = low_start;
    high[r] = high_start;
    pos_low[r] = pos_high[r] = -1;
  }
  for (; k + lanes <= n; k += lanes) {
    for (int r = 0; r < lanes; r++) {
      const double gk = g[k + r];
      const bool lower = (gk < low[r]) & (alpha[k + r] > alpha_min[k + r]);
      const bool higher = (gk > high[r]) & (alpha[k + r] < alpha_max[k + r]);
      low[r] = select_bits(lower, gk, low[r]);
      pos_low[r] = select_int(lower, k + r, pos_low[r]);
      high[r] = select_bits(higher, gk, high[r]);
      pos_high[r] = select_int(higher, k + r, pos_high[r]);
    }
  }
#endif
  merge_extremes(self, k, lanes, low, pos_low, high, pos_high);
}

// The last positions k .. active-1 of a scan in lanes, each in the lane of
// its offset from k, then the lanes merged into the four extreme fields.
static void merge_extremes(osmir_s* self, int k, int lanes, double* low,
                           int* pos_low, double* high, int* pos_high) {
  const double* g = self->g;
  const double* alpha = self->alpha;
  const double* alpha_min = self->alpha_min;
  const double* alpha_max = self->alpha_max;
  const int n = self->active;
  for (int r = 0; k < n; k++, r++) {
    const double gk = g[k];
    const bool lower = (gk < low[r]) & (alpha[k] > alpha_min[k]);
    const bool higher = (gk > high[r]) & (alpha[k] < alpha_max[k]);
    low[r] = select_bits(lower, gk, low[r]);
    pos_low[r] = select_int(lower, k, pos_low[r]);
    high[r] = select_bits(higher, gk, high[r]);
    pos_high[r] = select_int(higher, k, pos_high[r]);
  }
  // By masks as well: every step merges its lanes, and which lane wins
  // is as hard to predict as the scan's own tests.
  int best_low = 0, best_high = 0;
  for (int r = 1; r < lanes; r++) {
    const bool lower =
        (pos_low[r] >= 0) &
        ((pos_low[best_low] < 0) | (low[r] < low[best_low]) |
         ((low[r] == low[best_low]) & (pos_low[r] < pos_low[best_low])));
    const bool higher =
        (pos_high[r] >= 0) &
        ((pos_high[best_high] < 0) | (high[r] > high[best_high]) |
         ((high[r] == high[best_high]) & (pos_high[r] < pos_high[best_high])));
    best_low = select_int(lower, r, best_low);
    best_high = select_int(higher, r, best_high);
  }
  self->g_low = low[best_low];
  self->g_high = high[best_high];
  self->pos_low = pos_low[best_low];
  self->pos_high = pos_high[best_high];
  self->extremes_valid = 1;
}

static void ensure_extremes(osmir_s* self) {
  if (!self->extremes_valid) refresh_extremes(self);
}

// The gradient update of a pair step, g[k] -= t (row_u[k] - row_d[k]) over
// the active positions, with the scan of refresh_extremes in the same pass
// over the new gradients and the coefficients as the step left them: the
// next step's extremes without reading the arrays again. The arithmetic of
// each gradient is the step's own, and the lanes merge as the scan's do,
// so the gradients and the extremes are those of the update and a scan.
#ifdef OSMIR_EXTREMES_AVX512
// The pass of update_and_scan over the active positions in eight lanes, as
// scan_extremes8 scans them, into the extreme fields; the at-zero extremes
// into largest_at_zero and smallest_at_zero. The products and differences
// are the rounded operations themselves, never fused, as in the step's own
// loop. (GCC warns of the undefined vector inside the conversion's and the
// rounded operations' own definitions.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The lanes of update_scan8 and one group of up to eight positions from
// k on, the lanes outside `part` left alone.
struct update_lanes8 {
  __m512d lo, plo, hi, phi, zhi, zlo, at;
};

static inline __attribute__((always_inline)) OSMIR_AVX512 void update_group8(
    update_lanes8& v, double* g, const float* row_u, const float* row_d,
    __m512d tt, const double* alpha, const double* alpha_min,
    const double* alpha_max, int k, __mmask8 part) {
  const __m512d zero = _mm512_setzero_pd();
  const __mmask16 floats = part;
  const __m256 difference = _mm256_sub_ps(
      _mm512_castps512_ps256(_mm512_maskz_loadu_ps(floats, row_u + k)),
      _mm512_castps512_ps256(_mm512_maskz_loadu_ps(floats, row_d + k)));
  const __m512d product = _mm512_mul_round_pd(
      tt, _mm512_cvtps_pd(difference), _MM_FROUND_CUR_DIRECTION);
  const __m512d gk =
      _mm512_sub_round_pd(_mm512_maskz_loadu_pd(part, g + k), product,
                          _MM_FROUND_CUR_DIRECTION);
  _mm512_mask_storeu_pd(g + k, part, gk);
  const __m512d a = _mm512_maskz_loadu_pd(part, alpha + k);
  const __m512d amin = _mm512_maskz_loadu_pd(part, alpha_min + k);
  const __m512d amax = _mm512_maskz_loadu_pd(part, alpha_max + k);
  const __mmask8 lower = part & _mm512_cmp_pd_mask(gk, v.lo, _CMP_LT_OQ) &
                         _mm512_cmp_pd_mask(a, amin, _CMP_GT_OQ);
  const __mmask8 higher = part & _mm512_cmp_pd_mask(gk, v.hi, _CMP_GT_OQ) &
                          _mm512_cmp_pd_mask(a, amax, _CMP_LT_OQ);
  v.lo = _mm512_mask_mov_pd(v.lo, lower, gk);
  v.plo = _mm512_mask_mov_pd(v.plo, lower, v.at);
  v.hi = _mm512_mask_mov_pd(v.hi, higher, gk);
  v.phi = _mm512_mask_mov_pd(v.phi, higher, v.at);
  const __mmask8 at0 = part & _mm512_cmp_pd_mask(a, zero, _CMP_EQ_OQ);
  const __mmask8 up = at0 & _mm512_cmp_pd_mask(amax, zero, _CMP_LE_OQ) &
                      _mm512_cmp_pd_mask(gk, v.zhi, _CMP_GT_OQ);
  const __mmask8 down = at0 & _mm512_cmp_pd_mask(amin, zero, _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(gk, v.zlo, _CMP_LT_OQ);
  v.zhi = _mm512_mask_mov_pd(v.zhi, up, gk);
  v.zlo = _mm512_mask_mov_pd(v.zlo, down, gk);
  v.at = _mm512_add_pd(v.at, _mm512_set1_pd(8.0));
}

OSMIR_AVX512 static void update_scan8(osmir_s* self, const float* row_u,
                                      const float* row_d, double t,
                                      double low_start, double high_start,
                                      double& largest_at_zero,
                                      double& smallest_at_zero) {
  double* g = self->g;
  const double* alpha = self->alpha;
  const double* alpha_min = self->alpha_min;
  const double* alpha_max = self->alpha_max;
  const int n = self->active;
  update_lanes8 v;
  v.lo = _mm512_set1_pd(low_start);
  v.hi = _mm512_set1_pd(high_start);
  v.plo = v.phi = _mm512_set1_pd(-1.0);
  v.zhi = _mm512_set1_pd(-HUGE_VAL);
  v.zlo = _mm512_set1_pd(HUGE_VAL);
  v.at = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d tt = _mm512_set1_pd(t);
  // Whole groups with every lane, where the masks fold away; then the
  // last positions in their lanes.
  int k = 0;
  for (; k + 8 <= n; k += 8)
    update_group8(v, g, row_u, row_d, tt, alpha, alpha_min, alpha_max, k,
                  first_lanes(8));
  if (k < n)
    update_group8(v, g, row_u, row_d, tt, alpha, alpha_min, alpha_max, k,
                  first_lanes(n - k));
  largest_at_zero = _mm512_reduce_max_pd(v.zhi);
  smallest_at_zero = _mm512_reduce_min_pd(v.zlo);
  merge_lanes8(v.lo, v.plo, false, self->g_low, self->pos_low);
  merge_lanes8(v.hi, v.phi, true, self->g_high, self->pos_high);
  self->extremes_valid = 1;
}
#pragma GCC diagnostic pop
#endif

static void update_and_scan(osmir_s* self, const float* row_u,
                            const float* row_d, double t) {
  double* g = self->g;
  const int n = self->active;
#ifdef __SSE2__
  const double* alpha = self->alpha;
  const double* alpha_min = self->alpha_min;
  const double* alpha_max = self->alpha_max;
  const double low_start = self->sum_constraint ? extreme_start : 0.0;
  const double high_start = self->sum_constraint ? -extreme_start : 0.0;
  double low[8], high[8], zmax[8], zmin[8];
  int pos_low[8], pos_high[8];
  int lanes = 4;
  int k = 0;
#ifdef OSMIR_EXTREMES_AVX512
  if (osmir_dense_code_path() == 2) {
    double largest_at_zero, smallest_at_zero;
    update_scan8(self, row_u, row_d, t, low_start, high_start,
                 largest_at_zero, smallest_at_zero);
    // As remove_inert tests each example against the extremes.
    self->none_inert =
        n == self->l &&
        !(self->pos_high >= 0 && largest_at_zero >= self->g_high) &&
        !(self->pos_low >= 0 && smallest_at_zero <= self->g_low);
    return;
  }
#endif
  {
  __m128d low01 = _mm_set1_pd(low_start), low23 = low01;
  __m128d high01 = _mm_set1_pd(high_start), high23 = high01;
  __m128d plow01 = _mm_set1_pd(-1.0), plow23 = plow01;
  __m128d phigh01 = plow01, phigh23 = plow01;
  __m128d at01 = _mm_set_pd(1.0, 0.0), at23 = _mm_set_pd(3.0, 2.0);
  const __m128d step = _mm_set1_pd(4.0);
  const __m128d tt = _mm_set1_pd(t);
  // Beside the extremes: the largest gradient of a negative example at 0
  // and the smallest of a positive one at 0, which tell whether any
  // example is inert once the extremes are known.
  __m128d zmax01 = _mm_set1_pd(-HUGE_VAL), zmax23 = zmax01;
  __m128d zmin01 = _mm_set1_pd(HUGE_VAL), zmin23 = zmin01;
  const __m128d zero = _mm_setzero_pd();
  auto at_zero = [&zero](__m128d gk, __m128d a, __m128d amin, __m128d amax,
                         __m128d& zmax, __m128d& zmin) {
    const __m128d z = _mm_cmpeq_pd(a, zero);
    const __m128d up = _mm_and_pd(_mm_and_pd(z, _mm_cmple_pd(amax, zero)),
                                  _mm_cmpgt_pd(gk, zmax));
    const __m128d down = _mm_and_pd(_mm_and_pd(z, _mm_cmpge_pd(amin, zero)),
                                    _mm_cmplt_pd(gk, zmin));
    zmax = _mm_or_pd(_mm_and_pd(up, gk), _mm_andnot_pd(up, zmax));
    zmin = _mm_or_pd(_mm_and_pd(down, gk), _mm_andnot_pd(down, zmin));
  };
  for (; k + 4 <= n; k += 4) {
    const __m128 difference =
        _mm_sub_ps(_mm_loadu_ps(row_u + k), _mm_loadu_ps(row_d + k));
    const __m128d g01 = _mm_sub_pd(
        _mm_loadu_pd(g + k), _mm_mul_pd(tt, _mm_cvtps_pd(difference)));
    const __m128d g23 =
        _mm_sub_pd(_mm_loadu_pd(g + k + 2),
                   _mm_mul_pd(tt, _mm_cvtps_pd(_mm_movehl_ps(difference,
                                                             difference))));
    _mm_storeu_pd(g + k, g01);
    _mm_storeu_pd(g + k + 2, g23);
    const __m128d a01 = _mm_loadu_pd(alpha + k), a23 = _mm_loadu_pd(alpha + k + 2);
    const __m128d min01 = _mm_loadu_pd(alpha_min + k);
    const __m128d min23 = _mm_loadu_pd(alpha_min + k + 2);
    const __m128d max01 = _mm_loadu_pd(alpha_max + k);
    const __m128d max23 = _mm_loadu_pd(alpha_max + k + 2);
    extreme_lanes(g01, a01, min01, max01, at01, low01, plow01, high01, phigh01);
    extreme_lanes(g23, a23, min23, max23, at23, low23, plow23, high23, phigh23);
    at_zero(g01, a01, min01, max01, zmax01, zmin01);
    at_zero(g23, a23, min23, max23, zmax23, zmin23);
    at01 = _mm_add_pd(at01, step);
    at23 = _mm_add_pd(at23, step);
  }
  double p[4];
  _mm_storeu_pd(low, low01);
  _mm_storeu_pd(low + 2, low23);
  _mm_storeu_pd(high, high01);
  _mm_storeu_pd(high + 2, high23);
  _mm_storeu_pd(p, plow01);
  _mm_storeu_pd(p + 2, plow23);
  for (int r = 0; r < 4; r++) pos_low[r] = static_cast<int>(p[r]);
  _mm_storeu_pd(p, phigh01);
  _mm_storeu_pd(p + 2, phigh23);
  for (int r = 0; r < 4; r++) pos_high[r] = static_cast<int>(p[r]);
  _mm_storeu_pd(zmax, zmax01);
  _mm_storeu_pd(zmax + 2, zmax23);
  _mm_storeu_pd(zmin, zmin01);
  _mm_storeu_pd(zmin + 2, zmin23);
  }
  for (int m = k; m < n; m++) {
    const float difference = row_u[m] - row_d[m];
    g[m] -= t * static_cast<double>(difference);
  }
  double largest_at_zero = zmax[0], smallest_at_zero = zmin[0];
  for (int r = 1; r < lanes; r++) {
    largest_at_zero = std::max(largest_at_zero, zmax[r]);
    smallest_at_zero = std::min(smallest_at_zero, zmin[r]);
  }
  for (int m = k; m < n; m++) {
    if (alpha[m] != 0) continue;
    if (alpha_max[m] <= 0 && g[m] > largest_at_zero) largest_at_zero = g[m];
    if (alpha_min[m] >= 0 && g[m] < smallest_at_zero) smallest_at_zero = g[m];
  }
  merge_extremes(self, k, lanes, low, pos_low, high, pos_high);
  // As remove_inert tests each example against the extremes.
  self->none_inert =
      n == self->l &&
      !(self->pos_high >= 0 && largest_at_zero >= self->g_high) &&
      !(self->pos_low >= 0 && smallest_at_zero <= self->g_low);
#else
  for (int k = 0; k < n; k++) {
    const float difference = row_u[k] - row_d[k];
    g[k] -= t * static_cast<double>(difference);
  }
  refresh_extremes(self);
  self->none_inert = 0;
#endif
}

// Newton step length along a direction of curvature kappa, clipped to limit;
// a nearly flat direction goes straight to the bound.
static double step_length(double gap, double kappa, double limit) {
  if (kappa >= curvature_tau) return smaller(gap / kappa, limit);
  if (kappa + curvature_tau > 0) return limit;
  osmir_error(negative_curvature);
}

// Moves one coefficient (no sum constraint). p < 0 picks the stronger of the
// two extremes, refreshing them first when needed; a given p uses the
// extremes as last recorded. Returns 1 when a step was taken.
static int single_step(osmir_s* self, int p, double epsgr) {
  if (p < 0) {
    ensure_extremes(self);
    p = self->g_low + self->g_high < 0 ? self->pos_low : self->pos_high;
    if (p < 0) return 0;
  }
  double gradient = self->g[p];
  double limit;
  if (gradient < 0) {
    if (epsgr > self->g_high - gradient) return 0;
    limit = self->alpha[p] - self->alpha_min[p];
  } else {
    if (epsgr > gradient - self->g_low) return 0;
    limit = self->alpha_max[p] - self->alpha[p];
  }
  const int n_active = self->active;
  const float* row =
      osmir_kcache_query_row(self->cache, self->cache->r2i[p], n_active);
  double t = step_length(std::fabs(gradient), static_cast<double>(row[p]),
                         limit);
  const bool to_bound = t >= limit;
  if (gradient < 0) t = -t;

  self->alpha[p] += t;
  // A step cut at the bound lands exactly on it. The sum can fall a hair
  // inside, where the coefficient would still count as able to move (and as
  // free when the bias is formed) with no room left.
  if (to_bound)
    self->alpha[p] = gradient < 0 ? self->alpha_min[p] : self->alpha_max[p];
  double* g = self->g;
  for (int k = 0; k < n_active; k++) g[k] -= t * static_cast<double>(row[k]);
  self->extremes_valid = 0;
  if (self->moved) self->moved(self->cache->r2i[p], self->moved_data);
  return 1;
}

// Moves coefficient u up and d down by the same amount (sum constraint).
// A negative d or u is replaced by the recorded extreme, refreshed first
// when needed. Returns 1 when a step was taken.
static int pair_step(osmir_s* self, int d, int u, double epsgr) {
  if (d < 0 || u < 0) {
    ensure_extremes(self);
    if (d < 0) d = self->pos_low;
    if (u < 0) u = self->pos_high;
    if (d < 0 || u < 0) return 0;
  }
  double* g = self->g;
  double gap = g[u] - g[d];
  if (epsgr > gap) return 0;
  if (d >= self->active || u >= self->active) {
    // Extremes kept valid through a removal pass or a shrink can designate
    // a position beyond the active prefix, whose row entries are never
    // requested. Such a step would read past the rows, so the extremes are
    // recomputed over the active positions instead.
    refresh_extremes(self);
    if (d >= self->active) d = self->pos_low;
    if (u >= self->active) u = self->pos_high;
    if (d < 0 || u < 0) return 0;
    gap = g[u] - g[d];
    if (epsgr > gap) return 0;
  }
  double* alpha = self->alpha;
  const double room_u = self->alpha_max[u] - alpha[u];
  const double room_d = alpha[d] - self->alpha_min[d];
  const double limit = smaller(room_u, room_d);

  // row_d first: the cache keeps the previously used row valid while it
  // fills row_u.
  const int n_active = self->active;
  const float* row_d =
      osmir_kcache_query_row(self->cache, self->cache->r2i[d], n_active);
  const float* row_u =
      osmir_kcache_query_row(self->cache, self->cache->r2i[u], n_active);
  float curvature = row_u[u] + row_d[d];
  curvature = curvature - row_u[d];
  curvature = curvature - row_d[u];
  double t = step_length(gap, static_cast<double>(curvature), limit);

  alpha[u] += t;
  alpha[d] -= t;
  // A step cut at a bound lands exactly on it, as in the single step. (A
  // coefficient paired with itself, where the extremes share a position,
  // does not move.)
  if (u != d) {
    if (t >= room_u) alpha[u] = self->alpha_max[u];
    if (t >= room_d) alpha[d] = self->alpha_min[d];
  }
  update_and_scan(self, row_u, row_d, t);
  if (self->moved) {
    self->moved(self->cache->r2i[u], self->moved_data);
    self->moved(self->cache->r2i[d], self->moved_data);
  }
  return 1;
}

// One step with no given position, of the kind the constraint calls for.
static int any_step(osmir_s* self, double epsgr) {
  if (self->sum_constraint) return pair_step(self, -1, -1, epsgr);
  return single_step(self, -1, epsgr);
}

// The first position from k below n of an example that remove_inert
// drops, or n. Nearly every call of a pass drops none, so positions are
// tested two at a time where the processor can.
static int next_inert(const osmir_s* self, int k, int n, bool has_low,
                      bool has_high, double low, double high) {
  const double* g = self->g;
  const double* alpha = self->alpha;
  const double* alpha_min = self->alpha_min;
  const double* alpha_max = self->alpha_max;
#ifdef __SSE2__
  const __m128d zero = _mm_setzero_pd();
  const __m128d lo = _mm_set1_pd(low), hi = _mm_set1_pd(high);
  const __m128d use_low = _mm_castsi128_pd(_mm_set1_epi32(has_low ? -1 : 0));
  const __m128d use_high = _mm_castsi128_pd(_mm_set1_epi32(has_high ? -1 : 0));
  for (; k + 2 <= n; k += 2) {
    const __m128d gk = _mm_loadu_pd(g + k);
    const __m128d at_high = _mm_and_pd(
        use_high, _mm_and_pd(_mm_cmpge_pd(gk, hi),
                             _mm_cmple_pd(_mm_loadu_pd(alpha_max + k), zero)));
    const __m128d at_low = _mm_and_pd(
        use_low, _mm_and_pd(_mm_cmple_pd(gk, lo),
                            _mm_cmpge_pd(_mm_loadu_pd(alpha_min + k), zero)));
    const __m128d inert = _mm_and_pd(_mm_cmpeq_pd(_mm_loadu_pd(alpha + k), zero),
                                     _mm_or_pd(at_high, at_low));
    const int bits = _mm_movemask_pd(inert);
    if (bits) return k + ((bits & 1) ? 0 : 1);
  }
#endif
  for (; k < n; k++) {
    const double gk = g[k];
    if (alpha[k] == 0 && ((has_high && gk >= high && alpha_max[k] <= 0) ||
                          (has_low && gk <= low && alpha_min[k] >= 0)))
      return k;
  }
  return n;
}

// Drops the examples whose coefficient is exactly 0 and whose gradient
// pushes them against that bound. Dropped examples keep their positions
// beyond l but not their cache rows: every exchange of positions repairs
// each row the cache holds, and a dropped example's row is rarely asked
// for again (a model of letter's 26 classes forms 0.006% more kernel
// values for it). With the sum constraint an example at 0
// can only move together with a partner on the other side; while no
// partner exists (the extreme keeps its start value) it is kept, so that a
// lone first example is not lost before a partner arrives.
static void remove_inert(osmir_s* self) {
  const int sum = self->sum_constraint;
  if (sum) ensure_extremes(self);
  const double low = sum ? self->g_low : 0.0;
  const double high = sum ? self->g_high : 0.0;
  const bool has_low = !sum || self->pos_low >= 0;
  const bool has_high = !sum || self->pos_high >= 0;
  int n = self->l;
  for (int k = next_inert(self, 0, n, has_low, has_high, low, high); k < n;
       k = next_inert(self, k, n, has_low, has_high, low, high)) {
    // The example moved into k is tested in its turn.
    n--;
    osmir_kcache_drop_row(self->cache, self->cache->r2i[k]);
    swap_positions(self, k, n);
  }
  self->active = n;
  self->l = n;
}

// Moves to the end of the active prefix every example whose coefficient
// sits at the bound its gradient pushes it towards.
static void shrink_active(osmir_s* self) {
  const int sum = self->sum_constraint;
  if (sum) ensure_extremes(self);
  const double low = sum ? self->g_low : 0.0;
  const double high = sum ? self->g_high : 0.0;
  pass_of_moves pass = begin_moves(self->active);
  for (int k = 0; k < self->active;) {
    double gk = self->g[k];
    double ak = self->alpha[k];
    bool pinned = (gk >= high && ak >= self->alpha_max[k]) ||
                  (gk <= low && ak <= self->alpha_min[k]);
    if (pinned) {
      self->active--;
      move(self, pass, k, self->active);
    } else {
      k++;
    }
  }
  end_moves(self, pass);
}

// What reactivation needs of the start of a finishing, by the positions of
// then: each example, its coefficient and its gradient (every position is
// active at the start, so every gradient is maintained).
struct finish_start {
  std::vector<int> example;
  std::vector<double> alpha;
  std::vector<double> g;
};

static void record_start(const osmir_s* self, finish_start& start) {
  const int n = self->l;
  const int* r2i = self->cache->r2i;
  start.example.assign(r2i, r2i + n);
  start.alpha.assign(self->alpha, self->alpha + n);
  start.g.assign(self->g, self->g + n);
}

// Rebuilds the gradients of the inactive positions, which the steps did not
// maintain, and makes every position active again. With the start of the
// finishing recorded (only where the cache has a kernel for expansions),
// an inactive gradient is its value at the start less the expansion of
// the coefficients' changes since, which only examples that were active
// for a while have: the kernel forms those sums several examples at a
// time, in double precision, and no row is made for them. Otherwise each
// gradient is summed anew from its label, read from the bounds (a
// positive example's upper bound is above 0, also when its coefficient is
// 0), over the rows of the expansion in the cache.
static void reactivate(osmir_s* self, const finish_start* start) {
  const int first = self->active;
  const int n = self->l;
  double* g = self->g;
  const double* alpha = self->alpha;
  osmir_kcache_s* cache = self->cache;
  if (start) {
    std::vector<int> moved;
    std::vector<double> change;
    for (size_t p = 0; p < start->example.size(); p++) {
      const int e = start->example[p];
      const int k = cache->i2r[e];
      if (k >= first) g[k] = start->g[p];
      if (alpha[k] != start->alpha[p]) {
        moved.push_back(e);
        change.push_back(alpha[k] - start->alpha[p]);
      }
    }
    if (n > first && !moved.empty()) {
      std::vector<double> sums(static_cast<size_t>(n - first));
      cache->kexp(cache->r2i + first, n - first, moved.data(), change.data(),
                  static_cast<int>(moved.size()), sums.data(),
                  cache->kclosure);
      for (int m = first; m < n; m++) g[m] -= sums[m - first];
    }
  } else {
    for (int m = first; m < n; m++)
      g[m] = osmir_linear_term(self, cache->r2i[m],
                               self->alpha_max[m] > 0 ? 1.0 : -1.0);
    for (int k = 0; k < n; k++) {
      if (alpha[k] == 0) continue;
      int e = cache->r2i[k];
      int held = osmir_kcache_status_row(cache, e);
      const float* row = osmir_kcache_query_row(cache, e, n);
      for (int m = first; m < n; m++)
        g[m] -= alpha[k] * static_cast<double>(row[m]);
      // Rows fetched only for this keep the cache favouring the active ones.
      if (held == 0) osmir_kcache_discard_row(cache, e);
    }
  }
  self->extremes_valid = 0;
  self->active = n;
}

// ---- online operations ----------------------------------------------------

int osmir_insert(osmir_s* self, int xi, double y, double gradient) {
  if (self->active != self->l) osmir_error(internal_error);
  if (y != 1.0 && y != -1.0) osmir_error(bad_label);
  const int* i2r = osmir_kcache_i2r(self->cache, xi + 1);
  const int n = self->l;
  if (i2r[xi] < n) return n;
  ensure_capacity(self, n + 1);
  osmir_kcache_swap_ri(self->cache, n, xi);
  self->alpha[n] = 0;
  self->g[n] = gradient;
  self->alpha_min[n] = y > 0 ? 0 : -self->cn;
  self->alpha_max[n] = y > 0 ? self->cp : 0;
  self->active = self->l = n + 1;
  self->extremes_valid = 0;
  return self->l;
}

int osmir_process(osmir_s* self, int xi, double y) {
  if (self->active != self->l) osmir_error(internal_error);
  if (y != 1.0 && y != -1.0) osmir_error(bad_label);
  const int* i2r = osmir_kcache_i2r(self->cache, xi + 1);
  const int n = self->l;
  self->last_gradient = std::nan("");
  if (i2r[xi] < n) return n;

  double gradient = osmir_linear_term(self, xi, y);
  if (n > 0) {
    const float* row = osmir_kcache_query_row(self->cache, xi, n);
    for (int k = 0; k < n; k++)
      gradient -= self->alpha[k] * static_cast<double>(row[k]);
  }
  self->last_gradient = gradient;

  bool rejected;
  if (self->sum_constraint) {
    ensure_extremes(self);
    rejected = self->g_high > self->g_low &&
               ((y > 0 && gradient < self->g_low) ||
                (y < 0 && gradient > self->g_high));
  } else {
    rejected = y * gradient < 0;
  }
  if (rejected) {
    osmir_kcache_drop_row(self->cache, xi);
    return 0;
  }

  ensure_capacity(self, n + 1);
  osmir_kcache_swap_ri(self->cache, n, xi);
  self->alpha[n] = 0;
  self->g[n] = gradient;
  if (y > 0) {
    self->alpha_min[n] = 0;
    self->alpha_max[n] = self->cp;
  } else {
    self->alpha_min[n] = -self->cn;
    self->alpha_max[n] = 0;
  }
  self->active = self->l = n + 1;

  // The partner comes from the extremes of the examples held before; the
  // insertion left them valid. A pair step leaves the extremes of all
  // examples now held valid; anything else leaves them stale.
  int stepped = 0;
  if (self->sum_constraint) {
    if (y > 0)
      stepped = pair_step(self, -1, n, 0);
    else
      stepped = pair_step(self, n, -1, 0);
  } else {
    single_step(self, n, 0);
  }
  if (!stepped) self->extremes_valid = 0;
  return self->l;
}

int osmir_reprocess(osmir_s* self, double epsgr) {
  if (self->active != self->l) osmir_error(internal_error);
  self->none_inert = 0;
  int stepped = any_step(self, epsgr);
  // A pair step's pass may already have found that none is inert.
  if (!(stepped && self->none_inert && self->extremes_valid))
    remove_inert(self);
  self->none_inert = 0;
  return stepped ? self->l : 0;
}

// ---- finishing and warm start ---------------------------------------------

long osmir_finish_attempt_floor = 10000000L;

long osmir_finish_attempt_limit(int l) {
  return 100L * l > osmir_finish_attempt_floor ? 100L * l
                                               : osmir_finish_attempt_floor;
}

int osmir_finish(osmir_s* self, double epsgr) {
  int attempts = 0;
  self->finish_stalled = 0;
  finish_start start;
  if (self->cache->kexp) record_start(self, start);
  if (self->l > 0) {
    const long limit = osmir_finish_attempt_limit(self->l);
    const int interval =
        self->l < max_shrink_interval ? self->l : max_shrink_interval;
    int next_shrink = 0;
    for (;;) {
      if (attempts >= next_shrink) {
        if (osmir_shrink_observer) osmir_shrink_observer(self, attempts);
        if (self->shrink_observer) self->shrink_observer(self, attempts);
        shrink_active(self);
        next_shrink = attempts + interval;
      }
      int stepped = any_step(self, epsgr);
      attempts++;
      if (!stepped) break;
      if (attempts >= limit) {
        self->finish_stalled = 1;
        osmir_warning("osmir_finish(): stopped after %d steps; the gradient "
                      "gap stays above epsgr=%g", attempts, epsgr);
        break;
      }
    }
  }
  if (self->active < self->l)
    reactivate(self, self->cache->kexp ? &start : nullptr);
  remove_inert(self);
  return attempts;
}

void osmir_init(osmir_s* self, int n, const int* sv, const double* coef,
                const double* grad) {
  if (n <= 0) osmir_error(count_not_positive);
  ensure_capacity(self, n);
  self->l = 0;
  int taken = 0;
  for (int j = 0; j < n; j++) {
    if (coef[j] == 0) continue;
    int i = taken;
    osmir_kcache_swap_ri(self->cache, i, sv[j]);
    self->alpha[i] = coef[j];
    if (coef[j] > 0) {
      self->alpha_min[i] = 0;
      self->alpha_max[i] = self->cp;
      self->g[i] = osmir_linear_term(self, sv[j], 1.0);
    } else {
      self->alpha_min[i] = -self->cn;
      self->alpha_max[i] = 0;
      self->g[i] = osmir_linear_term(self, sv[j], -1.0);
    }
    if (grad) self->g[i] = grad[j];
    taken++;
  }
  if (!grad) {
    for (int k = 0; k < taken; k++) {
      const float* row =
          osmir_kcache_query_row(self->cache, self->cache->r2i[k], taken);
      for (int m = 0; m < taken; m++)
        self->g[k] -= static_cast<double>(row[m]) * self->alpha[m];
    }
  }
  self->active = self->l = taken;
}

// ---- prediction -----------------------------------------------------------

double osmir_predict(osmir_s* self, int xi) {
  const int n = self->l;
  const float* row = osmir_kcache_query_row(self->cache, xi, n);
  if (self->sum_constraint) ensure_extremes(self);
  double f = 0;
  for (int k = 0; k < n; k++) f += static_cast<double>(row[k]) * self->alpha[k];
  if (self->sum_constraint) f += (self->g_low + self->g_high) * 0.5;
  return f;
}

double osmir_predict_nocache(osmir_s* self, int xi) {
  int held = osmir_kcache_status_row(self->cache, xi);
  double f = osmir_predict(self, xi);
  if (held == 0) osmir_kcache_discard_row(self->cache, xi);
  return f;
}

// ---- read-outs ------------------------------------------------------------

int osmir_get_l(osmir_s* self) { return self->l; }
double osmir_get_cp(osmir_s* self) { return self->cp; }
double osmir_get_cn(osmir_s* self) { return self->cn; }

int osmir_get_alpha(osmir_s* self, double* alpha) {
  for (int k = 0; k < self->l; k++) alpha[k] = self->alpha[k];
  return self->l;
}

int osmir_get_sv(osmir_s* self, int* sv) {
  const int* r2i = osmir_kcache_r2i(self->cache, self->l);
  for (int k = 0; k < self->l; k++) sv[k] = r2i[k];
  return self->l;
}

int osmir_get_g(osmir_s* self, double* g) {
  for (int k = 0; k < self->l; k++) g[k] = self->g[k];
  return self->l;
}

void osmir_set_g(osmir_s* self, const double* g) {
  for (int k = 0; k < self->l; k++) self->g[k] = g[k];
  self->extremes_valid = 0;
}

void osmir_set_alpha(osmir_s* self, const double* alpha) {
  for (int k = 0; k < self->l; k++) {
    self->alpha[k] =
        std::min(self->alpha_max[k], std::max(self->alpha_min[k], alpha[k]));
  }
  self->extremes_valid = 0;
}

double osmir_get_delta(osmir_s* self) {
  ensure_extremes(self);
  double delta = self->g_high - self->g_low;
  return delta < 0 ? 0 : delta;
}

double osmir_get_b(osmir_s* self) {
  if (!self->sum_constraint) return 0.0;
  ensure_extremes(self);
  return -(self->g_high + self->g_low) * 0.5;
}

double osmir_get_w2(osmir_s* self) {
  double s = 0;
  if (self->linear) {
    const int* r2i = self->cache->r2i;
    for (int k = 0; k < self->l; k++)
      s += (self->g[k] + self->linear[r2i[k]]) * self->alpha[k];
    return s * 0.5;
  }
  for (int k = 0; k < self->l; k++) {
    double a = self->alpha[k];
    if (a > 0)
      s += (self->g[k] + 1) * a;
    else if (a < 0)
      s += (self->g[k] - 1) * a;
  }
  return s * 0.5;
}

// Dense kernel values and the exponential, in portable code and in AVX2
// and AVX-512 code that performs the same operations lane for lane.
//
// The vector code is compiled for x86-64 under GCC and Clang, unless
// OSMIR_PORTABLE_ONLY is defined.
//
// No multiply and add may be fused into one rounding, or the codes would
// part in the last bit: R's flags for x86-64 do not enable FMA, and
// the pragma below keeps GCC from contracting where a user's flags do.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "support/dense_kernel.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(OSMIR_PORTABLE_ONLY)
#define OSMIR_AVX2_CODE 1
#include <immintrin.h>
#define OSMIR_AVX2 __attribute__((target("avx2")))
#endif

// ---- the exponential --------------------------------------------------------
//
// x = k ln 2 + r with k the integer nearest x / ln 2 and |r| <= ln 2 / 2;
// e^r by its Taylor polynomial of degree 12 (truncation below 2e-16) in
// Estrin's scheme (pairs of terms, then pairs of pairs), whose short
// chains of dependent operations keep the processor busy; 2^k as 2^k1 *
// 2^k2 with k1 + k2 = k, each made from its exponent bits, so that results
// in the subnormal range are rounded once. x is first clamped to [-746,
// 710], beyond which e^x is 0 or +inf.

static const double exp_low = -746.0;
static const double exp_high = 710.0;
static const double log2e = 1.4426950408889634;
// 1.5 * 2^52: adding it rounds to an integer, which then sits in the low
// bits of the sum.
static const double shifter = 6755399441055744.0;
// ln 2 in two parts; k * ln2_hi is exact for |k| < 2^20.
static const double ln2_hi = 6.93147180369123816490e-01;
static const double ln2_lo = 1.90821492927058770002e-10;
// taylor[n] = 1 / n!.
static const double taylor[13] = {
    1.0,         1.0,          1.0 / 2.0,     1.0 / 6.0,      1.0 / 24.0,
    1.0 / 120.0, 1.0 / 720.0,  1.0 / 5040.0,  1.0 / 40320.0,  1.0 / 362880.0,
    1.0 / 3628800.0, 1.0 / 39916800.0, 1.0 / 479001600.0};

// 2^j for the integer j held in the low bits of t = j + shifter,
// -1022 <= j <= 1023: the biased exponent j + 1023 moved into place.
static inline double power_of_two(double t) {
  std::uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits = (bits + 1023) << 52;
  double power;
  std::memcpy(&power, &bits, sizeof power);
  return power;
}

double osmir_exp(double x) {
  double c = x > exp_low ? x : exp_low;
  c = c < exp_high ? c : exp_high;
  const double t = c * log2e + shifter;
  const double k = t - shifter;
  const double r = (c - k * ln2_hi) - k * ln2_lo;
  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double r8 = r4 * r4;
  const double q0 = taylor[0] + taylor[1] * r, q1 = taylor[2] + taylor[3] * r;
  const double q2 = taylor[4] + taylor[5] * r, q3 = taylor[6] + taylor[7] * r;
  const double q4 = taylor[8] + taylor[9] * r, q5 = taylor[10] + taylor[11] * r;
  const double u0 = q0 + q1 * r2, u1 = q2 + q3 * r2, u2 = q4 + q5 * r2;
  const double v0 = u0 + u1 * r4, v1 = u2 + taylor[12] * r4;
  const double p = v0 + v1 * r8;
  const double t1 = k * 0.5 + shifter;
  const double k1 = t1 - shifter;
  const double t2 = (k - k1) + shifter;
  const double y = (p * power_of_two(t1)) * power_of_two(t2);
  return x != x ? x : y;
}

// ---- portable kernel values ---------------------------------------------------

template <bool Distance>
static inline double term(double a, double b) {
  if (Distance) {
    const double d = a - b;
    return d * d;
  }
  return a * b;
}

// The sum over the features in four lanes; a lane past the end adds +0,
// as the vector code's masked loads do.
template <bool Distance>
static double pair_sum(const double* a, const double* b, std::size_t length) {
  double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4) {
    l0 = l0 + term<Distance>(a[t], b[t]);
    l1 = l1 + term<Distance>(a[t + 1], b[t + 1]);
    l2 = l2 + term<Distance>(a[t + 2], b[t + 2]);
    l3 = l3 + term<Distance>(a[t + 3], b[t + 3]);
  }
  if (t < length) {
    const std::size_t rest = length - t;
    l0 = l0 + term<Distance>(a[t], b[t]);
    l1 = l1 + (rest > 1 ? term<Distance>(a[t + 1], b[t + 1]) : 0.0);
    l2 = l2 + (rest > 2 ? term<Distance>(a[t + 2], b[t + 2]) : 0.0);
    l3 = l3 + 0.0;
  }
  return (l0 + l1) + (l2 + l3);
}

// The kernel value from the lane sum of a pair: a squared distance for the
// radial kernel, a dot product for the others.
static inline double value_of(const osmir_kernel_s& kernel, double sum) {
  if (kernel.type == 2) return osmir_exp(-kernel.gamma * sum);
  return osmir_kernel_from_dot(kernel, sum, 0.0, 0.0, [] { return 0.0; });
}

double osmir_dense_kernel(const osmir_kernel_s& kernel, const double* a,
                          const double* b, std::size_t length) {
  if (kernel.type != 2) return value_of(kernel, pair_sum<false>(a, b, length));
  // A distance of 0 (a row against itself) gives exp(-0) = 1 exactly,
  // without the exponential.
  const double sum = pair_sum<true>(a, b, length);
  if (sum == 0 && std::isfinite(kernel.gamma)) return 1.0;
  return value_of(kernel, sum);
}

static inline const double* row_of(const double* const* rows, const int* index,
                                   std::size_t k) {
  return index ? rows[index[k]] : rows[k];
}

// Adds terms k0 .. n - 1 of the expansion of a into the lanes, term k in
// lane k mod 4.
static void add_terms(const osmir_kernel_s& kernel, const double* a,
                      const double* const* rows, const int* index,
                      const double* coefficients, std::size_t k0,
                      std::size_t n, std::size_t length, double* lanes) {
  for (std::size_t k = k0; k < n; k++) {
    const double value =
        osmir_dense_kernel(kernel, a, row_of(rows, index, k), length);
    lanes[k & 3] = lanes[k & 3] + coefficients[k] * value;
  }
}

static inline double add_lanes(const double* lanes) {
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

static void exp_array_portable(const double* x, double* y, std::size_t n) {
  for (std::size_t t = 0; t < n; t++) y[t] = osmir_exp(x[t]);
}

static bool kernel_row_portable(const osmir_kernel_s& kernel, const double* a,
                                const double* const* rows, const int* index,
                                std::size_t count, std::size_t length,
                                double* values) {
  bool finite = true;
  for (std::size_t t = 0; t < count; t++) {
    values[t] = osmir_dense_kernel(kernel, a, row_of(rows, index, t), length);
    finite = finite && std::isfinite(values[t]);
  }
  return finite;
}

static void expansions_portable(const osmir_kernel_s& kernel,
                                const double* const* a, std::size_t count,
                                const double* const* rows, const int* index,
                                const double* coefficients, std::size_t n,
                                std::size_t length, double* sums) {
  for (std::size_t r = 0; r < count; r++) {
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    add_terms(kernel, a[r], rows, index, coefficients, 0, n, length, lanes);
    sums[r] = add_lanes(lanes);
  }
}

// ---- AVX2 ---------------------------------------------------------------------

#ifdef OSMIR_AVX2_CODE

// c0 + c1 * r.
static inline OSMIR_AVX2 __m256d affine4(double c0, double c1, __m256d r) {
  return _mm256_add_pd(_mm256_set1_pd(c0),
                       _mm256_mul_pd(_mm256_set1_pd(c1), r));
}

static inline OSMIR_AVX2 __m256d exp4(__m256d x) {
  const __m256d shift = _mm256_set1_pd(shifter);
  __m256d c = _mm256_max_pd(x, _mm256_set1_pd(exp_low));
  c = _mm256_min_pd(c, _mm256_set1_pd(exp_high));
  const __m256d t =
      _mm256_add_pd(_mm256_mul_pd(c, _mm256_set1_pd(log2e)), shift);
  const __m256d k = _mm256_sub_pd(t, shift);
  const __m256d r =
      _mm256_sub_pd(_mm256_sub_pd(c, _mm256_mul_pd(k, _mm256_set1_pd(ln2_hi))),
                    _mm256_mul_pd(k, _mm256_set1_pd(ln2_lo)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  const __m256d q0 = affine4(taylor[0], taylor[1], r);
  const __m256d q1 = affine4(taylor[2], taylor[3], r);
  const __m256d q2 = affine4(taylor[4], taylor[5], r);
  const __m256d q3 = affine4(taylor[6], taylor[7], r);
  const __m256d q4 = affine4(taylor[8], taylor[9], r);
  const __m256d q5 = affine4(taylor[10], taylor[11], r);
  const __m256d u0 = _mm256_add_pd(q0, _mm256_mul_pd(q1, r2));
  const __m256d u1 = _mm256_add_pd(q2, _mm256_mul_pd(q3, r2));
  const __m256d u2 = _mm256_add_pd(q4, _mm256_mul_pd(q5, r2));
  const __m256d v0 = _mm256_add_pd(u0, _mm256_mul_pd(u1, r4));
  const __m256d v1 =
      _mm256_add_pd(u2, _mm256_mul_pd(_mm256_set1_pd(taylor[12]), r4));
  const __m256d p = _mm256_add_pd(v0, _mm256_mul_pd(v1, r8));
  const __m256d t1 = _mm256_add_pd(_mm256_mul_pd(k, _mm256_set1_pd(0.5)), shift);
  const __m256d k1 = _mm256_sub_pd(t1, shift);
  const __m256d t2 = _mm256_add_pd(_mm256_sub_pd(k, k1), shift);
  const __m256i bias = _mm256_set1_epi64x(1023);
  const __m256d s1 = _mm256_castsi256_pd(
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t1), bias), 52));
  const __m256d s2 = _mm256_castsi256_pd(
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t2), bias), 52));
  const __m256d y = _mm256_mul_pd(_mm256_mul_pd(p, s1), s2);
  return _mm256_blendv_pd(y, x, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
}

OSMIR_AVX2 static void exp_array_avx2(const double* x, double* y,
                                      std::size_t n) {
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) _mm256_storeu_pd(y + t, exp4(_mm256_loadu_pd(x + t)));
  for (; t < n; t++) y[t] = osmir_exp(x[t]);
}

template <bool Distance>
static inline OSMIR_AVX2 __m256d term4(__m256d sum, __m256d a, __m256d b) {
  if (Distance) {
    const __m256d d = _mm256_sub_pd(a, b);
    return _mm256_add_pd(sum, _mm256_mul_pd(d, d));
  }
  return _mm256_add_pd(sum, _mm256_mul_pd(a, b));
}

// The lanes of s0 .. s3 added as (l0 + l1) + (l2 + l3): result lane q is
// the sum of s_q.
static inline OSMIR_AVX2 __m256d add_lanes4(__m256d s0, __m256d s1, __m256d s2,
                                            __m256d s3) {
  const __m256d h01 = _mm256_hadd_pd(s0, s1);
  const __m256d h23 = _mm256_hadd_pd(s2, s3);
  return _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20),
                       _mm256_permute2f128_pd(h01, h23, 0x31));
}

// Lanes q < rest of the mask set.
static inline OSMIR_AVX2 __m256i tail_mask(std::size_t rest) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(rest)),
                            _mm256_setr_epi64x(0, 1, 2, 3));
}

// Kernel values from four lane sums.
static inline OSMIR_AVX2 __m256d values4(const osmir_kernel_s& kernel,
                                         __m256d sums) {
  if (kernel.type == 2)
    return exp4(_mm256_mul_pd(_mm256_set1_pd(-kernel.gamma), sums));
  double s[4];
  _mm256_storeu_pd(s, sums);
  for (int q = 0; q < 4; q++) s[q] = value_of(kernel, s[q]);
  return _mm256_loadu_pd(s);
}

// The lane sums of a against b0 .. b3, one result lane each.
template <bool Distance>
static inline OSMIR_AVX2 __m256d sums_1x4(const double* a, const double* b0,
                                          const double* b1, const double* b2,
                                          const double* b3,
                                          std::size_t length) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4) {
    const __m256d va = _mm256_loadu_pd(a + t);
    s0 = term4<Distance>(s0, va, _mm256_loadu_pd(b0 + t));
    s1 = term4<Distance>(s1, va, _mm256_loadu_pd(b1 + t));
    s2 = term4<Distance>(s2, va, _mm256_loadu_pd(b2 + t));
    s3 = term4<Distance>(s3, va, _mm256_loadu_pd(b3 + t));
  }
  if (t < length) {
    const __m256i mask = tail_mask(length - t);
    const __m256d va = _mm256_maskload_pd(a + t, mask);
    s0 = term4<Distance>(s0, va, _mm256_maskload_pd(b0 + t, mask));
    s1 = term4<Distance>(s1, va, _mm256_maskload_pd(b1 + t, mask));
    s2 = term4<Distance>(s2, va, _mm256_maskload_pd(b2 + t, mask));
    s3 = term4<Distance>(s3, va, _mm256_maskload_pd(b3 + t, mask));
  }
  return add_lanes4(s0, s1, s2, s3);
}

// The lane sums of a0 and of a1 against b0 .. b3, the rows b read once
// for both.
template <bool Distance>
static inline OSMIR_AVX2 void sums_2x4(const double* a0, const double* a1,
                                       const double* const* b,
                                       std::size_t length, __m256d* sums) {
  __m256d s00 = _mm256_setzero_pd(), s01 = s00, s02 = s00, s03 = s00;
  __m256d s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  const double* b0 = b[0];
  const double* b1 = b[1];
  const double* b2 = b[2];
  const double* b3 = b[3];
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4) {
    const __m256d va0 = _mm256_loadu_pd(a0 + t);
    const __m256d va1 = _mm256_loadu_pd(a1 + t);
    const __m256d vb0 = _mm256_loadu_pd(b0 + t);
    const __m256d vb1 = _mm256_loadu_pd(b1 + t);
    const __m256d vb2 = _mm256_loadu_pd(b2 + t);
    const __m256d vb3 = _mm256_loadu_pd(b3 + t);
    s00 = term4<Distance>(s00, va0, vb0);
    s01 = term4<Distance>(s01, va0, vb1);
    s02 = term4<Distance>(s02, va0, vb2);
    s03 = term4<Distance>(s03, va0, vb3);
    s10 = term4<Distance>(s10, va1, vb0);
    s11 = term4<Distance>(s11, va1, vb1);
    s12 = term4<Distance>(s12, va1, vb2);
    s13 = term4<Distance>(s13, va1, vb3);
  }
  if (t < length) {
    const __m256i mask = tail_mask(length - t);
    const __m256d va0 = _mm256_maskload_pd(a0 + t, mask);
    const __m256d va1 = _mm256_maskload_pd(a1 + t, mask);
    const __m256d vb0 = _mm256_maskload_pd(b0 + t, mask);
    const __m256d vb1 = _mm256_maskload_pd(b1 + t, mask);
    const __m256d vb2 = _mm256_maskload_pd(b2 + t, mask);
    const __m256d vb3 = _mm256_maskload_pd(b3 + t, mask);
    s00 = term4<Distance>(s00, va0, vb0);
    s01 = term4<Distance>(s01, va0, vb1);
    s02 = term4<Distance>(s02, va0, vb2);
    s03 = term4<Distance>(s03, va0, vb3);
    s10 = term4<Distance>(s10, va1, vb0);
    s11 = term4<Distance>(s11, va1, vb1);
    s12 = term4<Distance>(s12, va1, vb2);
    s13 = term4<Distance>(s13, va1, vb3);
  }
  sums[0] = add_lanes4(s00, s01, s02, s03);
  sums[1] = add_lanes4(s10, s11, s12, s13);
}

// Asks for the cache lines of row t of the list, if there is one; a hint
// only, nothing is read.
static inline OSMIR_AVX2 void prefetch_row(const double* const* rows,
                                           const int* index, std::size_t t,
                                           std::size_t count,
                                           std::size_t length) {
  if (t >= count) return;
  const char* row = reinterpret_cast<const char*>(row_of(rows, index, t));
  for (std::size_t byte = 0; byte < length * sizeof(double); byte += 64)
    _mm_prefetch(row + byte, _MM_HINT_T0);
}

// How far ahead of its use a row is asked for, in rows.
static const std::size_t prefetch_distance = 8;

// The lane sums of a against rows t .. t + 3 of the list; inlined by force,
// as GCC left it a call in the loop of every kernel row.
template <bool Distance>
static inline __attribute__((always_inline)) OSMIR_AVX2 __m256d
sums_at(const double* a, const double* const* rows, const int* index,
        std::size_t t, std::size_t count, std::size_t length) {
  for (std::size_t u = 0; u < 4; u++)
    prefetch_row(rows, index, t + prefetch_distance + u, count, length);
  return sums_1x4<Distance>(a, row_of(rows, index, t),
                            row_of(rows, index, t + 1),
                            row_of(rows, index, t + 2),
                            row_of(rows, index, t + 3), length);
}

// The sums of every group of four first, then the exponentials over all of
// them: two loops of short independent steps, which overlap better than one
// of long ones.
// The last rest < 4 values of a kernel row, t .. count - 1, in one group
// of four: the missing rows read as row t again, their lanes not stored.
template <bool Distance>
static inline __attribute__((always_inline)) OSMIR_AVX2 void kernel_tail4(
    const osmir_kernel_s& kernel, const double* a, const double* const* rows,
    const int* index, std::size_t t, std::size_t count, std::size_t length,
    double* values) {
  const std::size_t rest = count - t;
  const double* b0 = row_of(rows, index, t);
  const double* b1 = rest > 1 ? row_of(rows, index, t + 1) : b0;
  const double* b2 = rest > 2 ? row_of(rows, index, t + 2) : b0;
  const __m256d sums = sums_1x4<Distance>(a, b0, b1, b2, b0, length);
  _mm256_maskstore_pd(values + t, tail_mask(rest), values4(kernel, sums));
}

// Whether values[0 .. count - 1] are all finite: v - v is 0 for a finite
// v, NaN for an infinite one or NaN.
static inline OSMIR_AVX2 bool all_finite4(const double* values,
                                          std::size_t count) {
  __m256d bad = _mm256_setzero_pd();
  std::size_t t = 0;
  for (; t + 4 <= count; t += 4) {
    const __m256d v = _mm256_loadu_pd(values + t);
    bad = _mm256_or_pd(bad, _mm256_sub_pd(v, v));
  }
  if (t < count) {
    const __m256d v = _mm256_maskload_pd(values + t, tail_mask(count - t));
    bad = _mm256_or_pd(bad, _mm256_sub_pd(v, v));
  }
  return _mm256_movemask_pd(_mm256_cmp_pd(bad, bad, _CMP_UNORD_Q)) == 0;
}

template <bool Distance>
OSMIR_AVX2 static bool kernel_row_avx2(const osmir_kernel_s& kernel,
                                       const double* a,
                                       const double* const* rows,
                                       const int* index, std::size_t count,
                                       std::size_t length, double* values) {
  std::size_t t = 0;
  if (kernel.type == 2) {
    const __m256d scale = _mm256_set1_pd(-kernel.gamma);
    for (; t + 4 <= count; t += 4)
      _mm256_storeu_pd(values + t,
                       _mm256_mul_pd(scale, sums_at<Distance>(
                                                a, rows, index, t, count,
                                                length)));
    for (std::size_t u = 0; u < t; u += 4)
      _mm256_storeu_pd(values + u, exp4(_mm256_loadu_pd(values + u)));
  } else {
    for (; t + 4 <= count; t += 4)
      _mm256_storeu_pd(values + t,
                       values4(kernel, sums_at<Distance>(a, rows, index, t,
                                                         count, length)));
  }
  if (t < count) kernel_tail4<Distance>(kernel, a, rows, index, t, count,
                                        length, values);
  return all_finite4(values, count);
}

// Terms are formed in blocks of this many rows of the list.
static const std::size_t expansion_block = 32;

// sums[0], sums[1]: the expansions of a0 and a1, block by block: the lane
// sums, then the kernel values, then the terms.
template <bool Distance>
OSMIR_AVX2 static void expansion_pair_avx2(
    const osmir_kernel_s& kernel, const double* a0, const double* a1,
    const double* const* rows, const int* index, const double* coefficients,
    std::size_t n, std::size_t length, double* sums) {
  __m256d e0 = _mm256_setzero_pd(), e1 = e0;
  const std::size_t whole = n / 4 * 4;
  double values0[expansion_block], values1[expansion_block];
  for (std::size_t k0 = 0; k0 < whole; k0 += expansion_block) {
    const std::size_t k1 =
        whole - k0 < expansion_block ? whole : k0 + expansion_block;
    for (std::size_t k = k0; k < k1; k += 4) {
      const double* b[4] = {row_of(rows, index, k), row_of(rows, index, k + 1),
                            row_of(rows, index, k + 2),
                            row_of(rows, index, k + 3)};
      __m256d s[2];
      sums_2x4<Distance>(a0, a1, b, length, s);
      _mm256_storeu_pd(values0 + (k - k0), s[0]);
      _mm256_storeu_pd(values1 + (k - k0), s[1]);
    }
    for (std::size_t k = k0; k < k1; k += 4) {
      const __m256d v0 = values4(kernel, _mm256_loadu_pd(values0 + (k - k0)));
      const __m256d v1 = values4(kernel, _mm256_loadu_pd(values1 + (k - k0)));
      const __m256d c = _mm256_loadu_pd(coefficients + k);
      e0 = _mm256_add_pd(e0, _mm256_mul_pd(c, v0));
      e1 = _mm256_add_pd(e1, _mm256_mul_pd(c, v1));
    }
  }
  double lanes0[4], lanes1[4];
  _mm256_storeu_pd(lanes0, e0);
  _mm256_storeu_pd(lanes1, e1);
  add_terms(kernel, a0, rows, index, coefficients, whole, n, length, lanes0);
  add_terms(kernel, a1, rows, index, coefficients, whole, n, length, lanes1);
  sums[0] = add_lanes(lanes0);
  sums[1] = add_lanes(lanes1);
}

template <bool Distance>
static void expansions_avx2(const osmir_kernel_s& kernel,
                            const double* const* a, std::size_t count,
                            const double* const* rows, const int* index,
                            const double* coefficients, std::size_t n,
                            std::size_t length, double* sums) {
  std::size_t r = 0;
  for (; r + 2 <= count; r += 2)
    expansion_pair_avx2<Distance>(kernel, a[r], a[r + 1], rows, index,
                                  coefficients, n, length, sums + r);
  if (r < count) {
    // The last row paired with itself; its copy is dropped.
    double both[2];
    expansion_pair_avx2<Distance>(kernel, a[r], a[r], rows, index,
                                  coefficients, n, length, both);
    sums[r] = both[0];
  }
}

// ---- AVX2 over a packed expansion ------------------------------------------
//
// A vector holds one feature of four rows of the expansion, so row a
// against those four rows needs no horizontal sums: accumulator q of a
// takes the terms of features t = q mod 4, lane j that of row j, in
// increasing t. Lane j of accumulator q is then lane q of the sums above
// for that pair, and (acc0 + acc1) + (acc2 + acc3) its value. The terms a
// feature past the end would add are +0, which leave a lane (never -0, as
// it starts at +0) as it is, so they are skipped.

// The four accumulators of one row of a.
struct accumulators {
  __m256d q0, q1, q2, q3;
};

// Features t .. t + Features - 1 of row a (a points at feature t) against
// those of the block, which start at `block`.
template <bool Distance, int Features>
static inline __attribute__((always_inline)) OSMIR_AVX2 void
add_features(accumulators& acc, const double* a, const double* block) {
  acc.q0 = term4<Distance>(acc.q0, _mm256_broadcast_sd(a), _mm256_load_pd(block));
  if (Features > 1)
    acc.q1 = term4<Distance>(acc.q1, _mm256_broadcast_sd(a + 1),
                             _mm256_load_pd(block + 4));
  if (Features > 2)
    acc.q2 = term4<Distance>(acc.q2, _mm256_broadcast_sd(a + 2),
                             _mm256_load_pd(block + 8));
  if (Features > 3)
    acc.q3 = term4<Distance>(acc.q3, _mm256_broadcast_sd(a + 3),
                             _mm256_load_pd(block + 12));
}

template <bool Distance>
static inline __attribute__((always_inline)) OSMIR_AVX2 void
add_rest(accumulators& acc, const double* a, const double* block,
         std::size_t rest) {
  if (rest == 1) add_features<Distance, 1>(acc, a, block);
  if (rest == 2) add_features<Distance, 2>(acc, a, block);
  if (rest == 3) add_features<Distance, 3>(acc, a, block);
}

static inline __attribute__((always_inline)) OSMIR_AVX2 __m256d
lane_sums(const accumulators& acc) {
  return _mm256_add_pd(_mm256_add_pd(acc.q0, acc.q1),
                       _mm256_add_pd(acc.q2, acc.q3));
}

// The lane sums of rows a[0] .. a[Rows - 1] (Rows at most 3) against the
// four rows of a block, one vector per row of a, each lane a row of the
// block. The rows are written out, not looped over, so that the twelve
// accumulators stay in registers.
template <bool Distance, int Rows>
static inline __attribute__((always_inline)) OSMIR_AVX2 void
block_sums(const double* const* a, const double* block, std::size_t length,
           __m256d* sums) {
  const __m256d zero = _mm256_setzero_pd();
  accumulators r0 = {zero, zero, zero, zero}, r1 = r0, r2 = r0;
  const double* a0 = a[0];
  const double* a1 = Rows > 1 ? a[1] : a[0];
  const double* a2 = Rows > 2 ? a[2] : a[0];
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4, block += 16) {
    add_features<Distance, 4>(r0, a0 + t, block);
    if (Rows > 1) add_features<Distance, 4>(r1, a1 + t, block);
    if (Rows > 2) add_features<Distance, 4>(r2, a2 + t, block);
  }
  const std::size_t rest = length - t;
  add_rest<Distance>(r0, a0 + t, block, rest);
  sums[0] = lane_sums(r0);
  if (Rows > 1) {
    add_rest<Distance>(r1, a1 + t, block, rest);
    sums[1] = lane_sums(r1);
  }
  if (Rows > 2) {
    add_rest<Distance>(r2, a2 + t, block, rest);
    sums[2] = lane_sums(r2);
  }
}

// sums[r] for r < Rows: the expansions of a[r] over the packed rows, term
// k into lane k mod 4; in the last block, lanes past n keep their sums.
template <bool Distance, int Rows>
OSMIR_AVX2 static void packed_rows_avx2(const osmir_kernel_s& kernel,
                                        const double* const* a,
                                        const osmir_dense_expansion& e,
                                        double* sums) {
  __m256d total[Rows];
  for (int r = 0; r < Rows; r++) total[r] = _mm256_setzero_pd();
  const std::size_t length = e.length;
  const std::size_t whole = e.n / 4;
  const double* block = e.blocks;
  const double* c = e.block_coefficients.data();
  // The lane sums of a batch of blocks first, then their kernel values and
  // terms: two runs of short independent steps, which overlap better than
  // one of long ones.
  const std::size_t batch = 8;
  for (std::size_t b0 = 0; b0 < whole; b0 += batch) {
    const std::size_t size = whole - b0 < batch ? whole - b0 : batch;
    __m256d s[batch][Rows];
    for (std::size_t b = 0; b < size; b++, block += 4 * length)
      block_sums<Distance, Rows>(a, block, length, s[b]);
    for (std::size_t b = 0; b < size; b++, c += 4) {
      const __m256d vc = _mm256_loadu_pd(c);
      for (int r = 0; r < Rows; r++)
        total[r] = _mm256_add_pd(total[r],
                                 _mm256_mul_pd(vc, values4(kernel, s[b][r])));
    }
  }
  if (e.n % 4 != 0) {
    __m256d s[Rows];
    block_sums<Distance, Rows>(a, block, length, s);
    const __m256d vc = _mm256_loadu_pd(c);
    const __m256d keep = _mm256_castsi256_pd(tail_mask(e.n % 4));
    for (int r = 0; r < Rows; r++)
      total[r] = _mm256_blendv_pd(
          total[r],
          _mm256_add_pd(total[r], _mm256_mul_pd(vc, values4(kernel, s[r]))),
          keep);
  }
  for (int r = 0; r < Rows; r++) {
    double lanes[4];
    _mm256_storeu_pd(lanes, total[r]);
    sums[r] = add_lanes(lanes);
  }
}

// Three rows of a at a time: twelve accumulators and the four features of
// the block fit in the sixteen vector registers.
template <bool Distance>
static void packed_expansions_avx2(const osmir_kernel_s& kernel,
                                   const double* const* a, std::size_t count,
                                   const osmir_dense_expansion& e,
                                   double* sums) {
  std::size_t r = 0;
  for (; r + 3 <= count; r += 3)
    packed_rows_avx2<Distance, 3>(kernel, a + r, e, sums + r);
  if (count - r == 2) packed_rows_avx2<Distance, 2>(kernel, a + r, e, sums + r);
  if (count - r == 1) packed_rows_avx2<Distance, 1>(kernel, a + r, e, sums + r);
}

// ---- AVX-512 over a packed expansion ----------------------------------------
//
// The same operations eight rows of the expansion at a time: a block of
// eight rows, feature-major, and the kernel values in eight lanes. The
// terms still go into four lanes, k mod 4: those of rows 8b .. 8b + 3 of
// the block first, then those of rows 8b + 4 .. 8b + 7.

#define OSMIR_AVX512 __attribute__((target("avx512f")))

// GCC 12 warns of the undefined vector some AVX-512 intrinsics pass for
// lanes their mask would keep, where the mask keeps none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

static inline OSMIR_AVX512 __m512d affine8(double c0, double c1, __m512d r) {
  return _mm512_add_pd(_mm512_set1_pd(c0),
                       _mm512_mul_pd(_mm512_set1_pd(c1), r));
}

// exp4 lane for lane.
static inline OSMIR_AVX512 __m512d exp8(__m512d x) {
  const __m512d shift = _mm512_set1_pd(shifter);
  __m512d c = _mm512_max_pd(x, _mm512_set1_pd(exp_low));
  c = _mm512_min_pd(c, _mm512_set1_pd(exp_high));
  const __m512d t =
      _mm512_add_pd(_mm512_mul_pd(c, _mm512_set1_pd(log2e)), shift);
  const __m512d k = _mm512_sub_pd(t, shift);
  const __m512d r =
      _mm512_sub_pd(_mm512_sub_pd(c, _mm512_mul_pd(k, _mm512_set1_pd(ln2_hi))),
                    _mm512_mul_pd(k, _mm512_set1_pd(ln2_lo)));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d r8 = _mm512_mul_pd(r4, r4);
  const __m512d q0 = affine8(taylor[0], taylor[1], r);
  const __m512d q1 = affine8(taylor[2], taylor[3], r);
  const __m512d q2 = affine8(taylor[4], taylor[5], r);
  const __m512d q3 = affine8(taylor[6], taylor[7], r);
  const __m512d q4 = affine8(taylor[8], taylor[9], r);
  const __m512d q5 = affine8(taylor[10], taylor[11], r);
  const __m512d u0 = _mm512_add_pd(q0, _mm512_mul_pd(q1, r2));
  const __m512d u1 = _mm512_add_pd(q2, _mm512_mul_pd(q3, r2));
  const __m512d u2 = _mm512_add_pd(q4, _mm512_mul_pd(q5, r2));
  const __m512d v0 = _mm512_add_pd(u0, _mm512_mul_pd(u1, r4));
  const __m512d v1 =
      _mm512_add_pd(u2, _mm512_mul_pd(_mm512_set1_pd(taylor[12]), r4));
  const __m512d p = _mm512_add_pd(v0, _mm512_mul_pd(v1, r8));
  const __m512d t1 = _mm512_add_pd(_mm512_mul_pd(k, _mm512_set1_pd(0.5)), shift);
  const __m512d k1 = _mm512_sub_pd(t1, shift);
  const __m512d t2 = _mm512_add_pd(_mm512_sub_pd(k, k1), shift);
  const __m512i bias = _mm512_set1_epi64(1023);
  const __m512d s1 = _mm512_castsi512_pd(
      _mm512_slli_epi64(_mm512_add_epi64(_mm512_castpd_si512(t1), bias), 52));
  const __m512d s2 = _mm512_castsi512_pd(
      _mm512_slli_epi64(_mm512_add_epi64(_mm512_castpd_si512(t2), bias), 52));
  const __m512d y = _mm512_mul_pd(_mm512_mul_pd(p, s1), s2);
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q), y, x);
}

static inline OSMIR_AVX512 __m512d values8(const osmir_kernel_s& kernel,
                                           __m512d sums) {
  if (kernel.type == 2)
    return exp8(_mm512_mul_pd(_mm512_set1_pd(-kernel.gamma), sums));
  double s[8];
  _mm512_storeu_pd(s, sums);
  for (int q = 0; q < 8; q++) s[q] = value_of(kernel, s[q]);
  return _mm512_loadu_pd(s);
}

template <bool Distance>
static inline OSMIR_AVX512 __m512d term8(__m512d sum, __m512d a, __m512d b) {
  if (Distance) {
    const __m512d d = _mm512_sub_pd(a, b);
    return _mm512_add_pd(sum, _mm512_mul_pd(d, d));
  }
  return _mm512_add_pd(sum, _mm512_mul_pd(a, b));
}

struct accumulators8 {
  __m512d q0, q1, q2, q3;
};

template <bool Distance, int Features>
static inline __attribute__((always_inline)) OSMIR_AVX512 void
add_features8(accumulators8& acc, const double* a, const double* block) {
  acc.q0 = term8<Distance>(acc.q0, _mm512_set1_pd(a[0]), _mm512_load_pd(block));
  if (Features > 1)
    acc.q1 = term8<Distance>(acc.q1, _mm512_set1_pd(a[1]),
                             _mm512_load_pd(block + 8));
  if (Features > 2)
    acc.q2 = term8<Distance>(acc.q2, _mm512_set1_pd(a[2]),
                             _mm512_load_pd(block + 16));
  if (Features > 3)
    acc.q3 = term8<Distance>(acc.q3, _mm512_set1_pd(a[3]),
                             _mm512_load_pd(block + 24));
}

template <bool Distance>
static inline __attribute__((always_inline)) OSMIR_AVX512 void
add_rest8(accumulators8& acc, const double* a, const double* block,
          std::size_t rest) {
  if (rest == 1) add_features8<Distance, 1>(acc, a, block);
  if (rest == 2) add_features8<Distance, 2>(acc, a, block);
  if (rest == 3) add_features8<Distance, 3>(acc, a, block);
}

static inline __attribute__((always_inline)) OSMIR_AVX512 __m512d
lane_sums8(const accumulators8& acc) {
  return _mm512_add_pd(_mm512_add_pd(acc.q0, acc.q1),
                       _mm512_add_pd(acc.q2, acc.q3));
}

// block_sums eight rows of the expansion wide, for up to four rows of a.
template <bool Distance, int Rows>
static inline __attribute__((always_inline)) OSMIR_AVX512 void
block_sums8(const double* const* a, const double* block, std::size_t length,
            __m512d* sums) {
  const __m512d zero = _mm512_setzero_pd();
  accumulators8 r0 = {zero, zero, zero, zero}, r1 = r0, r2 = r0, r3 = r0;
  const double* a0 = a[0];
  const double* a1 = Rows > 1 ? a[1] : a[0];
  const double* a2 = Rows > 2 ? a[2] : a[0];
  const double* a3 = Rows > 3 ? a[3] : a[0];
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4, block += 32) {
    add_features8<Distance, 4>(r0, a0 + t, block);
    if (Rows > 1) add_features8<Distance, 4>(r1, a1 + t, block);
    if (Rows > 2) add_features8<Distance, 4>(r2, a2 + t, block);
    if (Rows > 3) add_features8<Distance, 4>(r3, a3 + t, block);
  }
  const std::size_t rest = length - t;
  add_rest8<Distance>(r0, a0 + t, block, rest);
  sums[0] = lane_sums8(r0);
  if (Rows > 1) {
    add_rest8<Distance>(r1, a1 + t, block, rest);
    sums[1] = lane_sums8(r1);
  }
  if (Rows > 2) {
    add_rest8<Distance>(r2, a2 + t, block, rest);
    sums[2] = lane_sums8(r2);
  }
  if (Rows > 3) {
    add_rest8<Distance>(r3, a3 + t, block, rest);
    sums[3] = lane_sums8(r3);
  }
}

// total + the terms of a block of eight, those of its first four rows
// first.
static inline __attribute__((always_inline)) OSMIR_AVX512 __m256d
add_terms8(__m256d total, __m512d c, __m512d values) {
  const __m512d terms = _mm512_mul_pd(c, values);
  total = _mm256_add_pd(total, _mm512_castpd512_pd256(terms));
  return _mm256_add_pd(total, _mm512_extractf64x4_pd(terms, 1));
}

// The same for the last block, of rest < 8 rows of the expansion: lanes
// past those keep their sums.
static inline __attribute__((always_inline)) OSMIR_AVX512 __m256d
add_part_terms8(__m256d total, __m512d c, __m512d values, std::size_t rest) {
  const __m512d terms = _mm512_mul_pd(c, values);
  const __m256d low = _mm512_castpd512_pd256(terms);
  const __m256d high = _mm512_extractf64x4_pd(terms, 1);
  total = _mm256_blendv_pd(total, _mm256_add_pd(total, low),
                           _mm256_castsi256_pd(tail_mask(rest)));
  if (rest > 4)
    total = _mm256_blendv_pd(total, _mm256_add_pd(total, high),
                             _mm256_castsi256_pd(tail_mask(rest - 4)));
  return total;
}

template <bool Distance, int Rows>
OSMIR_AVX512 static void packed_rows_avx512(const osmir_kernel_s& kernel,
                                            const double* const* a,
                                            const osmir_dense_expansion& e,
                                            double* sums) {
  __m256d total[Rows];
  for (int r = 0; r < Rows; r++) total[r] = _mm256_setzero_pd();
  const std::size_t length = e.length;
  const std::size_t whole = e.n / 8;
  const double* block = e.blocks;
  const double* c = e.block_coefficients.data();
  const std::size_t batch = 4;
  for (std::size_t b0 = 0; b0 < whole; b0 += batch) {
    const std::size_t size = whole - b0 < batch ? whole - b0 : batch;
    __m512d s[batch][Rows];
    for (std::size_t b = 0; b < size; b++, block += 8 * length)
      block_sums8<Distance, Rows>(a, block, length, s[b]);
    for (std::size_t b = 0; b < size; b++, c += 8) {
      const __m512d vc = _mm512_loadu_pd(c);
      for (int r = 0; r < Rows; r++)
        total[r] = add_terms8(total[r], vc, values8(kernel, s[b][r]));
    }
  }
  if (e.n % 8 != 0) {
    __m512d s[Rows];
    block_sums8<Distance, Rows>(a, block, length, s);
    const __m512d vc = _mm512_loadu_pd(c);
    for (int r = 0; r < Rows; r++)
      total[r] = add_part_terms8(total[r], vc, values8(kernel, s[r]), e.n % 8);
  }
  for (int r = 0; r < Rows; r++) {
    double lanes[4];
    _mm256_storeu_pd(lanes, total[r]);
    sums[r] = add_lanes(lanes);
  }
}

// Four rows of a at a time: sixteen accumulators of the thirty-two
// registers.
template <bool Distance>
static void packed_expansions_avx512(const osmir_kernel_s& kernel,
                                     const double* const* a, std::size_t count,
                                     const osmir_dense_expansion& e,
                                     double* sums) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4)
    packed_rows_avx512<Distance, 4>(kernel, a + r, e, sums + r);
  const std::size_t rest = count - r;
  if (rest == 3) packed_rows_avx512<Distance, 3>(kernel, a + r, e, sums + r);
  if (rest == 2) packed_rows_avx512<Distance, 2>(kernel, a + r, e, sums + r);
  if (rest == 1) packed_rows_avx512<Distance, 1>(kernel, a + r, e, sums + r);
}

// ---- AVX-512 kernel rows ------------------------------------------------------
//
// sums_1x4 for two groups of four rows at once: in each vector the low half
// holds the lanes of row j of the group, the high half those of row j + 4,
// and a's features fill both halves. The lanes are then added half by half
// exactly as add_lanes4 adds them, so every value is formed by the same
// operations as on the other paths.

// Features t .. t + 3 of rows lo and hi (which point at feature t), in the
// low and the high half.
static inline __attribute__((always_inline)) OSMIR_AVX512 __m512d
load_halves(const double* lo, const double* hi) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(lo)),
                            _mm256_loadu_pd(hi), 1);
}

// The same for the last features, lanes outside the mask +0.
static inline __attribute__((always_inline)) OSMIR_AVX512 __m512d
load_halves_part(const double* lo, const double* hi, __m256i mask) {
  return _mm512_insertf64x4(
      _mm512_castpd256_pd512(_mm256_maskload_pd(lo, mask)),
      _mm256_maskload_pd(hi, mask), 1);
}

// add_lanes4 in each half: lane q of the low half is the sum of the low
// half of s_q, lane q of the high half that of its high half.
static inline __attribute__((always_inline)) OSMIR_AVX512 __m512d
add_lanes8(__m512d s0, __m512d s1, __m512d s2, __m512d s3) {
  // _mm256_hadd_pd in each half: x0 + x1, y0 + y1, x2 + x3, y2 + y3.
  const __m512d h01 =
      _mm512_add_pd(_mm512_unpacklo_pd(s0, s1), _mm512_unpackhi_pd(s0, s1));
  const __m512d h23 =
      _mm512_add_pd(_mm512_unpacklo_pd(s2, s3), _mm512_unpackhi_pd(s2, s3));
  // The two _mm256_permute2f128_pd, 0x20 and 0x31, in each half.
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i second = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  return _mm512_add_pd(_mm512_permutex2var_pd(h01, first, h23),
                       _mm512_permutex2var_pd(h01, second, h23));
}

// The lane sums of a against b[0] .. b[7], one result lane each.
template <bool Distance>
static inline __attribute__((always_inline)) OSMIR_AVX512 __m512d
sums_1x8(const double* a, const double* const* b, std::size_t length) {
  __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4) {
    const __m512d va = _mm512_broadcast_f64x4(_mm256_loadu_pd(a + t));
    s0 = term8<Distance>(s0, va, load_halves(b[0] + t, b[4] + t));
    s1 = term8<Distance>(s1, va, load_halves(b[1] + t, b[5] + t));
    s2 = term8<Distance>(s2, va, load_halves(b[2] + t, b[6] + t));
    s3 = term8<Distance>(s3, va, load_halves(b[3] + t, b[7] + t));
  }
  if (t < length) {
    const __m256i mask = tail_mask(length - t);
    const __m512d va = _mm512_broadcast_f64x4(_mm256_maskload_pd(a + t, mask));
    s0 = term8<Distance>(s0, va, load_halves_part(b[0] + t, b[4] + t, mask));
    s1 = term8<Distance>(s1, va, load_halves_part(b[1] + t, b[5] + t, mask));
    s2 = term8<Distance>(s2, va, load_halves_part(b[2] + t, b[6] + t, mask));
    s3 = term8<Distance>(s3, va, load_halves_part(b[3] + t, b[7] + t, mask));
  }
  return add_lanes8(s0, s1, s2, s3);
}

// kernel_row_avx2 eight rows at a time; the last rest < 8 rows in one
// group of four or eight, the missing rows reading as the group's first,
// their lanes not stored.
template <bool Distance>
OSMIR_AVX512 static bool kernel_row_avx512(const osmir_kernel_s& kernel,
                                           const double* a,
                                           const double* const* rows,
                                           const int* index, std::size_t count,
                                           std::size_t length, double* values) {
  const bool radial = kernel.type == 2;
  const __m512d scale = _mm512_set1_pd(-kernel.gamma);
  std::size_t t = 0;
  for (; t + 8 <= count; t += 8) {
    const double* b[8];
    for (std::size_t u = 0; u < 8; u++) b[u] = row_of(rows, index, t + u);
    const __m512d sums = sums_1x8<Distance>(a, b, length);
    _mm512_storeu_pd(values + t, radial ? _mm512_mul_pd(scale, sums)
                                        : values8(kernel, sums));
  }
  const std::size_t eights = t;
  const std::size_t rest = count - t;
  if (rest > 4) {
    const double* b[8];
    for (std::size_t u = 0; u < 8; u++)
      b[u] = row_of(rows, index, u < rest ? t + u : t);
    const __m512d sums = sums_1x8<Distance>(a, b, length);
    _mm512_mask_storeu_pd(values + t, static_cast<__mmask8>((1u << rest) - 1u),
                          radial ? exp8(_mm512_mul_pd(scale, sums))
                                 : values8(kernel, sums));
  } else if (rest > 0) {
    const double* b[4];
    for (std::size_t u = 0; u < 4; u++)
      b[u] = row_of(rows, index, u < rest ? t + u : t);
    const __m256d sums = sums_1x4<Distance>(a, b[0], b[1], b[2], b[3], length);
    _mm256_maskstore_pd(values + t, tail_mask(rest),
                        radial ? exp4(_mm256_mul_pd(
                                     _mm512_castpd512_pd256(scale), sums))
                               : values4(kernel, sums));
  }
  // v - v is 0 for a finite v, NaN for an infinite one or NaN.
  __mmask8 bad = 0;
  for (std::size_t u = 0; u < eights; u += 8) {
    __m512d v = _mm512_loadu_pd(values + u);
    if (radial) {
      v = exp8(v);
      _mm512_storeu_pd(values + u, v);
    }
    const __m512d d = _mm512_sub_pd(v, v);
    bad = static_cast<__mmask8>(bad | _mm512_cmp_pd_mask(d, d, _CMP_UNORD_Q));
  }
  if (rest > 0) {
    const __m512d v = _mm512_maskz_loadu_pd(
        static_cast<__mmask8>((1u << rest) - 1u), values + eights);
    const __m512d d = _mm512_sub_pd(v, v);
    bad = static_cast<__mmask8>(bad | _mm512_cmp_pd_mask(d, d, _CMP_UNORD_Q));
  }
  return bad == 0;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

static int best_code_path() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  return __builtin_cpu_supports("avx2") ? 1 : 0;
}

#else

static int best_code_path() { return 0; }

#endif

// ---- dispatch -----------------------------------------------------------------

static int code_path = best_code_path();

int osmir_dense_code_path() { return code_path; }

bool osmir_set_dense_code_path(int path) {
  if (path < 0 || path > best_code_path()) return false;
  code_path = path;
  return true;
}

#ifdef OSMIR_AVX2_CODE
OSMIR_AVX2 static bool indices_below_avx2(const int* index, std::size_t count,
                                          int bound) {
  const __m256i last = _mm256_set1_epi32(bound - 1);
  __m256i above = _mm256_setzero_si256();
  std::size_t t = 0;
  for (; t + 8 <= count; t += 8)
    above = _mm256_or_si256(
        above, _mm256_cmpgt_epi32(
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + t)),
                   last));
  bool below = _mm256_testz_si256(above, above);
  for (; t < count; t++) below = below && index[t] < bound;
  return below;
}
#endif

bool osmir_indices_below(const int* index, std::size_t count, int bound) {
#ifdef OSMIR_AVX2_CODE
  if (code_path >= 1) return indices_below_avx2(index, count, bound);
#endif
  bool below = true;
  for (std::size_t t = 0; t < count; t++) below = below && index[t] < bound;
  return below;
}

void osmir_exp_array(const double* x, double* y, std::size_t n) {
#ifdef OSMIR_AVX2_CODE
  if (code_path >= 1) return exp_array_avx2(x, y, n);
#endif
  exp_array_portable(x, y, n);
}

bool osmir_dense_kernel_row(const osmir_kernel_s& kernel, const double* a,
                            const double* const* rows, const int* index,
                            std::size_t count, std::size_t length,
                            double* values) {
#ifdef OSMIR_AVX2_CODE
  if (code_path == 2) {
    if (kernel.type == 2)
      return kernel_row_avx512<true>(kernel, a, rows, index, count, length,
                                     values);
    return kernel_row_avx512<false>(kernel, a, rows, index, count, length,
                                    values);
  }
  if (code_path >= 1) {
    if (kernel.type == 2)
      return kernel_row_avx2<true>(kernel, a, rows, index, count, length,
                                   values);
    return kernel_row_avx2<false>(kernel, a, rows, index, count, length,
                                  values);
  }
#endif
  return kernel_row_portable(kernel, a, rows, index, count, length, values);
}

void osmir_dense_kernel_expansions(const osmir_kernel_s& kernel,
                                   const double* const* a, std::size_t count,
                                   const double* const* rows, const int* index,
                                   const double* coefficients, std::size_t n,
                                   std::size_t length, double* sums) {
#ifdef OSMIR_AVX2_CODE
  if (code_path >= 1) {
    if (kernel.type == 2)
      return expansions_avx2<true>(kernel, a, count, rows, index, coefficients,
                                   n, length, sums);
    return expansions_avx2<false>(kernel, a, count, rows, index, coefficients,
                                  n, length, sums);
  }
#endif
  expansions_portable(kernel, a, count, rows, index, coefficients, n, length,
                      sums);
}

void osmir_dense_pack_expansion(const double* const* rows, const int* index,
                                const double* coefficients, std::size_t n,
                                std::size_t length,
                                osmir_dense_expansion& expansion) {
  expansion.rows = rows;
  expansion.index = index;
  expansion.coefficients = coefficients;
  expansion.n = n;
  expansion.length = length;
  expansion.blocks = nullptr;
  std::vector<double>().swap(expansion.block_coefficients);
  std::vector<double>().swap(expansion.storage);
  expansion.width = 0;
  if (code_path == 0 || n == 0 || length == 0) return;
  const std::size_t width = code_path == 2 ? 8 : 4;
  const std::size_t blocks = (n + width - 1) / width;
  expansion.block_coefficients.assign(width * blocks, 0.0);
  for (std::size_t k = 0; k < n; k++)
    expansion.block_coefficients[k] = coefficients[k];
  // Eight doubles more, for the first block on a 64-byte boundary.
  expansion.storage.assign(width * blocks * length + 8, 0.0);
  double* first = expansion.storage.data();
  while (reinterpret_cast<std::uintptr_t>(first) % 64 != 0) first++;
  for (std::size_t k = 0; k < n; k++) {
    const double* row = row_of(rows, index, k);
    double* to = first + width * length * (k / width) + (k % width);
    for (std::size_t t = 0; t < length; t++) to[width * t] = row[t];
  }
  expansion.blocks = first;
  expansion.width = width;
}

void osmir_dense_packed_expansions(const osmir_kernel_s& kernel,
                                   const double* const* a, std::size_t count,
                                   const osmir_dense_expansion& expansion,
                                   double* sums) {
#ifdef OSMIR_AVX2_CODE
  if (code_path == 2 && expansion.width == 8) {
    if (kernel.type == 2)
      return packed_expansions_avx512<true>(kernel, a, count, expansion, sums);
    return packed_expansions_avx512<false>(kernel, a, count, expansion, sums);
  }
  if (code_path >= 1 && expansion.width == 4) {
    if (kernel.type == 2)
      return packed_expansions_avx2<true>(kernel, a, count, expansion, sums);
    return packed_expansions_avx2<false>(kernel, a, count, expansion, sums);
  }
#endif
  osmir_dense_kernel_expansions(kernel, a, count, expansion.rows,
                                expansion.index, expansion.coefficients,
                                expansion.n, expansion.length, sums);
}

// ---- kernel values over a packed expansion ---------------------------------
//
// The lane sums of a packed expansion's blocks (block_sums, block_sums8),
// each a kernel value of its own instead of a term of a sum: a row of the
// list read once for several rows of a, and no horizontal sums.

#ifdef OSMIR_AVX2_CODE

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

template <bool Distance, int Rows>
OSMIR_AVX2 static void packed_kernel_rows_avx2(const osmir_kernel_s& kernel,
                                               const double* const* a,
                                               const osmir_dense_expansion& e,
                                               double* values,
                                               std::size_t stride) {
  const std::size_t length = e.length;
  const double* block = e.blocks;
  for (std::size_t k = 0; k < e.n; k += 4, block += 4 * length) {
    __m256d s[Rows];
    block_sums<Distance, Rows>(a, block, length, s);
    for (int r = 0; r < Rows; r++) {
      const __m256d v = values4(kernel, s[r]);
      double* to = values + static_cast<std::size_t>(r) * stride + k;
      if (k + 4 <= e.n)
        _mm256_storeu_pd(to, v);
      else
        _mm256_maskstore_pd(to, tail_mask(e.n - k), v);
    }
  }
}

template <bool Distance>
static void packed_kernel_values_avx2(const osmir_kernel_s& kernel,
                                      const double* const* a, std::size_t count,
                                      const osmir_dense_expansion& e,
                                      double* values, std::size_t stride) {
  std::size_t r = 0;
  for (; r + 3 <= count; r += 3)
    packed_kernel_rows_avx2<Distance, 3>(kernel, a + r, e, values + r * stride,
                                         stride);
  if (count - r == 2)
    packed_kernel_rows_avx2<Distance, 2>(kernel, a + r, e, values + r * stride,
                                         stride);
  if (count - r == 1)
    packed_kernel_rows_avx2<Distance, 1>(kernel, a + r, e, values + r * stride,
                                         stride);
}

// Four blocks' sums first, then their values: two runs of short
// independent steps.
template <bool Distance, int Rows>
OSMIR_AVX512 static void packed_kernel_rows_avx512(
    const osmir_kernel_s& kernel, const double* const* a,
    const osmir_dense_expansion& e, double* values, std::size_t stride) {
  const std::size_t length = e.length;
  const std::size_t blocks = (e.n + 7) / 8;
  const double* block = e.blocks;
  const std::size_t batch = 4;
  for (std::size_t b0 = 0; b0 < blocks; b0 += batch) {
    const std::size_t size = blocks - b0 < batch ? blocks - b0 : batch;
    __m512d s[batch][Rows];
    for (std::size_t b = 0; b < size; b++, block += 8 * length)
      block_sums8<Distance, Rows>(a, block, length, s[b]);
    for (std::size_t b = 0; b < size; b++) {
      const std::size_t k = (b0 + b) * 8;
      for (int r = 0; r < Rows; r++) {
        const __m512d v = values8(kernel, s[b][r]);
        double* to = values + static_cast<std::size_t>(r) * stride + k;
        if (k + 8 <= e.n)
          _mm512_storeu_pd(to, v);
        else
          _mm512_mask_storeu_pd(
              to, static_cast<__mmask8>((1u << (e.n - k)) - 1u), v);
      }
    }
  }
}

template <bool Distance>
static void packed_kernel_values_avx512(const osmir_kernel_s& kernel,
                                        const double* const* a,
                                        std::size_t count,
                                        const osmir_dense_expansion& e,
                                        double* values, std::size_t stride) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4)
    packed_kernel_rows_avx512<Distance, 4>(kernel, a + r, e,
                                           values + r * stride, stride);
  const std::size_t rest = count - r;
  if (rest == 3)
    packed_kernel_rows_avx512<Distance, 3>(kernel, a + r, e,
                                           values + r * stride, stride);
  if (rest == 2)
    packed_kernel_rows_avx512<Distance, 2>(kernel, a + r, e,
                                           values + r * stride, stride);
  if (rest == 1)
    packed_kernel_rows_avx512<Distance, 1>(kernel, a + r, e,
                                           values + r * stride, stride);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

void osmir_dense_packed_kernel_values(const osmir_kernel_s& kernel,
                                      const double* const* a,
                                      std::size_t count,
                                      const osmir_dense_expansion& expansion,
                                      double* values, std::size_t stride) {
  if (expansion.n == 0) return;
#ifdef OSMIR_AVX2_CODE
  if (code_path == 2 && expansion.width == 8) {
    if (kernel.type == 2)
      return packed_kernel_values_avx512<true>(kernel, a, count, expansion,
                                               values, stride);
    return packed_kernel_values_avx512<false>(kernel, a, count, expansion,
                                              values, stride);
  }
  if (code_path >= 1 && expansion.width == 4) {
    if (kernel.type == 2)
      return packed_kernel_values_avx2<true>(kernel, a, count, expansion,
                                             values, stride);
    return packed_kernel_values_avx2<false>(kernel, a, count, expansion,
                                            values, stride);
  }
#endif
  for (std::size_t r = 0; r < count; r++)
    osmir_dense_kernel_row(kernel, a[r], expansion.rows, expansion.index,
                           expansion.n, expansion.length, values + r * stride);
}

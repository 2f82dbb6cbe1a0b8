#include "grid/stat_chunk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

// The binade kernel needs AVX-512 (F, DQ, BW), BMI2 and PCLMUL, chosen at run
// time. (On Windows, where GCC cannot count on a 64-byte aligned stack, the
// build has the assembler turn aligned vector moves into unaligned ones.)
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNIMOC_BINADE_KERNEL 1
// GCC 12 warns inside its own AVX-512 headers, whose intrinsics start from a
// deliberately undefined register.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define VARNIMOC_BINADE_TARGET \
  __attribute__((target("avx512f,avx512dq,avx512bw,bmi,bmi2,popcnt,pclmul")))
#endif

#include "grid/grid_file.h"

namespace {

// One value into the sums and the summary, for the cells the vector loop
// leaves over. A NaN value fails both comparisons and stays out of the
// extremes; which zero ends up in an extreme is settled by the caller.
inline void take(float v, float nodata, stat_sums& s, stat_chunk_summary& c) {
  const bool keep = !grid_is_nodata(v, nodata);
  const float k = keep ? v : -0.0f;
  s.sum = x86_add(static_cast<double>(k), s.sum);
  const float square = k * k;  // rounded to binary32 on purpose
  s.sumsq = x86_add(static_cast<double>(square), s.sumsq);
  c.valid += keep ? 1u : 0u;
  if (keep && k < c.low) c.low = k;
  if (keep && k > c.high) c.high = k;
}

}  // namespace

#if defined(__SSE2__) || defined(_M_X64)

// With SSE2 (every x86-64 processor), the order-free work of four values at a
// time runs in vector registers alongside the two chains and costs next to
// nothing.
stat_chunk_summary stat_chunk_in_order(stat_sums& s, const float* values, std::size_t count,
                                       float nodata) {
  stat_chunk_summary c;
  std::size_t i = 0;
  const __m128 nod = _mm_set1_ps(nodata);
  const __m128 neg_zero = _mm_set1_ps(-0.0f);
  const __m128 all_ones = _mm_castsi128_ps(_mm_set1_epi32(-1));
  __m128i valid = _mm_setzero_si128();
  __m128 low = _mm_set1_ps(c.low);
  __m128 high = _mm_set1_ps(c.high);
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(values + i);
    // True for NaN values, and for all values with a NaN nodata.
    const __m128 keep = _mm_cmpneq_ps(v, nod);
    const __m128 kept = _mm_and_ps(keep, v);
    valid = _mm_sub_epi32(valid, _mm_castps_si128(keep));  // a true lane is -1
    // minps(a, b) is a < b ? a : b, so a NaN in `a` leaves `b`: exactly the
    // strict comparison of the one-by-one rule. No-data lanes become NaN (all
    // bits set) and drop out the same way.
    const __m128 valid_or_nan = _mm_or_ps(kept, _mm_andnot_ps(keep, all_ones));
    low = _mm_min_ps(valid_or_nan, low);
    high = _mm_max_ps(valid_or_nan, high);
    // Values and their binary32 squares, widened in vector registers; only
    // the additions themselves run one at a time, in order.
    const __m128 x = _mm_or_ps(kept, _mm_andnot_ps(keep, neg_zero));
    const __m128 square = _mm_mul_ps(x, x);  // rounded to binary32 on purpose
    const __m128d x01 = _mm_cvtps_pd(x);
    const __m128d x23 = _mm_cvtps_pd(_mm_movehl_ps(x, x));
    const __m128d q01 = _mm_cvtps_pd(square);
    const __m128d q23 = _mm_cvtps_pd(_mm_movehl_ps(square, square));
    s.sum = x86_add(_mm_cvtsd_f64(x01), s.sum);
    s.sumsq = x86_add(_mm_cvtsd_f64(q01), s.sumsq);
    s.sum = x86_add(_mm_cvtsd_f64(_mm_unpackhi_pd(x01, x01)), s.sum);
    s.sumsq = x86_add(_mm_cvtsd_f64(_mm_unpackhi_pd(q01, q01)), s.sumsq);
    s.sum = x86_add(_mm_cvtsd_f64(x23), s.sum);
    s.sumsq = x86_add(_mm_cvtsd_f64(q23), s.sumsq);
    s.sum = x86_add(_mm_cvtsd_f64(_mm_unpackhi_pd(x23, x23)), s.sum);
    s.sumsq = x86_add(_mm_cvtsd_f64(_mm_unpackhi_pd(q23, q23)), s.sumsq);
  }
  // Lanes hold no NaN: NaN values never enter them.
  alignas(16) std::uint32_t v4[4];
  alignas(16) float l4[4];
  alignas(16) float h4[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(v4), valid);
  _mm_store_ps(l4, low);
  _mm_store_ps(h4, high);
  for (int lane = 0; lane < 4; ++lane) {
    c.valid += v4[lane];
    c.low = std::min(c.low, l4[lane]);
    c.high = std::max(c.high, h4[lane]);
  }
  for (; i < count; ++i) take(values[i], nodata, s, c);
  return c;
}

#else

#if defined(__GNUC__) || defined(__clang__)
namespace {

// Four lanes in the compiler's generic vectors: vector instructions wherever
// the processor has them (NEON on ARM64), plain ones where it has none.
using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = std::int32_t __attribute__((vector_size(16)));

// mask ? a : b, lane by lane, for masks of all ones or all zeros.
inline f32x4 blend(i32x4 mask, f32x4 a, f32x4 b) {
  return reinterpret_cast<f32x4>((mask & reinterpret_cast<i32x4>(a)) |
                                 (~mask & reinterpret_cast<i32x4>(b)));
}

}  // namespace
#endif

// Every other processor: the order-free work runs four values at a time,
// without a branch per cell, and the two sums are plain chains of additions.
// A NaN in a sum may then differ from x86-64's (see x86_arith.h); but a NaN,
// once in a sum, never leaves it, so a sum that is not NaN at the end of the
// chunk never held one. Only a chunk that ends with a NaN sum is added again,
// one value at a time with x86-64's rules.
stat_chunk_summary stat_chunk_in_order(stat_sums& s, const float* values, std::size_t count,
                                       float nodata) {
  const stat_sums start = s;
  stat_chunk_summary c;
  std::size_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
  const f32x4 nod = {nodata, nodata, nodata, nodata};
  const f32x4 neg_zero = {-0.0f, -0.0f, -0.0f, -0.0f};
  const float q = std::numeric_limits<float>::quiet_NaN();
  const f32x4 nan = {q, q, q, q};
  i32x4 valid = {};
  f32x4 low = {c.low, c.low, c.low, c.low};
  f32x4 high = {c.high, c.high, c.high, c.high};
  for (; i + 4 <= count; i += 4) {
    f32x4 v;
    std::memcpy(&v, values + i, sizeof v);
    const i32x4 keep = v != nod;  // a true lane is -1; true for NaN values
    valid -= keep;
    // No-data lanes become NaN, and a NaN fails the strict comparisons of the
    // one-by-one rule, as a NaN value does.
    const f32x4 kept = blend(keep, v, nan);
    low = blend(kept < low, kept, low);
    high = blend(kept > high, kept, high);
    const f32x4 x = blend(keep, v, neg_zero);
    const f32x4 square = x * x;  // rounded to binary32 on purpose
    for (int j = 0; j < 4; ++j) {
      s.sum = static_cast<double>(x[j]) + s.sum;
      s.sumsq = static_cast<double>(square[j]) + s.sumsq;
    }
  }
  for (int j = 0; j < 4; ++j) {
    c.valid += static_cast<std::uint32_t>(valid[j]);
    c.low = std::min(c.low, low[j]);
    c.high = std::max(c.high, high[j]);
  }
#endif
  for (; i < count; ++i) take(values[i], nodata, s, c);

  if (std::isnan(s.sum) || std::isnan(s.sumsq)) {
    s = start;
    for (std::size_t k = 0; k < count; ++k) {
      const float v = values[k];
      if (grid_is_nodata(v, nodata)) continue;
      s.sum = x86_add(static_cast<double>(v), s.sum);
      const float square = v * v;  // rounded to binary32 on purpose
      s.sumsq = x86_add(static_cast<double>(square), s.sumsq);
    }
  }
  return c;
}

#endif

#if defined(VARNIMOC_BINADE_KERNEL)

namespace {

// A running sum at the start of a chunk, and the constants of its binade.
struct binade {
  double start;          // the sum; |start| in [power, 2 power)
  double power;          // 2^e, the low end of the binade
  double unit;           // u = 2^(e-52), the unit in the last place of every sum in it
  float scale;           // 1 / u, when a binary32 holds it; else 0 (the chunk is refused)
  std::uint64_t parity;  // of start / u: the last bit of the significand
};

// False for sums without a binade of their own: zero, subnormal, infinite or
// NaN.
bool find_binade(double start, binade& b) {
  const auto bits = std::bit_cast<std::uint64_t>(start);
  const std::uint64_t exponent = (bits >> 52) & 0x7ff;
  if (exponent == 0 || exponent == 0x7ff) return false;
  b.start = start;
  b.power = std::bit_cast<double>(exponent << 52);
  b.unit = b.power * 0x1p-52;  // exact: a power of two, at least 2^-1074
  // 1 / u = 2^(1075 - exponent): a normal binary32 for sums from 2^-75 to
  // below 2^179. Chunks with sums outside that range are refused.
  const auto scale_exponent = static_cast<std::int64_t>(1075) - static_cast<std::int64_t>(exponent);
  b.scale = (scale_exponent >= -126 && scale_exponent <= 127)
                ? std::bit_cast<float>(static_cast<std::uint32_t>(scale_exponent + 127) << 23)
                : 0.0f;
  b.parity = bits & 1;
  return true;
}

// Whether `count` values of magnitude at most `bound` keep every partial sum,
// and every exact sum before its rounding, inside the binade: the sum moves by
// at most count * (bound + u / 2). Twice that, plus room, absorbs the rounding
// of this very test. It also keeps |value| / u below 2^49. NaN bounds fail
// every comparison.
bool stays_in_binade(const binade& b, double bound, std::size_t count) {
  const auto n = static_cast<double>(count);
  const double margin = 2.0 * (n * bound + (n + 4.0) * b.unit);
  const double magnitude = std::fabs(b.start);
  return b.scale != 0.0f && margin <= b.power * 0x1p-3 && magnitude - b.power >= margin &&
         2.0 * b.power - magnitude >= margin;
}

// The steps of one sum over a chunk, sixteen values at a time, in units of u.
struct binade_chain {
  __m512 scale;
  __m512i steps;  // lane sums of the steps, each rounded half down
};

VARNIMOC_BINADE_TARGET binade_chain start_chain(const binade& b) {
  return {_mm512_set1_ps(b.scale), _mm512_setzero_si512()};
}

// The bits of 64 values.
struct step_bits {
  std::uint64_t tie = 0;  // value / u = step + 1/2 exactly: the sum's parity decides
  std::uint64_t odd = 0;  // the step is odd
};

// Takes sixteen values, as bits `shift` to `shift + 15` of the words.
//
// y = value / u is exact in binary32: a power-of-two scaling of a binary32,
// at most 2^49 in magnitude; only values far below u can lose bits to
// underflow, and those round to a zero step either way. The step is y rounded
// to the nearest integer, halves down: ceil(y - 1/2). y - 1/2 rounded upwards
// lies between y - 1/2 and that integer, so its ceiling is the same; and
// y - step is exact.
VARNIMOC_BINADE_TARGET inline void take_steps(binade_chain& c, __m512 x, unsigned shift,
                                              step_bits& bits) {
  constexpr int upwards = _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
  const __m512 y = _mm512_mul_ps(x, c.scale);
  const __m512 step =
      _mm512_roundscale_ps(_mm512_sub_round_ps(y, _mm512_set1_ps(0.5f), upwards), upwards);
  const __m512 rest = _mm512_sub_ps(y, step);
  const std::uint64_t tie = _mm512_cmp_ps_mask(rest, _mm512_set1_ps(0.5f), _CMP_EQ_OQ);
  // Steps of 2^24 and more are even; beyond 2^31 the conversion gives
  // 0x80000000, also even.
  const std::uint64_t odd = _mm512_test_epi32_mask(_mm512_cvtps_epi32(step), _mm512_set1_epi32(1));
  c.steps = _mm512_add_epi64(c.steps, _mm512_cvtps_epi64(_mm512_castps512_ps256(step)));
  c.steps = _mm512_add_epi64(c.steps, _mm512_cvtps_epi64(_mm512_extractf32x8_ps(step, 1)));
  bits.tie |= tie << shift;
  bits.odd |= odd << shift;
}

// Settles the ties among 64 values. `parity` is that of the sum before the
// first of them on entry, and after the last on return; `units` gains one for
// each tie that takes step + 1: the one whose step and incoming sum differ in
// parity, so that the sum becomes even.
//
// Between ties the parity is the XOR of the odd steps since the last tie, or
// since the start; each tie leaves the sum even. With y the running XOR of the
// odd steps that are not ties (a prefix XOR of the word: a carry-less product
// with all ones), the parity met by a tie is y at that tie XOR y at the tie
// before it, or XOR the incoming parity for the first.
VARNIMOC_BINADE_TARGET inline void settle_ties(const step_bits& bits, std::uint64_t& parity,
                                               std::int64_t& units) {
  const __m128i flips = _mm_cvtsi64_si128(static_cast<long long>(bits.odd & ~bits.tie));
  const auto y = static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(flips, _mm_set1_epi64x(-1), 0)));
  const auto tie_count = static_cast<unsigned>(_mm_popcnt_u64(bits.tie));
  const std::uint64_t at_tie = _pext_u64(y, bits.tie);  // bit j: y at the j-th tie
  const std::uint64_t before = (at_tie << 1) | parity;  // bit j: y at the tie before it
  const std::uint64_t odd_step = _pext_u64(bits.odd, bits.tie);
  units +=
      static_cast<std::int64_t>(_mm_popcnt_u64(_bzhi_u64(at_tie ^ before ^ odd_step, tie_count)));
  // y at the last tie (bit tie_count of `before`), or the incoming parity.
  const std::uint64_t last = tie_count == 64 ? at_tie >> 63 : (before >> (tie_count & 63)) & 1;
  parity = (y >> 63) ^ last;
}

VARNIMOC_BINADE_TARGET bool chunk_by_binade(stat_sums& sums, const float* values, std::size_t count,
                                            float nodata, stat_chunk_summary& summary) {
  binade bs;
  binade bq;
  if (count > stat_chunk_size || !find_binade(sums.sum, bs) || !find_binade(sums.sumsq, bq)) {
    return false;
  }
  binade_chain cs = start_chain(bs);
  binade_chain cq = start_chain(bq);
  std::uint64_t parity_s = bs.parity;
  std::uint64_t parity_q = bq.parity;
  std::int64_t units_s = 0;
  std::int64_t units_q = 0;

  const __m512 nod = _mm512_set1_ps(nodata);
  const __m512 neg_zero = _mm512_set1_ps(-0.0f);
  __m512 low = _mm512_set1_ps(summary.low);
  __m512 high = _mm512_set1_ps(summary.high);
  // The bits of the largest |valid value|: as unsigned integers they order
  // finite values below infinity below NaN.
  const __m512i magnitude_bits = _mm512_set1_epi32(0x7fffffff);
  __m512i largest = _mm512_setzero_si512();
  std::uint32_t valid = 0;

  for (std::size_t word = 0; word < count; word += 64) {
    step_bits bits_s;
    step_bits bits_q;
    for (std::size_t group = 0; group < 4; ++group) {
      const std::size_t at = word + 16 * group;
      if (at >= count) break;  // the rest of the word stays zero: no steps, no ties
      const std::size_t left = count - at;
      const auto present = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
      const __m512 v = _mm512_maskz_loadu_ps(present, values + at);
      // True for NaN values, and for all values with a NaN nodata.
      const __mmask16 keep = _mm512_mask_cmp_ps_mask(present, v, nod, _CMP_NEQ_UQ);
      valid += static_cast<std::uint32_t>(_mm_popcnt_u32(keep));
      // minps(a, b) is a < b ? a : b: a NaN value leaves the extreme.
      low = _mm512_mask_min_ps(low, keep, v, low);
      high = _mm512_mask_max_ps(high, keep, v, high);
      largest = _mm512_mask_max_epu32(
          largest, keep, _mm512_and_si512(_mm512_castps_si512(v), magnitude_bits), largest);
      const __m512 x = _mm512_mask_blend_ps(keep, neg_zero, v);
      const __m512 square = _mm512_mul_ps(x, x);  // rounded to binary32 on purpose
      const auto shift = static_cast<unsigned>(16 * group);
      take_steps(cs, x, shift, bits_s);
      take_steps(cq, square, shift, bits_q);
    }
    settle_ties(bits_s, parity_s, units_s);
    settle_ties(bits_q, parity_q, units_q);
  }

  // The squares are bounded by the rounded square of the largest magnitude,
  // as rounding is monotonic; an overflow makes it infinite, and refused.
  const auto bound = std::bit_cast<float>(_mm512_reduce_max_epu32(largest));
  const float bound_square = bound * bound;
  if (!stays_in_binade(bs, static_cast<double>(bound), count) ||
      !stays_in_binade(bq, static_cast<double>(bound_square), count)) {
    return false;
  }
  // The test above bounds the steps by count * bound / u + count < 2^48
  // units: exact in a double, and so is the final sum, which it keeps in the
  // binade.
  const std::int64_t total_s = _mm512_reduce_add_epi64(cs.steps) + units_s;
  const std::int64_t total_q = _mm512_reduce_add_epi64(cq.steps) + units_q;
  sums.sum = bs.start + static_cast<double>(total_s) * bs.unit;
  sums.sumsq = bq.start + static_cast<double>(total_q) * bq.unit;
  summary.valid = valid;
  summary.low = _mm512_reduce_min_ps(low);
  summary.high = _mm512_reduce_max_ps(high);
  return true;
}

}  // namespace

bool stat_chunk_by_binade_supported() {
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
  return supported;
}

bool stat_chunk_by_binade(stat_sums& sums, const float* values, std::size_t count, float nodata,
                          stat_chunk_summary& summary) {
  summary = stat_chunk_summary{};
  return chunk_by_binade(sums, values, count, nodata, summary);
}

#else

bool stat_chunk_by_binade_supported() { return false; }

bool stat_chunk_by_binade(stat_sums&, const float*, std::size_t, float, stat_chunk_summary&) {
  return false;
}

#endif

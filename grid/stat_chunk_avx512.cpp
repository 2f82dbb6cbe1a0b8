// The binade kernel for processors with AVX-512 (F, DQ and BW), POPCNT and
// PCLMUL: sixteen values to a vector. Why it is exact: doc/exactness.md,
// whose points the comments here cite.

#include "grid/stat_chunk.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// GCC 12 warns inside its own AVX-512 headers, whose intrinsics start from a
// deliberately undefined register.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <limits>

#include "grid/stat_chunk_binade.h"

// (On Windows, where GCC cannot count on a 64-byte aligned stack, the build
// has the assembler turn aligned vector moves into unaligned ones.)
#define VARNIMOC_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,popcnt,pclmul")))

namespace {

using stat_binade::word_steps;

// One sum's share of sixteen values x: their a = floor(y + 1/2) added to the
// total, and their bits as masks: the ties, where y - a = -1/2, and the odd
// a, which are the bits of tie_rule::half_up (exactness.md, points 8 and 11);
// the caller settles the ties (point 12c). a takes two instructions: y + 1/2
// rounded downwards, which keeps its floor though not always its value
// (point 9), and its floor.
struct avx512_bits {
  __mmask16 ties;
  __mmask16 other;
};

// y = x * scale is exact, so the fused forms below round just as the separate
// product and sum would: x * scale + 1/2 rounded downwards, x * scale - a
// exact (exactness.md, points 6 and 8). Lanes outside `keep` take x as 0.
VARNIMOC_AVX512 inline avx512_bits take(__mmask16 keep, __m512 x, __m512 scale, __m512i& total) {
  constexpr int downwards = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
  const __m512 a = _mm512_roundscale_ps(
      _mm512_maskz_fmadd_round_ps(keep, x, scale, _mm512_set1_ps(0.5f), downwards), downwards);
  const __mmask16 tie = _mm512_cmp_ps_mask(_mm512_maskz_fmsub_ps(keep, x, scale, a),
                                           _mm512_set1_ps(-0.5f), _CMP_EQ_OQ);
  // Its conversion's lowest bit tells an odd a (point 11); below 2^52 in
  // magnitude, a converts to a 64-bit integer exactly (point 18).
  const __mmask16 odd = _mm512_test_epi32_mask(_mm512_cvtps_epi32(a), _mm512_set1_epi32(1));
  total = _mm512_add_epi64(total, _mm512_cvtps_epi64(_mm512_castps512_ps256(a)));
  total = _mm512_add_epi64(total, _mm512_cvtps_epi64(_mm512_extractf32x8_ps(a, 1)));
  return {tie, odd};
}

struct avx512_words {
  // See take().
  static constexpr stat_binade::tie_rule sum_rule = stat_binade::tie_rule::half_up;
  static constexpr stat_binade::tie_rule sumsq_rule = stat_binade::tie_rule::half_up;

  // The prefix XOR of a word: its carry-less product with all ones
  // (exactness.md, point 12a).
  VARNIMOC_AVX512 static std::uint64_t prefix_xor(std::uint64_t bits) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)),
                                                 _mm_set1_epi64x(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }

  __m512 nodata;
  __m512i total_s = _mm512_setzero_si512();  // the steps of the words kept since last taken
  __m512i total_q = _mm512_setzero_si512();
  // The largest valid |value| bits of the last word that was not summed.
  __m512i magnitudes = _mm512_setzero_si512();
  // The summary of every word given: as unsigned integers the bits of |value|
  // order finite values below infinity below NaN, and minps(a, b) is
  // a < b ? a : b, so a NaN value leaves the extremes alone.
  __m512 low = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 high = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512i valid = _mm512_setzero_si512();

  // One form for every binade: steps in 64-bit lanes, however small. Here
  // 32-bit sums measured no faster.
  static constexpr int forms = 1;
  static int form_of(const stat_binade::binade&, const stat_binade::binade&) { return 0; }

  template <int>
  VARNIMOC_AVX512 bool word(const float* values, float scale_sum, float scale_sumsq, float bound,
                            word_steps& s, word_steps& q) {
    const __m512 ss = _mm512_set1_ps(scale_sum);
    const __m512 sq = _mm512_set1_ps(scale_sumsq);
    const __m512i magnitude_bits = _mm512_set1_epi32(0x7fffffff);
    __m512i word_s = _mm512_setzero_si512();  // the steps of the word
    __m512i word_q = _mm512_setzero_si512();
    __m512i most = _mm512_setzero_si512();  // the largest valid |value| bits
    word_steps bits_s;
    word_steps bits_q;
    for (std::size_t group = 0; group < 4; ++group) {
      const __m512 v = _mm512_loadu_ps(values + 16 * group);
      // True for NaN values, and for all values with a NaN nodata.
      const __mmask16 keep = _mm512_cmp_ps_mask(v, nodata, _CMP_NEQ_UQ);
      valid = _mm512_mask_sub_epi32(valid, keep, valid, _mm512_set1_epi32(-1));
      low = _mm512_mask_min_ps(low, keep, v, low);
      high = _mm512_mask_max_ps(high, keep, v, high);
      most = _mm512_mask_max_epu32(most, keep,
                                   _mm512_and_si512(_mm512_castps_si512(v), magnitude_bits), most);
      // No-data cells as +0.0f, which steps the sums by nothing.
      const __m512 square = _mm512_maskz_mul_ps(keep, v, v);  // rounded to binary32 on purpose
      const avx512_bits b_s = take(keep, v, ss, word_s);
      const avx512_bits b_q = take(0xffff, square, sq, word_q);
      const auto shift = static_cast<unsigned>(16 * group);
      bits_s.ties |= std::uint64_t{_cvtmask16_u32(b_s.ties)} << shift;
      bits_s.other |= std::uint64_t{_cvtmask16_u32(b_s.other)} << shift;
      bits_q.ties |= std::uint64_t{_cvtmask16_u32(b_q.ties)} << shift;
      bits_q.other |= std::uint64_t{_cvtmask16_u32(b_q.other)} << shift;
    }
    // As unsigned integers, the bits of |value| order finite values below
    // infinity below NaN (exactness.md, point 22).
    const __m512i limit = _mm512_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(bound)));
    if (_mm512_cmpgt_epu32_mask(most, limit) != 0) {
      magnitudes = most;
      return false;
    }
    s = bits_s;
    q = bits_q;
    total_s = _mm512_add_epi64(total_s, word_s);
    total_q = _mm512_add_epi64(total_q, word_q);
    return true;
  }

  VARNIMOC_AVX512 float largest() const {
    return std::bit_cast<float>(_mm512_reduce_max_epu32(magnitudes));
  }

  template <int>
  VARNIMOC_AVX512 void take_totals(std::int64_t& s, std::int64_t& q) {
    s = _mm512_reduce_add_epi64(total_s);
    q = _mm512_reduce_add_epi64(total_q);
    total_s = _mm512_setzero_si512();
    total_q = _mm512_setzero_si512();
  }

  VARNIMOC_AVX512 void finish(stat_chunk_summary& summary) const {
    summary.valid = static_cast<std::uint32_t>(_mm512_reduce_add_epi32(valid));
    summary.low = _mm512_reduce_min_ps(low);
    summary.high = _mm512_reduce_max_ps(high);
  }
};

#if !defined(VARNIMOC_WORD_TRACE)

VARNIMOC_AVX512 stat_chunk_summary chunk_avx512(stat_sums& sums, const float* values,
                                                std::size_t count, float nodata, float& bound) {
  avx512_words kernel{_mm512_set1_ps(nodata)};
  stat_chunk_summary summary = stat_binade::add_words(sums, values, count, nodata, bound, kernel);
  summary.kernel = stat_kernel::avx512;
  return summary;
}

}  // namespace

stat_chunk_summary stat_chunk_avx512(stat_sums& sums, const float* values, std::size_t count,
                                     float nodata, float& bound) {
  return chunk_avx512(sums, values, count, nodata, bound);
}

#else  // this file compiled again for the tests (tests/word_trace_avx512.cpp)

}  // namespace

VARNIMOC_AVX512 stat_binade::word_trace stat_binade::avx512_word_trace(
    const float* values, float nodata, const binade& s, const binade& q, float bound) {
  avx512_words kernel{_mm512_set1_ps(nodata)};
  return trace_word<0>(kernel, values, s, q, bound);
}

#endif

#else

stat_chunk_summary stat_chunk_avx512(stat_sums& sums, const float* values, std::size_t count,
                                     float nodata, float&) {
  return stat_chunk_in_order(sums, values, count, nodata);
}

#endif

// The binade kernel for processors with AVX2 (and POPCNT, PCLMUL, BMI1 and
// BMI2, which they all have): eight values to a vector. Why it is exact:
// stat_chunk.h. It uses no FMA, and of BMI2 only the shifts, never pext or
// pdep, which some of these processors run in microcode.

#include "grid/stat_chunk.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "grid/stat_chunk_binade.h"

#define VARNIMOC_AVX2 __attribute__((target("avx2,popcnt,pclmul,bmi,bmi2")))

namespace {

using stat_binade::word_steps;

constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// Steps in binary64 lanes.
struct avx2_totals {
  __m256d low;  // the r, in binary64: integers of at most 2^52 in total, so exact
  __m256d high;
};

// One sum's share of eight values x: their r, added to the totals (as 32-bit
// integers where the binade is narrow), and their bits, as bits `shift` to
// `shift + 7` of the word's; `watch`ed, the largest |y - r| bits into `worst`.
template <bool narrow, bool watch>
VARNIMOC_AVX2 inline void take(__m256 x, __m256 scale, unsigned shift, avx2_totals& totals,
                               __m256i& narrow_totals, word_steps& w, __m256i& worst) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 y = _mm256_mul_ps(x, scale);
  const __m256 r = _mm256_round_ps(y, nearest);
  const __m256 rest = _mm256_sub_ps(y, r);
  const __m256 magnitude = _mm256_andnot_ps(sign, rest);
  const __m256 tie = _mm256_cmp_ps(magnitude, _mm256_set1_ps(0.5f), _CMP_EQ_OQ);
  if constexpr (watch) worst = _mm256_max_epu32(worst, _mm256_castps_si256(magnitude));
  // In the sign bit: r is odd (r from 2^24 on is even, and beyond 2^31 the
  // conversion gives 0x80000000, also even), or at a tie, where r is even,
  // the tie lies below r (y - r = -1/2). One blend, where the other way
  // round would take two instructions.
  const __m256i steps = _mm256_cvtps_epi32(r);
  const __m256 odd = _mm256_castsi256_ps(_mm256_slli_epi32(steps, 31));
  const __m256 other = _mm256_blendv_ps(odd, rest, tie);
  w.ties |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(tie))} << shift;
  w.other |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(other))} << shift;
  if constexpr (narrow) {
    narrow_totals = _mm256_add_epi32(narrow_totals, steps);  // exact: see narrow_steps
  } else {
    totals.low = _mm256_add_pd(totals.low, _mm256_cvtps_pd(_mm256_castps256_ps128(r)));
    totals.high = _mm256_add_pd(totals.high, _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1)));
  }
}

VARNIMOC_AVX2 inline avx2_totals widened(__m256i small) {
  return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(small)),
          _mm256_cvtepi32_pd(_mm256_extracti128_si256(small, 1))};
}

VARNIMOC_AVX2 inline std::int64_t total_of(const avx2_totals& totals) {
  const __m256d four = _mm256_add_pd(totals.low, totals.high);
  const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
  const __m128d one = _mm_add_sd(two, _mm_unpackhi_pd(two, two));
  return _mm_cvtsd_si64(one);  // an integer below 2^53: exact
}

struct avx2_words {
  static constexpr bool totals_half_up = false;  // the totals are of the r
  static constexpr bool ties_below = true;       // the bits at ties, see take()

  // The prefix XOR of a word: its carry-less product with all ones.
  VARNIMOC_AVX2 static std::uint64_t prefix_xor(std::uint64_t bits) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)),
                                                 _mm_set1_epi64x(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }

  __m256 nodata;
  avx2_totals totals_s{_mm256_setzero_pd(),
                       _mm256_setzero_pd()};  // the words kept since last taken
  avx2_totals totals_q{_mm256_setzero_pd(), _mm256_setzero_pd()};
  avx2_totals word_s{_mm256_setzero_pd(), _mm256_setzero_pd()};  // the last word
  avx2_totals word_q{_mm256_setzero_pd(), _mm256_setzero_pd()};
  __m256i small_s = _mm256_setzero_si256();  // the last word, when narrow
  __m256i small_q = _mm256_setzero_si256();
  // The largest |y - r| bits of the value sum in the last word: at most those
  // of 1/2, unless a value is NaN or infinite, which leaves a NaN.
  __m256i worst = _mm256_setzero_si256();
  // The summary of every word given: minps(a, b) is a < b ? a : b, so a NaN
  // value, or a no-data cell made NaN, leaves the extremes alone.
  __m256 low = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 high = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256i dropped = _mm256_setzero_si256();  // no-data cells
  std::uint32_t words = 0;                    // words given

  static constexpr bool sums_narrow = true;

  template <bool narrow_s, bool narrow_q>
  VARNIMOC_AVX2 void word(const float* values, float scale_sum, float scale_sumsq, word_steps& s,
                          word_steps& q) {
    const __m256 ss = _mm256_set1_ps(scale_sum);
    const __m256 sq = _mm256_set1_ps(scale_sumsq);
    ++words;
    word_s = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    word_q = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    small_s = _mm256_setzero_si256();
    small_q = _mm256_setzero_si256();
    worst = _mm256_setzero_si256();
    // Locals, not `s` and `q`, which the compiler must assume may alias.
    word_steps bits_s;
    word_steps bits_q;
    for (std::size_t group = 0; group < stat_binade::word_size / 8; ++group) {
      const __m256 v = _mm256_loadu_ps(values + 8 * group);
      // The no-data cells: never a NaN value, and none with a NaN nodata.
      const __m256 drop = _mm256_cmp_ps(v, nodata, _CMP_EQ_OQ);
      dropped = _mm256_sub_epi32(dropped, _mm256_castps_si256(drop));  // a true lane is -1
      const __m256 valid_or_nan = _mm256_or_ps(v, drop);  // no-data cells as NaN
      low = _mm256_min_ps(valid_or_nan, low);
      high = _mm256_max_ps(valid_or_nan, high);
      // No-data cells as +0.0f: like -0.0f, they step the sums by nothing.
      const __m256 x = _mm256_andnot_ps(drop, v);
      const __m256 square = _mm256_mul_ps(x, x);  // rounded to binary32 on purpose
      const auto shift = static_cast<unsigned>(8 * group);
      take<narrow_s, true>(x, ss, shift, word_s, small_s, bits_s, worst);
      take<narrow_q, false>(square, sq, shift, word_q, small_q, bits_q, worst);
    }
    // The 32-bit totals, widened exactly, for accept().
    if constexpr (narrow_s) word_s = widened(small_s);
    if constexpr (narrow_q) word_q = widened(small_q);
    s = bits_s;
    q = bits_q;
  }

  VARNIMOC_AVX2 bool beyond(float bound) const {
    // The extremes so far pass the bound only where this word does: the
    // words before it stayed within it, or raised it. A NaN or infinite
    // value leaves a NaN |y - r|, whose bits pass those of 1/2.
    const __m256i half = _mm256_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(0.5f)));
    const __m256 out = _mm256_or_ps(
        _mm256_or_ps(_mm256_cmp_ps(high, _mm256_set1_ps(bound), _CMP_GT_OQ),
                     _mm256_cmp_ps(low, _mm256_set1_ps(-bound), _CMP_LT_OQ)),
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(worst, half)));
    return !_mm256_testz_ps(out, out);
  }

  // At least the largest finite valid |value| of the word, from the extremes
  // so far.
  VARNIMOC_AVX2 float largest() const {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 most = _mm256_max_ps(_mm256_andnot_ps(sign, high), _mm256_andnot_ps(sign, low));
    alignas(32) float m8[8];
    _mm256_store_ps(m8, most);
    return *std::max_element(std::begin(m8), std::end(m8));
  }

  VARNIMOC_AVX2 void accept() {
    totals_s.low = _mm256_add_pd(totals_s.low, word_s.low);
    totals_s.high = _mm256_add_pd(totals_s.high, word_s.high);
    totals_q.low = _mm256_add_pd(totals_q.low, word_q.low);
    totals_q.high = _mm256_add_pd(totals_q.high, word_q.high);
  }

  VARNIMOC_AVX2 void take_totals(std::int64_t& s, std::int64_t& q) {
    s = total_of(totals_s);
    q = total_of(totals_q);
    totals_s = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    totals_q = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  }

  VARNIMOC_AVX2 void finish(stat_chunk_summary& summary) const {
    alignas(32) std::uint32_t v8[8];
    alignas(32) float l8[8];
    alignas(32) float h8[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v8), dropped);
    summary.valid = static_cast<std::uint32_t>(stat_binade::word_size) * words;
    _mm256_store_ps(l8, low);
    _mm256_store_ps(h8, high);
    for (int lane = 0; lane < 8; ++lane) {
      summary.valid -= v8[lane];
      summary.low = l8[lane] < summary.low ? l8[lane] : summary.low;
      summary.high = h8[lane] > summary.high ? h8[lane] : summary.high;
    }
  }
};

VARNIMOC_AVX2 stat_chunk_summary chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                            float nodata, float& bound) {
  avx2_words kernel{_mm256_set1_ps(nodata)};
  return stat_binade::add_words(sums, values, count, nodata, bound, kernel);
}

}  // namespace

stat_chunk_summary stat_chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                   float nodata, float& bound) {
  return chunk_avx2(sums, values, count, nodata, bound);
}

#else

stat_chunk_summary stat_chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                   float nodata, float&) {
  return stat_chunk_in_order(sums, values, count, nodata);
}

#endif

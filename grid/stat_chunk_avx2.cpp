// The binade kernel for processors with AVX2 (and FMA, POPCNT, PCLMUL, BMI1
// and BMI2, which they all have): eight values to a vector. Why it is exact:
// doc/exactness.md, whose points the comments here cite. Of BMI2 it uses only
// the shifts, never pext or pdep, which some of these processors run in
// microcode.

#include "grid/stat_chunk.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "grid/stat_chunk_binade.h"

#define VARNIMOC_AVX2 __attribute__((target("avx2,fma,popcnt,pclmul,bmi,bmi2")))

namespace {

using stat_binade::word_steps;

constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// How the lanes sum a sum's steps, by how large the binade lets them be. The
// smaller the steps, the fewer instructions.
enum class tier {
  // Values below 2^28 units: a lane's share of a word sums exactly in a
  // 32-bit integer; the words' lane sums add up modulo 2^32, and their high
  // parts (shifted right by 16) beside them (exactness.md, point 19).
  narrow,
  // Values below 2^31 units: steps that convert to 32-bit integers exactly,
  // added up modulo 2^32, and in binary32 beside them (point 20).
  medium,
  // Any other step: in binary64 (point 21).
  wide,
};

// By L = bound / u (exactness.md, points 19 and 20).
constexpr tier tier_of(double largest) {
  return largest < 0x1p28 ? tier::narrow : largest < 0x1p31 ? tier::medium : tier::wide;
}

// One sum's totals over the words since they were last taken, in two
// vectors, laid out by their tier (which stays the same until they are taken,
// as only the in-order kernel moves a sum to another binade). All zero bits
// are zero totals in every tier.
// - narrow: `first` the sums of the steps modulo 2^32, `second` the sums of
//   their words' lane sums shifted right by 16 (see total_of).
// - medium: `first` the sums of the steps modulo 2^32, `second` their sums
//   in binary32, rounded at each addition (see total_of).
// - wide: the steps in binary64 lanes, `first` the lower four lanes of each
//   vector of values and `second` the upper four. Integers below 2^52 in
//   total, so exact (exactness.md, point 21).
struct avx2_totals {
  __m256 first;
  __m256 second;
};

VARNIMOC_AVX2 inline __m256i as_int(__m256 v) { return _mm256_castps_si256(v); }
VARNIMOC_AVX2 inline __m256 as_float(__m256i v) { return _mm256_castsi256_ps(v); }

// The lower and the upper four lanes, widened.
VARNIMOC_AVX2 inline __m256d lower(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
}
VARNIMOC_AVX2 inline __m256d upper(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
}
VARNIMOC_AVX2 inline __m256d lower(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
VARNIMOC_AVX2 inline __m256d upper(__m256 v) {
  return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}

// Adds eight steps to one sum's totals for a word, laid out by tier; `wide`
// steps are whole numbers in binary32.
template <tier t>
VARNIMOC_AVX2 inline void add_steps(__m256i steps, __m256 wide, avx2_totals& totals) {
  if constexpr (t != tier::wide) {
    totals.first = as_float(_mm256_add_epi32(as_int(totals.first), steps));
    if constexpr (t == tier::medium) totals.second = _mm256_add_ps(totals.second, wide);
  } else {
    totals.first = _mm256_castpd_ps(_mm256_add_pd(_mm256_castps_pd(totals.first), lower(wide)));
    totals.second = _mm256_castpd_ps(_mm256_add_pd(_mm256_castps_pd(totals.second), upper(wide)));
  }
}

// The value sum's share of eight values x: their r, added to the word's
// totals, and their bits by tie_rule::nearest_below, as bits `shift` to
// `shift + 7` of the word's; `watch`ed, the largest |y - r| bits into
// `worst` (exactness.md, points 7, 10 and 11).
template <tier t, bool watch>
VARNIMOC_AVX2 inline void take_nearest(__m256 x, __m256 scale, unsigned shift, avx2_totals& totals,
                                       word_steps& w, __m256i& worst) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 y = _mm256_mul_ps(x, scale);
  const __m256 r = _mm256_round_ps(y, nearest);
  const __m256 rest = _mm256_fmsub_ps(x, scale, r);  // y - r, exact (points 6 and 7)
  const __m256 magnitude = _mm256_andnot_ps(sign, rest);
  // A tie, compared as bits: 1/2 has just the one pattern.
  const __m256i half = _mm256_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(0.5f)));
  const __m256 tie = as_float(_mm256_cmpeq_epi32(as_int(magnitude), half));
  if constexpr (watch) worst = _mm256_max_epu32(worst, as_int(magnitude));
  // In the sign bit: r is odd (its conversion's lowest bit, point 11), or at
  // a tie, where r is even, the tie lies below r (y - r = -1/2). One blend,
  // where the other way round would take two instructions.
  const __m256i steps = _mm256_cvtps_epi32(r);
  const __m256 odd = as_float(_mm256_slli_epi32(steps, 31));
  const __m256 other = _mm256_blendv_ps(odd, rest, tie);
  w.ties |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(tie))} << shift;
  w.other |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(other))} << shift;
  add_steps<t>(steps, r, totals);
}

// The sum of squares' share of eight squares x (never negative): their a,
// added to the word's totals, and their bits by tie_rule::half_up. For y =
// x * scale >= 0, y + (1/2 - 2^-25) rounded to nearest has the floor of
// y + 1/2 (exactness.md, point 10), so one fused multiply-add and a floor
// give a, in fewer instructions than r and a blend. y - a is exact: -1/2 at
// a tie (point 8).
template <tier t>
VARNIMOC_AVX2 inline void take_half_up(__m256 x, __m256 scale, unsigned shift, avx2_totals& totals,
                                       word_steps& w) {
  const __m256 a = _mm256_round_ps(_mm256_fmadd_ps(x, scale, _mm256_set1_ps(0x1.fffffep-2f)),
                                   _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // A tie, compared as bits: -1/2 has no other pattern.
  const __m256i minus_half = _mm256_set1_epi32(static_cast<int>(0xBF000000u));
  const __m256 tie = as_float(_mm256_cmpeq_epi32(as_int(_mm256_fmsub_ps(x, scale, a)), minus_half));
  // In the sign bit: a is odd (its conversion's lowest bit, point 11).
  const __m256i steps = _mm256_cvtps_epi32(a);
  const __m256 odd = as_float(_mm256_slli_epi32(steps, 31));
  w.ties |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(tie))} << shift;
  w.other |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(odd))} << shift;
  add_steps<t>(steps, a, totals);
}

// Lanes where t is NaN or infinite: there, and only there, t - t is NaN.
VARNIMOC_AVX2 inline __m256 not_finite(__m256 t) {
  const __m256 d = _mm256_sub_ps(t, t);
  return _mm256_cmp_ps(d, d, _CMP_UNORD_Q);
}

VARNIMOC_AVX2 inline __m256 not_finite(__m256d t) {
  const __m256d d = _mm256_sub_pd(t, t);
  return _mm256_castpd_ps(_mm256_cmp_pd(d, d, _CMP_UNORD_Q));
}

VARNIMOC_AVX2 inline std::int64_t total_of(__m256d low, __m256d high) {
  const __m256d four = _mm256_add_pd(low, high);
  const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
  const __m128d one = _mm_add_sd(two, _mm_unpackhi_pd(two, two));
  return _mm_cvtsd_si64(one);  // an integer below 2^52: exact (exactness.md, point 21)
}

// The 32-bit totals pin down the exact ones for at most 128 words and 1024
// values a lane between two takes (exactness.md, points 19 and 20); the
// totals are taken at least once a chunk.
static_assert(stat_chunk_size / 64 <= 128 && stat_chunk_size / 8 <= 1024,
              "the 32-bit sums must pin down the exact ones");

template <tier t>
VARNIMOC_AVX2 inline std::int64_t total_of(const avx2_totals& totals) {
  if constexpr (t == tier::narrow) {
    const __m256i wrapped = as_int(totals.first);
    const __m256i parts = as_int(totals.second);
    // 0 to 128 (2^16 - 1), below 2^23 (exactness.md, point 19).
    const __m256i rest = _mm256_sub_epi32(wrapped, _mm256_slli_epi32(parts, 16));
    const __m256d unit = _mm256_set1_pd(0x1p16);
    return total_of(_mm256_add_pd(_mm256_mul_pd(lower(parts), unit), lower(rest)),
                    _mm256_add_pd(_mm256_mul_pd(upper(parts), unit), upper(rest)));
  } else if constexpr (t == tier::medium) {
    // The number of times the exact sum wraps, rounded from the rough sum
    // (exactness.md, point 20).
    const __m256i wrapped = as_int(totals.first);
    const __m256 m =
        _mm256_round_ps(_mm256_mul_ps(_mm256_sub_ps(totals.second, _mm256_cvtepi32_ps(wrapped)),
                                      _mm256_set1_ps(0x1p-32f)),
                        nearest);
    const __m256d wraps = _mm256_set1_pd(0x1p32);
    return total_of(_mm256_add_pd(lower(wrapped), _mm256_mul_pd(lower(m), wraps)),
                    _mm256_add_pd(upper(wrapped), _mm256_mul_pd(upper(m), wraps)));
  } else {
    return total_of(_mm256_castps_pd(totals.first), _mm256_castps_pd(totals.second));
  }
}

VARNIMOC_AVX2 inline std::int64_t total_of(tier t, const avx2_totals& totals) {
  switch (t) {
    case tier::narrow:
      return total_of<tier::narrow>(totals);
    case tier::medium:
      return total_of<tier::medium>(totals);
    case tier::wide:
      break;
  }
  return total_of<tier::wide>(totals);
}

struct avx2_words {
  // See take_nearest() and take_half_up().
  static constexpr stat_binade::tie_rule sum_rule = stat_binade::tie_rule::nearest_below;
  static constexpr stat_binade::tie_rule sumsq_rule = stat_binade::tie_rule::half_up;

  // The prefix XOR of a word: its carry-less product with all ones
  // (exactness.md, point 12a).
  VARNIMOC_AVX2 static std::uint64_t prefix_xor(std::uint64_t bits) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)),
                                                 _mm_set1_epi64x(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }

  __m256 nodata;
  // The totals of the words kept since they were last taken (their tiers
  // below).
  avx2_totals kept_s{_mm256_setzero_ps(), _mm256_setzero_ps()};
  avx2_totals kept_q{_mm256_setzero_ps(), _mm256_setzero_ps()};
  // The summary of every word given: minps(a, b) is a < b ? a : b, so a NaN
  // value, or a no-data cell made NaN, leaves the extremes alone.
  __m256 low = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 high = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256i dropped = _mm256_setzero_si256();  // no-data cells
  std::uint32_t words = 0;                   // words given
  tier tier_s = tier::wide;
  tier tier_q = tier::wide;

  // The forms: a word's code for the tiers of the two sums. The value sum's
  // steps are often narrow long before the sum of squares', and the other way
  // round where the sum hovers near zero. The rarer pairs go with wider tiers
  // (exactness.md, point 21).
  static constexpr tier form_tiers[][2] = {
      {tier::narrow, tier::narrow}, {tier::narrow, tier::medium}, {tier::medium, tier::medium},
      {tier::medium, tier::wide},   {tier::wide, tier::narrow},   {tier::wide, tier::medium},
      {tier::wide, tier::wide},
  };
  static constexpr int forms = std::size(form_tiers);

  static int form_of(const stat_binade::binade& s, const stat_binade::binade& q) {
    const tier ts = tier_of(s.largest);
    const tier tq = tier_of(q.largest);
    int form = 0;
    while (form_tiers[form][0] < ts || form_tiers[form][1] < tq) ++form;  // ends at wide, wide
    return form;
  }

  template <int form>
  VARNIMOC_AVX2 bool word(const float* values, float scale_sum, float scale_sumsq, float bound,
                          word_steps& s, word_steps& q) {
    return word_in<form_tiers[form][0], form_tiers[form][1]>(values, scale_sum, scale_sumsq, bound,
                                                             s, q);
  }

  template <tier ts, tier tq>
  VARNIMOC_AVX2 bool word_in(const float* values, float scale_sum, float scale_sumsq, float bound,
                             word_steps& s, word_steps& q) {
    // A NaN or infinite value shows in the totals of a tier that is not
    // narrow; if both are, |y - r| is watched instead (exactness.md, point
    // 22).
    constexpr bool watch = ts == tier::narrow && tq == tier::narrow;
    const __m256 ss = _mm256_set1_ps(scale_sum);
    const __m256 sq = _mm256_set1_ps(scale_sumsq);
    ++words;
    avx2_totals totals_s{_mm256_setzero_ps(), _mm256_setzero_ps()};
    avx2_totals totals_q{_mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256i worst = _mm256_setzero_si256();
    // Locals, not `s` and `q`, which the compiler must assume may alias.
    word_steps bits_s;
    word_steps bits_q;
    // Unrolled: the shifts become constants, and the loop measured faster so.
#pragma GCC unroll 8
    for (std::size_t group = 0; group < stat_binade::word_size / 8; ++group) {
      const __m256 v = _mm256_loadu_ps(values + 8 * group);
      // The no-data cells: never a NaN value, and none with a NaN nodata.
      const __m256 drop = _mm256_cmp_ps(v, nodata, _CMP_EQ_OQ);
      dropped = _mm256_sub_epi32(dropped, as_int(drop));  // a true lane is -1
      const __m256 valid_or_nan = _mm256_or_ps(v, drop);  // no-data cells as NaN
      low = _mm256_min_ps(valid_or_nan, low);
      high = _mm256_max_ps(valid_or_nan, high);
      // No-data cells as +0.0f: like -0.0f, they step the sums by nothing.
      const __m256 x = _mm256_andnot_ps(drop, v);
      const __m256 square = _mm256_mul_ps(x, x);  // rounded to binary32 on purpose
      const auto shift = static_cast<unsigned>(8 * group);
      take_nearest<ts, watch>(x, ss, shift, totals_s, bits_s, worst);
      take_half_up<tq>(square, sq, shift, totals_q, bits_q);
    }
    __m256 unfit;
    if constexpr (watch) {
      const __m256i half = _mm256_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(0.5f)));
      unfit = as_float(_mm256_cmpgt_epi32(worst, half));  // NaN |y - r| bits pass those of 1/2
    } else {
      constexpr tier shown = ts != tier::narrow ? ts : tq;  // the tier whose totals show them
      unfit = unfit_in<shown>(ts != tier::narrow ? totals_s : totals_q);
    }
    // The extremes so far pass the bound only where this word does: the
    // words before it stayed within it, or raised it (point 22).
    const __m256 out =
        _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(high, _mm256_set1_ps(bound), _CMP_GT_OQ),
                                  _mm256_cmp_ps(low, _mm256_set1_ps(-bound), _CMP_LT_OQ)),
                     unfit);
    if (!_mm256_testz_ps(out, out)) return false;
    tier_s = ts;
    tier_q = tq;
    add<ts>(kept_s, totals_s);
    add<tq>(kept_q, totals_q);
    s = bits_s;
    q = bits_q;
    return true;
  }

  // Adds a word's totals to the kept ones.
  template <tier t>
  VARNIMOC_AVX2 static void add(avx2_totals& kept, const avx2_totals& word) {
    if constexpr (t == tier::narrow) {
      const __m256i lanes = as_int(word.first);
      kept.first = as_float(_mm256_add_epi32(as_int(kept.first), lanes));
      kept.second = as_float(_mm256_add_epi32(as_int(kept.second), _mm256_srai_epi32(lanes, 16)));
    } else if constexpr (t == tier::medium) {
      kept.first = as_float(_mm256_add_epi32(as_int(kept.first), as_int(word.first)));
      kept.second = _mm256_add_ps(kept.second, word.second);
    } else {
      kept.first = _mm256_castpd_ps(
          _mm256_add_pd(_mm256_castps_pd(kept.first), _mm256_castps_pd(word.first)));
      kept.second = _mm256_castpd_ps(
          _mm256_add_pd(_mm256_castps_pd(kept.second), _mm256_castps_pd(word.second)));
    }
  }

  // The lanes of medium or wide totals that are NaN or infinite.
  template <tier t>
  VARNIMOC_AVX2 static __m256 unfit_in(const avx2_totals& totals) {
    if constexpr (t == tier::medium) {
      return not_finite(totals.second);
    } else {
      return _mm256_or_ps(not_finite(_mm256_castps_pd(totals.first)),
                          not_finite(_mm256_castps_pd(totals.second)));
    }
  }

  // At least the largest finite valid |value| of the word, from the extremes
  // so far (exactness.md, point 14). A lane's largest |value| is the larger
  // of high and -low; a lane that has had no valid value still holds its
  // starting -infinity and +infinity and so gives -infinity, which leaves the
  // other lanes' magnitudes alone (as |high| and |low| would not: +infinity).
  VARNIMOC_AVX2 float largest() const {
    const __m256 most = _mm256_max_ps(high, _mm256_xor_ps(low, _mm256_set1_ps(-0.0f)));
    alignas(32) float m8[8];
    _mm256_store_ps(m8, most);
    return *std::max_element(std::begin(m8), std::end(m8));
  }

  template <int form>
  VARNIMOC_AVX2 void take_totals(std::int64_t& s, std::int64_t& q) {
    if constexpr (form >= 0) {
      s = total_of<form_tiers[form][0]>(kept_s);
      q = total_of<form_tiers[form][1]>(kept_q);
    } else {
      s = total_of(tier_s, kept_s);
      q = total_of(tier_q, kept_q);
    }
    kept_s = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    kept_q = {_mm256_setzero_ps(), _mm256_setzero_ps()};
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

#if !defined(VARNIMOC_WORD_TRACE)

VARNIMOC_AVX2 stat_chunk_summary chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                            float nodata, float& bound) {
  avx2_words kernel{_mm256_set1_ps(nodata)};
  stat_chunk_summary summary = stat_binade::add_words(sums, values, count, nodata, bound, kernel);
  summary.kernel = stat_kernel::avx2;
  return summary;
}

}  // namespace

stat_chunk_summary stat_chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                   float nodata, float& bound) {
  return chunk_avx2(sums, values, count, nodata, bound);
}

#else  // this file compiled again for the tests (tests/word_trace_avx2.cpp)

// trace_word in the form `f`, one of the forms from `form` on.
template <int form>
VARNIMOC_AVX2 stat_binade::word_trace trace_from(int f, avx2_words& kernel, const float* values,
                                                 const stat_binade::binade& s,
                                                 const stat_binade::binade& q, float bound) {
  if constexpr (form + 1 < avx2_words::forms) {
    if (f != form) return trace_from<form + 1>(f, kernel, values, s, q, bound);
  }
  return stat_binade::trace_word<form>(kernel, values, s, q, bound);
}

}  // namespace

VARNIMOC_AVX2 stat_binade::word_trace stat_binade::avx2_word_trace(const float* values,
                                                                   float nodata, const binade& s,
                                                                   const binade& q, float bound) {
  avx2_words kernel{_mm256_set1_ps(nodata)};
  return trace_from<0>(avx2_words::form_of(s, q), kernel, values, s, q, bound);
}

#endif

#else

stat_chunk_summary stat_chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                   float nodata, float&) {
  return stat_chunk_in_order(sums, values, count, nodata);
}

#endif

// The binade kernel for processors with AVX-512 (F and DQ) and POPCNT:
// sixteen values to a vector. Why it is exact: stat_chunk.h.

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
#define VARNIMOC_AVX512 __attribute__((target("avx512f,avx512dq,popcnt")))

namespace {

using stat_binade::word_steps;

constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// The values of a word for one sum, sixteen at a time: no-data cells as
// -0.0f, and for the sum of squares each value's binary32 square.
template <bool squares>
VARNIMOC_AVX512 inline __m512 values_for(const float* values, __m512 nodata) {
  const __m512 v = _mm512_loadu_ps(values);
  const __mmask16 keep = _mm512_cmp_ps_mask(v, nodata, _CMP_NEQ_UQ);
  const __m512 x = _mm512_mask_blend_ps(keep, _mm512_set1_ps(-0.0f), v);
  if constexpr (squares) return _mm512_mul_ps(x, x);  // rounded to binary32 on purpose
  return x;
}

// One sum's share of sixteen values x: their r, added to the total, and their
// ties, as bits `shift` to `shift + 15`.
VARNIMOC_AVX512 inline void take(__m512 x, __m512 scale, unsigned shift, __m512i& total,
                                 std::uint64_t& ties) {
  const __m512 y = _mm512_mul_ps(x, scale);
  const __m512 r = _mm512_roundscale_ps(y, nearest);
  const __m512 rest = _mm512_abs_ps(_mm512_sub_ps(y, r));
  const std::uint64_t tie = _mm512_cmp_ps_mask(rest, _mm512_set1_ps(0.5f), _CMP_EQ_OQ);
  ties |= tie << shift;
  total = _mm512_add_epi64(total, _mm512_cvtps_epi64(_mm512_castps512_ps256(r)));
  total = _mm512_add_epi64(total, _mm512_cvtps_epi64(_mm512_extractf32x8_ps(r, 1)));
}

struct avx512_words {
  __m512 nodata;

  VARNIMOC_AVX512 void word(const float* values, float scale_sum, float scale_sumsq,
                            word_steps& s, word_steps& q) const {
    const __m512 ss = _mm512_set1_ps(scale_sum);
    const __m512 sq = _mm512_set1_ps(scale_sumsq);
    __m512i total_s = _mm512_setzero_si512();
    __m512i total_q = _mm512_setzero_si512();
    for (unsigned group = 0; group < stat_binade::word_size / 16; ++group) {
      const __m512 x = values_for<false>(values + 16 * group, nodata);
      const __m512 square = _mm512_mul_ps(x, x);  // rounded to binary32 on purpose
      take(x, ss, 16 * group, total_s, s.ties);
      take(square, sq, 16 * group, total_q, q.ties);
    }
    s.total = _mm512_reduce_add_epi64(total_s);
    q.total = _mm512_reduce_add_epi64(total_q);
  }

  // For a word with ties: which r are odd, and which ties lie above their r.
  template <bool squares>
  VARNIMOC_AVX512 void tie_bits(const float* values, float scale, word_steps& w) const {
    const __m512 sc = _mm512_set1_ps(scale);
    for (unsigned group = 0; group < stat_binade::word_size / 16; ++group) {
      const __m512 y = _mm512_mul_ps(values_for<squares>(values + 16 * group, nodata), sc);
      const __m512 r = _mm512_roundscale_ps(y, nearest);
      const std::uint64_t up =
          _mm512_cmp_ps_mask(_mm512_sub_ps(y, r), _mm512_set1_ps(0.5f), _CMP_EQ_OQ);
      // r from 2^24 on is even, and beyond 2^31 the conversion gives
      // 0x80000000, also even.
      const std::uint64_t odd =
          _mm512_test_epi32_mask(_mm512_cvtps_epi32(r), _mm512_set1_epi32(1));
      w.tie_up |= up << (16 * group);
      w.odd |= odd << (16 * group);
    }
  }
};

// The summary of the chunk, and the largest |valid value| (NaN if there is a
// NaN value: as unsigned integers the bits order finite values below infinity
// below NaN).
VARNIMOC_AVX512 float summarise(const float* values, std::size_t count, float nodata,
                                stat_chunk_summary& c) {
  const __m512 nod = _mm512_set1_ps(nodata);
  const __m512i magnitude_bits = _mm512_set1_epi32(0x7fffffff);
  __m512 low = _mm512_set1_ps(c.low);
  __m512 high = _mm512_set1_ps(c.high);
  __m512i largest = _mm512_setzero_si512();
  std::uint32_t valid = 0;
  for (std::size_t i = 0; i < count; i += 16) {
    const std::size_t left = count - i;
    const auto present = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
    const __m512 v = _mm512_maskz_loadu_ps(present, values + i);
    // True for NaN values, and for all values with a NaN nodata.
    const __mmask16 keep = _mm512_mask_cmp_ps_mask(present, v, nod, _CMP_NEQ_UQ);
    valid += static_cast<std::uint32_t>(_mm_popcnt_u32(keep));
    // minps(a, b) is a < b ? a : b: a NaN value leaves the extreme.
    low = _mm512_mask_min_ps(low, keep, v, low);
    high = _mm512_mask_max_ps(high, keep, v, high);
    largest = _mm512_mask_max_epu32(
        largest, keep, _mm512_and_si512(_mm512_castps_si512(v), magnitude_bits), largest);
  }
  c.valid = valid;
  c.low = _mm512_reduce_min_ps(low);
  c.high = _mm512_reduce_max_ps(high);
  return std::bit_cast<float>(_mm512_reduce_max_epu32(largest));
}

VARNIMOC_AVX512 bool chunk_avx512(stat_sums& sums, const float* values, std::size_t count,
                                  float nodata, stat_chunk_summary& summary) {
  summary = stat_chunk_summary{};
  const float bound = summarise(values, count, nodata, summary);
  if (!(bound <= std::numeric_limits<float>::max())) return false;  // a NaN or infinite value
  avx512_words kernel{_mm512_set1_ps(nodata)};
  summary.stepped = stat_binade::add_words(sums, values, count, nodata, bound, kernel);
  return true;
}

}  // namespace

bool stat_chunk_avx512(stat_sums& sums, const float* values, std::size_t count, float nodata,
                       stat_chunk_summary& summary) {
  return chunk_avx512(sums, values, count, nodata, summary);
}

#else

bool stat_chunk_avx512(stat_sums&, const float*, std::size_t, float, stat_chunk_summary&) {
  return false;
}

#endif

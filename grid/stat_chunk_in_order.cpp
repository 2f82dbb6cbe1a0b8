// The in-order kernel: the reference for the others, and the one that every
// processor runs. It adds the values as doc/exactness.md, point 1, defines
// the sums, a no-data cell as -0.0 (point 2).
//
// On x86-64 it must stay SSE2, no wider vectors and no target attribute: the
// binade kernels call it out of line, and on 64-bit Windows a callee with
// wider vectors destroys the upper halves of the registers they keep across
// the call (doc/design.md, "Vector code on 64-bit Windows").

#include <algorithm>
#include <cmath>
#include <cstring>

#include "grid/grid_file.h"
#include "grid/stat_chunk.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
// A NaN in a sum may then differ from x86-64's (see x86_arith.h: RISC-V even
// loses a NaN value's sign and payload in the widening), but a NaN, once in a
// sum, never leaves it, so a sum that is not NaN at the end of the chunk never
// held one. Only a chunk that ends with a NaN sum is added again, one value at
// a time with x86-64's rules.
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
      s.sum = x86_add(x86_widen(v), s.sum);
      s.sumsq = x86_add(x86_widen(x86_square(v)), s.sumsq);
    }
  }
  return c;
}

#endif

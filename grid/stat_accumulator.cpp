#include "grid/stat_accumulator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "grid/grid_file.h"

namespace {

// first + second, where a NaN in `first` wins over a NaN in `second`.
//
// IEEE-754 leaves open which NaN operand an addition returns; x86-64 returns
// the first source operand. The sums take each new value as the first operand,
// so a NaN value replaces a NaN already in the sum. Compilers treat addition as
// commutative and may swap the operands, which would keep the older NaN
// instead; the instruction is therefore spelled out where it can be.
inline double add_in_order(double first, double second) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm("addsd %1, %0" : "+x"(first) : "x"(second));
  return first;
#else
  return first + second;
#endif
}

// count + 1.0 repeated sticks at 2^53 (2^53 + 1 rounds back to it).
constexpr double count_limit = 9007199254740992.0;

// Values are taken in chunks of this many. Per chunk, the order-free results
// (count and extremes) are merged into the accumulator once.
constexpr std::size_t chunk_size = 2048;

// The order-free results over the values of a chunk that are not no-data
// ("valid" values below).
struct chunk_summary {
  std::uint32_t valid = 0;                               // number of valid values
  float low = std::numeric_limits<float>::infinity();    // least valid non-NaN value
  float high = -std::numeric_limits<float>::infinity();  // greatest valid non-NaN value
};

// The two running sums, taken over from the accumulator for one chunk.
struct sums {
  double sum;
  double sumsq;
};

// One value into the sums and the summary. A no-data value enters the sums as
// -0.0f: its widened value -0.0 and its square +0.0 leave any sum unchanged
// (x + -0 == x, and the sum of squares is never -0), which keeps the sums free
// of branches. A NaN value fails both comparisons and stays out of the
// extremes; which zero ends up in an extreme is settled by the caller.
inline void take(float v, float nodata, sums& s, chunk_summary& c) {
  const bool keep = !grid_is_nodata(v, nodata);
  const float k = keep ? v : -0.0f;
  s.sum = add_in_order(static_cast<double>(k), s.sum);
  const float square = k * k;  // rounded to binary32 on purpose
  s.sumsq = add_in_order(static_cast<double>(square), s.sumsq);
  c.valid += keep ? 1u : 0u;
  if (keep && k < c.low) c.low = k;
  if (keep && k > c.high) c.high = k;
}

// Adds the sums of a chunk and returns its summary.
//
// The sums are chains of dependent additions: each waits for the one before,
// and that latency bounds the scan. With SSE2 (every x86-64 processor), the
// order-free work of four values at a time runs in vector registers alongside
// the chains and costs next to nothing.
chunk_summary sum_chunk(sums& s, const float* values, std::size_t count, float nodata) {
  chunk_summary c;
  std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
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
    s.sum = add_in_order(_mm_cvtsd_f64(x01), s.sum);
    s.sumsq = add_in_order(_mm_cvtsd_f64(q01), s.sumsq);
    s.sum = add_in_order(_mm_cvtsd_f64(_mm_unpackhi_pd(x01, x01)), s.sum);
    s.sumsq = add_in_order(_mm_cvtsd_f64(_mm_unpackhi_pd(q01, q01)), s.sumsq);
    s.sum = add_in_order(_mm_cvtsd_f64(x23), s.sum);
    s.sumsq = add_in_order(_mm_cvtsd_f64(q23), s.sumsq);
    s.sum = add_in_order(_mm_cvtsd_f64(_mm_unpackhi_pd(x23, x23)), s.sum);
    s.sumsq = add_in_order(_mm_cvtsd_f64(_mm_unpackhi_pd(q23, q23)), s.sumsq);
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
#endif
  for (; i < count; ++i) take(values[i], nodata, s, c);
  return c;
}

// The first valid value of the chunk; the caller knows there is one.
float first_valid(const float* values, std::size_t count, float nodata) {
  const float* v = std::find_if(values, values + count,
                                [nodata](float x) { return !grid_is_nodata(x, nodata); });
  return *v;
}

// The first valid zero of the chunk, with its sign; the caller knows there is one.
float first_zero(const float* values, std::size_t count, float nodata) {
  const float* v = std::find_if(values, values + count, [nodata](float x) {
    return x == 0.0f && !grid_is_nodata(x, nodata);
  });
  return *v;
}

void add_chunk(stat_accumulator& acc, const float* values, std::size_t count, float nodata) {
  sums running{acc.sum, acc.sumsq};
  const chunk_summary s = sum_chunk(running, values, count, nodata);
  if (s.valid == 0) return;  // the sums took only -0.0 and +0.0: unchanged
  acc.sum = running.sum;
  acc.sumsq = running.sumsq;

  // Extremes. Taken one at a time, the first value sets both; a later value
  // replaces an extreme only when strictly beyond it. So, unless the first
  // value is NaN (then both stay NaN for good), each extreme is the least or
  // greatest non-NaN value, and when that is a zero, it is the zero that came
  // first: a later zero compares equal and does not replace it.
  if (acc.count == 0.0) {
    const float first = first_valid(values, count, nodata);
    if (std::isnan(first)) {
      acc.minimum = static_cast<double>(first);
      acc.maximum = static_cast<double>(first);
    } else {
      const float zero =
          (s.low == 0.0f || s.high == 0.0f) ? first_zero(values, count, nodata) : 0.0f;
      acc.minimum = static_cast<double>(s.low == 0.0f ? zero : s.low);
      acc.maximum = static_cast<double>(s.high == 0.0f ? zero : s.high);
    }
  } else {
    // A NaN extreme fails both comparisons and stays. A zero can only improve
    // on an extreme of the other sign, and then the chunk's first zero wins.
    if (acc.minimum > static_cast<double>(s.low)) {
      acc.minimum = static_cast<double>(s.low == 0.0f ? first_zero(values, count, nodata) : s.low);
    }
    if (static_cast<double>(s.high) > acc.maximum) {
      acc.maximum =
          static_cast<double>(s.high == 0.0f ? first_zero(values, count, nodata) : s.high);
    }
  }

  // Exact while below 2^53; at 2^53 the one-by-one count stops growing.
  acc.count = std::min(acc.count + static_cast<double>(s.valid), count_limit);
}

}  // namespace

void stat_reset(stat_accumulator& acc) { acc = stat_accumulator{}; }

void stat_add(stat_accumulator& acc, float value) {
  acc.count = acc.count + 1.0;
  const auto wide = static_cast<double>(value);
  acc.sum = add_in_order(wide, acc.sum);
  const float square = value * value;  // rounded to binary32 on purpose
  acc.sumsq = add_in_order(static_cast<double>(square), acc.sumsq);
  // Strict comparisons: a NaN, or a value equal to an extreme, changes nothing.
  if (acc.count == 1.0) {
    acc.minimum = wide;
    acc.maximum = wide;
  } else if (acc.minimum > wide) {
    acc.minimum = wide;
  } else if (wide > acc.maximum) {
    acc.maximum = wide;
  }
}

void stat_add_cells(stat_accumulator& acc, const float* values, std::size_t count, float nodata) {
  for (std::size_t done = 0; done < count; done += chunk_size) {
    add_chunk(acc, values + done, std::min(chunk_size, count - done), nodata);
  }
}

void stat_finish(const stat_accumulator& acc, grid_statistics& stats) {
  stats.nvalid = acc.count;
  stats.minimum = acc.minimum;
  stats.maximum = acc.maximum;
  stats.sum = acc.sum;
  stats.average = acc.sum / acc.count;
  // One-pass sample variance from the running sums. The average is not reused:
  // the product comes first, then the quotient.
  const double t = (acc.sum * acc.sum) / acc.count;
  const double r = (acc.sumsq - t) / (acc.count - 1.0);
  stats.stddev = std::sqrt(r);
}

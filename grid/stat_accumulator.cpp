#include "grid/stat_accumulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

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

// Values are processed in chunks small enough to stay in the L1 cache between
// the order-free pass and the sequential pass over the same chunk.
constexpr std::size_t chunk_size = 2048;

// Non-NaN binary32 values ordered as signed integers: flipping the magnitude
// bits of negative values makes integer order agree with numeric order, except
// that -0 sorts just below +0 (settled separately, see add_chunk). Integer
// extremes vectorise where float ones do not, because the float form has to
// keep NaN and signed-zero behaviour that vector min/max would change.
inline std::int32_t order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// order_key is its own inverse.
inline float from_order_key(std::int32_t key) {
  return std::bit_cast<float>(key ^ ((key >> 31) & 0x7fffffff));
}

// What the order-free pass learns about the values of a chunk that are not
// no-data ("valid" values below).
struct chunk_summary {
  std::size_t valid = 0;  // number of valid values
  float low = 0.0f;       // least valid non-NaN value, +infinity if none
  float high = 0.0f;      // greatest valid non-NaN value, -infinity if none
};

// Branch-free, so that the compiler vectorises it. NaN values are left out of
// the extremes. A zero extreme may come out as either zero here; the caller
// settles which one.
chunk_summary summarize(const float* values, std::size_t count, float nodata) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::int32_t none_low = order_key(inf);
  const std::int32_t none_high = order_key(-inf);
  std::uint32_t valid = 0;
  std::int32_t low = none_low;
  std::int32_t high = none_high;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = values[i];
    const bool keep = !grid_is_nodata(v, nodata);
    const bool ordered = (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) <= 0x7f800000u;
    valid += keep ? 1u : 0u;
    // Left-out values take the neutral key, through a mask rather than a
    // conditional, which the vectoriser would fold into the reduction.
    const std::int32_t take = -static_cast<std::int32_t>(keep && ordered);
    const std::int32_t key = order_key(v);
    low = std::min(low, (key & take) | (none_low & ~take));
    high = std::max(high, (key & take) | (none_high & ~take));
  }
  return {valid, from_order_key(low), from_order_key(high)};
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

// The two sums, in order. A no-data value enters as -0.0f: its widened value
// -0.0 and its square +0.0 leave any sum unchanged (x + -0 == x, and the sum of
// squares is never -0), so the loop needs no branch.
void add_sums(stat_accumulator& acc, const float* values, std::size_t count, float nodata) {
  double sum = acc.sum;
  double sumsq = acc.sumsq;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = grid_is_nodata(values[i], nodata) ? -0.0f : values[i];
    sum = add_in_order(static_cast<double>(v), sum);
    const float square = v * v;  // rounded to binary32 on purpose
    sumsq = add_in_order(static_cast<double>(square), sumsq);
  }
  acc.sum = sum;
  acc.sumsq = sumsq;
}

void add_chunk(stat_accumulator& acc, const float* values, std::size_t count, float nodata) {
  const chunk_summary s = summarize(values, count, nodata);
  if (s.valid == 0) return;
  add_sums(acc, values, count, nodata);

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
      const float zero = (s.low == 0.0f || s.high == 0.0f) ? first_zero(values, count, nodata)
                                                          : 0.0f;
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

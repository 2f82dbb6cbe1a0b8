#include "grid/stat_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grid/stat_chunk.h"
#include "test_util.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

grid_statistics one_by_one(const std::vector<float>& values) {
  stat_accumulator acc;
  stat_reset(acc);
  for (float v : values) stat_add(acc, v);
  grid_statistics s;
  stat_finish(acc, s);
  return s;
}

// The same values through the block form that scans use.
grid_statistics cells_form(const std::vector<float>& values) {
  stat_accumulator acc;
  stat_reset(acc);
  stat_add_cells(acc, values.data(), values.size(), -9999.0f);
  grid_statistics s;
  stat_finish(acc, s);
  return s;
}

// The NaN a NaN value turns into once widened: quiet, same sign and payload.
std::uint64_t widened(std::uint32_t nan_bits) {
  return std::uint64_t{nan_bits >> 31} << 63 | 0x7FF8000000000000u |
         std::uint64_t{nan_bits & 0x7FFFFFu} << 29;
}

struct finish_case {
  const char* what;
  std::vector<float> values;
  std::vector<std::uint64_t> expected;  // nvalid, minimum, maximum, sum, average, stddev
};

std::uint64_t d(double v) { return bits_of(v); }

TEST(StatAccumulator, ResultsMatchTheOneByOneDefinition) {
  const std::uint32_t nan_a = 0xFFC00001u;  // negative quiet NaN with a payload
  const std::uint32_t nan_b = 0x7FC00002u;  // positive quiet NaN, another payload
  const std::uint32_t snan = 0x7F800001u;   // signalling: quieted when widened
  const float max_below_2p64 = f32(0x5F7FFFFFu);
  const finish_case cases[] = {
      {"no values: 0/0 gives the default NaN",
       {},
       {d(0), d(0), d(0), d(0), default_nan, default_nan}},
      {"one exact square: 0/0", {3.0f}, {d(1), d(3), d(3), d(3), d(3), default_nan}},
      {"one value whose binary32 square rounds up: +inf",
       {0.1f},
       {d(1), d(0.1f), d(0.1f), d(0.1f), d(0.1f), d(INFINITY)}},
      {"one value whose binary32 square rounds down: sqrt of -inf",
       {0.3f},
       {d(1), d(0.3f), d(0.3f), d(0.3f), d(0.3f), default_nan}},
      {"small integers", {1, 2, 3, 4}, {d(4), d(1), d(4), d(10), d(2.5), d(1.2909944487358056)}},
      {"mixed signs",
       {2.5f, -1.0f, 7.25f},
       {d(3), d(-1), d(7.25), d(8.75), d(2.9166666666666665), d(4.140752749601615)}},
      {"equal exact squares: exactly 0", {3, 3, 3, 3, 3}, {d(5), d(3), d(3), d(15), d(3), d(0)}},
      {"equal values, squares rounded up: not 0",
       {0.1f, 0.1f},
       {d(2), d(0.1f), d(0.1f), d(2.0 * 0.1f), d(0.1f), d(2.862802580026658e-05)}},
      {"equal values, squares rounded down: negative variance",
       {0.3f, 0.3f},
       {d(2), d(0.3f), d(0.3f), d(2.0 * 0.3f), d(0.3f), default_nan}},
      {"the first zero keeps its sign (-0 first)",
       {-0.0f, 0.0f},
       {d(2), d(-0.0), d(-0.0), d(0), d(0), d(0)}},
      {"the first zero keeps its sign (+0 first)",
       {0.0f, -0.0f},
       {d(2), d(0), d(0), d(0), d(0), d(0)}},
      {"a NaN first value stays in both extremes",
       {f32(nan_b), 1, 2},
       {d(3), widened(nan_b), widened(nan_b), widened(nan_b), widened(nan_b), widened(nan_b)}},
      {"a later NaN never becomes an extreme",
       {1, f32(nan_a), 2},
       {d(3), d(1), d(2), widened(nan_a), widened(nan_a), widened(nan_a)}},
      {"a newer NaN value replaces the NaN in the sums",
       {f32(nan_a), 5, f32(nan_b), 7},
       {d(4), widened(nan_a), widened(nan_a), widened(nan_b), widened(nan_b), widened(nan_b)}},
      {"a signalling NaN is quieted",
       {1, f32(snan)},
       {d(2), d(1), d(1), widened(snan), widened(snan), widened(snan)}},
      {"an infinity: inf - inf in the variance",
       {1, inf},
       {d(2), d(1), d(INFINITY), d(INFINITY), d(INFINITY), default_nan}},
      {"both infinities",
       {inf, -inf},
       {d(2), d(-INFINITY), d(INFINITY), default_nan, default_nan, default_nan}},
      {"a NaN value after inf - inf replaces the default NaN",
       {inf, -inf, f32(nan_b)},
       {d(3), d(-INFINITY), d(INFINITY), widened(nan_b), widened(nan_b), widened(nan_b)}},
      {"1 is absorbed by 1e20, whose square overflows in binary32",
       {1e20f, 1},
       {d(2), d(1), d(1e20f), d(1.0000000200408773e+20), d(5.000000100204387e+19), d(INFINITY)}},
      {"2^64 squared overflows",
       {0x1p64f},
       {d(1), d(0x1p64), d(0x1p64), d(0x1p64), d(0x1p64), d(INFINITY)}},
      {"the largest float below 2^64: square rounded down",
       {max_below_2p64},
       {d(1), d(max_below_2p64), d(max_below_2p64), d(max_below_2p64), d(max_below_2p64),
        default_nan}},
  };
  for (const finish_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_of(one_by_one(c.values)), c.expected);
    EXPECT_EQ(bits_of(cells_form(c.values)), c.expected);
  }
}

// The build turns contraction off for every target: a product and a sum are
// rounded one at a time, never fused into one multiply-add (which ARM64
// compilers would do by default).
TEST(Arithmetic, ProductsAndSumsAreRoundedSeparately) {
  volatile double a = 1.0 + 0x1p-30;  // a * a = 1 + 2^-29 + 2^-60, rounded to 1 + 2^-29
  volatile double c = -(1.0 + 0x1p-29);
  const double x = a;
  EXPECT_EQ(x * x + c, 0.0);  // fused: 2^-60
  volatile float b = 1.0f + 0x1p-13f;
  volatile float e = -(1.0f + 0x1p-12f);
  const float y = b;
  EXPECT_EQ(y * y + e, 0.0f);
}

TEST(StatAccumulator, FinishLeavesTheAccumulatorAndResetEmptiesIt) {
  stat_accumulator acc;
  stat_reset(acc);
  for (float v : {5.0f, -2.0f, 9.0f}) stat_add(acc, v);
  grid_statistics first, second;
  stat_finish(acc, first);
  stat_finish(acc, second);
  EXPECT_EQ(bits_of(first), bits_of(second));

  // After a reset the next value is a first value again, whatever the extremes held.
  stat_reset(acc);
  stat_add(acc, 100.0f);
  stat_finish(acc, first);
  EXPECT_EQ(first.minimum, 100.0);
  EXPECT_EQ(first.maximum, 100.0);
  EXPECT_EQ(first.nvalid, 1.0);
}

// --- the block form against the one-by-one definition ---

void expect_same_state(const stat_accumulator& a, const stat_accumulator& b) {
  EXPECT_EQ(bits_of(a.count), bits_of(b.count));
  EXPECT_EQ(bits_of(a.sum), bits_of(b.sum));
  EXPECT_EQ(bits_of(a.sumsq), bits_of(b.sumsq));
  EXPECT_EQ(bits_of(a.minimum), bits_of(b.minimum));
  EXPECT_EQ(bits_of(a.maximum), bits_of(b.maximum));
}

// Adds `values` both ways, in pieces of `piece` values, and compares.
void check_cells(const std::vector<float>& values, float nodata, std::size_t piece) {
  stat_accumulator one, block;
  stat_reset(one);
  stat_reset(block);
  for (float v : values) {
    if (!(v == nodata)) stat_add(one, v);
  }
  for (std::size_t at = 0; at < values.size(); at += piece) {
    stat_add_cells(block, values.data() + at, std::min(piece, values.size() - at), nodata);
  }
  expect_same_state(one, block);
}

// Values drawn from a small pool of troublesome ones, and random ones.
std::vector<float> adversarial(std::mt19937& rng, std::size_t n, const std::vector<float>& pool) {
  std::vector<float> out(n);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() + 2);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> ordinary(-1000.0f, 1000.0f);
  for (float& v : out) {
    const std::size_t k = pick(rng);
    v = k < pool.size() ? pool[k] : k == pool.size() ? f32(any_bits(rng)) : ordinary(rng);
  }
  return out;
}

TEST(StatAccumulator, CellsFormEqualsOneByOne) {
  // clang-format off
  const std::vector<float> pool = {
      0.0f, -0.0f, inf, -inf,                                // zeros and infinities
      f32(0x7FC00000u), f32(0xFFC00001u), f32(0x7F800001u),  // NaNs: quiet, negative, signalling
      f32(1u), f32(0x80000001u), 1e-30f, -1e-30f,            // subnormals, squares that vanish
      1e20f, -3.5f, -9999.0f,                                // an overflowing square, ordinary
  };
  // clang-format on
  const float nodatas[] = {-9999.0f, 0.0f, -0.0f, f32(0x7FC00000u), inf, 1e20f};
  std::mt19937 rng(20261213);
  for (int round = 0; round < 300; ++round) {
    // Sizes around the internal chunk, and small ones.
    constexpr std::size_t c = stat_chunk_size;
    const std::size_t sizes[] = {1, 7, c - 1, c, c + 1, 2 * c + c / 2};
    const std::size_t n = sizes[static_cast<std::size_t>(round) % std::size(sizes)];
    const float nodata = nodatas[static_cast<std::size_t>(round / 6) % std::size(nodatas)];
    const std::vector<float> values = adversarial(rng, n, pool);
    SCOPED_TRACE("round " + std::to_string(round));
    check_cells(values, nodata, n);
    check_cells(values, nodata, 3);
  }
}

TEST(StatAccumulator, CellsFormSpecialArrivalOrders) {
  const float nodata = -9999.0f;
  const float nan = f32(0xFFC00005u);
  constexpr std::size_t chunk = stat_chunk_size;
  std::vector<float> late(2 * chunk - 100, nodata);
  struct order_case {
    const char* what;
    std::size_t at;  // where the sequence starts inside a run of no-data
    std::vector<float> seq;
  };
  const order_case cases[] = {
      {"first value NaN, late in a chunk", chunk - 8, {nan, 1, -1, 0}},
      {"first value -0, then +0, late", chunk - 2, {-0.0f, 0.0f, 5, -5}},
      {"positive values, then +0 in the next chunk, then -0", chunk - 3, {3, 4, 2, 0.0f, -0.0f}},
      {"negative values, then -0 then +0 across a chunk edge", chunk - 1, {-3, -0.0f, 0.0f}},
      {"zeros only", 100, {0.0f, -0.0f, 0.0f}},
      {"all no-data but one infinity", chunk + chunk / 2, {-inf}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values = late;
    std::copy(c.seq.begin(), c.seq.end(), values.begin() + static_cast<std::ptrdiff_t>(c.at));
    check_cells(values, nodata, values.size());
    check_cells(values, nodata, chunk);
  }
  SCOPED_TRACE("all no-data");
  check_cells(late, nodata, late.size());
}

// Long runs, over which the sums settle into binades and the fast kernel takes
// most chunks (where the processor has it), with the in-order kernel taking
// over wherever a sum nears zero or a power of two.
TEST(StatAccumulator, CellsFormEqualsOneByOneOverLongRuns) {
  struct run_case {
    const char* what;
    float first;  // the first cell
    float (*value)(std::mt19937&);
  };
  const run_case cases[] = {
      {"elevations in quarter metres: exact steps", 0.0f,
       [](std::mt19937& rng) {
         return static_cast<float>(std::uniform_int_distribution<int>(0, 16000)(rng)) * 0.25f;
       }},
      {"elevations at full binary32 precision", 0.0f,
       [](std::mt19937& rng) { return std::uniform_real_distribution<float>(0.0f, 4000.0f)(rng); }},
      // Values 2^24 and more below the sum round to its unit, with many ties.
      {"a huge first value, then elevations", 3e12f,
       [](std::mt19937& rng) { return std::uniform_real_distribution<float>(0.0f, 4000.0f)(rng); }},
      {"both signs: the sum wanders around zero", 0.0f,
       [](std::mt19937& rng) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng); }},
      {"a few values of every magnitude", 0.0f,
       [](std::mt19937& rng) {
         const int exponent = std::uniform_int_distribution<int>(-140, 60)(rng);
         return std::ldexp(std::uniform_real_distribution<float>(0.5f, 1.0f)(rng), exponent);
       }},
  };
  std::mt19937 rng(7);
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values(300000);
    for (float& v : values) {
      v = std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? -9999.0f : c.value(rng);
    }
    if (c.first != 0.0f) values[0] = c.first;
    check_cells(values, -9999.0f, values.size());
  }
}

TEST(StatAccumulator, CountStopsAtTwoToThe53LikeOneByOne) {
  stat_accumulator one, block;
  stat_reset(one);
  one.count = 9007199254740990.0;  // 2^53 - 2
  one.minimum = one.maximum = 1.0;
  block = one;
  const float values[] = {1, 2, 3, 4, 5};
  for (float v : values) stat_add(one, v);
  stat_add_cells(block, values, std::size(values), -9999.0f);
  expect_same_state(one, block);
  EXPECT_EQ(block.count, 9007199254740992.0);
}

}  // namespace

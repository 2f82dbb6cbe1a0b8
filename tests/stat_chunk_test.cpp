#include "grid/stat_chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference_scan.h"
#include "test_util.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nodata = -9999.0f;

void expect_same_summary(const stat_chunk_summary& a, const stat_chunk_summary& b) {
  EXPECT_EQ(a.valid, b.valid);
  // Which zero a chunk reports as an extreme is settled by the accumulator.
  EXPECT_TRUE(bits_of(a.low) == bits_of(b.low) || (a.low == 0.0f && b.low == 0.0f));
  EXPECT_TRUE(bits_of(a.high) == bits_of(b.high) || (a.high == 0.0f && b.high == 0.0f));
}

// Runs both kernels on one chunk. Returns whether the binade kernel took it;
// when it did, its results must be those of the in-order kernel and of the
// definition, bit for bit; when it did not, it must have left the sums alone.
bool check_chunk(stat_sums start, const std::vector<float>& values, float nod) {
  stat_sums ordered = start;
  const stat_chunk_summary expected =
      stat_chunk_in_order(ordered, values.data(), values.size(), nod);
  const stat_sums reference = reference_sums(start, values.data(), values.size(), nod);
  EXPECT_EQ(bits_of(ordered.sum), bits_of(reference.sum));
  EXPECT_EQ(bits_of(ordered.sumsq), bits_of(reference.sumsq));

  stat_sums binade = start;
  stat_chunk_summary summary;
  const bool took = stat_chunk_by_binade(binade, values.data(), values.size(), nod, summary);
  if (took) {
    EXPECT_EQ(bits_of(binade.sum), bits_of(reference.sum));
    EXPECT_EQ(bits_of(binade.sumsq), bits_of(reference.sumsq));
    expect_same_summary(summary, expected);
  } else {
    EXPECT_EQ(bits_of(binade.sum), bits_of(start.sum));
    EXPECT_EQ(bits_of(binade.sumsq), bits_of(start.sumsq));
  }
  return took;
}

class BinadeKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stat_chunk_by_binade_supported()) GTEST_SKIP() << "the processor lacks AVX-512 or BMI2";
  }
};

// Sums between 1 and 2 are multiples of u = 2^-52. 1.5 is an even multiple, and
// sits far enough from both ends of the binade for the kernel to take it.
constexpr double even = 1.5;
constexpr double odd = 1.5 + 0x1p-52;
constexpr double u = 0x1p-52;
const float half_unit = 0x1p-53f;

TEST_F(BinadeKernel, TiesFollowTheParityOfTheRunningSum) {
  struct tie_case {
    const char* what;
    double start;
    std::vector<float> values;
    double expected_sum;
  };
  const std::vector<float> many_ties(150, half_unit);
  std::vector<float> word_end(64, 0.0f);  // zero steps, then an odd one at bit 63
  word_end.back() = 0x1p-52f;
  word_end.push_back(half_unit);  // the first value of the next word
  std::vector<float> alternating;
  for (int i = 0; i < 75; ++i) alternating.insert(alternating.end(), {0x1p-52f, half_unit});
  const tie_case cases[] = {
      {"even sum: a tie stays", even, {half_unit}, even},
      {"odd sum: a tie goes up to the even neighbour", odd, {half_unit}, even + 2 * u},
      {"odd sum: a negative tie goes down", odd, {-half_unit}, even},
      {"a step makes the sum odd, the tie then goes up", even, {0x1p-52f, half_unit}, even + 2 * u},
      {"a tie leaves the sum even, the next tie stays", odd, {half_unit, half_unit}, even + 2 * u},
      {"negative sum, odd: a tie away from zero", -odd, {-half_unit}, -(even + 2 * u)},
      {"negative sum, odd: a tie towards zero", -odd, {half_unit}, -even},
      {"150 ties across three words of 64", odd, many_ties, even + 2 * u},
      {"an odd step ends a word, a tie opens the next", even, word_end, even + 2 * u},
      {"odd step then tie, 75 times", even, alternating, even + 75 * 2 * u},
      {"a value below half a unit vanishes", odd, {0x1p-60f, -0x1p-60f}, odd},
      {"no-data cells change nothing", odd, {nodata, half_unit, nodata}, even + 2 * u},
  };
  for (const tie_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The squares are far below the unit of the sum of squares.
    EXPECT_TRUE(check_chunk({c.start, even}, c.values, nodata));
    stat_sums s{c.start, even};
    stat_chunk_summary summary;
    ASSERT_TRUE(stat_chunk_by_binade(s, c.values.data(), c.values.size(), nodata, summary));
    EXPECT_EQ(bits_of(s.sum), bits_of(c.expected_sum));
  }
}

TEST_F(BinadeKernel, RefusesWhatItCannotVouchFor) {
  struct refusal {
    const char* what;
    stat_sums start;
    std::vector<float> values;
  };
  const std::vector<float> ordinary = {1.5f, -2.25f, 3.0f};
  const refusal cases[] = {
      {"zero sum", {0.0, 10.0}, ordinary},
      {"negative zero sum of squares", {10.0, -0.0}, ordinary},
      {"subnormal sum", {f64(1), 10.0}, ordinary},
      {"infinite sum", {INFINITY, 10.0}, ordinary},
      {"NaN sum of squares", {10.0, f64(0x7FF8000000000001u)}, ordinary},
      {"a NaN value", {1000.0, 1000.0}, {1.0f, f32(0x7FC00000u)}},
      {"an infinite value", {1000.0, 1000.0}, {-inf}},
      {"a square that overflows binary32", {1e30, 1e30}, {2e19f}},
      {"the sum would leave its binade upwards", {1023.0, 1e9}, {0.5f, 0.5f}},
      {"the sum would leave its binade downwards", {1024.5, 1e9}, {-0.5f, -0.5f}},
      {"a value too large next to the sum", {1.5, 1e9}, {0.25f}},
      {"the sums of squares is too small for the unit's binary32 scale", {1.5, 0x1p-80}, {0.0f}},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(check_chunk(c.start, c.values, nodata));
  }
  // More than one chunk at once.
  stat_sums s{1e9, 1e9};
  stat_chunk_summary summary;
  const std::vector<float> big(stat_chunk_size + 1, 1.0f);
  EXPECT_FALSE(stat_chunk_by_binade(s, big.data(), big.size(), nodata, summary));
}

// Random chunks built to be hard: values whose quotient by the sum's unit
// ends in a half (ties), sits just around it, or spans the whole range of a
// binary32 significand; both signs; zeros of both signs; no-data of each
// kind; subnormals; counts that end inside a word of 64 or a group of 16.
TEST_F(BinadeKernel, MatchesTheDefinitionOnRandomHardChunks) {
  std::mt19937_64 rng(20261213);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const float nodatas[] = {nodata, 0.0f, f32(0x7FC00000u), 1.0f};
  int took = 0;
  const int rounds = 3000;
  for (int round = 0; round < rounds; ++round) {
    const int sum_exponent = uniform(-60, 120);
    const double mantissa = 1.0 + std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    const double start = std::ldexp(uniform(0, 1) ? mantissa : -mantissa, sum_exponent);
    const double start_sq = std::ldexp(mantissa, uniform(-40, 140));
    const std::size_t n =
        uniform(0, 3) == 0 ? static_cast<std::size_t>(uniform(1, 2048)) : stat_chunk_size;
    const float nod = nodatas[uniform(0, 3)];
    std::vector<float> values(n);
    for (float& v : values) {
      const int kind = uniform(0, 9);
      double x;
      if (kind == 0) {
        x = nod;
      } else if (kind == 1) {
        x = uniform(0, 1) ? 0.0 : -0.0;
      } else if (kind <= 5) {
        // An odd multiple of half a unit, or of a power of two near it.
        const auto m = static_cast<double>((rng() & ((1u << uniform(0, 23)) - 1)) | 1);
        x = std::ldexp(m, sum_exponent - 53 + uniform(-2, 2));
      } else {
        const auto m = static_cast<double>((rng() & 0xFFFFFF) | 0x800000);
        x = std::ldexp(m, sum_exponent - 52 + uniform(-30, 36) - 23);
      }
      if (kind > 1 && uniform(0, 1)) x = -x;
      v = static_cast<float>(x);
      if (kind > 1 && uniform(0, 60) == 0) v = f32(static_cast<std::uint32_t>(rng()) & 0x807FFFFFu);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    took += check_chunk({start, start_sq}, values, nod) ? 1 : 0;
    if (::testing::Test::HasFailure()) break;
  }
  // The cases are built so that a fair share passes the bound test.
  EXPECT_GT(took, rounds / 10);
}

}  // namespace

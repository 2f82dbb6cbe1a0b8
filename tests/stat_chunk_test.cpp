#include "grid/stat_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "grid/stat_accumulator.h"
#include "grid/stat_chunk_binade.h"
#include "reference_scan.h"
#include "test_util.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <wmmintrin.h>
#include <xmmintrin.h>
#endif

// Kernels by name in failure messages.
static void PrintTo(stat_kernel kernel, std::ostream* os) {
  const auto i = static_cast<std::size_t>(kernel);
  if (i < stat_kernel_count) {
    *os << stat_kernels[i].name;
  } else {
    *os << "stat_kernel " << i;
  }
}
static void PrintTo(const stat_kernel_info& k, std::ostream* os) { *os << k.name; }

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nodata = -9999.0f;

void expect_same_summary(const stat_chunk_summary& a, const stat_chunk_summary& b) {
  EXPECT_EQ(a.valid, b.valid);
  // Which zero a chunk reports as an extreme is settled by the accumulator.
  EXPECT_TRUE(bits_of(a.low) == bits_of(b.low) || (a.low == 0.0f && b.low == 0.0f));
  EXPECT_TRUE(bits_of(a.high) == bits_of(b.high) || (a.high == 0.0f && b.high == 0.0f));
}

using kernel_fn = decltype(stat_kernel_info::run);

// The binade kernels: every row of the table of kernels but the in-order
// kernel's, so that each one that is added is tested here.
std::vector<stat_kernel_info> binade_kernels() {
  std::vector<stat_kernel_info> kernels;
  for (const stat_kernel_info& k : stat_kernels) {
    if (k.binade) kernels.push_back(k);
  }
  return kernels;
}

// The largest valid |value| of a chunk, NaN and infinities left out: the bound
// that chunks before it would have carried.
float largest_of(const std::vector<float>& values, float nod) {
  float largest = 0.0f;
  for (float v : values) {
    if (v != nod && std::fabs(v) <= std::numeric_limits<float>::max()) {
      largest = std::max(largest, std::fabs(v));
    }
  }
  return largest;
}

// Runs a binade kernel and the in-order kernel on one chunk, the kernel with
// `bound` carried in (by default, the chunk's own largest value). Its results
// must be those of the in-order kernel and of the definition, bit for bit.
// Returns the words it summed by their steps.
int check_chunk(kernel_fn run, stat_sums start, const std::vector<float>& values, float nod,
                float bound = -1.0f) {
  stat_sums ordered = start;
  const stat_chunk_summary expected =
      stat_chunk_in_order(ordered, values.data(), values.size(), nod);
  const stat_sums reference = reference_sums(start, values.data(), values.size(), nod);
  EXPECT_EQ(bits_of(ordered.sum), bits_of(reference.sum));
  EXPECT_EQ(bits_of(ordered.sumsq), bits_of(reference.sumsq));

  if (bound < 0.0f) bound = largest_of(values, nod);
  stat_sums sums = start;
  const stat_chunk_summary summary = run(sums, values.data(), values.size(), nod, bound);
  EXPECT_EQ(bits_of(sums.sum), bits_of(reference.sum));
  EXPECT_EQ(bits_of(sums.sumsq), bits_of(reference.sumsq));
  expect_same_summary(summary, expected);
  return static_cast<int>(summary.stepped);
}

class BinadeKernel : public ::testing::TestWithParam<stat_kernel_info> {
 protected:
  void SetUp() override {
    if (!stat_kernel_supported(GetParam().kernel)) {
      GTEST_SKIP() << "the processor does not run the " << GetParam().name << " kernel";
    }
  }
};

// A word of 64 values: `values`, then zeros, which add nothing.
std::vector<float> word_of(std::vector<float> values) {
  values.resize(std::max<std::size_t>(values.size(), 64), 0.0f);
  return values;
}

// Sums between 1 and 2 are multiples of u = 2^-52. 1.5 is an even multiple, and
// sits far enough from both ends of the binade for every word to fit it.
constexpr double even = 1.5;
constexpr double odd = 1.5 + 0x1p-52;
constexpr double u = 0x1p-52;
const float half_unit = 0x1p-53f;

TEST_P(BinadeKernel, TiesFollowTheParityOfTheRunningSum) {
  struct tie_case {
    const char* what;
    double start;
    std::vector<float> values;
    double expected_sum;
  };
  const std::vector<float> many_ties(150, half_unit);
  std::vector<float> word_end(63, 0.0f);  // zero steps, then an odd one at bit 63
  word_end.push_back(0x1p-52f);
  word_end.push_back(half_unit);  // the first value of the next word
  std::vector<float> alternating;
  for (int i = 0; i < 75; ++i) alternating.insert(alternating.end(), {0x1p-52f, half_unit});
  std::vector<float> mixed;  // odd and even steps, ties both ways, in one word
  for (int i = 0; i < 16; ++i) mixed.insert(mixed.end(), {3 * half_unit, -half_unit, 0x1p-51f});
  const tie_case cases[] = {
      {"even sum: a tie stays", even, {half_unit}, even},
      {"odd sum: a tie goes up to the even neighbour", odd, {half_unit}, even + 2 * u},
      {"odd sum: a negative tie goes down", odd, {-half_unit}, even},
      {"a step makes the sum odd, the tie then goes up", even, {0x1p-52f, half_unit}, even + 2 * u},
      {"a tie leaves the sum even, the next tie stays", odd, {half_unit, half_unit}, even + 2 * u},
      {"a tie of 3/2 units from an odd sum: one unit", odd, {3 * half_unit}, even + 2 * u},
      {"negative sum, odd: a tie away from zero", -odd, {-half_unit}, -(even + 2 * u)},
      {"negative sum, odd: a tie towards zero", -odd, {half_unit}, -even},
      {"150 ties across three words of 64", odd, many_ties, even + 2 * u},
      {"an odd step ends a word, a tie opens the next", even, word_end, even + 2 * u},
      {"odd step then tie, 75 times", even, alternating, even + 75 * 2 * u},
      {"ties both ways among odd steps", odd, mixed, even + 64 * u},
      {"a value below half a unit vanishes", odd, {0x1p-60f, -0x1p-60f}, odd},
      {"no-data cells change nothing", odd, {nodata, half_unit, nodata}, even + 2 * u},
  };
  for (const tie_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> values = word_of(c.values);
    // The squares are far below the unit of the sum of squares.
    EXPECT_EQ(check_chunk(GetParam().run, {c.start, even}, values, nodata),
              static_cast<int>(values.size() / 64));
    stat_sums s{c.start, even};
    float bound = largest_of(values, nodata);
    GetParam().run(s, values.data(), values.size(), nodata, bound);
    EXPECT_EQ(bits_of(s.sum), bits_of(c.expected_sum));
  }
}

// Words that cannot be summed by their steps are added in order, exactly.
TEST_P(BinadeKernel, WordsThatDoNotFitAreAddedInOrder) {
  struct word_case {
    const char* what;
    stat_sums start;
    std::vector<float> values;
    int stepped;  // words summed by their steps
  };
  const std::vector<float> ordinary = {1.5f, -2.25f, 3.0f};
  const word_case cases[] = {
      {"zero sum", {0.0, 10.0}, ordinary, 0},
      {"negative zero sum of squares", {10.0, -0.0}, ordinary, 0},
      {"subnormal sum", {f64(1), 10.0}, ordinary, 0},
      {"infinite sum", {INFINITY, 10.0}, ordinary, 0},
      {"NaN sum of squares", {10.0, f64(0x7FF8000000000001u)}, ordinary, 0},
      {"the sum would leave its binade upwards", {1023.0, 1e9}, {0.5f, 0.5f}, 0},
      {"the sum would leave its binade downwards", {1024.5, 1e9}, {-0.5f, -0.5f}, 0},
      {"values too large next to the sum, whatever their total", {1.5, 1e9}, {0.75f, -0.75f}, 0},
      {"1 / u of the sum of squares is no binary32", {1.5, 0x1p-80}, {0.0f}, 0},
      {"a square that overflows binary32", {1e30, 1e30}, {2e19f}, 0},
      {"a NaN value", {1000.0, 1000.0}, {1.0f, f32(0x7FC00000u)}, 0},
      {"an infinite value", {1000.0, 1000.0}, {-inf}, 0},
      {"an ordinary word", {1e9, 1e9}, ordinary, 1},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_chunk(GetParam().run, c.start, word_of(c.values), nodata), c.stepped);
  }
  // The sum crosses 1024 in order; the words after it are stepped, as their
  // own values keep the sum in its new binade.
  const std::vector<float> crossing(192, 0.01f);
  EXPECT_EQ(check_chunk(GetParam().run, {1023.9, 1e9}, crossing, nodata), 2);
  // Fewer than 64 values: all in order.
  EXPECT_EQ(check_chunk(GetParam().run, {1e9, 1e9}, {1.0f, 2.0f}, nodata), 0);
  // A NaN in the second word: the rest of the chunk goes in order, as the sums
  // are NaN from then on.
  std::vector<float> late_nan(256, 1.0f);
  late_nan[100] = f32(0xFFC00001u);
  EXPECT_EQ(check_chunk(GetParam().run, {1e9, 1e9}, late_nan, nodata), 1);
}

// Near a power of two, where the bound cannot tell that a word fits, a word
// is stepped if the sum of its positive values and that of its negative ones
// keep every partial sum in the binade, in whichever direction each moves the
// sum's magnitude; else it goes in order.
TEST_P(BinadeKernel, WordsNearAPowerOfTwoFitByTheirOwnValues) {
  // 32 values a, then 32 values b.
  auto halves = [](float a, float b) {
    std::vector<float> values(64, a);
    std::fill(values.begin() + 32, values.end(), b);
    return values;
  };
  struct spread_case {
    const char* what;
    double start;  // 2047 is 1 below the top of its binade, 1023 above the bottom
    float up;
    float down;
    int stepped;
  };
  const spread_case cases[] = {
      {"far enough below the top", 2047.0, 0.01f, -0.01f, 1},
      {"the positive values could reach the top", 2047.0, 0.04f, -0.04f, 0},
      {"the negative values move away from the top", 2047.0, 0.01f, -0.04f, 1},
      {"a negative sum: its negative values could reach the top", -2047.0, 0.01f, -0.04f, 0},
      {"a negative sum: its positive values move away", -2047.0, 0.04f, -0.01f, 1},
      {"far enough above the bottom", 1024.5, 0.01f, -0.01f, 1},
      {"the negative values could reach the bottom", 1024.5, 0.01f, -0.02f, 0},
  };
  for (const spread_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A bound of 100 leaves no word sure to fit near either end.
    EXPECT_EQ(check_chunk(GetParam().run, {c.start, 1e9}, halves(c.up, c.down), nodata, 100.0f),
              c.stepped);
  }
}

// The spread of a word must count each of its 64 values. Near a power of
// two, one value at any place in the word that carries the sum out of its
// binade keeps the word from being summed by its steps; without it, the word
// fits by its own values. The other values, one unit each (half a unit near
// the bottom), are ties in the binade beyond and not in this one, or the
// other way round, so a word stepped all the same mostly ends on other bits
// too. Eight zeros follow the word: a spread that read past it would take
// nothing from them.
TEST_P(BinadeKernel, WordsNearAPowerOfTwoCountEveryValue) {
  struct spread_case {
    const char* what;
    double start;  // in [1024, 2048), unit 2^-42: 4095 units below the top, 4096 above the bottom
    float beyond;  // 8192 units: out of the binade
    float other;   // every other value
  };
  const spread_case cases[] = {
      {"a positive value near the top", 2048.0 - 0x1p-30, 0x1p-29f, 0x1p-42f},
      {"a negative value near the bottom", 1024.0 + 0x1p-30, -0x1p-29f, 0x1p-43f},
      {"a negative sum: a negative value near the top", -(2048.0 - 0x1p-30), -0x1p-29f, -0x1p-42f},
      {"a negative sum: a positive value near the bottom", -(1024.0 + 0x1p-30), 0x1p-29f,
       -0x1p-43f},
  };
  for (const spread_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values(64, c.other);
    values.resize(72, 0.0f);
    // A bound of 100 leaves no word sure to fit near either end.
    EXPECT_EQ(check_chunk(GetParam().run, {c.start, 1e9}, values, nodata, 100.0f), 1);
    for (std::size_t at = 0; at < 64; ++at) {
      SCOPED_TRACE(testing::Message() << "at " << at);
      values[at] = c.beyond;
      EXPECT_EQ(check_chunk(GetParam().run, {c.start, 1e9}, values, nodata, 100.0f), 0);
      values[at] = c.other;
    }
  }
}

// The bound that the chunks before carried in: a word with a larger value
// goes in order and raises it for the words after it.
TEST_P(BinadeKernel, ALargerValueRaisesTheBound) {
  for (const float large : {1000.0f, -1000.0f}) {
    SCOPED_TRACE(large);
    std::vector<float> values(256, 1.0f);
    values[70] = large;  // in the second word
    float bound = 2.0f;
    stat_sums sums{1e12, 1e12};
    const stat_sums reference = reference_sums(sums, values.data(), values.size(), nodata);
    const stat_chunk_summary summary =
        GetParam().run(sums, values.data(), values.size(), nodata, bound);
    EXPECT_EQ(bits_of(sums.sum), bits_of(reference.sum));
    EXPECT_EQ(bits_of(sums.sumsq), bits_of(reference.sumsq));
    EXPECT_EQ(summary.stepped, 3u);
    EXPECT_EQ(bound, 1000.0f);
    EXPECT_EQ(summary.valid, 256u);
    EXPECT_EQ(std::max(summary.high, -summary.low), 1000.0f);
    // From nothing: the first word goes in order and sets the bound.
    EXPECT_EQ(check_chunk(GetParam().run, {1e12, 1e12}, values, nodata, 0.0f), 2);
  }
}

// Steps as large as a sum can take without widening them one by one, and
// just beyond: a kernel may sum small steps in narrow lanes that hold their
// sums only modulo 2^32, and a whole chunk of such steps, of one sign, wraps
// them many times over. A NaN or infinite value among them must still be
// noticed.
TEST_P(BinadeKernel, LargeStepsSumExactly) {
  const double steps[] = {0x1p28 - 16, 0x1p28, 0x1p31 - 128, 0x1p31, 0x1p31 + 256, 0x1p36};
  for (const double step : steps) {
    for (const int square_steps : {27, 30, 36}) {  // about 2^this for the sum of squares
      for (const int signs : {1, -1, 0}) {         // all up, all down, alternating
        SCOPED_TRACE(std::to_string(step) + " squares 2^" + std::to_string(square_steps) +
                     " signs " + std::to_string(signs));
        // The sum's unit is 2^8, so that it steps by `step` units a value,
        // from the middle of its binade; the sum of squares likewise.
        const double sum = 0x1.8p60;
        const float x = static_cast<float>(step * 0x1p8);
        const double sumsq = std::ldexp(1.5, std::ilogb(x * x) - square_steps + 52);
        std::vector<float> values(stat_chunk_size);
        for (std::size_t i = 0; i < values.size(); ++i) {
          values[i] = signs == 1 || (signs == 0 && i % 2 == 0) ? x : -x;
        }
        values[5] = nodata;
        EXPECT_EQ(check_chunk(GetParam().run, {sum, sumsq}, values, nodata),
                  static_cast<int>(values.size() / 64));
        for (const float odd_one : {f32(0x7FC00000u), inf}) {
          std::vector<float> spoilt = values;
          spoilt[100] = odd_one;  // in the second word: the first is stepped
          EXPECT_EQ(check_chunk(GetParam().run, {sum, sumsq}, spoilt, nodata), 1);
        }
      }
    }
  }
}

// Random chunks built to be hard: values whose quotient by the sum's unit
// ends in a half (ties), sits just around it, or spans the whole range of a
// binary32 significand; both signs; zeros of both signs; no-data of each
// kind; subnormals; counts that end inside a word of 64 or a vector.
TEST_P(BinadeKernel, MatchesTheDefinitionOnRandomHardChunks) {
  std::mt19937_64 rng(20261213);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const float nodatas[] = {nodata, 0.0f, f32(0x7FC00000u), 1.0f};
  long stepped = 0;
  long words = 0;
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
    const int took = check_chunk(GetParam().run, {start, start_sq}, values, nod);
    stepped += took;
    words += static_cast<long>(n / 64);
    if (::testing::Test::HasFailure()) break;
  }
  // The cases are built so that a fair share of the words fits the binades.
  EXPECT_GT(stepped, words / 10);
}

// Long runs through one kernel, chunk after chunk, against the one-by-one
// sums: a sum that climbs across several powers of two, falls back through
// them and through zero into the negative, and hovers around zero; values
// with fine fractional bits, so that ties come up as the sums grow.
TEST_P(BinadeKernel, LongRunsAcrossPowersOfTwoAndZero) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> spread(-300.0, 300.0);
  const double drifts[] = {40.0, -40.0, -40.0, 0.0, 40.0, 0.0};
  stat_sums kernel{0.0, 0.0};
  stat_sums reference{0.0, 0.0};
  long stepped = 0;
  long words = 0;
  float bound = 0.0f;
  std::vector<float> chunk(stat_chunk_size);
  for (double drift : drifts) {
    for (int c = 0; c < 40; ++c) {
      for (float& v : chunk) {
        const double x = rng() % 10 == 0 ? nodata : drift + spread(rng);
        // Keep 12 bits below the binary point: ties once the sum's unit is near 2^-13.
        v = static_cast<float>(std::ldexp(std::round(std::ldexp(x, 12)), -12));
      }
      const stat_chunk_summary summary =
          GetParam().run(kernel, chunk.data(), chunk.size(), nodata, bound);
      reference = reference_sums(reference, chunk.data(), chunk.size(), nodata);
      ASSERT_EQ(bits_of(kernel.sum), bits_of(reference.sum))
          << "drift " << drift << ", chunk " << c;
      ASSERT_EQ(bits_of(kernel.sumsq), bits_of(reference.sumsq));
      stepped += summary.stepped;
      words += static_cast<long>(chunk.size() / 64);
    }
  }
  // Most words away from the crossings are summed by their steps.
  EXPECT_GT(stepped, words / 2);
}

// Whether x ties in a sum of unit u, and whether its binary32 square ties in
// a sum of unit uq: y = x / u exactly, and y - round(y) = +-1/2.
bool ties_in(double y) { return std::fabs(y - std::nearbyint(y)) == 0.5; }

// Words without a tie in either sum (which a kernel may take without their
// bits), words whose only ties are in one sum, at the first or the last value
// or all over, and long runs that switch between them.
TEST_P(BinadeKernel, TieFreeAndTiedWordsInAnyOrder) {
  // Sums in [1, 2) and [2, 4): units 2^-52 and 2^-51.
  const stat_sums start{1.5, 3.0};
  const double unit_s = 0x1p-52;
  const double unit_q = 0x1p-51;
  std::mt19937 rng(21);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto sign = [&] { return uniform(0, 1) != 0 ? 1.0f : -1.0f; };
  // A value that ties in the sum, or in the sum of squares, or in neither
  // (never both), drawn until it is what it claims, checked exactly.
  auto draw = [&](bool sum_tie, bool sumsq_tie) {
    for (;;) {
      float x = 0.0f;
      if (sum_tie) {  // half a unit, times an odd number: a tiny square
        x = sign() * static_cast<float>(std::ldexp(2 * uniform(0, 1 << 18) + 1, -53));
      } else if (sumsq_tie) {  // an odd multiple of 2^-26: its square ties in the sum of squares
        x = sign() * static_cast<float>(std::ldexp(2 * uniform(0, 1 << 10) + 1, -26));
      } else {  // anything from 2^-29 to 2^-19: whole units, squares rounded anywhere
        x = sign() *
            std::ldexp(static_cast<float>(uniform(1 << 23, (1 << 24) - 1)), uniform(-52, -43));
      }
      const double y = static_cast<double>(x) / unit_s;
      const double yq = static_cast<double>(x * x) / unit_q;
      if (ties_in(y) == sum_tie && ties_in(yq) == sumsq_tie) return x;
    }
  };
  enum word_kind {
    no_tie,
    sum_first,
    sum_last,
    sumsq_first,
    sumsq_last,
    sum_all,
    sumsq_all,
    mixed
  };
  auto word = [&](word_kind kind) {
    std::vector<float> w(64);
    for (float& x : w) x = draw(false, false);
    switch (kind) {
      case no_tie:
        break;
      case sum_first:
        w.front() = draw(true, false);
        break;
      case sum_last:
        w.back() = draw(true, false);
        break;
      case sumsq_first:
        w.front() = draw(false, true);
        break;
      case sumsq_last:
        w.back() = draw(false, true);
        break;
      case sum_all:
        for (float& x : w) x = draw(true, false);
        break;
      case sumsq_all:
        for (float& x : w) x = draw(false, true);
        break;
      case mixed:
        for (float& x : w) {
          const int which = uniform(0, 2);
          x = draw(which == 1, which == 2);
        }
        break;
    }
    return w;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Stretches of one kind, 1 to 6 words long; every third round tie-free
    // words with a single tie among them.
    std::vector<float> values;
    while (values.size() < stat_chunk_size) {
      const auto kind = static_cast<word_kind>(round % 3 == 0 ? uniform(0, 4) : uniform(0, 7));
      for (int n = uniform(1, 6); n > 0 && values.size() < stat_chunk_size; --n) {
        const std::vector<float> w = word(kind);
        values.insert(values.end(), w.begin(), w.end());
      }
    }
    // With the chunk's largest value as the bound, every word is summed by its steps.
    EXPECT_EQ(check_chunk(GetParam().run, start, values, nodata),
              static_cast<int>(stat_chunk_size / 64));
  }
}

// Squares whose quotient by the unit of the sum of squares sits where
// rounding y + 1/2 downwards and rounding it to nearest part: just below a
// half, and odd integers from 2^23 on, where y + 1/2 is a tie of binary32
// itself. Also exact halves, from an even and from an odd sum.
TEST_P(BinadeKernel, SquaresAtTheEdgesOfRounding) {
  struct square_case {
    const char* what;
    stat_sums start;
    float x;
  };
  const square_case cases[] = {
      // 0x1.6a09e6p+0 squared rounds to 0x1.fffffep+0: 1/2 - 2^-25 units of 4.
      {"just below half a unit: no step", {1.5 * 0x1p30, 1.5 * 0x1p54}, 0x1.6a09e6p+0f},
      {"just below half a unit, from an odd sum", {1.5 * 0x1p30, 1.5 * 0x1p54 + 4}, 0x1.6a09e6p+0f},
      {"half a unit, from an even sum", {1.5 * 0x1p20, 3.0}, 0x1p-26f},
      {"half a unit, from an odd sum", {1.5 * 0x1p20, 3.0 + 0x1p-51}, 0x1p-26f},
      // 4095^2 and 2897^2 are odd, from 2^23 to 2^24: units of 2^-52.
      {"an odd number of units near 2^24", {1.5 * 0x1p20, 1.5}, 4095 * 0x1p-26f},
      {"an odd number of units near 2^23", {1.5 * 0x1p20, 1.5}, -2897 * 0x1p-26f},
  };
  for (const square_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values(256, c.x);
    values[3] = -c.x;
    values[70] = nodata;
    EXPECT_EQ(check_chunk(GetParam().run, c.start, values, nodata), 4);
  }
}

// A bound below +0 is a caller's error; the kernels take it as 0.
TEST_P(BinadeKernel, ABoundBelowZeroCountsAsZero) {
  std::vector<float> values;
  for (int i = 0; i < 256; ++i) values.push_back(static_cast<float>(i % 7) * 0.25f - 0.5f);
  const stat_sums start{1000.0, 5000.0};
  const stat_sums reference = reference_sums(start, values.data(), values.size(), nodata);
  for (const float below : {-0.0f, -1.0f, -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(below);
    stat_sums sums = start;
    float bound = below;
    GetParam().run(sums, values.data(), values.size(), nodata, bound);
    EXPECT_EQ(bits_of(sums.sum), bits_of(reference.sum));
    EXPECT_EQ(bits_of(sums.sumsq), bits_of(reference.sumsq));
    EXPECT_EQ(bound, 1.0f);  // raised to the largest |value| met
  }
}

// No-data cells step neither sum, whatever the nodata value would step them
// by: here half a unit of the value sum, down or up, and three halves, so a
// kernel that let one into its ties would add or take a unit.
TEST_P(BinadeKernel, NoDataCellsStepNothing) {
  const stat_sums start{3.0, 5.0};  // units 2^-51 and 2^-50
  for (const float nod : {-0x1p-52f, 0x1p-52f, -0x3p-52f}) {
    SCOPED_TRACE(nod);
    std::vector<float> values;
    for (int i = 0; i < 512; ++i) {
      // Valid values whose steps are odd, even or ties, between no-data cells.
      values.push_back(i % 3 == 0 ? static_cast<float>(i % 7) * 0x1p-52f : nod);
    }
    const stat_sums reference = reference_sums(start, values.data(), values.size(), nod);
    stat_sums sums = start;
    float bound = 0.0f;
    const stat_chunk_summary summary =
        GetParam().run(sums, values.data(), values.size(), nod, bound);
    EXPECT_EQ(bits_of(sums.sum), bits_of(reference.sum));
    EXPECT_EQ(bits_of(sums.sumsq), bits_of(reference.sumsq));
    EXPECT_GT(summary.stepped, 0u);  // the words did go through the steps
  }
}

// The bound rises from the values that a word does hold, whatever its lanes
// of eight hold: a lane (cells l, l + 8, ...) that has had only no-data cells
// must not keep it at 0, which would send every word after the first in
// order. Over a chunk of 1.0 next to 1e9, every word but the first (which
// sets the bound) is stepped, as where every cell is valid; a larger value
// or a NaN later still goes in order.
TEST_P(BinadeKernel, LanesWithNoValidValueStillRaiseTheBound) {
  const struct {
    const char* layout;
    std::uint32_t empty_lanes;  // bit l: every cell of lane l is no-data
  } layouts[] = {
      {"every cell valid", 0x00},
      {"every eighth cell no-data", 0x01},
      {"lanes 2, 5 and 7 no-data", 0xA4},
      {"all lanes but lane 6 no-data", 0xBF},
  };
  const struct {
    const char* what;
    std::size_t at;  // the cell that holds it, in word 20
    float value;
    int stepped;  // of the chunk's 128 words
  } spoilers[] = {
      {"nothing", 0, 1.0f, 127},
      {"a larger value", 20 * 64 + 6, 1000.0f, 126},
      {"a NaN", 20 * 64 + 6, std::numeric_limits<float>::quiet_NaN(), 19},
      {"an infinity", 20 * 64 + 6, -inf, 19},
  };
  for (const auto& l : layouts) {
    for (const auto& spoil : spoilers) {
      SCOPED_TRACE(std::string(l.layout) + ", " + spoil.what);
      std::vector<float> values(stat_chunk_size, 1.0f);
      for (std::size_t i = 0; i < values.size(); ++i) {
        if ((l.empty_lanes >> (i % 8)) & 1) values[i] = nodata;
      }
      values[spoil.at] = spoil.value;
      EXPECT_EQ(check_chunk(GetParam().run, {1e9, 1e9}, values, nodata, 0.0f), spoil.stepped);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BinadeKernel, ::testing::ValuesIn(binade_kernels()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- which kernel runs ---

// The instruction sets that the processor and the system offer (stat_isa
// bits), asked through the compiler's own processor detection, which checks the registers that the
// system saves too: a reading apart from the library's (its CPUID and XGETBV
// in stat_chunk.cpp), so that a dispatch that read the processor wrong, or not
// at all, cannot fall back to the in-order kernel unseen.
std::uint32_t offered() {
  std::uint32_t offer = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  const struct {
    bool offered;
    stat_isa isa;
  } sets[] = {
      {__builtin_cpu_supports("avx2") != 0, stat_isa_avx2},
      {__builtin_cpu_supports("fma") != 0, stat_isa_fma},
      {__builtin_cpu_supports("popcnt") != 0, stat_isa_popcnt},
      {__builtin_cpu_supports("pclmul") != 0, stat_isa_pclmul},
      {__builtin_cpu_supports("bmi") != 0, stat_isa_bmi1},
      {__builtin_cpu_supports("bmi2") != 0, stat_isa_bmi2},
      {__builtin_cpu_supports("avx512f") != 0, stat_isa_avx512f},
      {__builtin_cpu_supports("avx512dq") != 0, stat_isa_avx512dq},
      {__builtin_cpu_supports("avx512bw") != 0, stat_isa_avx512bw},
  };
  for (const auto& set : sets) offer |= set.offered ? set.isa : 0u;
#endif
  return offer;
}

// The stat_isa bits that offered() reads.
constexpr std::uint32_t known_sets = stat_isa_avx2 | stat_isa_fma | stat_isa_popcnt |
                                     stat_isa_pclmul | stat_isa_bmi1 | stat_isa_bmi2 |
                                     stat_isa_avx512f | stat_isa_avx512dq | stat_isa_avx512bw;

bool offers(std::uint32_t offer, const stat_kernel_info& k) { return (offer & k.needs) == k.needs; }

// The library sees the same for every kernel; the binade kernels' tests run
// by what it sees. A kernel that needs an instruction set that offered()
// does not read fails here until it does.
TEST(KernelDispatch, SeesWhatTheProcessorOffers) {
  const std::uint32_t offer = offered();
  for (const stat_kernel_info& k : stat_kernels) {
    EXPECT_EQ(k.needs & ~known_sets, 0u) << k.name << " needs a set that the test does not read";
    EXPECT_EQ(stat_kernel_supported(k.kernel), offers(offer, k)) << k.name;
  }
  EXPECT_TRUE(stat_kernel_supported(stat_kernel::in_order));
}

// Every kernel names itself in its summary, which is how the test below sees
// which one ran: each that the processor offers, and off x86-64, where the
// binade kernels hand their chunks to the in-order kernel, that one.
TEST(KernelDispatch, EachKernelNamesItselfInItsSummary) {
  const std::uint32_t offer = offered();
  const std::vector<float> values(256, 1.0f);
  for (const stat_kernel_info& k : stat_kernels) {
    stat_sums sums{1e9, 1e9};
    float bound = 0.0f;
    if (offers(offer, k)) {
      EXPECT_EQ(k.run(sums, values.data(), values.size(), nodata, bound).kernel, k.kernel);
    } else {
#if !defined(__x86_64__)
      EXPECT_EQ(k.run(sums, values.data(), values.size(), nodata, bound).kernel,
                stat_kernel::in_order)
          << k.name;
#endif
    }
  }
}

// The table of kernels and the kernel files that the grid library builds
// (grid/stat_chunk_<name>.cpp, passed to the tests by CMake) are the same
// kernels: a file without a row is not a kernel that anything runs.
TEST(KernelTable, EveryKernelFileHasItsRowAndEveryRowItsFile) {
  std::vector<std::string> files;
  const std::string_view listed = VARNIMOC_KERNEL_FILES;
  for (std::size_t at = 0; at <= listed.size();) {
    const std::size_t end = std::min(listed.find(',', at), listed.size());
    files.emplace_back(listed.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> rows;
  for (const stat_kernel_info& k : stat_kernels) rows.emplace_back(k.name);
  std::sort(files.begin(), files.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(files, rows);
}

// Every kernel that the processor runs, binade or not, chunk after chunk with
// its bound carried, against the one-by-one sums and the in-order kernel's
// summary: chunks of every length up to a whole one, no-data, zeros of both
// signs, a NaN, values that raise the bound and sums that cross zero.
TEST(KernelTable, EveryKernelMatchesTheDefinitionChunkAfterChunk) {
  for (const stat_kernel_info& k : stat_kernels) {
    if (!stat_kernel_supported(k.kernel)) continue;
    SCOPED_TRACE(k.name);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> spread(-1000.0f, 1000.0f);
    stat_sums sums{0.0, 0.0};
    stat_sums reference{0.0, 0.0};
    float bound = 0.0f;
    for (int c = 0; c < 24; ++c) {
      std::vector<float> chunk(c % 3 == 0 ? stat_chunk_size : 1 + rng() % stat_chunk_size);
      const float scale = std::ldexp(1.0f, c % 8 * 4 - 12);
      for (float& v : chunk) {
        const auto kind = static_cast<unsigned>(rng() % 50);
        v = kind == 0 ? nodata : kind == 1 ? -0.0f : kind == 2 ? 0.0f : spread(rng) * scale;
      }
      if (c == 20) chunk[chunk.size() / 2] = std::numeric_limits<float>::quiet_NaN();
      stat_sums ordered = sums;
      const stat_chunk_summary expected =
          stat_chunk_in_order(ordered, chunk.data(), chunk.size(), nodata);
      reference = reference_sums(reference, chunk.data(), chunk.size(), nodata);
      const stat_chunk_summary summary = k.run(sums, chunk.data(), chunk.size(), nodata, bound);
      ASSERT_EQ(bits_of(sums.sum), bits_of(reference.sum)) << "chunk " << c;
      ASSERT_EQ(bits_of(sums.sumsq), bits_of(reference.sumsq)) << "chunk " << c;
      expect_same_summary(summary, expected);
    }
  }
}

// Whether the build's VARNIMOC_KERNELS setting lets the dispatch pick a
// kernel, by what the setting means: "baseline" the in-order kernel alone,
// "auto" any, and a kernel's name that one and the rows before it.
bool allowed(std::string_view setting, const stat_kernel_info& k) {
  if (setting == "auto") return true;
  if (setting == "baseline") return k.kernel == stat_kernel::in_order;
  for (const stat_kernel_info& row : stat_kernels) {
    if (&row == &k) return true;
    if (row.name == setting) return false;
  }
  return false;
}

// stat_add_cells hands every chunk to the best kernel that the processor
// offers within the build's VARNIMOC_KERNELS setting (passed to the tests by
// CMake), and the binade kernels sum the words by their steps. The results
// are the same whichever kernel runs, so only this test sees a dispatch that
// picks another.
TEST(KernelDispatch, TheBestKernelAllowedRunsEveryChunk) {
  const std::string_view setting = VARNIMOC_KERNELS;
  ASSERT_TRUE(setting == "auto" || setting == "baseline" ||
              std::any_of(std::begin(stat_kernels), std::end(stat_kernels),
                          [&](const stat_kernel_info& k) { return k.name == setting; }))
      << setting;
  const std::uint32_t offer = offered();
  stat_kernel best = stat_kernel::in_order;
  for (const stat_kernel_info& k : stat_kernels) {
    if (allowed(setting, k) && offers(offer, k)) best = k.kernel;
  }
  EXPECT_EQ(stat_chosen_kernel().kernel, best);

  // Three chunks and a part of small values, after one value that sets the
  // sums well inside their binades; the first value is the largest.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> small(-1.0f, 1.0f);
  std::vector<float> values(3 * stat_chunk_size + 1000);
  for (float& v : values) v = small(rng);
  values[0] = -1.0f;
  stat_accumulator block;
  stat_reset(block);
  stat_add(block, 0x1.8p20f);
  stat_accumulator one = block;
  const stat_cells_run run = stat_add_cells(block, values.data(), values.size(), nodata);
  for (float v : values) stat_add(one, v);
  EXPECT_EQ(bits_of(block.sum), bits_of(one.sum));
  EXPECT_EQ(bits_of(block.sumsq), bits_of(one.sumsq));

  std::array<std::uint32_t, stat_kernel_count> chunks{};
  chunks[static_cast<std::size_t>(best)] = 4;
  EXPECT_EQ(run.chunks, chunks) << "chunks run by each kernel, in the table's order";
  if (!stat_kernel_row(best).binade) {
    EXPECT_EQ(run.stepped, 0u);
  } else {
    // Every word but the first, which sets the bound.
    EXPECT_EQ(run.stepped, values.size() / 64 - 1);
  }
}

// --- the floating-point environment ---

// Values full of ties next to the sums 2.5 and 3.25 (unit 2^-51):
// multiples of 2^-54, with no-data cells between them. Under any rounding
// but to nearest, the binade kernels would give other sums than one stat_add
// after another.
std::vector<float> ties_next_to_units() {
  std::mt19937 rng(34);
  std::uniform_int_distribution<int> multiple(-9, 9);
  std::vector<float> values(2 * stat_chunk_size + 300);
  for (float& v : values)
    v = rng() % 4 == 0 ? nodata : static_cast<float>(multiple(rng)) * 0x1p-54f;
  return values;
}

// stat_add_cells against stat_add one value at a time after `start`, both
// in the environment that `enter` sets up and `leave` undoes:
// sums and extremes bit for bit. Returns what the call ran.
template <typename Enter, typename Leave>
stat_cells_run cells_against_one_by_one(const std::vector<float>& values,
                                        std::initializer_list<float> start, Enter enter,
                                        Leave leave) {
  stat_accumulator cells;
  stat_reset(cells);
  for (float v : start) stat_add(cells, v);
  stat_accumulator one = cells;
  enter();
  const stat_cells_run run = stat_add_cells(cells, values.data(), values.size(), nodata);
  for (float v : values) {
    if (v != nodata) stat_add(one, v);
  }
  leave();
  EXPECT_EQ(bits_of(cells.sum), bits_of(one.sum));
  EXPECT_EQ(bits_of(cells.sumsq), bits_of(one.sumsq));
  EXPECT_EQ(bits_of(cells.minimum), bits_of(one.minimum));
  EXPECT_EQ(bits_of(cells.maximum), bits_of(one.maximum));
  EXPECT_EQ(cells.count, one.count);
  return run;
}

// A caller that rounds another way gets stat_add's results all the same: the
// call goes to the in-order kernel. Rounding to nearest, the best kernel
// runs.
TEST(FloatingPointEnvironment, RoundingOtherThanToNearestGoesInOrder) {
  const struct {
    const char* what;
    int mode;
  } modes[] = {{"downward", FE_DOWNWARD}, {"upward", FE_UPWARD}, {"toward zero", FE_TOWARDZERO}};
  const std::vector<float> values = ties_next_to_units();
  const auto chunks = static_cast<std::uint32_t>(values.size() / stat_chunk_size + 1);
  for (const auto& m : modes) {
    SCOPED_TRACE(m.what);
    const stat_cells_run run = cells_against_one_by_one(
        values, {1.5f, 1.0f}, [&] { ASSERT_EQ(std::fesetround(m.mode), 0); },
        [] { std::fesetround(FE_TONEAREST); });
    EXPECT_EQ(run.chunks[static_cast<std::size_t>(stat_kernel::in_order)], chunks);
    EXPECT_EQ(run.stepped, 0u);
  }
  const stat_cells_run run = cells_against_one_by_one(
      values, {1.5f, 1.0f}, [] {}, [] {});
  EXPECT_EQ(run.chunks[static_cast<std::size_t>(stat_chosen_kernel().kernel)], chunks);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Subnormal and tiny normal values, of both signs, with no-data cells, next
// to a value sum of 1.5 2^-74 (unit 2^-126) and a sum of squares of 4.5: their steps are 0 to 3
// units, ties among them, where flush-to-zero and denormals-are-zero bite.
std::vector<float> subnormal_steps() {
  std::mt19937 rng(35);
  std::uniform_int_distribution<std::uint32_t> tiny(1, 0x017FFFFF);  // up to 3 2^-126
  std::vector<float> values(2 * stat_chunk_size + 300);
  for (float& v : values) {
    v = rng() % 4 == 0
            ? nodata
            : std::bit_cast<float>(tiny(rng) | (static_cast<std::uint32_t>(rng()) << 31));
  }
  return values;
}

// Flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6) change the
// in-order kernel's results and the binade kernels' alike: the best kernel
// keeps running, with stat_add's results.
TEST(FloatingPointEnvironment, FlushToZeroAndDenormalsAreZeroKeepTheBestKernel) {
  const struct {
    const char* what;
    unsigned bits;
  } settings[] = {
      {"none", 0u}, {"flush-to-zero", 0x8000u}, {"denormals-are-zero", 0x0040u}, {"both", 0x8040u}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.what);
    const unsigned saved = _mm_getcsr();
    const stat_cells_run run = cells_against_one_by_one(
        subnormal_steps(), {1.5f, -1.5f, 0x1p-74f, 0x1p-75f},
        [&] { _mm_setcsr(saved | setting.bits); }, [&] { _mm_setcsr(saved); });
    EXPECT_GT(run.chunks[static_cast<std::size_t>(stat_chosen_kernel().kernel)], 0u);
    if (stat_chosen_kernel().binade) {
      EXPECT_GT(run.stepped, 0u);
    }
  }
}
#endif

// The prefix XOR of the bits of a word, the plain way: bit i is the XOR of
// bits 0 to i. (The kernels take a carry-less product with all ones.)
std::uint64_t prefix_xor(std::uint64_t bits) {
  for (unsigned shift = 1; shift < 64; shift <<= 1) bits ^= bits << shift;
  return bits;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The prefix XOR as the kernels take it: the low half of the carry-less
// product with all ones. Only where the processor has PCLMUL.
[[gnu::target("pclmul")]] std::uint64_t clmul_prefix_xor(std::uint64_t bits) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)), _mm_set1_epi64x(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}
#endif

// The tie settling alone, against the plain rule on random words: the parity
// before a tie decides whether it moves one unit towards its y, and every tie
// leaves the sum even.
TEST(BinadeSettleTies, MatchesTheRuleValueByValue) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20000; ++round) {
    stat_binade::word_steps w;
    // Sparse or dense ties, as the rounds go.
    const std::uint64_t tie_density = rng() & rng() & (round % 2 ? rng() : ~0ull);
    const std::uint64_t ties = rng() & tie_density;
    w.ties = ties;
    const std::uint64_t up = ties & rng();
    w.other = up | (rng() & ~ties);
    const std::uint64_t parity_in = rng() & 1;
    std::int64_t expected = 0;
    std::uint64_t parity = parity_in;
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t bit = 1ull << i;
      if (ties & bit) {
        expected += static_cast<std::int64_t>(parity) * ((up & bit) ? 1 : -1);
        parity = 0;
      } else if (w.other & bit) {
        parity ^= 1;
      }
    }
    std::uint64_t parity_out = parity_in;
    const std::uint64_t y = prefix_xor(w.other & ~w.ties);
    ASSERT_EQ(stat_binade::settle_ties(w, y, parity_out), expected) << "round " << round;
    ASSERT_EQ(parity_out, parity) << "round " << round;
    // Against totals of a, one more than r at each tie above it.
    parity_out = parity_in;
    ASSERT_EQ(stat_binade::settle_ties_half_up(w, y, parity_out),
              expected - std::popcount(ties & up))
        << "round " << round;
    ASSERT_EQ(parity_out, parity) << "round " << round;
  }
}

// The word worked by hand in doc/exactness.md ("Worked example: one word by
// hand"), number by number, so that the document and the code change
// together.
TEST(BinadeSettleTies, WorkedExample) {
  constexpr float nod = -9999.0f;
  constexpr double unit = 0x1p-52;  // u of the sums from 1 to 2
  const std::vector<float> values = {0x1p-53f,      3 * 0x1p-52f, 5 * 0x1p-53f, 5 * 0x1p-54f,
                                     -5 * 0x1p-53f, 0x1p-51f,     3 * 0x1p-53f, -3 * 0x1p-54f};
  const double start = 1.5 + unit;                     // k = K + 1, with K = 3 2^51
  const double k_after[] = {2, 5, 8, 9, 6, 8, 10, 9};  // k - K after each value, in order
  stat_sums in_order{start, 1.5};
  for (std::size_t i = 0; i < values.size(); ++i) {
    stat_chunk_in_order(in_order, &values[i], 1, nod);
    EXPECT_EQ(bits_of(in_order.sum), bits_of(1.5 + k_after[i] * unit)) << "value " << i;
  }

  // The table, as each binade kernel's own vector code takes the word,
  // filled up with zeros: its ties, `other`, the r or a it sums, and what
  // settling the ties adds. The AVX2 kernel's value sum gives at a tie the
  // opposite bit (y below r) and sums the r; the AVX-512 kernel sums the a.
  std::vector<float> word = values;
  word.resize(stat_binade::word_size, 0.0f);
  const float bound = 3 * 0x1p-52f;  // the largest |x|
  [[maybe_unused]] const stat_binade::binade s = stat_binade::binade_of(start, bound);
  [[maybe_unused]] const stat_binade::binade q = stat_binade::binade_of(1.5, bound * bound);
  const stat_binade::word_steps w{0x55, 0x8F};  // ties; above r at a tie, else an odd step
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  const struct {
    stat_kernel kernel;
    stat_binade::word_trace (*trace)(const float*, float, const stat_binade::binade&,
                                     const stat_binade::binade&, float);
  } traced[] = {{stat_kernel::avx2, stat_binade::avx2_word_trace},
                {stat_kernel::avx512, stat_binade::avx512_word_trace}};
  for (const auto& k : traced) {
    if (!stat_kernel_supported(k.kernel)) continue;
    SCOPED_TRACE(static_cast<int>(k.kernel));
    const stat_binade::word_trace t = k.trace(word.data(), nod, s, q, bound);
    ASSERT_TRUE(t.stepped);
    EXPECT_EQ(t.sum.ties, w.ties);
    if (t.sum_rule == stat_binade::tie_rule::nearest_below) {
      EXPECT_EQ(t.sum.other, 0xDAu);  // ties 4 and 6 below r, and the odd steps 0x8A
      EXPECT_EQ(t.total_sum, 7);      // the r
      EXPECT_EQ(t.units_sum, 1);
    } else {
      EXPECT_EQ(t.sum.other, w.other);
      EXPECT_EQ(t.total_sum, 9);  // the a
      EXPECT_EQ(t.units_sum, -1);
    }
    EXPECT_EQ(t.parity_sum, 1u);  // K + 9 is odd
    EXPECT_EQ(bits_of(start + static_cast<double>(t.total_sum + t.units_sum) * unit),
              bits_of(in_order.sum));
  }
#endif
  const std::uint64_t odd_steps = w.other & ~w.ties;
  EXPECT_EQ(odd_steps, 0x8Au);

  // odd_so_far (point 12a), and the add-carry's numbers (point 12b).
  const std::uint64_t odd_so_far = prefix_xor(odd_steps);
  EXPECT_EQ(odd_so_far, 0xFFFFFFFFFFFFFF86u);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("pclmul")) {
    EXPECT_EQ(clmul_prefix_xor(odd_steps), odd_so_far);
  }
#endif
  const std::uint64_t set = w.ties & odd_so_far;
  const std::uint64_t ones = ~w.ties | set;
  EXPECT_EQ(set, 0x04u);
  EXPECT_EQ(ones, 0xFFFFFFFFFFFFFFAEu);
  EXPECT_EQ(ones + set + 1, 0xFFFFFFFFFFFFFFB3u);  // p = 1
  std::uint64_t parity = 1;                        // K + 1 is odd
  EXPECT_EQ(stat_binade::odd_before_ties(w, odd_so_far, parity), 0x15u);
  EXPECT_EQ(parity, 1u);  // K + 9 is odd
  parity = 1;
  const std::int64_t units = stat_binade::settle_ties(w, odd_so_far, parity);
  EXPECT_EQ(units, 1);
  parity = 1;
  EXPECT_EQ(stat_binade::settle_ties_half_up(w, odd_so_far, parity), -1);
  EXPECT_EQ(bits_of(start + static_cast<double>(7 + units) * unit),
            bits_of(in_order.sum));  // the r: 7

  // Each binade kernel steps the word, in a chunk, to the same sums.
  stat_sums expected{start, 1.5};
  stat_chunk_in_order(expected, word.data(), word.size(), nod);
  for (const stat_kernel_info& k : binade_kernels()) {
    if (!stat_kernel_supported(k.kernel)) continue;
    stat_sums sums{start, 1.5};
    float carried = bound;
    const stat_chunk_summary summary = k.run(sums, word.data(), word.size(), nod, carried);
    EXPECT_EQ(summary.stepped, 1u);
    EXPECT_EQ(bits_of(sums.sum), bits_of(expected.sum));
    EXPECT_EQ(bits_of(sums.sumsq), bits_of(expected.sumsq));
  }
}

}  // namespace

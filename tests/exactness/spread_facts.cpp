// The spread's bound of doc/exactness.md, point 16, by an adversarial search:
// for words of 64 values built to make the spread's binary32 lane sums fall
// short (each lane a power of two and then values just below half its unit,
// which round away), and random, tiny, equal and signed-zero words with
// no-data cells among them, the least room that fits_alone accepts, searched
// with the kernels' own spread and fits_alone from sums of either sign,
// exceeds what the word's exact sums need, P / u + 32 units (N / u + 32 the
// other way), by more than 32 units.
//   spread_facts [--words N] [--seed S]
// Prints the words checked, the least spare room found (the accepted room
// less the need, in units) and the failures; exits 1 on a failure.

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "grid/stat_chunk_binade.h"

namespace {

__extension__ typedef __int128 wide;  // GCC and Clang: exact sums of a word

constexpr std::size_t word_size = stat_binade::word_size;

// A sum of the sign `negative` in the binade of unit 2^unit_exponent whose
// room in one direction is `room` units: above where `above`, else below
// (the other direction then has 2^52 - 1 - room).
stat_binade::binade binade_with(int unit_exponent, bool negative, bool above, std::int64_t room) {
  const std::int64_t k =
      above ? (std::int64_t{1} << 53) - 1 - room : (std::int64_t{1} << 52) + room;
  const auto field = static_cast<std::uint64_t>(unit_exponent + 1075);
  const std::uint64_t bits = (std::uint64_t{negative} << 63) | (field << 52) |
                             (static_cast<std::uint64_t>(k) - (std::uint64_t{1} << 52));
  return stat_binade::binade_of(std::bit_cast<double>(bits), 0.0f);
}

// The least room, in the direction given, that fits_alone accepts the spread
// in; 2^51 where none below it is.
std::int64_t least_room(int unit_exponent, bool negative, bool above, double up, double down) {
  std::int64_t low = 0;                       // not accepted, or 0
  std::int64_t high = std::int64_t{1} << 51;  // accepted, or the end
  if (stat_binade::fits_alone(binade_with(unit_exponent, negative, above, 0), up, down)) return 0;
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    if (stat_binade::fits_alone(binade_with(unit_exponent, negative, above, mid), up, down)) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return high;
}

// At least the exact sum of the magnitudes of the word's valid values of one
// sign, in units of 2^floor_exponent (rounded up value by value).
wide sum_above(const float* word, float nodata, bool positive, int floor_exponent) {
  wide total = 0;
  for (std::size_t i = 0; i < word_size; ++i) {
    const float v = word[i];
    if (v == nodata || v == 0.0f || (v > 0.0f) != positive) continue;
    int e;
    const float f = std::frexp(std::fabs(v), &e);         // |v| = f 2^e, 1/2 <= f < 1
    const auto m = static_cast<wide>(std::ldexp(f, 24));  // |v| = m 2^(e - 24)
    const int shift = e - 24 - floor_exponent;
    if (shift >= 0) {
      total += m << shift;
    } else {
      total += -shift < 64 ? ((m - 1) >> -shift) + 1 : 1;  // rounded up
    }
  }
  return total;
}

float just_below(float x) { return std::nextafter(x, 0.0f); }

// One adversarial or random word whose values lie below 2^(unit_exponent +
// 40), with the nodata value it is read with.
void make_word(std::mt19937_64& rng, int unit_exponent, float* word, float& nodata) {
  const int kind = static_cast<int>(rng() % 6);
  const int top = unit_exponent + static_cast<int>(rng() % 70) - 30;  // y up to 2^40
  const float sign = (rng() & 1) ? -1.0f : 1.0f;
  std::uniform_real_distribution<float> fraction(0.5f, 1.0f);
  nodata = -9999.0f;
  for (std::size_t i = 0; i < word_size; ++i) {
    const std::size_t lane_step = i / 8;  // 0 for the first value of each lane
    float v = 0.0f;
    switch (kind) {
      case 0:  // each lane 2^top, then values just below half its unit: they round away
        v = lane_step == 0 ? std::ldexp(1.0f, top) : just_below(std::ldexp(1.0f, top - 24));
        v *= sign;
        break;
      case 1:  // as 0, with a significand of all ones and both signs
        v = lane_step == 0 ? std::ldexp(0x1.fffffep0f, top)
                           : just_below(std::ldexp(1.0f, top - 23));
        v *= (rng() & 1) ? -1.0f : 1.0f;
        break;
      case 2:  // random magnitudes over 30 binades, random signs
        v = std::ldexp(fraction(rng), top - static_cast<int>(rng() % 30)) *
            ((rng() & 1) ? -1.0f : 1.0f);
        break;
      case 3:  // tiny next to the unit: the steps' halves are all there is
        v = sign * std::ldexp(fraction(rng), unit_exponent - 2 - static_cast<int>(rng() % 40));
        break;
      case 4:  // all equal
        v = sign * std::ldexp(0x1.fffffep0f, top);
        break;
      default:  // zeros of both signs and subnormal numbers among values
        v = (rng() % 3 == 0)   ? ((rng() & 1) ? -0.0f : 0.0f)
            : (rng() % 2 == 0) ? std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x7FFFFF))
                               : sign * std::ldexp(fraction(rng), top);
        break;
    }
    word[i] = v;
  }
  // No-data cells: some words read a value of their own as no-data.
  if (rng() % 4 == 0) nodata = word[rng() % word_size];
  for (std::size_t i = 0; i < word_size; ++i) {
    if (rng() % 16 == 0) word[i] = nodata;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long words = 400000;
  std::uint64_t seed = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--words") {
      words = std::atol(argv[i + 1]);
    } else if (option == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      argc = 0;
    }
  }
  if (argc % 2 != 1 || words <= 0) {
    std::fprintf(stderr, "usage: spread_facts [--words N] [--seed S]\n");
    return 2;
  }
  std::mt19937_64 rng(seed);
  long failures = 0;
  double least_spare = 1e300;
  float word[word_size];
  for (long n = 0; n < words; ++n) {
    // The unit of the sum: its scale 2^-unit_exponent a normal binary32
    // number, and the values' own range within binary32's.
    const int unit_exponent = static_cast<int>(rng() % 160) - 100;
    float nodata;
    make_word(rng, unit_exponent, word, nodata);
    double up;
    double down;
    stat_binade::spread(word, nodata, up, down);
    const int floor_exponent = unit_exponent - 60;
    for (const bool positive : {true, false}) {
      const wide need = sum_above(word, nodata, positive, floor_exponent);  // P or N, over 2^f
      for (const bool negative : {false, true}) {
        // Positive values move a positive sum up, a negative one down.
        const bool above = positive != negative;
        const std::int64_t room = least_room(unit_exponent, negative, above, up, down);
        // room > P / u + 64, that is (room - 64) 2^60 > P / 2^f.
        const wide spare = (static_cast<wide>(room - 64) << 60) - need;
        const double spare_units =
            static_cast<double>(room) - 32.0 - std::ldexp(static_cast<double>(need), -60);
        if (spare_units < least_spare) least_spare = spare_units;
        if (spare <= 0) {
          if (++failures <= 20) {
            std::printf("word %ld (unit 2^%d, %s values, %s sum): room %" PRId64
                        " accepted, %.3f units spare\n",
                        n, unit_exponent, positive ? "positive" : "negative",
                        negative ? "negative" : "positive", room, spare_units);
          }
        }
      }
    }
  }
  std::printf(
      "spread_facts: %ld words, least spare room %.3f units beyond P / u + 32, %ld failures\n",
      words, least_spare, failures);
  return failures == 0 ? 0 : 1;
}

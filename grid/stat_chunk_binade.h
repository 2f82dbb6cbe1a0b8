#ifndef VARNIMOC_GRID_STAT_CHUNK_BINADE_H_
#define VARNIMOC_GRID_STAT_CHUNK_BINADE_H_

// What the binade kernels share: the binade of a sum, the check before each
// word of 64 values, the settling of ties and the loop over the words. Why it
// is exact is argued once, in stat_chunk.h. Everything here is plain scalar
// code; a kernel supplies the vector work on one word and inlines this around it.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "grid/stat_chunk.h"

namespace stat_binade {

// Values per word: one bit each in a machine word.
constexpr std::size_t word_size = 64;

// A running sum, and the constants of its binade.
struct binade {
  double sum;         // the sum where it has no usable binade; else k * unit
  std::int64_t k;     // sum / unit, 2^52 <= |k| < 2^53
  double unit;        // u: every double in the binade is a multiple of it
  float scale;        // 1 / u, a normal binary32
  std::int64_t low;   // a word may start when low <= |k| < high: then no
  std::int64_t high;  // partial sum within it can leave the binade
};

// The binade of `sum`, for a chunk whose valid values are at most `bound` in
// magnitude. Without one (a sum that is zero, subnormal, not finite, or from
// 2^179 on or below 2^-75, where 1 / u is no normal binary32; or values too
// large next to the sum), no word passes the check.
inline binade binade_of(double sum, float bound) {
  binade b{sum, 0, 0.0, 0.0f, 1, 0};
  const auto bits = std::bit_cast<std::uint64_t>(sum);
  const auto exponent = static_cast<std::int64_t>((bits >> 52) & 0x7ff);
  const std::int64_t scale_exponent = 1075 - exponent;  // 1 / u = 2^(1075 - exponent)
  if (exponent == 0 || exponent == 0x7ff || scale_exponent < -126 || scale_exponent > 127) {
    return b;
  }
  b.unit = std::bit_cast<double>(static_cast<std::uint64_t>(exponent - 52) << 52);
  b.scale = std::bit_cast<float>(static_cast<std::uint32_t>(scale_exponent + 127) << 23);
  const auto significand =
      static_cast<std::int64_t>((bits & 0x000FFFFFFFFFFFFFu) | 0x0010000000000000u);
  b.k = bits >> 63 ? -significand : significand;
  // Every value is at most bound / u units, exactly, and every step at most
  // half a unit more; within a word of 64 values a partial sum, or an exact
  // sum before its rounding, moves at most 64 (bound / u + 1) units from the
  // sum before the word. 65 instead of 64 covers the rounding of this very
  // computation. A bound of 2^45 units or more is refused: it also keeps the
  // steps of a word far below 2^53 in total.
  const double reach = 65.0 * (static_cast<double>(bound) * static_cast<double>(b.scale) + 1.0);
  if (!(reach < 0x1p51)) return b;
  const auto r = static_cast<std::int64_t>(reach) + 1;
  b.low = (std::int64_t{1} << 52) + r;
  b.high = (std::int64_t{1} << 53) - r;
  return b;
}

// Whether the next word can be summed by its steps.
inline bool word_fits(const binade& b) {
  const std::int64_t magnitude = b.k < 0 ? -b.k : b.k;
  return b.low <= magnitude && magnitude < b.high;
}

// The sum that `b` stands for.
inline double value_of(const binade& b) {
  // Exact: |k| < 2^53, and u a power of two.
  return b.unit != 0.0 ? static_cast<double>(b.k) * b.unit : b.sum;
}

// One sum over one word, as a kernel computes it from the values' y = x / u
// and r = y rounded to the nearest integer, ties to even. Bit i stands for
// value i of the word.
struct word_steps {
  std::int64_t total = 0;     // the sum of the r
  std::uint64_t ties = 0;     // y - r = +-1/2
  std::uint64_t odd = 0;      // r is odd (never at a tie: r is even there)
  std::uint64_t tie_up = 0;   // y - r = +1/2
};

// The units that the ties of a word add to the sum of its r, given the parity
// of k before the word. The parity before each value is a prefix XOR of the
// odd bits that every tie resets to even: a segmented scan, in six rounds that
// each fold in the values 1, 2, 4, ... 32 places back, unless a tie lies
// between.
inline std::int64_t settle_ties(const word_steps& w, std::uint64_t parity) {
  std::uint64_t odd = w.odd;     // becomes: parity after each value, from even before the word
  std::uint64_t reset = w.ties;  // becomes: a tie at or before each value
  for (unsigned shift = 1; shift < word_size; shift <<= 1) {
    odd ^= (odd << shift) & ~reset;
    reset |= reset << shift;
  }
  // Arithmetic, not a choice: a branch on the parity would be mispredicted
  // half the time.
  const std::uint64_t incoming = std::uint64_t{0} - parity;  // all ones when odd
  const std::uint64_t after = odd ^ (incoming & ~reset);
  const std::uint64_t before = (after << 1) | parity;
  return std::popcount(before & w.tie_up) - std::popcount(before & w.ties & ~w.tie_up);
}

// Adds `count` values to the sums, word by word: by the steps that the
// kernel computes where the word fits its binades, else by the in-order
// kernel. `bound` is the largest valid |value|, finite. Returns the number of
// words summed by their steps. `Kernel` provides, for the 64 values of a word,
// no-data cells entering both sums as -0.0f:
//   void word(const float* values, float scale_sum, float scale_sumsq,
//             word_steps& sum, word_steps& sumsq);  // total and ties
//   template <bool squares>
//   void tie_bits(const float* values, float scale, word_steps& w);  // odd and tie_up
// Most words hold no tie, so the bits that settle ties are only made for
// those that do.
template <typename Kernel>
[[gnu::always_inline]] inline std::uint32_t add_words(stat_sums& sums, const float* values,
                                                      std::size_t count, float nodata, float bound,
                                                      Kernel& kernel) {
  const float bound_sq = bound * bound;  // rounding is monotonic: no square is larger
  binade s = binade_of(sums.sum, bound);
  binade q = binade_of(sums.sumsq, bound_sq);
  std::uint32_t stepped = 0;
  std::size_t at = 0;
  for (; at + word_size <= count; at += word_size) {
    const float* word = values + at;
    if (word_fits(s) && word_fits(q)) {
      ++stepped;
      word_steps ws;
      word_steps wq;
      kernel.word(word, s.scale, q.scale, ws, wq);
      if (ws.ties != 0) {
        kernel.template tie_bits<false>(word, s.scale, ws);
        s.k += settle_ties(ws, static_cast<std::uint64_t>(s.k) & 1);
      }
      if (wq.ties != 0) {
        kernel.template tie_bits<true>(word, q.scale, wq);
        q.k += settle_ties(wq, static_cast<std::uint64_t>(q.k) & 1);
      }
      s.k += ws.total;
      q.k += wq.total;
    } else {
      stat_sums exact{value_of(s), value_of(q)};
      stat_chunk_in_order(exact, word, word_size, nodata);
      s = binade_of(exact.sum, bound);
      q = binade_of(exact.sumsq, bound_sq);
    }
  }
  sums = {value_of(s), value_of(q)};
  if (at < count) stat_chunk_in_order(sums, values + at, count - at, nodata);
  return stepped;
}

}  // namespace stat_binade

#endif  // VARNIMOC_GRID_STAT_CHUNK_BINADE_H_

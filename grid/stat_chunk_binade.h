#ifndef VARNIMOC_GRID_STAT_CHUNK_BINADE_H_
#define VARNIMOC_GRID_STAT_CHUNK_BINADE_H_

// What the binade kernels share: the binade of a sum, how many words of 64
// values are sure to stay in it, the settling of ties and the loop over the
// words. Why it is exact is argued once, in doc/exactness.md, whose points
// the comments here cite. Everything here is plain scalar code; a kernel
// supplies the vector work on one word and inlines this around it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "grid/stat_chunk.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace stat_binade {

// Values per word: one bit each in a machine word (exactness.md, point 3).
constexpr std::size_t word_size = 64;

// A running sum, and the constants of its binade (exactness.md, point 4).
struct binade {
  double sum;          // the sum where it has no usable binade; else k * unit
  std::int64_t k;      // sum / unit, 2^52 <= |k| < 2^53
  double unit;         // u: every double in the binade is a multiple of it
  float scale;         // 1 / u, a normal binary32
  std::int64_t reach;  // at least the units a word can move a sum from k (point 15); 0: none
  double largest;      // L = bound / u: at least every valid |x| / u (point 14)
};

// The binade of `sum`, for words whose valid values are at most `bound` in
// magnitude. Without one (a sum that is zero, subnormal, not finite, or from
// 2^179 on or below 2^-75, where 1 / u is no normal binary32: point 4), or
// with values too large next to the sum (point 15), no word is sure to stay.
inline binade binade_of(double sum, float bound) {
  binade b{sum, 0, 0.0, 0.0f, 0, 0.0};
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
  // A word moves a sum by at most 64 (L + 1/2) units; 65 (L + 1) covers that,
  // its own rounding, and a margin. From 2^51 on no word fits any room, and
  // below it the conversion is defined (exactness.md, point 15).
  const double largest = static_cast<double>(bound) * static_cast<double>(b.scale);  // exact
  const double reach = 65.0 * (largest + 1.0);
  if (reach < 0x1p51) b.reach = static_cast<std::int64_t>(reach) + 1;
  b.largest = largest;
  return b;
}

// The units that |k| can fall and rise by and stay in the binade
// (exactness.md, point 5).
struct room {
  std::int64_t below;
  std::int64_t above;
};

inline room room_of(const binade& b) {
  const std::int64_t magnitude = b.k < 0 ? -b.k : b.k;
  return {magnitude - (std::int64_t{1} << 52), (std::int64_t{1} << 53) - 1 - magnitude};
}

// How many words, from an exact k on, can be summed by their steps without
// any exact sum leaving the binade (exactness.md, point 15).
inline std::int64_t safe_words(const binade& b) {
  if (b.reach == 0) return 0;
  const room r = room_of(b);
  return (r.below < r.above ? r.below : r.above) / b.reach;
}

// Whether a word keeps the value sum in its binade from an exact k where the
// bound cannot tell, by the word's own values (exactness.md, point 16): `up`
// and `down` are its spread, and `s` has a binade. Near a power of two the
// bound is far too coarse for values that mostly cancel.
inline bool fits_alone(const binade& s, double up, double down) {
  // At least P / u + 32 and N / u + 32: the factor covers the spread's
  // rounding (below 2^-20 of it) and these products', the 65 the steps'
  // halves (point 16).
  const double rise = up * static_cast<double>(s.scale) * (1.0 + 0x1p-16) + 65.0;
  const double fall = down * static_cast<double>(s.scale) * (1.0 + 0x1p-16) + 65.0;
  const room r = room_of(s);
  const auto below = static_cast<double>(r.below);  // exact: below 2^52
  const auto above = static_cast<double>(r.above);
  // False for an infinite spread. (A spread is never NaN: point 16.)
  return s.k > 0 ? rise <= above && fall <= below : fall <= above && rise <= below;
}

// The sum that `b` stands for.
inline double value_of(const binade& b) {
  // Exact: |k| < 2^53, and u a power of two (exactness.md, point 13).
  return b.unit != 0.0 ? static_cast<double>(b.k) * b.unit : b.sum;
}

// One sum over one word, as a kernel computes it from the values' y = x / u
// and r = y rounded to the nearest integer, ties to even. Bit i stands for
// value i of the word (exactness.md, point 11).
struct word_steps {
  std::uint64_t ties = 0;   // y - r = +-1/2
  std::uint64_t other = 0;  // at a tie: y - r = +1/2; elsewhere: r is odd (r is even at a tie)
};

// The ties of a word with an odd k before them, by one add-carry, given
// `odd_so_far`, the prefix XOR of the word's odd steps that are not ties
// (w.other & ~w.ties), and `parity`, that of k before the word; leaves
// `parity` as that of k after the word (exactness.md, point 12).
inline std::uint64_t odd_before_ties(const word_steps& w, std::uint64_t odd_so_far,
                                     std::uint64_t& parity) {
  const std::uint64_t ties = w.ties;
  const std::uint64_t set = ties & odd_so_far;
  const std::uint64_t ones = ~ties + set;  // ~ties | set: they have no bit in common
  const std::uint64_t odd_before = (odd_so_far ^ (ones + set + parity)) & ties;
  parity ^= (odd_so_far >> 63) ^ (static_cast<std::uint64_t>(std::popcount(odd_before)) & 1);
  return odd_before;
}

// The units that the ties of a word add to the sum of its r (point 12c).
inline std::int64_t settle_ties(const word_steps& w, std::uint64_t odd_so_far,
                                std::uint64_t& parity) {
  const std::uint64_t odd_before = odd_before_ties(w, odd_so_far, parity);
  return 2 * std::popcount(odd_before & w.other) - std::popcount(odd_before);
}

// The units that the ties of a word add to the sum of its a = r + 1 at the
// ties above r (`other` set), r elsewhere (point 12c).
inline std::int64_t settle_ties_half_up(const word_steps& w, std::uint64_t odd_so_far,
                                        std::uint64_t& parity) {
  return -std::popcount(odd_before_ties(w, odd_so_far, parity) ^ (w.ties & w.other));
}

// What a kernel's totals and bits are for one sum (exactness.md, point 11).
enum class tie_rule {
  // The totals are of the r; at a tie `other` is set where y - r = -1/2
  // (the other way round from word_steps).
  nearest_below,
  // The totals are of a = r + 1 at the ties above r, r elsewhere (y + 1/2
  // rounded down); `other` is set where a is odd, which at a tie is where it
  // lies above r, as in word_steps.
  half_up,
};

// The units that the ties of a word add to the kernel's totals, by the sum's
// rule; leaves `parity` as that of k after the word.
template <tie_rule rule, typename Kernel>
[[gnu::always_inline]] inline std::int64_t settle(word_steps w, std::uint64_t& parity) {
  if constexpr (rule == tie_rule::nearest_below) w.other ^= w.ties;
  const std::uint64_t odd_so_far = Kernel::prefix_xor(w.other & ~w.ties);
  if constexpr (rule == tie_rule::half_up) return settle_ties_half_up(w, odd_so_far, parity);
  return settle_ties(w, odd_so_far, parity);
}

// What the ties of the words carry from word to word, for both sums: the
// parity of k, and the units that the ties added since k was last brought
// up to date (exactness.md, points 12d and 13).
struct tie_state {
  std::uint64_t parity_s;
  std::uint64_t parity_q;
  std::int64_t units_s;
  std::int64_t units_q;
};

// Brings k of both sums up to date with the kernel's totals and the units
// that ties added (exactness.md, point 13); `form`, where known, that of the
// words since they were last brought up to date.
template <int form = -1, typename Kernel>
[[gnu::always_inline]] inline void bring_up_to_date(Kernel& kernel, binade& s, binade& q,
                                                    tie_state& ties) {
  std::int64_t total_s;
  std::int64_t total_q;
  kernel.template take_totals<form>(total_s, total_q);
  s.k += total_s + ties.units_s;
  q.k += total_q + ties.units_q;
  ties.units_s = 0;
  ties.units_q = 0;
}

// The sums of a word's positive valid values and of its negative ones'
// magnitudes, in eight lanes of binary32 and then in binary64, each less than
// 2^-20 below the exact sum or infinite (exactness.md, point 16). A NaN value
// is left out: SSE's max and min return their second operand, 0, when the
// first is NaN. So the spread does not reject a NaN; the kernel's own word
// check does (point 22). For every kernel, in SSE2 alone:
// on 64-bit Windows, GCC 12 keeps the kernels' vectors across this call in
// registers whose upper halves a callee with wider vectors would not keep.
inline void spread(const float* values, float nodata, double& up, double& down) {
  float rise[8];
  float fall[8];
#if defined(__x86_64__) || defined(_M_X64)
  const __m128 no = _mm_set1_ps(nodata);
  const __m128 zero = _mm_setzero_ps();
  __m128 rise_low = zero;
  __m128 rise_high = zero;
  __m128 fall_low = zero;
  __m128 fall_high = zero;
  for (std::size_t group = 0; group < word_size; group += 8) {
    const __m128 low = _mm_loadu_ps(values + group);
    const __m128 high = _mm_loadu_ps(values + group + 4);
    const __m128 x_low = _mm_andnot_ps(_mm_cmpeq_ps(low, no), low);  // no-data cells as 0
    const __m128 x_high = _mm_andnot_ps(_mm_cmpeq_ps(high, no), high);
    rise_low = _mm_add_ps(rise_low, _mm_max_ps(x_low, zero));
    rise_high = _mm_add_ps(rise_high, _mm_max_ps(x_high, zero));
    fall_low = _mm_sub_ps(fall_low, _mm_min_ps(x_low, zero));
    fall_high = _mm_sub_ps(fall_high, _mm_min_ps(x_high, zero));
  }
  _mm_storeu_ps(rise, rise_low);
  _mm_storeu_ps(rise + 4, rise_high);
  _mm_storeu_ps(fall, fall_low);
  _mm_storeu_ps(fall + 4, fall_high);
#else
  for (std::size_t lane = 0; lane < 8; ++lane) {
    rise[lane] = 0.0f;
    fall[lane] = 0.0f;
    for (std::size_t group = 0; group < word_size; group += 8) {
      const float v = values[group + lane];
      const float x = v == nodata ? 0.0f : v;
      rise[lane] += x > 0.0f ? x : 0.0f;
      fall[lane] -= x < 0.0f ? x : 0.0f;
    }
  }
#endif
  up = 0.0;
  down = 0.0;
  for (std::size_t lane = 0; lane < 8; ++lane) {
    up += static_cast<double>(rise[lane]);
    down += static_cast<double>(fall[lane]);
  }
}

// Whether `word` keeps both sums in their binades from exact sums where the
// bound cannot tell: the sum of squares must be sure to fit it by the bound
// (exactness.md, point 17), the value sum by fits_alone. Out of line, the
// binades taken by value: inlined, or given the kernel, it slowed the words'
// loops on grids where it never runs, as they kept less of their state in
// registers (a measurement of its day, not kept in doc/performance.md).
// cppcheck-suppress passedByValue
[[gnu::noinline]] inline bool word_fits(const float* word, float nodata, binade s, binade q) {
  if (s.scale == 0.0f || safe_words(q) == 0) return false;  // no spread can help
  double up;
  double down;
  spread(word, nodata, up, down);
  return fits_alone(s, up, down);
}

// Raises `bound` to the kernel's `largest`, where that is finite and larger:
// the largest valid |value| of the last word that failed its check
// (AVX-512), or of the chunk's values so far (AVX2) (exactness.md, point 14).
template <typename Kernel>
[[gnu::always_inline]] inline void raise_bound(const Kernel& kernel, float& bound) {
  const float largest = kernel.largest();
  if (largest <= std::numeric_limits<float>::max() && largest > bound) bound = largest;
}

// Adds to `into` the summary of values that the kernel did not see.
inline void merge(stat_chunk_summary& into, const stat_chunk_summary& from) {
  into.valid += from.valid;
  into.low = from.low < into.low ? from.low : into.low;
  into.high = from.high > into.high ? from.high : into.high;
}

// Adds up to `n` words from `values` in the kernel's form `form`, from
// binades `s` and `q` with `safe` words sure to fit them; `in_order(word,
// n)` adds a word in order from the exact sums, finds the binades afresh and
// returns its summary; `fits(word)` tells, from the exact sums, whether a
// word keeps them in their binades by its own values (word_fits). Returns
// the words added; `stepped` counts those summed by their steps. Why this
// order of events is exact: exactness.md, point 24.
//
// Words are summed by their steps while they are sure to fit; when the sure
// words are used up, the sums are brought up to date, which keeps their
// binades, and more words may be sure to fit, or the next one by its own
// values. A word that holds a valid value above `bound`, or a NaN or
// infinite one, goes in order (once the kernel has summarised it) and raises
// the bound; so does a word that may leave a binade. A kernel with several
// forms of its code for a word, each for binades whose steps it can sum more
// cheaply (see stat_chunk_avx2.cpp), gets a loop for each, and the loop stops
// before such a word, with `safe` left above 0 before a word that does not
// fit the bound, at 0 before one that the bound does not clear (its own
// values are left to the caller, which keeps the call out of those loops). A
// kernel with one form checks and adds them in the loop, which measured
// faster for it.
template <int form, typename Kernel, typename InOrder, typename Fits>
[[gnu::always_inline]] inline std::size_t step_words(Kernel& kernel, const float* values,
                                                     std::size_t n, binade& s, binade& q,
                                                     std::int64_t& safe, float& bound,
                                                     tie_state& ties, InOrder& in_order, Fits& fits,
                                                     stat_chunk_summary& unseen,
                                                     std::uint32_t& stepped) {
  constexpr bool one_form = Kernel::forms == 1;
  float scale_sum = s.scale;
  float scale_sumsq = q.scale;
  float largest = bound;  // in a local, which nothing else may change
  std::uint32_t summed = 0;
  std::size_t done = 0;
  for (; done < n; ++done) {
    const float* word = values + done * word_size;
    if (safe == 0) {
      bring_up_to_date<form>(kernel, s, q, ties);
      safe = std::min(safe_words(s), safe_words(q));
      if (safe == 0) {
        if constexpr (!one_form) break;
        if (!fits(word)) {
          merge(unseen, in_order(word, word_size));
          scale_sum = s.scale;
          scale_sumsq = q.scale;
          continue;
        }
        safe = 1;
      }
    }
    word_steps ws;
    word_steps wq;
    if (!kernel.template word<form>(word, scale_sum, scale_sumsq, largest, ws, wq)) {
      if constexpr (!one_form) break;
      // The steps were taken for smaller values: the word goes in order.
      raise_bound(kernel, largest);
      bound = largest;
      bring_up_to_date<form>(kernel, s, q, ties);
      in_order(word, word_size);  // the kernel has summarised it
      scale_sum = s.scale;
      scale_sumsq = q.scale;
      continue;
    }
    // Ties are common (small values next to a large sum), and whether a
    // word holds one is too random to branch on: every word is settled.
    ties.units_s += settle<Kernel::sum_rule, Kernel>(ws, ties.parity_s);
    ties.units_q += settle<Kernel::sumsq_rule, Kernel>(wq, ties.parity_q);
    --safe;
    if constexpr (one_form) ++summed;
  }
  stepped += one_form ? summed : static_cast<std::uint32_t>(done);  // else every word added
  return done;
}

// step_words in the form `form`, one of the kernel's forms from `first` on.
template <int first, typename Kernel, typename InOrder, typename Fits>
[[gnu::always_inline]] inline std::size_t step_words(int form, Kernel& kernel, const float* values,
                                                     std::size_t n, binade& s, binade& q,
                                                     std::int64_t& safe, float& bound,
                                                     tie_state& ties, InOrder& in_order, Fits& fits,
                                                     stat_chunk_summary& unseen,
                                                     std::uint32_t& stepped) {
  if constexpr (first + 1 < Kernel::forms) {
    if (form != first) {
      return step_words<first + 1>(form, kernel, values, n, s, q, safe, bound, ties, in_order, fits,
                                   unseen, stepped);
    }
  }
  return step_words<first>(kernel, values, n, s, q, safe, bound, ties, in_order, fits, unseen,
                           stepped);
}

// Adds `count` values to the sums, word by word: by their steps where the
// word is sure to keep both sums in their binades, else by the in-order
// kernel; and summarises them. Returns the summary, with the number of words
// summed by their steps.
//
// `bound` is the largest valid |value| that the words are taken to hold: in,
// that of the chunks before in the stat_add_cells call (0 at first); out,
// raised to the largest seen. A word that holds a larger value (or a NaN or
// infinite one) is added again in order, and the bound raised for the words
// after it (exactness.md, points 14 and 22).
//
// The sums are brought up to date only when the words that were sure to fit
// from the last exact k are used up; in between, the kernel adds each word's
// r (or a, by the sum's tie_rule) into its own vector totals, and the ties
// only need the parity of k, which is carried from word to word (point 13).
//
// `Kernel` provides, for the 64 values of a word, no-data cells entering both
// sums as a zero:
//   static constexpr int forms;  // of the code for a word, 0 to forms - 1
//   static int form_of(const binade& sum, const binade& sumsq);  // that suits them
//   template <int form>
//   bool word(const float* values, float scale_sum, float scale_sumsq, float bound,
//             word_steps& sum, word_steps& sumsq);
//       // summarises the word; unless it holds a valid |value| above bound,
//       // or a NaN or infinite one (exactness.md, point 22), adds its steps
//       // to the kernel's totals, sets the bits, and returns true
//   float largest();           // at least the word's largest finite valid |value|
//   template <int form>  // of the words since they were last taken, or -1
//   void take_totals(std::int64_t& sum, std::int64_t& sumsq);  // and clears them
//   void finish(stat_chunk_summary& summary);  // of every word it was given
//   static constexpr tie_rule sum_rule, sumsq_rule;  // what the totals and bits are
//   static std::uint64_t prefix_xor(std::uint64_t);  // bit i: the XOR of bits 0 to i
template <typename Kernel>
[[gnu::always_inline]] inline stat_chunk_summary add_words(stat_sums& sums, const float* values,
                                                           std::size_t count, float nodata,
                                                           float& bound, Kernel& kernel) {
  // A bound below +0 (-0.0f among them, whose bits would pass every
  // magnitude's), or NaN, is no bound: the values are at least 0 in
  // magnitude (exactness.md, point 14).
  bound = bound > 0.0f ? bound : 0.0f;
  binade s = binade_of(sums.sum, bound);
  binade q = binade_of(sums.sumsq, bound * bound);  // no square is larger (point 14)
  std::int64_t safe = std::min(safe_words(s), safe_words(q));
  tie_state ties{static_cast<std::uint64_t>(s.k) & 1, static_cast<std::uint64_t>(q.k) & 1, 0, 0};
  stat_chunk_summary unseen;  // of the words that went in order without the kernel
  std::uint32_t stepped = 0;
  // The exact sums, after `word` in order; the binades found afresh.
  auto in_order = [&](const float* word, std::size_t n) {
    stat_sums exact{value_of(s), value_of(q)};
    const stat_chunk_summary c = stat_chunk_in_order(exact, word, n, nodata);
    s = binade_of(exact.sum, bound);
    q = binade_of(exact.sumsq, bound * bound);
    safe = std::min(safe_words(s), safe_words(q));
    ties.parity_s = static_cast<std::uint64_t>(s.k) & 1;
    ties.parity_q = static_cast<std::uint64_t>(q.k) & 1;
    return c;
  };
  // Whether a word keeps both sums in their binades by its own values, from
  // exact sums.
  auto fits = [&](const float* word) { return word_fits(word, nodata, s, q); };
  const std::size_t words = count / word_size;
  std::size_t at = 0;  // in words
  while (at < words) {
    const float* word = values + at * word_size;
    if (safe == 0) {  // from exact sums: the word may leave a binade
      if (!fits(word)) {
        merge(unseen, in_order(word, word_size));
        ++at;
        continue;
      }
      safe = 1;
    }
    at += step_words<0>(Kernel::form_of(s, q), kernel, word, words - at, s, q, safe, bound, ties,
                        in_order, fits, unseen, stepped);
    if (at < words && safe > 0) {
      // The steps were taken for smaller values: the word goes in order.
      raise_bound(kernel, bound);
      bring_up_to_date(kernel, s, q, ties);
      in_order(values + at * word_size, word_size);  // the kernel has summarised it
      ++at;
    }
  }
  bring_up_to_date(kernel, s, q, ties);
  if (words * word_size < count) {
    merge(unseen, in_order(values + words * word_size, count - words * word_size));
  }
  sums = {value_of(s), value_of(q)};
  stat_chunk_summary summary;
  kernel.finish(summary);
  merge(summary, unseen);
  summary.stepped = stepped;
  return summary;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// One word through a binade kernel's own vector code (its `word` in the form
// that suits the binades) and its settling of ties, from exact sums with
// binades `s` and `q`, for the tests to see the kernels' intermediate values
// (the worked example of exactness.md). Each requires its processor support,
// and is defined only in the tests, which compile the kernel's file again
// with VARNIMOC_WORD_TRACE (tests/word_trace_avx2.cpp): the library's kernels
// are compiled without it, their machine code untouched by it.
struct word_trace {
  bool stepped = false;  // the word passed the kernel's check
  tie_rule sum_rule{};   // what the bits and totals below are
  tie_rule sumsq_rule{};
  word_steps sum;  // the word's bits, by the rule
  word_steps sumsq;
  std::int64_t total_sum = 0;  // the word's r or a, by the rule
  std::int64_t total_sumsq = 0;
  std::int64_t units_sum = 0;  // what its ties add to the totals (settle)
  std::int64_t units_sumsq = 0;
  std::uint64_t parity_sum = 0;  // of k after the word
  std::uint64_t parity_sumsq = 0;
};

// What a kernel's word_trace function runs, in the form `form`.
template <int form, typename Kernel>
[[gnu::always_inline]] inline word_trace trace_word(Kernel& kernel, const float* values,
                                                    const binade& s, const binade& q, float bound) {
  word_trace t;
  t.sum_rule = Kernel::sum_rule;
  t.sumsq_rule = Kernel::sumsq_rule;
  t.stepped = kernel.template word<form>(values, s.scale, q.scale, bound, t.sum, t.sumsq);
  if (!t.stepped) return t;
  kernel.template take_totals<form>(t.total_sum, t.total_sumsq);
  t.parity_sum = static_cast<std::uint64_t>(s.k) & 1;
  t.parity_sumsq = static_cast<std::uint64_t>(q.k) & 1;
  t.units_sum = settle<Kernel::sum_rule, Kernel>(t.sum, t.parity_sum);
  t.units_sumsq = settle<Kernel::sumsq_rule, Kernel>(t.sumsq, t.parity_sumsq);
  return t;
}

word_trace avx2_word_trace(const float* values, float nodata, const binade& s, const binade& q,
                           float bound);
word_trace avx512_word_trace(const float* values, float nodata, const binade& s, const binade& q,
                             float bound);
#endif

}  // namespace stat_binade

#endif  // VARNIMOC_GRID_STAT_CHUNK_BINADE_H_

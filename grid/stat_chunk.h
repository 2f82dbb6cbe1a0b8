#ifndef VARNIMOC_GRID_STAT_CHUNK_H_
#define VARNIMOC_GRID_STAT_CHUNK_H_

// The kernels behind stat_add_cells: each takes one chunk of cells, adds the
// values that are not no-data ("valid" values) to the two running sums exactly
// as one stat_add per value would, and summarises the order-free rest (count
// and extremes) for the accumulator to merge.
//
// No-data cells enter the sums as -0.0f: its widened value -0.0 and its square
// +0.0 leave any sum unchanged (x + -0 == x, and the sums are never -0), so no
// kernel needs a branch per cell. (A binade kernel may take +0.0f instead: it
// steps a sum in its binade by nothing just the same.)
//
// Kernels, one a file:
// - stat_chunk_in_order.cpp: the sums as chains of dependent additions, one
//   value at a time. Works for any input on any processor; the chains'
//   latency bounds it.
// - stat_chunk_avx2.cpp and stat_chunk_avx512.cpp: the binade kernels, which
//   get the same bits without the chains, as argued below. stat_chunk.cpp
//   picks the best one the processor runs.
//
// Why the binade kernels are exact
// --------------------------------
// 1. Within a binade (the doubles from 2^e to below 2^(e+1), or the negative
//    ones), every double is a multiple of one unit u = 2^(e-52): the sum is
//    k u with 2^52 <= |k| < 2^53. If the exact sum s + x also lies in the
//    binade, rounding it to the nearest double is rounding it to the nearest
//    multiple of u, ties to the even k. So while every partial sum stays in
//    one binade, the sum moves by steps known value by value: x / u rounded to
//    an integer.
// 2. y = x / u is exact in binary32: x times 1 / u, a power of two (normal in
//    binary32 for sums from 2^-75 to below 2^179). Only values far below u can
//    lose bits to underflow, and those give a step of 0 either way. Being
//    exact, the product may be fused with the operation after it: the one
//    rounding is then that of the separate operation.
// 3. r = y rounded to the nearest integer, ties to even, and y - r is exact.
//    When y - r is not +-1/2, r is the step. When it is (a tie), the step is r
//    or r +- 1, whichever leaves k even; r is even there, so the step is r
//    when k is even and r +- 1 (towards y) when k is odd.
// 3a. a = floor(y + 1/2) takes an addition and a floor where the processor
//    can round that addition downwards: rounded so, y + 1/2 never passes an
//    integer that it does not reach (those up to 2^24 are binary32 numbers,
//    and beyond that y is an integer itself). Rounding to nearest, a y that
//    is never negative (the sum of squares) takes c = 1/2 - 2^-25 instead:
//    y + c rounded has the floor of y + 1/2. Where y + 1/2 is an integer n,
//    y + c is 2^-25 below n and rounds to it (less than half the spacing of
//    binary32 below n >= 2, and a tie that goes to the even significand of
//    1). Any other y from 1/2 to 2^23 is a multiple of its spacing, 2^-24 at
//    least, and so is y + 1/2 from the integers n below and n + 1 above it:
//    y + c is still above n, and more than half a spacing of binary32 below
//    n + 1 (which is at most twice y's). Below 1/2, y + c is at most
//    1 - 2^-24; from 2^23 on, y is an integer and y + c rounds to it. (For
//    y = -1/2, y + c rounds below 0: hence never negative.)
// 4. So the ties depend on the parity of k before them, which only odd steps
//    change, and every tie leaves even. Over 64 values at a time, the parity
//    before each value is a prefix XOR of the odd steps that restarts at each
//    tie: a segmented scan in six shift-and-mask rounds of a machine word
//    (settle_ties in stat_chunk_binade.h). The ties then add one unit each
//    where the parity before them is odd, towards their y. (A kernel may sum
//    a = y rounded half up instead of r, one more at a tie above r: then a
//    tie takes a unit off where its parity before and its side disagree.
//    y - a is then exact too, and -1/2 at a tie.)
// 5. The steps are summed as integers, exactly (a kernel may keep them in
//    32-bit lanes, which hold them only modulo 2^32, beside a coarser sum that
//    tells which of the sums congruent to them is the exact one; see
//    stat_chunk_avx2.cpp). With every valid |x| at most
//    b, j words after an exact k the sum is within 64 j (b / u + 1/2) units
//    of k, and within the next word no partial sum, nor exact sum before its
//    rounding, strays further than 64 (j + 1) (b / u + 1). So from an exact k
//    the kernel knows how many words are sure to stay in the binade, sums
//    them by their steps, carrying only the parity of k from word to word,
//    and then brings k up to date. From an exact k, a word that the bound
//    does not clear may still be sure to stay by its own values: with P the
//    sum of its positive valid values and N that of its negative ones'
//    magnitudes, every partial sum, and every exact sum before its rounding,
//    lies within P / u + 33 units above k and N / u + 33 below it. A word
//    sure to stay neither way (a sum too near a power of two, near zero,
//    zero, subnormal, NaN or too large) is added by the in-order kernel, from
//    the exact sums, and the binade found afresh after it. A sum that hovers
//    around zero, or crosses a power of two, thus costs the in-order kernel
//    only for the words near the crossing.
// 6. The bound b comes from the chunks before; a word that holds a larger
//    valid value, or a NaN or infinite one, is added in order instead, and b
//    raised for the words after it.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "grid/x86_arith.h"

// Cells per chunk: the accumulator merges the summary once per chunk, and a
// binade kernel finds the binades and reduces its vectors once per chunk, so
// larger chunks spread that work thinner. The AVX2 kernel's 32-bit sums set
// the limit (stat_chunk_avx2.cpp).
constexpr std::size_t stat_chunk_size = 8192;

// The order-free results over the valid values of a chunk.
struct stat_chunk_summary {
  std::uint32_t valid = 0;                               // number of valid values
  float low = std::numeric_limits<float>::infinity();    // least valid non-NaN value
  float high = -std::numeric_limits<float>::infinity();  // greatest valid non-NaN value
  std::uint32_t stepped = 0;  // words of 64 values that a binade kernel summed by their steps
};

// The two running sums, taken over from the accumulator for one chunk.
struct stat_sums {
  double sum;    // the widened values, in order
  double sumsq;  // the widened binary32 squares, in order
};

// Adds the chunk to the sums one value at a time, in order. Works for any
// input and any count.
stat_chunk_summary stat_chunk_in_order(stat_sums& sums, const float* values, std::size_t count,
                                       float nodata);

// The binade kernels: the same results as stat_chunk_in_order, for any input
// and any count of at most stat_chunk_size; the summary also counts the words
// summed by their steps. `bound` carries the largest valid |value| from chunk
// to chunk: 0 before the first, then raised by each kernel to the largest it
// meets. Each requires its processor support (stat_kernel_supported).
stat_chunk_summary stat_chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                   float nodata, float& bound);
stat_chunk_summary stat_chunk_avx512(stat_sums& sums, const float* values, std::size_t count,
                                     float nodata, float& bound);

enum class stat_kernel {
  in_order,  // stat_chunk_in_order alone
  avx2,      // stat_chunk_avx2: AVX2, FMA, POPCNT, PCLMUL, BMI1, BMI2 (x86-64)
  avx512,    // stat_chunk_avx512: AVX-512 F, DQ and BW, POPCNT, PCLMUL (x86-64)
};

// Whether this processor runs `kernel`.
bool stat_kernel_supported(stat_kernel kernel);

// The kernel that stat_add_cells uses: the best one that this processor runs,
// within the build's VARNIMOC_KERNELS setting.
stat_kernel stat_chosen_kernel();

#endif  // VARNIMOC_GRID_STAT_CHUNK_H_

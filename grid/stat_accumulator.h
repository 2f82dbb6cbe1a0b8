#ifndef VARNIMOC_GRID_STAT_ACCUMULATOR_H_
#define VARNIMOC_GRID_STAT_ACCUMULATOR_H_

// Running statistics over a stream of binary32 values, reduced in binary64.
//
// The results are defined by a sequential process, and are reproduced bit for
// bit: values are summed in arrival order; each square is rounded to binary32
// before it is widened and summed; the first value sets both extremes, later
// ones replace an extreme only when strictly beyond it. Degenerate input (no
// value, one value, infinities, NaN) is not special-cased: it shows in the
// results as the IEEE arithmetic yields it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "grid/grid_statistics.h"
#include "grid/stat_chunk.h"

struct stat_accumulator {
  double count = 0.0;    // values taken since the reset; exact up to 2^53, where it stays
  double sum = 0.0;      // sum of the widened values, in arrival order
  double sumsq = 0.0;    // sum of the widened binary32 squares, in arrival order
  double minimum = 0.0;  // smallest value taken; 0 until the first value
  double maximum = 0.0;  // largest value taken; 0 until the first value
};

// Empties the accumulator: all five fields +0.0.
void stat_reset(stat_accumulator& acc);

// Takes one value.
void stat_add(stat_accumulator& acc, float value);

// What one stat_add_cells call ran, for the tests and benchmarks to see: the
// results are the same whichever kernel runs.
struct stat_cells_run {
  // Chunks that each kernel ran, by stat_kernel: a count for each row of
  // the table of kernels.
  std::array<std::uint32_t, stat_kernel_count> chunks{};
  std::uint64_t stepped = 0;  // words of 64 values that a binade kernel summed by their steps
};

// Takes every one of `count` values that is not no-data (see grid_is_nodata),
// in order. The results are exactly those of calling stat_add for each of
// them; this is the form that scans use, as it runs faster (doc/performance.md,
// "The kernels alone").
// In any floating-point environment: where SSE arithmetic does not round to
// nearest (a caller's fesetround), the call adds the values one at a time
// with the in-order kernel, as the faster kernels would give other bits
// there; flush-to-zero and denormals-are-zero change every kernel's results
// alike (doc/exactness.md, "The floating-point environment").
stat_cells_run stat_add_cells(stat_accumulator& acc, const float* values, std::size_t count,
                              float nodata);

// Computes the six statistics from the accumulator, which it leaves as it is.
void stat_finish(const stat_accumulator& acc, grid_statistics& stats);

#endif  // VARNIMOC_GRID_STAT_ACCUMULATOR_H_

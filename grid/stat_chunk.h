#ifndef VARNIMOC_GRID_STAT_CHUNK_H_
#define VARNIMOC_GRID_STAT_CHUNK_H_

// The kernels behind stat_add_cells: each takes one chunk of cells, adds the
// values that are not no-data ("valid" values) to the two running sums exactly
// as one stat_add per value would, and summarises the order-free rest (count
// and extremes) for the accumulator to merge.
//
// No-data cells enter the sums as -0.0f: its widened value -0.0 and its square
// +0.0 leave any sum unchanged (x + -0 == x, and the sum of squares is never
// -0), so no kernel needs a branch per cell.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "grid/x86_arith.h"

// Cells per chunk: the accumulator merges the summary once per chunk.
constexpr std::size_t stat_chunk_size = 2048;

// The order-free results over the valid values of a chunk.
struct stat_chunk_summary {
  std::uint32_t valid = 0;                               // number of valid values
  float low = std::numeric_limits<float>::infinity();    // least valid non-NaN value
  float high = -std::numeric_limits<float>::infinity();  // greatest valid non-NaN value
};

// The two running sums, taken over from the accumulator for one chunk.
struct stat_sums {
  double sum;    // the widened values, in order
  double sumsq;  // the widened binary32 squares, in order
};

// Adds the chunk to the sums one value at a time, in order: the sums are
// chains of dependent additions, and their latency bounds this kernel. Works
// for any input and any count.
stat_chunk_summary stat_chunk_in_order(stat_sums& sums, const float* values, std::size_t count,
                                       float nodata);

// Whether this processor runs stat_chunk_by_binade.
bool stat_chunk_by_binade_supported();

// The same results as stat_chunk_in_order, computed without a chain of
// dependent additions, for a chunk of at most stat_chunk_size cells over which
// both sums stay within one binade (between two consecutive powers of two).
//
// Within a binade every sum is a multiple of its unit in the last place u, and
// sum + x rounds to sum + (x rounded to a multiple of u), ties going to the
// neighbour that makes the new sum an even multiple of u. So each value's
// rounded step is known on its own, except at a tie, where it depends on the
// parity of the sum before it. That parity is a running XOR of the steps'
// parities that every tie resets to even; it is tracked over 64 values at a time
// in a machine word. Every step is a multiple of u and the steps of a chunk add
// up to far less than 2^53 u, so they are summed exactly in any order.
//
// Returns false, leaving `sums` as they were and `summary` unspecified, when
// the chunk does not qualify: a sum that is zero, subnormal, infinite or NaN,
// below 2^-75 or from 2^179 on (where 1 / u is no binary32), or a chunk whose
// values could carry a sum out of its binade (large, infinite or NaN values).
// The caller then uses stat_chunk_in_order. Requires
// stat_chunk_by_binade_supported().
bool stat_chunk_by_binade(stat_sums& sums, const float* values, std::size_t count, float nodata,
                          stat_chunk_summary& summary);

#endif  // VARNIMOC_GRID_STAT_CHUNK_H_

#ifndef VARNIMOC_GRID_STAT_CHUNK_H_
#define VARNIMOC_GRID_STAT_CHUNK_H_

// The kernels behind stat_add_cells: each takes one chunk of cells, adds the
// values that are not no-data ("valid" values) to the two running sums exactly
// as one stat_add per value would, and summarises the order-free rest (count
// and extremes) for the accumulator to merge. A no-data cell enters the sums
// as a zero, which changes neither (doc/exactness.md, point 2), so no kernel
// needs a branch per cell.
//
// Kernels, one a file:
// - stat_chunk_in_order.cpp: the sums as chains of dependent additions, one
//   value at a time. Works for any input on any processor; the chains'
//   latency bounds it.
// - stat_chunk_avx2.cpp and stat_chunk_avx512.cpp: the binade kernels, which
//   get the same bits without the chains. Why they are exact is argued once,
//   in doc/exactness.md, and their code cites its points. stat_chunk.cpp
//   picks the best one the processor runs.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "grid/x86_arith.h"

// Cells per chunk: the accumulator merges the summary once per chunk, and a
// binade kernel finds the binades and reduces its vectors once per chunk, so
// larger chunks spread that work thinner. The AVX2 kernel's 32-bit sums set
// the limit (doc/exactness.md, points 19 and 20).
constexpr std::size_t stat_chunk_size = 8192;

enum class stat_kernel {
  in_order,  // stat_chunk_in_order alone
  avx2,      // stat_chunk_avx2: AVX2, FMA, POPCNT, PCLMUL, BMI1, BMI2 (x86-64)
  avx512,    // stat_chunk_avx512: AVX-512 F, DQ and BW, POPCNT, PCLMUL (x86-64)
};

// The order-free results over the valid values of a chunk.
struct stat_chunk_summary {
  std::uint32_t valid = 0;                               // number of valid values
  float low = std::numeric_limits<float>::infinity();    // least valid non-NaN value
  float high = -std::numeric_limits<float>::infinity();  // greatest valid non-NaN value
  std::uint32_t stepped = 0;  // words of 64 values that a binade kernel summed by their steps
  stat_kernel kernel = stat_kernel::in_order;  // the kernel that ran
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
// and any count of at most stat_chunk_size, where SSE arithmetic rounds to
// nearest (stat_add_cells sees to it: doc/exactness.md, "The floating-point
// environment"); the summary also counts the words
// summed by their steps. `bound` is the largest valid |value| that the words
// are taken to hold, each word checked against it, and raised by the kernel
// where one holds more (doc/exactness.md, point 14); stat_add_cells starts it
// at 0 at each call, that is each block of a scan, and hands it on from chunk
// to chunk of that call. Each requires its processor support
// (stat_kernel_supported).
stat_chunk_summary stat_chunk_avx2(stat_sums& sums, const float* values, std::size_t count,
                                   float nodata, float& bound);
stat_chunk_summary stat_chunk_avx512(stat_sums& sums, const float* values, std::size_t count,
                                     float nodata, float& bound);

// Whether this processor runs `kernel`.
bool stat_kernel_supported(stat_kernel kernel);

// The kernel that stat_add_cells uses: the best one that this processor runs,
// within the build's VARNIMOC_KERNELS setting.
stat_kernel stat_chosen_kernel();

#endif  // VARNIMOC_GRID_STAT_CHUNK_H_

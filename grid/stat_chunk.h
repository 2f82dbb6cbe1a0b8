#ifndef VARNIMOC_GRID_STAT_CHUNK_H_
#define VARNIMOC_GRID_STAT_CHUNK_H_

// The kernels behind stat_add_cells: each takes one chunk of cells, adds the
// values that are not no-data ("valid" values) to the two running sums exactly
// as one stat_add per value would, and summarises the order-free rest (count
// and extremes) for the accumulator to merge. A no-data cell enters the sums
// as a zero, which changes neither (doc/exactness.md, point 2), so no kernel
// needs a branch per cell.
//
// Kernels, one a file, grid/stat_chunk_<name>.cpp, each with its row in the
// table of kernels below (stat_kernels):
// - the in-order kernel: the sums as chains of dependent additions, one value
//   at a time. Works for any input on any processor; the chains' latency
//   bounds it.
// - the binade kernels, every other row: they get the same bits without the
//   chains. Why they are exact is argued once, in doc/exactness.md, and their
//   code cites its points. stat_chunk.cpp picks the best one that the
//   processor runs.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "grid/x86_arith.h"

// Cells per chunk: the accumulator merges the summary once per chunk, and a
// binade kernel finds the binades and reduces its vectors once per chunk, so
// larger chunks spread that work thinner. The AVX2 kernel's 32-bit sums set
// the limit (doc/exactness.md, points 19 and 20).
constexpr std::size_t stat_chunk_size = 8192;

// The kernels, named in the order of the table below (stat_kernels), where
// each has its row.
enum class stat_kernel {
  in_order,
  avx2,
  avx512,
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

// stat_chunk_in_order in the kernels' common form: the bound is left as it is.
stat_chunk_summary stat_chunk_in_order_entry(stat_sums& sums, const float* values,
                                             std::size_t count, float nodata, float& bound);

// The instruction sets that a kernel needs, as bits. An x86-64 set counts
// only where the system saves the registers that it uses.
enum stat_isa : std::uint32_t {
  stat_isa_avx2 = 1u << 0,
  stat_isa_fma = 1u << 1,
  stat_isa_popcnt = 1u << 2,
  stat_isa_pclmul = 1u << 3,
  stat_isa_bmi1 = 1u << 4,
  stat_isa_bmi2 = 1u << 5,
  stat_isa_avx512f = 1u << 6,
  stat_isa_avx512dq = 1u << 7,
  stat_isa_avx512bw = 1u << 8,
};

// One row of the table of kernels.
struct stat_kernel_info {
  stat_kernel kernel;
  // Its name in tests, benchmarks and messages; its file is stat_chunk_<name>.cpp.
  const char* name;
  std::uint32_t needs;  // stat_isa bits: all of them, or the processor does not run it
  int cap;              // the least VARNIMOC_KERNEL_CAP under which the dispatch may pick it
  bool binade;          // whether it sums words by their steps, carrying a bound
  stat_chunk_summary (*run)(stat_sums& sums, const float* values, std::size_t count, float nodata,
                            float& bound);  // its entry point
};

// The table of kernels: every kernel has its row here, and the dispatch, the
// accumulator, the tests, the chunk fuzzer and the benchmarks take the
// kernels from it. Ordered from the least to the most preferred: the dispatch
// picks the last row that the processor and the build's cap allow.
// VARNIMOC_KERNEL_CAP comes from VARNIMOC_KERNELS (grid/CMakeLists.txt):
// 0 "baseline", 1 "avx2", 2 "auto".
inline constexpr stat_kernel_info stat_kernels[] = {
    {stat_kernel::in_order, "in_order", 0, 0, false, stat_chunk_in_order_entry},
    {stat_kernel::avx2, "avx2",
     stat_isa_avx2 | stat_isa_fma | stat_isa_popcnt | stat_isa_pclmul | stat_isa_bmi1 |
         stat_isa_bmi2,
     1, true, stat_chunk_avx2},
    {stat_kernel::avx512, "avx512",
     stat_isa_avx512f | stat_isa_avx512dq | stat_isa_avx512bw | stat_isa_popcnt | stat_isa_pclmul,
     2, true, stat_chunk_avx512},
};
constexpr std::size_t stat_kernel_count = sizeof stat_kernels / sizeof stat_kernels[0];

// A kernel's row.
constexpr const stat_kernel_info& stat_kernel_row(stat_kernel kernel) {
  return stat_kernels[static_cast<std::size_t>(kernel)];
}

static_assert(
    [] {
      for (std::size_t i = 0; i < stat_kernel_count; ++i) {
        if (static_cast<std::size_t>(stat_kernels[i].kernel) != i) return false;
      }
      return stat_kernels[0].kernel == stat_kernel::in_order && stat_kernels[0].needs == 0 &&
             stat_kernels[0].cap == 0;
    }(),
    "stat_kernels: a row for each stat_kernel, in its order, the in-order kernel first");

// Whether this processor runs `kernel`.
bool stat_kernel_supported(stat_kernel kernel);

// The kernel that stat_add_cells uses: the best one that this processor runs,
// within the build's VARNIMOC_KERNELS setting. Read once.
const stat_kernel_info& stat_chosen_kernel();

#endif  // VARNIMOC_GRID_STAT_CHUNK_H_

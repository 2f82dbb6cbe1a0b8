// The chunk kernels alone over a whole grid, as a full scan feeds them: reads
// the grid's cells into memory, then for each block of the scan's size
// copies it into one buffer and times each kernel that the processor runs on
// it, in turn, each kernel with its own running sums. Taking turns block by
// block, the kernels meet the same busy spells of a shared machine. Prints
// each kernel's fastest pass per cell and its ratio to the in-order kernel's,
// and for a binade kernel the share of the words of 64 values that it left
// to the in-order kernel; checks that every kernel ends with the in-order
// kernel's sums.
//   kernel_blocks <grid file> [passes]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/grid_cells.h"
#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/stat_chunk.h"

namespace {

constexpr std::size_t kernel_count = stat_kernel_count;

// Adds one block with `kernel`, chunk by chunk, as stat_add_cells does.
// Returns the number of words of 64 values that the kernel summed by their
// steps (none for the in-order kernel).
std::uint64_t add_block(const stat_kernel_info& kernel, stat_sums& sums, const float* cells,
                        std::size_t count, float nodata) {
  float bound = 0.0f;
  std::uint64_t stepped = 0;
  for (std::size_t at = 0; at < count; at += stat_chunk_size) {
    const std::size_t n = std::min(stat_chunk_size, count - at);
    stepped += kernel.run(sums, cells + at, n, nodata, bound).stepped;
  }
  return stepped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kernel_blocks <grid file> [passes]\n");
    return 2;
  }
  const int passes = argc == 3 ? std::atoi(argv[2]) : 3;
  grid_header header;
  std::vector<float> cells;
  if (!read_grid_cells("kernel_blocks", argv[1], header, cells)) return 1;
  std::vector<float> block(grid_scan_block_cells);

  double best[kernel_count];
  std::fill(std::begin(best), std::end(best), 1e300);
  std::uint64_t stepped[kernel_count] = {};  // in the last pass
  std::uint64_t words = 0;                   // whole words of 64 cells in the chunks
  for (std::size_t first = 0; first < cells.size(); first += block.size()) {
    const std::size_t count = std::min(block.size(), cells.size() - first);
    for (std::size_t at = 0; at < count; at += stat_chunk_size) {
      words += std::min(stat_chunk_size, count - at) / 64;
    }
  }
  for (int pass = 0; pass < passes; ++pass) {
    stat_sums sums[kernel_count] = {};
    double seconds[kernel_count] = {};
    for (std::size_t first = 0; first < cells.size(); first += block.size()) {
      const std::size_t count = std::min(block.size(), cells.size() - first);
      for (std::size_t k = 0; k < kernel_count; ++k) {
        if (!stat_kernel_supported(stat_kernels[k].kernel)) continue;
        std::memcpy(block.data(), cells.data() + first, count * sizeof(float));
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t s =
            add_block(stat_kernels[k], sums[k], block.data(), count, header.nodata);
        seconds[k] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stepped[k] = (first == 0 ? 0 : stepped[k]) + s;
      }
    }
    for (std::size_t k = 0; k < kernel_count; ++k) {
      if (!stat_kernel_supported(stat_kernels[k].kernel)) continue;
      // Compared as bits: the same sums, NaN included.
      if (std::memcmp(&sums[k], &sums[0], sizeof sums[0]) != 0) {
        std::fprintf(stderr, "kernel_blocks: the %s kernel's sums differ\n", stat_kernels[k].name);
        return 1;
      }
      best[k] = std::min(best[k], seconds[k] * 1e9 / static_cast<double>(cells.size()));
    }
  }
  for (std::size_t k = 0; k < kernel_count; ++k) {
    if (!stat_kernel_supported(stat_kernels[k].kernel)) continue;
    std::printf("%-9s %.3f ns per cell, %.2fx the in-order kernel's time", stat_kernels[k].name,
                best[k], best[k] / best[0]);
    if (stat_kernels[k].binade && words > 0) {
      std::printf(", %.1f%% of the words in order",
                  100.0 * static_cast<double>(words - stepped[k]) / static_cast<double>(words));
    }
    std::printf("\n");
  }
  return 0;
}

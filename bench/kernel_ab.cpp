// One chunk kernel as committed earlier ("before") against the same kernel
// as built now ("after"), in one process: reads a grid's cells into memory,
// then block by block, as a full scan feeds them, copies the block into a
// buffer and times each of the two on it, in an order that alternates from
// block to block and pass to pass. Both meet the same busy spells of a
// shared machine, which whole processes a second apart do not. Prints each
// pass's time per cell and ratio, then the median ratio; fails if the two
// ever end with different sums.
//
// Built by kernel_ab.py, which compiles the earlier kernel under the name
// stat_chunk_before, with the shim kernel_ab_before beside it, and defines
// KERNEL_NAME as the name of the current one's row in the table of kernels
// (grid/stat_chunk.h). Exits 77 where the processor does not run it.
//   kernel_ab <grid file> [passes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/grid_cells.h"
#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/stat_chunk.h"

// The earlier kernel, called through a shim compiled with that revision's
// headers (kernel_ab.py), which drops the kernel's summary: only the running
// sums cross between the two revisions, so a summary that has changed since
// cannot break the pair.
void kernel_ab_before(stat_sums& sums, const float* values, std::size_t count, float nodata,
                      float& bound);

namespace {

using kernel_fn = void (*)(stat_sums&, const float*, std::size_t, float, float&);

const stat_kernel_info* after = nullptr;  // the current kernel's row

void kernel_ab_after(stat_sums& sums, const float* values, std::size_t count, float nodata,
                     float& bound) {
  after->run(sums, values, count, nodata, bound);  // the summary is not compared
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kernel_ab <grid file> [passes]\n");
    return 2;
  }
  const int passes = argc == 3 ? std::atoi(argv[2]) : 5;
  for (const stat_kernel_info& kernel : stat_kernels) {
    if (kernel.binade && std::strcmp(kernel.name, KERNEL_NAME) == 0) after = &kernel;
  }
  if (after == nullptr) {
    std::fprintf(stderr, "kernel_ab: no binade kernel named %s\n", KERNEL_NAME);
    return 2;
  }
  if (!stat_kernel_supported(after->kernel)) {
    std::printf("kernel_ab: this processor does not run the kernel: skipped\n");
    return 77;
  }
  grid_header header;
  std::vector<float> cells;
  if (!read_grid_cells("kernel_ab", argv[1], header, cells)) return 1;
  if (passes < 1) {
    std::fprintf(stderr, "kernel_ab: no pass\n");
    return 1;
  }
  std::vector<float> block(grid_scan_block_cells);

  const kernel_fn kernels[2] = {kernel_ab_before, kernel_ab_after};
  std::vector<double> ratios;
  for (int pass = 0; pass < passes; ++pass) {
    stat_sums sums[2] = {};
    double seconds[2] = {};
    for (std::size_t first = 0, n = 0; first < cells.size(); first += block.size(), ++n) {
      const std::size_t count = std::min(block.size(), cells.size() - first);
      // Carried from chunk to chunk within a block and started afresh at each
      // block, as stat_add_cells does in a scan.
      float bounds[2] = {0.0f, 0.0f};
      for (std::size_t turn = 0; turn < 2; ++turn) {
        const std::size_t k = (turn + n + static_cast<std::size_t>(pass)) % 2;
        std::memcpy(block.data(), cells.data() + first, count * sizeof(float));
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < count; at += stat_chunk_size) {
          kernels[k](sums[k], block.data() + at, std::min(stat_chunk_size, count - at),
                     header.nodata, bounds[k]);
        }
        seconds[k] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    // Compared as bits: the same sums, NaN included.
    if (std::memcmp(&sums[0], &sums[1], sizeof sums[0]) != 0) {
      std::fprintf(stderr, "kernel_ab: the two kernels' sums differ\n");
      return 1;
    }
    const auto per_cell = [&](double s) { return s * 1e9 / static_cast<double>(cells.size()); };
    ratios.push_back(seconds[1] / seconds[0]);
    std::printf("pass %d: before %.3f ns per cell, after %.3f, ratio %.3f\n", pass + 1,
                per_cell(seconds[0]), per_cell(seconds[1]), ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("after / before: median %.3f of %d passes (%.3f to %.3f)\n",
              ratios[ratios.size() / 2], passes, ratios.front(), ratios.back());
  return 0;
}

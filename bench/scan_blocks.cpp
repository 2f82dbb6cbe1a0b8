// A full scan's reads and work with block sizes other than the tool's: scans
// one grid (warm in the page cache) once at each block size in a pass, the
// sizes in a rotating order, so that each size meets the same busy spells of
// a shared machine. Prints, for each size, the median over the passes of its
// time over the time at grid_scan_block_cells in the same pass, and checks
// that every size gives the same statistics, bit for bit.
//   scan_blocks <grid file> [passes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/grid_statistics.h"
#include "grid/stat_accumulator.h"

namespace {

// Block sizes in cells: 64 KiB to 2 MiB.
constexpr std::size_t sizes[] = {16 * 1024,  32 * 1024,  64 * 1024,
                                 128 * 1024, 256 * 1024, 512 * 1024};

// One scan of the cells after the header with blocks of `cells` cells, as
// grid_scan reads them; false if the file cannot be read.
bool scan(const char* path, std::size_t cells, grid_statistics& stats, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  std::FILE* in = std::fopen(path, "rb");
  grid_header header;
  if (in == nullptr || grid_read_header(in, header) != grid_header_fields) {
    if (in != nullptr) std::fclose(in);
    return false;
  }
  const auto block = std::make_unique_for_overwrite<float[]>(cells);
  stat_accumulator acc;
  stat_reset(acc);
  for (std::size_t got; (got = grid_read_cells(in, block.get(), cells)) > 0;) {
    stat_add_cells(acc, block.get(), got, header.nodata);
  }
  std::fclose(in);
  stat_finish(acc, stats);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: scan_blocks <grid file> [passes]\n");
    return 2;
  }
  const int passes = argc == 3 ? std::max(1, std::atoi(argv[2])) : 9;
  constexpr std::size_t count = std::size(sizes);
  const std::size_t tool = static_cast<std::size_t>(
      std::find(std::begin(sizes), std::end(sizes), grid_scan_block_cells) - std::begin(sizes));
  if (tool == count) {
    std::fprintf(stderr, "scan_blocks: the tool's block size is not among those compared\n");
    return 1;
  }
  grid_statistics first{};
  std::vector<std::vector<double>> ratios(count);
  for (int pass = 0; pass < passes; ++pass) {
    double seconds[count] = {};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t s = (i + static_cast<std::size_t>(pass)) % count;
      grid_statistics stats{};
      if (!scan(argv[1], sizes[s], stats, seconds[s])) {
        std::fprintf(stderr, "scan_blocks: cannot read %s\n", argv[1]);
        return 1;
      }
      if (pass == 0 && i == 0) first = stats;
      // Compared as bits: the same statistics, NaN included.
      if (std::memcmp(&stats, &first, sizeof stats) != 0) {
        std::fprintf(stderr, "scan_blocks: blocks of %zu cells give other statistics\n", sizes[s]);
        return 1;
      }
    }
    for (std::size_t s = 0; s < count; ++s) ratios[s].push_back(seconds[s] / seconds[tool]);
  }
  for (std::size_t s = 0; s < count; ++s) {
    std::vector<double>& r = ratios[s];
    std::sort(r.begin(), r.end());
    std::printf(
        "%5zu KiB blocks: %.3fx the time of %zu KiB (median of %d passes, %.3fx to %.3fx)\n",
        sizes[s] * grid_cell_size / 1024, r[r.size() / 2],
        grid_scan_block_cells * grid_cell_size / 1024, passes, r.front(), r.back());
  }
  return 0;
}

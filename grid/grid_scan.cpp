#include "grid/grid_scan.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "grid/grid_file.h"

// 512 KiB per read: large enough that the system calls cost little next to the
// work on the cells (64 KiB blocks cost more, larger ones gained nothing:
// bench/scan_blocks, doc/performance.md), small enough for the L2 cache and a
// near-constant use of memory. Pinned here because the docs name the size:
// CONTRIBUTING.md, "Change the block size or the chunk size", lists where.
static_assert(grid_scan_block_cells * grid_cell_size == std::size_t{512} * 1024);

grid_scan_result grid_scan(std::FILE* file, float nodata, std::int32_t col_count,
                           std::int32_t row_count, stat_accumulator& acc) {
  if (col_count < 1 || row_count < 1) return {};
  // At most (2^31 - 1)^2 cells: fits in 64 bits.
  const auto total = static_cast<std::uint64_t>(col_count) * static_cast<std::uint64_t>(row_count);
  const auto block = std::make_unique_for_overwrite<float[]>(grid_scan_block_cells);
  std::uint64_t done = 0;
  while (done < total) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(grid_scan_block_cells, total - done));
    const std::size_t got = grid_read_cells(file, block.get(), want);
    if (got < want) {
      // The cell after the last whole one is the one that failed.
      const std::uint64_t failed = done + got;
      const auto columns = static_cast<std::uint64_t>(col_count);
      return {false, static_cast<std::int32_t>(failed / columns + 1),
              static_cast<std::int32_t>(failed % columns + 1)};
    }
    stat_add_cells(acc, block.get(), got, nodata);
    done += got;
  }
  return {};
}

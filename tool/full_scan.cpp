#include "tool/full_scan.h"

#include "grid/grid_scan.h"
#include "grid/stat_accumulator.h"
#include "tool/console.h"
#include "tool/exit_status.h"

// The messages are fixed texts that users and scripts match byte for byte,
// spelling included: do not tidy them.

void full_scan(std::FILE*& grid, const std::string& grid_name, grid_header& header,
               std::int32_t col_count, std::int32_t row_count, grid_statistics& stats) {
  stat_accumulator acc;
  stat_reset(acc);
  const grid_scan_result scan = grid_scan(grid, header.nodata, col_count, row_count, acc);
  if (!scan.complete) {
    fail(read_failure_status(scan.row), "error in row %d, column %d\n", scan.row, scan.column);
  }
  stat_finish(acc, stats);
  grid_store_statistics(stats, header);

  // Nothing has been written so far; the block is written on a fresh stream.
  std::fclose(grid);  // result ignored: the stream was only read
  grid = std::fopen(grid_name.c_str(), "r+b");
  if (grid == nullptr || !grid_seek_statistics(grid)) {
    fail(exit_seek_failed, "fseek failed for file %s\n", grid_name.c_str());
  }
  // The flush makes a write that the system refuses show here, rather than
  // being lost in the final close.
  if (grid_write_statistics(grid, header) < grid_statistics_fields || std::fflush(grid) != 0) {
    fail(exit_short_write, "fwrite did not wrote the correct number of arguments!\n");
  }
}

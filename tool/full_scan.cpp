#include "tool/full_scan.h"

#include "grid/stat_accumulator.h"
#include "tool/exit_status.h"

rescan_result rescan(std::FILE*& grid, const std::string& grid_name, grid_header& header,
                     std::int32_t col_count, std::int32_t row_count, grid_statistics& stats) {
  stat_accumulator acc;
  stat_reset(acc);
  const grid_scan_result scan = grid_scan(grid, header.nodata, col_count, row_count, acc);
  if (!scan.complete) return {rescan_status::read_failed, scan};
  stat_finish(acc, stats);
  grid_store_statistics(stats, header);

  // Nothing has been written so far; the block is written on a fresh stream.
  std::fclose(grid);  // result ignored: the stream was only read
  grid = std::fopen(grid_name.c_str(), "r+b");
  if (grid == nullptr || !grid_seek_statistics(grid)) return {rescan_status::seek_failed, scan};
  // The flush makes a write that the system refuses show here, rather than
  // being lost in the final close.
  if (grid_write_statistics(grid, header) < grid_statistics_fields || std::fflush(grid) != 0) {
    return {rescan_status::write_failed, scan};
  }
  return {rescan_status::done, scan};
}

// The messages are fixed texts that users and scripts match byte for byte,
// spelling included: do not tidy them.
void full_scan(std::FILE*& grid, const std::string& grid_name, grid_header& header,
               std::int32_t col_count, std::int32_t row_count, grid_statistics& stats) {
  const rescan_result r = rescan(grid, grid_name, header, col_count, row_count, stats);
  switch (r.status) {
    case rescan_status::done:
      return;
    case rescan_status::read_failed:
      fail(read_failure_status(r.scan.row), "error in row %d, column %d\n", r.scan.row,
           r.scan.column);
    case rescan_status::seek_failed:
      fail(exit_seek_failed, "fseek failed for file %s\n", grid_name.c_str());
    case rescan_status::write_failed:
      fail(exit_short_write, "fwrite did not wrote the correct number of arguments!\n");
  }
}

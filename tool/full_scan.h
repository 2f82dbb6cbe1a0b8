#ifndef VARNIMOC_TOOL_FULL_SCAN_H_
#define VARNIMOC_TOOL_FULL_SCAN_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/grid_statistics.h"

// How a rescan ended.
enum class rescan_status {
  done,          // statistics computed, stored and flushed
  read_failed,   // a cell could not be read whole; nothing was written
  seek_failed,   // the grid could not be reopened or positioned; nothing was written
  write_failed,  // the block was not written whole, or its flush failed
};

struct rescan_result {
  rescan_status status = rescan_status::done;
  grid_scan_result scan;  // the failing cell when status is read_failed
};

// Rescans every cell of the grid open in `grid` (standing at byte 48), puts the
// fresh statistics into `stats` and the header, then closes `grid`, reopens
// `grid_name` and writes the header's statistics block at byte 24. On return
// `grid` is the reopened stream, or null if the reopen failed; after a read
// failure it is the original stream, still open. Nothing is written unless
// the whole scan succeeded. Prints nothing.
rescan_result rescan(std::FILE*& grid, const std::string& grid_name, grid_header& header,
                     std::int32_t col_count, std::int32_t row_count, grid_statistics& stats);

// rescan, with every failure reported by its message and exit status. Returns
// only on success.
void full_scan(std::FILE*& grid, const std::string& grid_name, grid_header& header,
               std::int32_t col_count, std::int32_t row_count, grid_statistics& stats);

#endif  // VARNIMOC_TOOL_FULL_SCAN_H_

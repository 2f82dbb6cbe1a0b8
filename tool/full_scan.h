#ifndef VARNIMOC_TOOL_FULL_SCAN_H_
#define VARNIMOC_TOOL_FULL_SCAN_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "grid/grid_file.h"
#include "grid/grid_statistics.h"

// Rescans every cell of the grid open in `grid` (standing at byte 48), stores
// the fresh statistics into the file's statistics block and into `stats`.
// Returns only on success, with `grid` replaced by the stream reopened for the
// write-back; any failure prints its message and ends the process.
void full_scan(std::FILE*& grid, const std::string& grid_name, grid_header& header,
               std::int32_t col_count, std::int32_t row_count, grid_statistics& stats);

#endif  // VARNIMOC_TOOL_FULL_SCAN_H_

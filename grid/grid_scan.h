#ifndef VARNIMOC_GRID_GRID_SCAN_H_
#define VARNIMOC_GRID_GRID_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "grid/stat_accumulator.h"

// Cells per read. A scan holds one block of this many cells in memory.
constexpr std::size_t grid_scan_block_cells = std::size_t{128} * 1024;

// How a scan ended: every expected cell read, or the first cell that could not
// be read whole, its row and column counted from 1.
struct grid_scan_result {
  bool complete = true;
  std::int32_t row = 0;
  std::int32_t column = 0;
};

// Reads the `row_count` x `col_count` cells that follow the header, in file
// order, from the stream's current position (byte 48 after grid_read_header),
// and adds every cell that is not no-data to `acc`. A count below 1 means no
// cell at all. Nothing past the last expected cell is read; memory use does not
// depend on the grid's size. On an incomplete scan `acc` holds an unspecified
// part of the cells.
grid_scan_result grid_scan(std::FILE* file, float nodata, std::int32_t col_count,
                           std::int32_t row_count, stat_accumulator& acc);

#endif  // VARNIMOC_GRID_GRID_SCAN_H_

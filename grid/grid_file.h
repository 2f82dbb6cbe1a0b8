#ifndef VARNIMOC_GRID_GRID_FILE_H_
#define VARNIMOC_GRID_GRID_FILE_H_

// Grid file layout
// ----------------
// A grid file is a 48-byte header followed directly by the cells. Every header
// field and every cell is an IEEE-754 binary32 float stored little-endian.
// There is no signature, version, length field, checksum or trailer.
//
//   offset  field     meaning
//   0       ncols     number of columns (a float; see grid_count)
//   4       nrows     number of rows (a float)
//   8       xll       x of the lower-left corner (only printed)
//   12      yll       y of the lower-left corner (only printed)
//   16      cellsize  size of one cell (only printed)
//   20      nodata    the value that marks a cell without data
//   24      nvalid    number of valid cells  -+
//   28      minimum   smallest valid value    |  the statistics block: the
//   32      maximum   largest valid value     |  only bytes that the tool
//   36      sum       sum of valid values     |  ever writes, and only after
//   40      average   their average           |  a full scan
//   44      stddev    standard deviation     -+
//
// Cells follow from byte 48, row after row, columns in order within a row:
// cell (r, c), counted from 1, starts at 48 + 4 * ((r - 1) * col_count + c - 1).
// Bytes after the last expected cell are never read nor written.
//
// These functions work on a stream opened in binary update mode ("r+b"). They
// never print and never exit; they report through their results.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "grid/grid_statistics.h"

static_assert(std::numeric_limits<float>::is_iec559, "grid cells are IEEE-754 binary32");
static_assert(std::numeric_limits<double>::is_iec559, "statistics are IEEE-754 binary64");

struct grid_header {
  float ncols = 0.0f;
  float nrows = 0.0f;
  float xll = 0.0f;
  float yll = 0.0f;
  float cellsize = 0.0f;
  float nodata = 0.0f;
  float nvalid = 0.0f;
  float minimum = 0.0f;
  float maximum = 0.0f;
  float sum = 0.0f;
  float average = 0.0f;
  float stddev = 0.0f;
};

constexpr std::size_t grid_field_size = 4;
constexpr std::size_t grid_header_fields = 12;
constexpr std::size_t grid_header_size = grid_header_fields * grid_field_size;  // 48
constexpr long grid_statistics_offset = 24;
constexpr std::size_t grid_statistics_fields = 6;
constexpr std::size_t grid_cell_size = grid_field_size;

static_assert(sizeof(grid_header) == grid_header_size, "the header record mirrors the file");

// Reads the header from the start of `file` into `header`, which is zeroed
// first: a file shorter than 48 bytes supplies only its own bytes, the rest
// stay zero. Returns the number of whole fields read (0 to 12). Leaves the
// stream at byte 48, or at its end if the file is shorter.
std::size_t grid_read_header(std::FILE* file, grid_header& header);

// The count that a dimension field stands for: the value truncated toward
// zero, or INT32_MIN when it is NaN or its magnitude is 2^31 or more. A count
// below 1 means that the grid has no cells to scan.
std::int32_t grid_count(float dimension);

// Reads up to `count` consecutive cells into `cells`. Returns the number of
// whole cells read; fewer than `count` means that the cell after them could
// not be read whole (end of file, a partial cell, or a read error).
std::size_t grid_read_cells(std::FILE* file, float* cells, std::size_t count);

// A cell is no-data when it compares equal to `nodata` (IEEE equality: a NaN
// is never no-data, and +0 and -0 are the same value).
inline bool grid_is_nodata(float value, float nodata) { return value == nodata; }

// The header's statistics block, each field widened exactly to 64 bits.
grid_statistics grid_load_statistics(const grid_header& header);

// Rounds the six statistics to binary32 (nearest, ties to even; out-of-range
// values become infinities, NaN stays NaN) into the header's block.
void grid_store_statistics(const grid_statistics& stats, grid_header& header);

// Positions the stream at the statistics block (byte 24).
bool grid_seek_statistics(std::FILE* file);

// Writes the statistics block of `header` as six fields in one write at the
// stream's position. Returns the number of whole fields written (0 to 6).
std::size_t grid_write_statistics(std::FILE* file, const grid_header& header);

#endif  // VARNIMOC_GRID_GRID_FILE_H_

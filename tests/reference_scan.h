#ifndef VARNIMOC_TESTS_REFERENCE_SCAN_H_
#define VARNIMOC_TESTS_REFERENCE_SCAN_H_

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/stat_accumulator.h"
#include "grid/stat_chunk.h"

// Reads the next cell at the stream's position, its 4 bytes little-endian.
// Fails unless all 4 came.
inline bool read_cell(std::FILE* file, float& value) {
  unsigned char b[4];
  if (std::fread(b, 1, sizeof b, file) != sizeof b) return false;
  value = std::bit_cast<float>(static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16) |
                               static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

// The scan in its plainest form, one 4-byte read and one stat_add per cell:
// the definition that grid_scan must match.
inline grid_scan_result reference_scan(std::FILE* file, float nodata, std::int32_t col_count,
                                       std::int32_t row_count, stat_accumulator& acc) {
  // Rows without columns hold no cell; skipping them saves up to 2^31 idle rows.
  if (col_count < 1) return {};
  for (std::int32_t row = 1; row <= row_count; ++row) {
    for (std::int32_t column = 1; column <= col_count; ++column) {
      float value = 0.0f;
      if (!read_cell(file, value)) return {false, row, column};
      if (!grid_is_nodata(value, nodata)) stat_add(acc, value);
    }
  }
  return {};
}

// The two running sums as one stat_add per valid value builds them: the value,
// then its binary32 square, each added in order to its sum.
inline stat_sums reference_sums(stat_sums start, const float* values, std::size_t count,
                                float nodata) {
  for (std::size_t i = 0; i < count; ++i) {
    const float v = values[i];
    if (grid_is_nodata(v, nodata)) continue;
    start.sum = x86_add(x86_widen(v), start.sum);
    start.sumsq = x86_add(x86_widen(x86_square(v)), start.sumsq);
  }
  return start;
}

using scan_fn = grid_scan_result (*)(std::FILE*, float, std::int32_t, std::int32_t,
                                     stat_accumulator&);

// The outcome of one scan of a grid file: where it failed, or the
// accumulator, and where the stream stood afterwards.
struct scan_outcome {
  grid_scan_result result;
  stat_accumulator acc;
  long position = 0;
};

// Reads the header of the grid file at `path` and scans its cells with `scan`.
inline scan_outcome scan_file(const std::string& path, scan_fn scan) {
  scan_outcome out;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    out.result = {false, 0, 0};
    return out;
  }
  grid_header h;
  grid_read_header(file, h);
  stat_reset(out.acc);
  out.result = scan(file, h.nodata, grid_count(h.ncols), grid_count(h.nrows), out.acc);
  out.position = std::ftell(file);
  std::fclose(file);
  return out;
}

#endif  // VARNIMOC_TESTS_REFERENCE_SCAN_H_

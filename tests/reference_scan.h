#ifndef VARNIMOC_TESTS_REFERENCE_SCAN_H_
#define VARNIMOC_TESTS_REFERENCE_SCAN_H_

#include <cstdint>
#include <cstdio>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/stat_accumulator.h"

// The scan in its plainest form, one 4-byte read and one stat_add per cell:
// the definition that grid_scan must match.
inline grid_scan_result reference_scan(std::FILE* file, float nodata, std::int32_t col_count,
                                       std::int32_t row_count, stat_accumulator& acc) {
  // Rows without columns hold no cell; skipping them saves up to 2^31 idle rows.
  if (col_count < 1) return {};
  for (std::int32_t row = 1; row <= row_count; ++row) {
    for (std::int32_t column = 1; column <= col_count; ++column) {
      float value = 0.0f;
      if (!grid_read_cell(file, value)) return {false, row, column};
      if (!grid_is_nodata(value, nodata)) stat_add(acc, value);
    }
  }
  return {};
}

#endif  // VARNIMOC_TESTS_REFERENCE_SCAN_H_

/*
 * Compares grid_scan, the block scan, with reference_scan, the cell-by-cell scan, through
 * scan_file, which gives each scan's result, accumulator and end position. The inputs aim at
 * edges: dimensions that give no cells or fractions of cells, files that stop inside a cell or
 * around a read boundary, widths around grid_scan_block_cells and stat_chunk_size, NaNs,
 * infinities, zeros and subnormals among the cells, and no-data values that include both zeros, a
 * NaN and infinity.
 */
#include "grid/grid_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "grid/stat_chunk.h"
#include "reference_scan.h"
#include "test_util.h"

namespace {

// Scans the file both ways and expects the same failing cell, or the same
// accumulator bit for bit and the stream right after the last expected cell.
void expect_same_scan(const std::string& path) {
  const scan_outcome fast = scan_file(path, grid_scan);
  const scan_outcome plain = scan_file(path, reference_scan);
  ASSERT_EQ(fast.result.complete, plain.result.complete);
  if (!plain.result.complete) {
    EXPECT_EQ(fast.result.row, plain.result.row);
    EXPECT_EQ(fast.result.column, plain.result.column);
    return;
  }
  // The position is compared only for a complete scan; a failed one is judged by its row and
  // column alone.
  EXPECT_EQ(fast.position, plain.position);
  EXPECT_EQ(bits_of(fast.acc.count), bits_of(plain.acc.count));
  EXPECT_EQ(bits_of(fast.acc.sum), bits_of(plain.acc.sum));
  EXPECT_EQ(bits_of(fast.acc.sumsq), bits_of(plain.acc.sumsq));
  EXPECT_EQ(bits_of(fast.acc.minimum), bits_of(plain.acc.minimum));
  EXPECT_EQ(bits_of(fast.acc.maximum), bits_of(plain.acc.maximum));
}

std::vector<float> header(float ncols, float nrows, float nodata) {
  return {ncols, nrows, 0, 0, 1, nodata, 0, 0, 0, 0, 0, 0};
}

TEST(GridScan, CountsBelowOneReadNoCell) {
  temp_dir dir;
  const float nan = f32(0x7FC00000u);
  // Each gives grid_count a result below one (zero, negative or int_min), so no cell is read and
  // the stream stays at byte 48, just past the header; as nrows the scan still completes.
  for (float dim : {0.5f, 0.0f, -3.0f, nan, INFINITY, 3.0e9f}) {
    SCOPED_TRACE(dim);
    const std::string path = dir.write("g", grid_bytes(header(dim, 2, -1), {}));
    const scan_outcome fast = scan_file(path, grid_scan);
    EXPECT_TRUE(fast.result.complete);
    EXPECT_EQ(fast.acc.count, 0.0);
    EXPECT_EQ(fast.position, 48);
    const std::string path2 = dir.write("h", grid_bytes(header(2, dim, -1), {}));
    EXPECT_TRUE(scan_file(path2, grid_scan).result.complete);
  }
}

TEST(GridScan, FractionalDimensionsBoundTheCellsRead) {
  temp_dir dir;
  // 2.9 x 2.0: four cells; the fifth is never read.
  const std::string path = dir.write("g", grid_bytes(header(2.9f, 2, -1), {1, 2, 3, 4, 1000}));
  const scan_outcome fast = scan_file(path, grid_scan);
  EXPECT_TRUE(fast.result.complete);
  EXPECT_EQ(fast.acc.count, 4.0);
  EXPECT_EQ(fast.acc.sum, 10.0);
  // 2.9 truncates to 2 columns: 2 x 2 = 4 cells, sum 1 + 2 + 3 + 4 = 10, and the stream ends at 48
  // + 4 x 4 = 64.
  EXPECT_EQ(fast.position, 64);
}

TEST(GridScan, ReportsTheFirstCellThatIsNotWhole) {
  temp_dir dir;
  // The failing cell is the first not wholly in the file, counted from 1: 10 cells of a 4-wide
  // grid fail at index 10, row 10 / 4 + 1 = 3, column 10 % 4 + 1 = 3; 6 cells and 2 bytes fail at
  // row 2, column 3.
  const struct {
    const char* what;
    std::string bytes;
    std::int32_t row, column;
  } cases[] = {
      {"3 rows of 4 over 10 cells", grid_bytes(header(4, 3, -1), std::vector<float>(10, 1.0f)), 3,
       3},
      {"a file that ends 2 bytes into a cell",
       grid_bytes(header(4, 3, -1), std::vector<float>(6, 1.0f)) + "ab", 2, 3},
      {"a 50-byte file", grid_bytes(header(1, 1, -1), {}) + "xy", 1, 1},
      {"a short header with counts of 1 or more", grid_bytes({2, 2}, {}), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scan_outcome fast = scan_file(dir.write("g", c.bytes), grid_scan);
    EXPECT_FALSE(fast.result.complete);
    EXPECT_EQ(fast.result.row, c.row);
    EXPECT_EQ(fast.result.column, c.column);
  }
}

// Cells from a pool of troublesome values, each cell a no-data with the given share.
std::vector<float> cells(std::mt19937& rng, std::size_t n, float nodata, double nodata_share) {
  const float pool[] = {0.0f,
                        -0.0f,
                        INFINITY,
                        -INFINITY,
                        f32(0x7FC00000u),
                        f32(0xFFC00003u),
                        f32(0x7F800002u),
                        f32(1u),
                        -1e-40f,
                        3e38f,
                        -2.5f,
                        1e19f};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // 49 outcomes, 0 to 4 x 12, of which 12 pick from the pool: about a quarter of the valid cells
  // are troublesome, the rest ordinary.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) * 4);
  std::uniform_real_distribution<float> ordinary(-100.0f, 100.0f);
  std::vector<float> out(n);
  for (float& v : out) {
    const std::size_t k = pick(rng);
    // The no-data draw decides first, so a cell is no-data with the given share whatever k is.
    v = unit(rng) < nodata_share ? nodata : k < std::size(pool) ? pool[k] : ordinary(rng);
  }
  return out;
}

TEST(GridScan, MatchesTheCellByCellScan) {
  temp_dir dir;
  std::mt19937 rng(48);
  // 0 and -0 compare equal, so either marks both zeros as no-data; the NaN marks no cell.
  const float nodatas[] = {-9999.0f, 0.0f, -0.0f, f32(0x7FC00000u), INFINITY};
  // Widths around the cells of one read and the accumulator's chunk.
  constexpr auto block = static_cast<std::int32_t>(grid_scan_block_cells);
  constexpr auto chunk = static_cast<std::int32_t>(stat_chunk_size);
  const std::int32_t widths[] = {1, 3, chunk - 1, block - 1, block, block + 1};
  int round = 0;
  for (float nodata : nodatas) {
    for (std::int32_t width : widths) {
      // Rows wider than 5000 cells get 2 rows and the rest 7, so even the wide cases run past one
      // read of block cells.
      const std::int32_t rows = width > 5000 ? 2 : 7;
      const auto n = static_cast<std::size_t>(width) * static_cast<std::size_t>(rows);
      // round counts every case, so the share cycles through 0, 0.45 and 0.9.
      const double share = (round++ % 3) * 0.45;  // none, some, most
      SCOPED_TRACE("nodata " + std::to_string(nodata) + ", width " + std::to_string(width));
      const std::string path = dir.write(
          "g", grid_bytes(header(static_cast<float>(width), static_cast<float>(rows), nodata),
                          cells(rng, n, nodata, share)));
      expect_same_scan(path);
    }
  }
}

// Ordinary elevations after one huge value: the sums are far larger than the
// values, which round to the sums' unit with many ties, over several reads.
TEST(GridScan, MatchesTheCellByCellScanWhereValuesRoundToTheSum) {
  temp_dir dir;
  std::mt19937 rng(49);
  std::uniform_real_distribution<float> elevation(-50.0f, 4000.0f);
  // Five cells more than one read per row, so the three rows take more than three reads and each
  // read ends at a different column.
  constexpr auto width = static_cast<std::int32_t>(grid_scan_block_cells) + 5;
  constexpr std::int32_t rows = 3;
  std::vector<float> values(static_cast<std::size_t>(width) * rows);
  for (float& v : values) v = rng() % 10 == 0 ? -9999.0f : elevation(rng);
  values[1] = 3e12f;
  const std::string path =
      dir.write("g", grid_bytes(header(static_cast<float>(width), rows, -9999.0f), values));
  expect_same_scan(path);
}

TEST(GridScan, AllNodataAndLateFirstValues) {
  temp_dir dir;
  const float nodata = -9999.0f;
  constexpr std::size_t block = grid_scan_block_cells;
  constexpr std::size_t size = block + 4000;
  for (float first : {f32(0xFFC00009u), -0.0f, 0.0f, 5.0f}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{2047}, block - 1, block, size - 1}) {
      std::vector<float> v(size, nodata);
      // With at == size - 1 nothing is placed and the row is all no-data; otherwise first stands
      // at at and a second value at the end: first == 0.0f holds for both zeros, making -first the
      // other zero, and a NaN or 5 gets 1.0.
      if (at < size - 1) {
        v[at] = first;
        v.back() = first == 0.0f ? -first : 1.0f;  // the other zero, or a second value
      }
      SCOPED_TRACE(std::to_string(first) + " at " + std::to_string(at));
      expect_same_scan(dir.write("g", grid_bytes(header(static_cast<float>(size), 1, nodata), v)));
    }
  }
}

TEST(GridScan, FailsAtEveryPositionAroundAReadBoundary) {
  temp_dir dir;
  // 3 rows of 60000 cells: the first read ends in row 3.
  constexpr std::size_t block = grid_scan_block_cells;
  constexpr std::size_t width = 60000;
  static_assert(block > 2 * width && block < 3 * width);
  const std::vector<float> full = std::vector<float>(3 * width, 2.0f);
  const std::string complete = grid_bytes(header(width, 3, -1), full);
  for (std::size_t cell : {std::size_t{0}, std::size_t{1}, width - 1, width, block - 1, block,
                           block + 1, 3 * width - 1}) {
    for (std::size_t extra : {0u, 1u, 3u}) {
      SCOPED_TRACE(std::to_string(cell) + " cells and " + std::to_string(extra) + " bytes");
      // 48 + 4 x cell bytes leave exactly cell whole cells, and 1 or 3 extra bytes only part of
      // the next, so the scan fails at that 0-based cell: for cell = width, row 2, column 1.
      const std::string path = dir.write("g", complete.substr(0, 48 + 4 * cell + extra));
      const scan_outcome fast = scan_file(path, grid_scan);
      ASSERT_FALSE(fast.result.complete);
      EXPECT_EQ(fast.result.row, static_cast<std::int32_t>(cell / width + 1));
      EXPECT_EQ(fast.result.column, static_cast<std::int32_t>(cell % width + 1));
      expect_same_scan(path);
    }
  }
}

}  // namespace

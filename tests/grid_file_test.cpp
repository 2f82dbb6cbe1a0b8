/*
 * Checks the grid file layer piece by piece: grid_count turning a float dimension into a cell
 * count, grid_is_nodata's comparison, the rounding of statistics into the header's binary32 fields
 * and their widening back, and reads and writes on an open stream. The stream tests build bytes
 * with grid_bytes, open them in update mode through open_grid, and after closing compare the whole
 * file byte for byte, so each write is checked both for what it changed and for what it left
 * alone.
 */
#include "grid/grid_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "reference_scan.h"
#include "test_util.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();

// Dimensions truncate toward zero; values outside (-2^31, 2^31), infinities and NaNs of either
// sign all give int_min, and so does -2^31 itself, though it fits an int32.
TEST(GridFile, CountTruncatesOrGivesIntMin) {
  const struct {
    float dimension;
    std::int32_t count;
  } cases[] = {
      {3.9f, 3},
      {0.5f, 0},
      {-2.7f, -2},
      {0.0f, 0},
      {-0.0f, 0},
      {2147483520.0f, 2147483520},  // the largest float below 2^31 is a count itself
      {2147483648.0f, int_min},     // 2^31
      {-2147483648.0f, int_min},    // -2^31 itself
      {-2147483904.0f, int_min},
      {3.0e9f, int_min},
      {inf, int_min},
      {-inf, int_min},
      {f32(0x7FC00000u), int_min},
      {f32(0xFFC00000u), int_min},
      {f32(1u), 0},  // the smallest subnormal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dimension);
    EXPECT_EQ(grid_count(c.dimension), c.count);
  }
}

TEST(GridFile, NodataIsIeeeEquality) {
  const float nan = f32(0x7FC00000u);
  EXPECT_TRUE(grid_is_nodata(-9999.0f, -9999.0f));
  EXPECT_FALSE(grid_is_nodata(-9998.0f, -9999.0f));
  EXPECT_FALSE(grid_is_nodata(nan, nan)) << "a NaN cell is never no-data";
  EXPECT_FALSE(grid_is_nodata(1.0f, nan)) << "a NaN nodata marks no cell";
  EXPECT_TRUE(grid_is_nodata(-0.0f, 0.0f));
  EXPECT_TRUE(grid_is_nodata(0.0f, -0.0f));
  EXPECT_TRUE(grid_is_nodata(inf, inf));
  EXPECT_FALSE(grid_is_nodata(-inf, inf));
}

TEST(GridFile, StoreRoundsToNearestEvenAndLoadWidensExactly) {
  grid_statistics s;
  s.nvalid = 16777217.0;             // 2^24 + 1: a tie, rounds to even 2^24
  s.minimum = 1e300;                 // beyond binary32: +inf
  s.maximum = -1e300;                // -inf
  s.sum = f64(0xFFF8000000000000u);  // the default NaN keeps its sign
  s.average = 0.1;                   // rounds to the float nearest 0.1
  s.stddev = -0.0;
  grid_header h;
  grid_store_statistics(s, h);
  EXPECT_EQ(h.nvalid, 16777216.0f);
  EXPECT_EQ(bits_of(h.minimum), bits_of(inf));
  EXPECT_EQ(bits_of(h.maximum), bits_of(-inf));
  EXPECT_EQ(bits_of(h.sum), 0xFFC00000u);
  EXPECT_EQ(h.average, 0.1f);
  EXPECT_EQ(bits_of(h.stddev), 0x80000000u);

  // Loading widens each float without rounding, so average returns as the double of 0.1f, not 0.1,
  // and the NaN and -0.0 keep their sign bits through both steps.
  const grid_statistics back = grid_load_statistics(h);
  EXPECT_EQ(back.nvalid, 16777216.0);
  EXPECT_EQ(back.average, static_cast<double>(0.1f));
  EXPECT_EQ(bits_of(back.sum), 0xFFF8000000000000u);
  EXPECT_EQ(bits_of(back.stddev), 0x8000000000000000u);
}

// Opens `bytes` as a grid file in update mode.
struct open_grid {
  // Declared before path: members are built in declaration order, so the directory exists when
  // path's initializer writes the file into it.
  temp_dir dir;
  std::string path;
  std::FILE* file = nullptr;
  explicit open_grid(const std::string& bytes)
      : path(dir.write("g.bin", bytes)), file(std::fopen(path.c_str(), "r+b")) {}
  // Tests that close the file themselves set file to nullptr, so it is not closed twice.
  ~open_grid() {
    if (file != nullptr) std::fclose(file);
  }
};

TEST(GridFile, HeaderIsLittleEndianAndShortFilesReadAsZeros) {
  {
    open_grid g(grid_bytes({3, 2, 10.5f, -20, 0.25f, -9999, 5, -1, 8, 12, 2.4f, 3.5f}, {7}));
    grid_header h;
    EXPECT_EQ(grid_read_header(g.file, h), 12u);
    EXPECT_EQ(h.ncols, 3.0f);
    EXPECT_EQ(h.xll, 10.5f);
    EXPECT_EQ(h.nodata, -9999.0f);
    EXPECT_EQ(h.stddev, 3.5f);
    EXPECT_EQ(std::ftell(g.file), 48) << "the stream stands at the first cell";
  }
  {
    // 10 bytes: ncols, nrows, and the two low bytes of xll.
    open_grid g(grid_bytes({2, 4, f32(0x12345678u)}, {}).substr(0, 10));
    grid_header h;
    h.nodata = 5;  // overwritten: the record is zeroed first
    // Only whole fields count, two of 10 bytes; the third's two bytes land in xll's low half, the
    // format being little-endian.
    EXPECT_EQ(grid_read_header(g.file, h), 2u);
    EXPECT_EQ(h.ncols, 2.0f);
    EXPECT_EQ(h.nrows, 4.0f);
    EXPECT_EQ(bits_of(h.xll), 0x00005678u) << "the missing high bytes stay zero";
    EXPECT_EQ(h.nodata, 0.0f);
  }
  {
    open_grid g("");
    grid_header h;
    EXPECT_EQ(grid_read_header(g.file, h), 0u);
    // An empty file leaves every field zero, so all six statistics load as +0.0.
    EXPECT_EQ(bits_of(grid_load_statistics(h)), std::vector<std::uint64_t>(6, 0));
  }
}

// The library's block read and the reference scan's cell by cell read alike.
TEST(GridFile, CellReadsNeedWholeCells) {
  // The header, one cell, and 2 bytes of another.
  open_grid g(grid_bytes(std::vector<float>(12, 0.0f), {1.5f, 2.5f}).substr(0, 54));
  grid_header h;
  grid_read_header(g.file, h);
  float v = 0;
  EXPECT_TRUE(read_cell(g.file, v));
  EXPECT_EQ(v, 1.5f);
  EXPECT_FALSE(read_cell(g.file, v));

  float cells[4];
  // The cell reads above moved the stream on, so it goes back to the first cell at byte 48; the 6
  // bytes there hold one whole cell and half another, and the block read counts only one.
  std::fseek(g.file, 48, SEEK_SET);
  EXPECT_EQ(grid_read_cells(g.file, cells, 4), 1u);
  EXPECT_EQ(cells[0], 1.5f);
}

TEST(GridFile, StatisticsWriteTouchesOnlyBytes24To47) {
  const std::string before = grid_bytes({1, 1, 2, 3, 4, -9999, 9, 9, 9, 9, 9, 9}, {42.0f, 43.0f});
  open_grid g(before);
  grid_header h;
  grid_read_header(g.file, h);
  grid_store_statistics({1, 42, 42, 42, 42, 0}, h);
  ASSERT_TRUE(grid_seek_statistics(g.file));
  EXPECT_EQ(grid_write_statistics(g.file, h), 6u);
  std::fclose(g.file);
  g.file = nullptr;
  const std::string after = read_file(g.path);
  EXPECT_EQ(after, grid_bytes({1, 1, 2, 3, 4, -9999, 1, 42, 42, 42, 42, 0}, {42.0f, 43.0f}));
}

TEST(GridFile, StatisticsWriteExtendsAShortFileWithZeros) {
  open_grid g("\x01\x02\x03\x04\x05");
  grid_header h;
  grid_read_header(g.file, h);
  grid_store_statistics({0, 0, 0, 0, 1, 2}, h);
  ASSERT_TRUE(grid_seek_statistics(g.file));
  // Byte 24 lies past the 5-byte end; writing there fills the gap with 19 zeros and leaves the
  // file 48 bytes long.
  EXPECT_EQ(grid_write_statistics(g.file, h), 6u);
  std::fclose(g.file);
  g.file = nullptr;
  const std::string after = read_file(g.path);
  EXPECT_EQ(after, std::string("\x01\x02\x03\x04\x05", 5) + std::string(19, '\0') +
                       grid_bytes({0, 0, 0, 0, 1, 2}, {}));
}

}  // namespace

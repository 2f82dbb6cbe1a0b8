#include "tool/full_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "grid/grid_file.h"
#include "test_util.h"

namespace {

struct opened {
  std::FILE* file = nullptr;
  grid_header header;
  grid_statistics stats;
};

opened open_for_scan(const std::string& path) {
  opened o;
  o.file = std::fopen(path.c_str(), "r+b");
  grid_read_header(o.file, o.header);
  o.stats = grid_load_statistics(o.header);
  return o;
}

rescan_result rescan_file(opened& o, const std::string& name) {
  return rescan(o.file, name, o.header, grid_count(o.header.ncols), grid_count(o.header.nrows),
                o.stats);
}

std::vector<float> header(float ncols, float nrows) {
  return {ncols, nrows, 0, 0, 1, -9999, 7, 7, 7, 7, 7, 7};
}

TEST(Rescan, StoresTheBlockAndReturnsTheReopenedStream) {
  temp_dir dir;
  const std::string path = dir.write("g", grid_bytes(header(2, 1), {2.5f, -1.0f, 99.0f}));
  opened o = open_for_scan(path);
  const rescan_result r = rescan_file(o, path);
  ASSERT_EQ(r.status, rescan_status::done);
  ASSERT_NE(o.file, nullptr);
  std::fclose(o.file);
  EXPECT_EQ(o.stats.nvalid, 2.0);
  EXPECT_EQ(o.stats.sum, 1.5);
  // The statistics block is in the file, and nothing else changed. The file is
  // closed first, so this does not see whether rescan flushed before it
  // returned: the end-to-end case a_write_back_lost_on_flush_exits_3 does.
  EXPECT_EQ(read_file(path), grid_bytes({2, 1, 0, 0, 1, -9999, 2, -1, 2.5f, 1.5f, 0.75f,
                                         static_cast<float>(o.stats.stddev)},
                                        {2.5f, -1.0f, 99.0f}));
}

TEST(Rescan, AReadFailureWritesNothing) {
  temp_dir dir;
  const std::string before = grid_bytes(header(4, 3), std::vector<float>(10, 1.0f));
  const std::string path = dir.write("g", before);
  opened o = open_for_scan(path);
  const rescan_result r = rescan_file(o, path);
  std::fclose(o.file);
  EXPECT_EQ(r.status, rescan_status::read_failed);
  EXPECT_EQ(r.scan.row, 3);
  EXPECT_EQ(r.scan.column, 3);
  EXPECT_EQ(read_file(path), before);
}

TEST(Rescan, AFailedReopenIsASeekFailure) {
  temp_dir dir;
  const std::string before = grid_bytes(header(1, 1), {5.0f});
  const std::string path = dir.write("g", before);
  opened o = open_for_scan(path);
  // The grid is reopened under its name for the write-back: a name that no
  // longer opens fails there, and nothing is written.
  const rescan_result r = rescan_file(o, dir.path("gone"));
  EXPECT_EQ(r.status, rescan_status::seek_failed);
  EXPECT_EQ(o.file, nullptr);
  EXPECT_EQ(read_file(path), before);
}

// The exit status of a read failure is the row: whole on Windows, capped at
// 255 where the status has 8 bits (row 256 would otherwise read as success).
TEST(FullScanDeathTest, ReadFailureExitsWithTheRow) {
  temp_dir dir;
  const struct {
    std::int32_t row;
    int status;
  } cases[] = {
      {3, 3},
#ifdef _WIN32
      {300, 300},
      {256, 256},
#else
      {300, 255},
      {256, 255},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string path =
        dir.write("g", grid_bytes(header(1, static_cast<float>(c.row)),
                                  std::vector<float>(static_cast<std::size_t>(c.row) - 1, 1.0f)));
    EXPECT_EXIT(
        {
          opened o = open_for_scan(path);
          full_scan(o.file, path, o.header, 1, c.row, o.stats);
        },
        testing::ExitedWithCode(c.status), "");
  }
}

}  // namespace

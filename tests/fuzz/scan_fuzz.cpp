// Differential fuzzing of the scan and the write-back.
//
// Input: one mode byte (bit 0: full scan, else report), then the bytes of a
// grid file. Checks that
//  - the block scan agrees with the cell-by-cell definition: the same failing
//    cell, or the same accumulator bit for bit;
//  - a report (open, header read) changes no byte of the file;
//  - a full scan changes no byte outside 24..47 (a file shorter than 48 bytes
//    grows to 48, zero-filled up to byte 24) and stores exactly the block that
//    the cell-by-cell definition yields.
// Any disagreement aborts, which libFuzzer reports as a finding.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"
#include "grid/stat_accumulator.h"
#include "reference_scan.h"
#include "tool/full_scan.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "scan_fuzz: %s\n", what);
  std::abort();
}

const std::string& work_file() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("varnimoc-fuzz-" + std::to_string(getpid()) + ".grid");
    std::atexit([] { std::remove(work_file().c_str()); });
    return p.string();
  }();
  return path;
}

void put(const std::string& bytes) {
  std::ofstream out(work_file(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get() {
  std::ifstream in(work_file(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool full = (data[0] & 1) != 0;
  const std::string before(reinterpret_cast<const char*>(data) + 1, size - 1);
  put(before);

  const scan_outcome fast = scan_file(work_file(), grid_scan);
  const scan_outcome plain = scan_file(work_file(), reference_scan);
  if (fast.result.complete != plain.result.complete) finding("scans end differently");
  if (!plain.result.complete) {
    if (fast.result.row != plain.result.row || fast.result.column != plain.result.column) {
      finding("scans fail at different cells");
    }
  } else if (!same_bits(fast.acc.count, plain.acc.count) ||
             !same_bits(fast.acc.sum, plain.acc.sum) ||
             !same_bits(fast.acc.sumsq, plain.acc.sumsq) ||
             !same_bits(fast.acc.minimum, plain.acc.minimum) ||
             !same_bits(fast.acc.maximum, plain.acc.maximum)) {
    finding("scans accumulate differently");
  }

  // The tool's own path: open for update, read the header, then a rescan.
  std::FILE* grid = std::fopen(work_file().c_str(), "r+b");
  if (grid == nullptr) finding("cannot open the work file for update");
  grid_header header;
  grid_read_header(grid, header);
  grid_statistics stats = grid_load_statistics(header);
  rescan_result r;
  if (full) {
    r = rescan(grid, work_file(), header, grid_count(header.ncols), grid_count(header.nrows),
               stats);
  }
  if (grid != nullptr) std::fclose(grid);
  const std::string after = get();

  if (!full || r.status != rescan_status::done) {
    if (after != before) finding("a run that stored nothing changed the file");
    if (full && r.status != rescan_status::read_failed) finding("unexpected write-back failure");
    return 0;
  }
  // A full scan: the block holds the cell-by-cell results, nothing else changed.
  grid_statistics expected;
  stat_finish(plain.acc, expected);
  grid_header expected_header;
  grid_store_statistics(expected, expected_header);
  const float block[] = {expected_header.nvalid, expected_header.minimum, expected_header.maximum,
                         expected_header.sum,    expected_header.average, expected_header.stddev};
  if (after.size() != std::max<std::size_t>(before.size(), 48)) finding("the file size changed");
  // The host is little-endian, as the format.
  if (std::memcmp(after.data() + 24, block, sizeof block) != 0) {
    finding("the stored block is wrong");
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i >= 24 && i < 48) continue;
    const char was = i < before.size() ? before[i] : '\0';
    if (after[i] != was) finding("a byte outside the block changed");
  }
  return 0;
}

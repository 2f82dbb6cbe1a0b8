// Writes a benchmark grid:
//   make_grid <file> <cols> <rows> <nodata share> <seed> [elevation|zero-mean|eighth-nodata]
// Cells are elevations drawn uniformly from [0, 4000), or values of mean zero
// triangular on [-300, 300] (the difference of two uniform draws from
// [0, 300)), with full binary32 precision; each cell is no-data (-9999) with
// the given probability. eighth-nodata: elevations, and besides every eighth
// cell of a row (columns 0, 8, 16, ...) no-data, so that with a multiple of 8
// columns one lane of eight is never valid. The stored statistics block is
// zero.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "grid/grid_file.h"

namespace {

// splitmix64: fast, and the same stream on every platform for a given seed.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: make_grid <file> <cols> <rows> <nodata share> <seed> "
                 "[elevation|zero-mean|eighth-nodata]\n");
    return 2;
  }
  const std::string kind = argc == 7 ? argv[6] : "elevation";
  const bool zero_mean = kind == "zero-mean";
  const bool eighth = kind == "eighth-nodata";
  if (!zero_mean && !eighth && kind != "elevation") {
    std::fprintf(stderr, "make_grid: unknown kind %s\n", kind.c_str());
    return 2;
  }
  const long cols = std::strtol(argv[2], nullptr, 10);
  const long rows = std::strtol(argv[3], nullptr, 10);
  const double share = std::strtod(argv[4], nullptr);
  std::uint64_t state = std::strtoull(argv[5], nullptr, 10);
  if (cols < 1 || rows < 1 || cols > 1L << 24 || share < 0 || share > 1) {
    std::fprintf(stderr, "make_grid: bad size or share\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const float nodata = -9999.0f;
  grid_header h;
  h.ncols = static_cast<float>(cols);
  h.nrows = static_cast<float>(rows);
  h.cellsize = 1.0f;
  h.nodata = nodata;
  // The header record holds the fields in file order, and the host's byte
  // order is the file's.
  static_assert(std::endian::native == std::endian::little, "writes host floats as they are");
  bool ok = std::fwrite(&h, sizeof h, 1, out) == 1;
  const auto threshold = static_cast<std::uint64_t>(share * 18446744073709551615.0);
  std::vector<float> row(static_cast<std::size_t>(cols));
  for (long r = 0; r < rows && ok; ++r) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      float& v = row[column];
      const std::uint64_t a = next(state);
      const std::uint64_t b = next(state);
      if (zero_mean) {
        const std::uint64_t c = next(state);
        v = b < threshold ? nodata
                          : static_cast<float>(a >> 40) * (300.0f / 16777216.0f) -
                                static_cast<float>(c >> 40) * (300.0f / 16777216.0f);
      } else {
        v = b < threshold ? nodata : static_cast<float>(a >> 40) * (4000.0f / 16777216.0f);
      }
      if (eighth && column % 8 == 0) v = nodata;
    }
    ok = std::fwrite(row.data(), sizeof(float), row.size(), out) == row.size();
  }
  ok = std::fclose(out) == 0 && ok;
  if (!ok) std::perror(argv[1]);
  return ok ? 0 : 1;
}

#ifndef VARNIMOC_BENCH_GRID_CELLS_H_
#define VARNIMOC_BENCH_GRID_CELLS_H_

// What the kernel benchmarks share: a whole grid's cells in memory, read
// block by block as a full scan reads them.

#include <cstddef>
#include <cstdio>
#include <vector>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"

// Reads the header and every cell of the grid at `path`; false, with a
// message that names `program`, if the file cannot be read or holds no cell.
inline bool read_grid_cells(const char* program, const char* path, grid_header& header,
                            std::vector<float>& cells) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr || grid_read_header(in, header) != grid_header_fields) {
    if (in != nullptr) std::fclose(in);
    std::fprintf(stderr, "%s: cannot read %s\n", program, path);
    return false;
  }
  std::vector<float> block(grid_scan_block_cells);
  for (std::size_t got; (got = grid_read_cells(in, block.data(), block.size())) > 0;) {
    cells.insert(cells.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  std::fclose(in);
  if (cells.empty()) {
    std::fprintf(stderr, "%s: no cells in %s\n", program, path);
    return false;
  }
  return true;
}

#endif  // VARNIMOC_BENCH_GRID_CELLS_H_

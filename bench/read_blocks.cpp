// The floor for a scan: reads a file in blocks of the scan's size and does
// nothing else. read_blocks <file>

#include <cstdio>
#include <memory>

#include "grid/grid_file.h"
#include "grid/grid_scan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_blocks <file>\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  constexpr std::size_t block = grid_scan_block_cells * grid_cell_size;
  const auto buffer = std::make_unique<unsigned char[]>(block);
  unsigned long long total = 0;
  unsigned check = 0;
  std::size_t got = 0;
  while ((got = std::fread(buffer.get(), 1, block, in)) > 0) {
    total += got;
    check ^= buffer[got - 1];  // keeps the reads from being optimised away
  }
  std::fclose(in);
  std::printf("%llu bytes (%u)\n", total, check);
  return 0;
}

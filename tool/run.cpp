#include "tool/run.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "grid/grid_file.h"
#include "grid/grid_statistics.h"
#include "grid/x86_arith.h"
#include "tool/console.h"
#include "tool/exit_status.h"
#include "tool/full_scan.h"

// Every text printed here is fixed and matched byte for byte by users and
// scripts, blanks, "\r\n" and spelling included: do not tidy them. Results of
// printf are ignored on purpose; output failures are not reported.

namespace {

constexpr const char* full_keyword = "full";

// A name is a C string: an answer holding a zero byte ends there.
std::string answer_name(const std::optional<std::string>& answer) {
  return answer ? std::string(answer->c_str()) : std::string();
}

// Opens the grid for update, asking for another name while the open fails.
// An empty answer, or the end of input, gives up with status 1.
std::FILE* open_grid(std::string& grid_name) {
  std::FILE* grid = nullptr;
  while ((grid = std::fopen(grid_name.c_str(), "r+b")) == nullptr) {
    std::printf("error opening %s \r\n", grid_name.c_str());
    std::printf("please enter input file name: ");
    grid_name = answer_name(read_line(stdin));
    if (grid_name.empty()) fail_quietly(exit_no_grid);
    std::printf("\r\n");
  }
  return grid;
}

void print_geometry(const std::string& grid_name, const grid_header& header) {
  std::printf("\nstatistics for %s\n", grid_name.c_str());
  std::printf("ncols         : %lg\n", x86_widen(header.ncols));
  std::printf("nrows         : %lg\n", x86_widen(header.nrows));
  std::printf("xll           : %lg\n", x86_widen(header.xll));
  std::printf("yll           : %lg\n", x86_widen(header.yll));
  std::printf("cellsize      : %lg\n", x86_widen(header.cellsize));
  std::printf("Nodata-value  : %lg\n\n", x86_widen(header.nodata));
}

void print_statistics(const grid_statistics& stats) {
  std::printf("number of valid values : %lg \n", stats.nvalid);
  std::printf("Minimum                : %lg \n", stats.minimum);
  std::printf("Maximum                : %lg \n", stats.maximum);
  std::printf("Sum                    : %lg \n", stats.sum);
  std::printf("average                : %lg \n", stats.average);
  std::printf("standard deviation     : %lg \n", stats.stddev);
}

}  // namespace

int run(int argc, char** argv) {
  std::printf("\ncalculating the statistics of a grid \n\n");

  std::string grid_name;
  if (argc < 2) {
    std::printf("usage: varnimoc <grid> [full]\n");
    std::printf("\ninput grid name: ");
    // End of input counts as an empty answer: the open of "" fails and the
    // retry prompt follows.
    grid_name = answer_name(read_line(stdin));
    std::printf("\n");
  } else {
    grid_name = argv[1];
  }
  // The mode counts only when it is the last of exactly two arguments.
  const std::string mode_arg = argc == 3 ? argv[2] : "";

  std::FILE* grid = open_grid(grid_name);
  grid_header header;
  grid_read_header(grid, header);  // a short header reads as zeros; not an error
  const std::int32_t col_count = grid_count(header.ncols);
  const std::int32_t row_count = grid_count(header.nrows);
  grid_statistics stats = grid_load_statistics(header);

  print_geometry(grid_name, header);
  if (mode_arg == full_keyword) {
    full_scan(grid, grid_name, header, col_count, row_count, stats);
  }
  print_statistics(stats);
  std::printf("\n");
  std::fclose(grid);  // result ignored: a full scan has already flushed its write
  return exit_ok;
}

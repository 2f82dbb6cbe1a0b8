// The accumulator over an in-memory block of cells: the block form that scans
// use, against one stat_add per valid cell.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "grid/stat_accumulator.h"

namespace {

constexpr float nodata = -9999.0f;

// 1 Mi cells of elevations in [0, 4000), 10% no-data, from a fixed seed.
const std::vector<float>& cells() {
  static const std::vector<float> values = [] {
    std::vector<float> v(1 << 20);
    std::uint64_t state = 42;
    for (float& x : v) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const auto r = static_cast<std::uint32_t>(state >> 33);
      x = r % 10 == 0 ? nodata : static_cast<float>(r >> 7) * (4000.0f / 16777216.0f);
    }
    return v;
  }();
  return values;
}

void add_cells(benchmark::State& state) {
  const std::vector<float>& v = cells();
  for (auto _ : state) {
    stat_accumulator acc;
    stat_reset(acc);
    stat_add_cells(acc, v.data(), v.size(), nodata);
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(v.size() * sizeof(float)));
}
BENCHMARK(add_cells);

void add_one_by_one(benchmark::State& state) {
  const std::vector<float>& v = cells();
  for (auto _ : state) {
    stat_accumulator acc;
    stat_reset(acc);
    for (float x : v) {
      if (!(x == nodata)) stat_add(acc, x);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(v.size() * sizeof(float)));
}
BENCHMARK(add_one_by_one);

}  // namespace

BENCHMARK_MAIN();

// The accumulator over an in-memory block of cells: the block form that scans
// use, against one stat_add per valid cell; and its two chunk kernels alone,
// from sums as large as halfway through a scan of a 1 GiB grid of such cells.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "grid/stat_accumulator.h"
#include "grid/stat_chunk.h"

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

// Halfway through 2^28 cells of the kind above: sums far larger than the
// values, which then round to the sums' unit, with ties.
constexpr stat_sums halfway{2.4e11, 6.4e17};

template <bool by_binade>
void chunks(benchmark::State& state) {
  if (by_binade && !stat_chunk_by_binade_supported()) {
    state.SkipWithError("the processor lacks AVX-512 or BMI2");
    return;
  }
  const std::vector<float>& v = cells();
  for (auto _ : state) {
    stat_sums sums = halfway;
    for (std::size_t at = 0; at < v.size(); at += stat_chunk_size) {
      stat_chunk_summary summary;
      if constexpr (by_binade) {
        if (!stat_chunk_by_binade(sums, v.data() + at, stat_chunk_size, nodata, summary)) {
          state.SkipWithError("a chunk was refused");
          return;
        }
      } else {
        summary = stat_chunk_in_order(sums, v.data() + at, stat_chunk_size, nodata);
      }
      benchmark::DoNotOptimize(summary);
    }
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(v.size() * sizeof(float)));
}
BENCHMARK(chunks<false>)->Name("chunks_in_order");
BENCHMARK(chunks<true>)->Name("chunks_by_binade");

}  // namespace

BENCHMARK_MAIN();

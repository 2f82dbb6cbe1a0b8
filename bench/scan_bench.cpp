// The accumulator over an in-memory block of cells: the block form that scans
// use, against one stat_add per valid cell; and each chunk kernel alone, from
// sums as large as halfway through a scan of a 1 GiB grid of such cells, on
// elevations and on values of mean zero.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "grid/stat_accumulator.h"
#include "grid/stat_chunk.h"

namespace {

constexpr float nodata = -9999.0f;

std::uint32_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  return static_cast<std::uint32_t>(state >> 33);
}

// 1 Mi cells of elevations in [0, 4000), 10% no-data, from a fixed seed.
const std::vector<float>& cells() {
  static const std::vector<float> values = [] {
    std::vector<float> v(1 << 20);
    std::uint64_t state = 42;
    for (float& x : v) {
      const std::uint32_t r = next_random(state);
      x = r % 10 == 0 ? nodata : static_cast<float>(r >> 7) * (4000.0f / 16777216.0f);
    }
    return v;
  }();
  return values;
}

// 1 Mi cells triangular on [-300, 300] (the sum of two uniform values), 10%
// no-data: a sum that wanders around zero.
const std::vector<float>& zero_mean_cells() {
  static const std::vector<float> values = [] {
    std::vector<float> v(1 << 20);
    std::uint64_t state = 7;
    for (float& x : v) {
      const std::uint32_t r = next_random(state);
      const auto a = static_cast<float>(r >> 8) * (300.0f / 8388608.0f);
      const auto b = static_cast<float>(next_random(state) >> 8) * (300.0f / 8388608.0f);
      x = r % 10 == 0 ? nodata : a - b;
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

// Halfway through 2^28 cells of each kind: sums far larger than the values,
// which then round to the sums' unit, with ties.
constexpr stat_sums halfway{2.4e11, 6.4e14};
constexpr stat_sums zero_mean_halfway{-1.3e6, 1.8e12};

// One kernel alone, chunk after chunk.
void chunks(benchmark::State& state, const stat_kernel_info* kernel, bool zero_mean) {
  if (!stat_kernel_supported(kernel->kernel)) {
    state.SkipWithError("the processor does not run this kernel");
    return;
  }
  const std::vector<float>& v = zero_mean ? zero_mean_cells() : cells();
  for (auto _ : state) {
    stat_sums sums = zero_mean ? zero_mean_halfway : halfway;
    float bound = 0.0f;
    for (std::size_t at = 0; at < v.size(); at += stat_chunk_size) {
      const stat_chunk_summary summary =
          kernel->run(sums, v.data() + at, std::min(stat_chunk_size, v.size() - at), nodata, bound);
      benchmark::DoNotOptimize(summary);
    }
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(v.size() * sizeof(float)));
}

}  // namespace

// Each row of the table of kernels as "chunks_<name>" on elevations, then
// each as "zero_mean_chunks_<name>".
int main(int argc, char** argv) {
  for (const bool zero_mean : {false, true}) {
    for (const stat_kernel_info& kernel : stat_kernels) {
      const std::string name =
          std::string(zero_mean ? "zero_mean_chunks_" : "chunks_") + kernel.name;
      benchmark::RegisterBenchmark(name.c_str(), chunks, &kernel, zero_mean);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Differential fuzzing of the chunk kernels.
//
// Input: the running sum (8 bytes) and sum of squares (8 bytes) before the
// chunk, the no-data value (4 bytes), then up to stat_chunk_size cells; all
// little-endian. Checks that the in-order kernel adds the valid cells exactly
// as the one-by-one definition does, and that every other kernel of the table
// of kernels (stat_kernels) that the processor runs gives the same sums bit for bit and the same
// summary. Any disagreement aborts, which libFuzzer reports as a finding.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "grid/stat_chunk.h"
#include "reference_scan.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "chunk_fuzz: %s\n", what);
  std::abort();
}

template <typename T>
T take(const std::uint8_t* bytes) {
  using raw = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  raw r = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) r |= static_cast<raw>(bytes[i]) << (8 * i);
  return std::bit_cast<T>(r);
}

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t head = 20;
  if (size < head) return 0;
  // Only sums that a scan can reach: arithmetic never yields a signalling
  // NaN, so any NaN is made quiet; and a sum of squares that starts at +0.0
  // never becomes -0.0. (No-data cells enter the sums as -0.0 and +0.0,
  // which would quiet a signalling NaN and turn -0.0 into +0.0.)
  auto quiet = [](double v) {
    return v != v ? std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | (1ull << 51)) : v;
  };
  const double sumsq = quiet(take<double>(data + 8));
  const stat_sums start{quiet(take<double>(data)), sumsq == 0.0 ? 0.0 : sumsq};
  const float nodata = take<float>(data + 16);
  std::vector<float> cells;
  for (std::size_t at = head; at + 4 <= size && cells.size() < stat_chunk_size; at += 4) {
    cells.push_back(take<float>(data + at));
  }

  const stat_sums reference = reference_sums(start, cells.data(), cells.size(), nodata);
  stat_sums ordered = start;
  const stat_chunk_summary expected =
      stat_chunk_in_order(ordered, cells.data(), cells.size(), nodata);
  if (!same(ordered.sum, reference.sum) || !same(ordered.sumsq, reference.sumsq)) {
    finding("the in-order kernel sums differently");
  }

  // The bound carried in from earlier chunks: the fuzzer picks it from the
  // input's first cell, so that words both within it and beyond it come up.
  const float bound = cells.empty() ? 0.0f : std::fabs(cells.front());
  for (const stat_kernel_info& k : stat_kernels) {
    if (k.kernel == stat_kernel::in_order || !stat_kernel_supported(k.kernel)) continue;
    stat_sums sums = start;
    float carried = bound <= std::numeric_limits<float>::max() ? bound : 0.0f;
    const stat_chunk_summary summary = k.run(sums, cells.data(), cells.size(), nodata, carried);
    if (!same(sums.sum, reference.sum) || !same(sums.sumsq, reference.sumsq)) {
      finding("a kernel sums differently");
    }
    // Which zero is an extreme is settled by the accumulator, not here.
    if (summary.valid != expected.valid ||
        !(same(summary.low, expected.low) || (summary.low == 0 && expected.low == 0)) ||
        !(same(summary.high, expected.high) || (summary.high == 0 && expected.high == 0))) {
      finding("a kernel summarises differently");
    }
  }
  return 0;
}

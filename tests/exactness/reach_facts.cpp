// The reach of doc/exactness.md, point 15, as binade_of computes it, for
// every L = b / u with a 24-bit significand at the exponents -60 to 46 (with
// --stride 1; else every stride-th significand): where the reach is not 0,
// it exceeds 64 (L + 1/2) + L + 32, what a word can move the sum with L + 32
// units to spare, and L < 2^51 / 65; where it is 0, L is beyond that.
//   reach_facts [--stride N] [--threads T]
// Prints the number of L checked and of failures; exits 1 on a failure.

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grid/stat_chunk_binade.h"

namespace {

constexpr int lowest = -60;
constexpr int highest = 46;

std::atomic<std::uint64_t> failures{0};
std::atomic<std::uint64_t> checked{0};
std::mutex report_lock;

void fail(double largest, std::int64_t reach, const char* what) {
  if (failures.fetch_add(1) < 20) {
    const std::lock_guard<std::mutex> lock(report_lock);
    std::printf("L = %a, reach %" PRId64 ": %s\n", largest, reach, what);
  }
}

// The exponents E = lowest + t, lowest + t + threads, ...: L = m 2^E.
void check_exponents(int t, int threads, std::uint32_t stride) {
  std::uint64_t count = 0;
  for (int e = lowest + t; e <= highest; e += threads) {
    for (std::uint32_t m = 1u << 23; m < 1u << 24; m += stride) {
      // Next to the sum 1.5, u = 2^-52: the bound m 2^(E - 52), a normal
      // binary32 number, gives L = m 2^E.
      const float bound = std::ldexp(static_cast<float>(m), e - 52);
      const double largest = std::ldexp(static_cast<double>(m), e);
      const stat_binade::binade b = stat_binade::binade_of(1.5, bound);
      ++count;
      if (b.largest != largest) fail(largest, b.reach, "binade_of's L is not b / u");
      // 65 L and 65 (L + 1) - 1: exact, 31 significant bits at most.
      const double most = 65.0 * largest;
      if (b.reach == 0) {
        if (most < 0x1p51 - 66.0) fail(largest, b.reach, "no reach for an L below 2^51 / 65");
        continue;
      }
      // reach > 65 (L + 1) - 1 = 64 (L + 1/2) + L + 32, that is reach - 64 > 65 L.
      if (!(static_cast<double>(b.reach - 64) > most)) {
        fail(largest, b.reach, "the reach does not exceed 64 (L + 1/2) + L + 32");
      }
      if (!(most < 0x1p51)) fail(largest, b.reach, "a reach for an L from 2^51 / 65 on");
    }
  }
  checked += count;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t stride = 1;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--stride") {
      stride = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else {
      argc = 0;
    }
  }
  if (argc % 2 != 1 || stride == 0 || threads <= 0) {
    std::fprintf(stderr, "usage: reach_facts [--stride N] [--threads T]\n");
    return 2;
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(check_exponents, t, threads, stride);
  for (std::thread& t : pool) t.join();
  std::printf("reach_facts: %" PRIu64 " L, 24-bit significands at stride %" PRIu32
              ", exponents %d to %d, %" PRIu64 " failures\n",
              checked.load(), stride, lowest, highest, failures.load());
  // Every significand of the stride at every exponent, none left out.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(highest - lowest + 1) * (((1u << 23) + stride - 1) / stride);
  if (checked.load() != expected) {
    std::printf("reach_facts: %" PRIu64 " L checked where %" PRIu64 " were due\n", checked.load(),
                expected);
    return 1;
  }
  return failures.load() == 0 ? 0 : 1;
}

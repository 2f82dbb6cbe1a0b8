// The arithmetic facts of doc/exactness.md, points 7 to 11, value by value,
// over every finite binary32 y (with --stride 1) or every stride-th bit
// pattern: each fact as the processor computes it, against y's r, a and ties
// worked out exactly in integers from y's significand and exponent.
//   rounding_facts [--stride N] [--threads T]
// Prints the number of values checked and of failures; exits 1 on a failure.
//
// Built with -frounding-math: the check of point 9 adds under rounding
// downwards, block by block, and the compiler must not fold or move those
// additions across the change of mode.

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <xmmintrin.h>
#define VARNIMOC_CHECK_CONVERSION 1
#endif

namespace {

// y's r (nearest integer, ties to even), a = floor(y + 1/2), whether y is a
// tie, and y - r and y - a, all exact. r and a are binary32 integers: below
// 2^24 in magnitude, or y itself.
struct exact {
  double r;
  double a;
  bool tie;
  double rest_r;  // y - r
  double rest_a;  // y - a
  bool r_odd;
  bool a_odd;
};

exact exact_of(std::uint32_t bits) {
  const bool negative = (bits >> 31) != 0;
  const auto field = static_cast<int>((bits >> 23) & 0xFF);
  const std::int64_t m = field == 0 ? (bits & 0x7FFFFF) : ((bits & 0x7FFFFF) | 0x800000);
  const int e = field == 0 ? -149 : field - 150;  // |y| = m 2^e
  const std::int64_t signed_m = negative ? -m : m;
  exact x{};
  if (e >= 0) {  // an integer: r = a = y
    const double y = std::ldexp(static_cast<double>(signed_m), e);
    x.r = y;
    x.a = y;
    x.r_odd = e == 0 && (m & 1) != 0;
    x.a_odd = x.r_odd;
    return x;
  }
  const int shift = -e;
  if (shift > 25) {  // |y| < 2^24 2^-26 = 1/4: r = a = 0
    const double y = std::ldexp(static_cast<double>(signed_m), e);
    x.rest_r = y;
    x.rest_a = y;
    return x;
  }
  const std::int64_t q = signed_m >> shift;  // floor(y), an arithmetic shift
  const std::int64_t rem = signed_m - q * (std::int64_t{1} << shift);  // 0 to 2^shift - 1
  const std::int64_t half = std::int64_t{1} << (shift - 1);
  const std::int64_t a = q + (rem >= half ? 1 : 0);
  std::int64_t r = rem < half ? q : rem > half ? q + 1 : (q % 2 == 0 ? q : q + 1);
  x.tie = rem == half;
  x.r = static_cast<double>(r);
  x.a = static_cast<double>(a);
  x.rest_r = std::ldexp(static_cast<double>(signed_m - r * (std::int64_t{1} << shift)), e);
  x.rest_a = std::ldexp(static_cast<double>(signed_m - a * (std::int64_t{1} << shift)), e);
  x.r_odd = (r & 1) != 0;
  x.a_odd = (a & 1) != 0;
  return x;
}

#if defined(VARNIMOC_CHECK_CONVERSION)
// The lowest bit of the conversion to a 32-bit integer, as the kernels
// convert (0x80000000 out of range).
bool converted_odd(float integer) { return (_mm_cvtss_si32(_mm_set_ss(integer)) & 1) != 0; }
#endif

std::atomic<std::uint64_t> failures{0};
std::atomic<std::uint64_t> checked{0};
std::mutex report_lock;

void fail(std::uint32_t bits, const char* what) {
  if (failures.fetch_add(1) < 20) {
    const std::lock_guard<std::mutex> lock(report_lock);
    float y;
    std::memcpy(&y, &bits, sizeof y);
    std::printf("y = %a (0x%08" PRIx32 "): %s\n", static_cast<double>(y), bits, what);
  }
}

constexpr std::size_t block = 1 << 14;
constexpr float below_half = 0x1.fffffep-2f;  // 1/2 - 2^-25 (point 10)

// Checks the bit patterns first, first + stride, ..., below `end`, of which
// the finite ones, `block` at a time.
void check_range(std::uint64_t first, std::uint64_t end, std::uint64_t stride) {
  std::vector<float> ys(block);
  std::vector<std::uint32_t> pattern(block);
  std::vector<float> down(block);  // RD32(y + 1/2)
  std::uint64_t count = 0;
  for (std::uint64_t at = first; at < end;) {
    std::size_t n = 0;
    for (; n < block && at < end; at += stride) {
      const auto bits = static_cast<std::uint32_t>(at);
      if (((bits >> 23) & 0xFF) == 0xFF) continue;  // infinity or NaN
      pattern[n] = bits;
      std::memcpy(&ys[n], &bits, sizeof(float));
      ++n;
    }
    // Point 9's addition, rounded downwards.
    std::fesetround(FE_DOWNWARD);
    asm volatile("" ::: "memory");
    for (std::size_t i = 0; i < n; ++i) down[i] = ys[i] + 0.5f;
    asm volatile("" ::: "memory");
    std::fesetround(FE_TONEAREST);
    asm volatile("" ::: "memory");
    for (std::size_t i = 0; i < n; ++i) {
      const float y = ys[i];
      const std::uint32_t bits = pattern[i];
      const exact x = exact_of(bits);
      // Point 7: r, and y - r exact in binary32, at most 1/2; at a tie r is even.
      const float r = std::nearbyint(y);
      if (static_cast<double>(r) != x.r) fail(bits, "r is not y rounded to the nearest, even");
      const float rest_r = y - r;
      if (static_cast<double>(rest_r) != x.rest_r) fail(bits, "y - r is not exact");
      if (std::fabs(x.rest_r) > 0.5) fail(bits, "|y - r| > 1/2");
      if ((std::fabs(rest_r) == 0.5f) != x.tie) fail(bits, "a tie is not |y - r| = 1/2");
      if (x.tie && x.r_odd) fail(bits, "r is odd at a tie");
      // Point 8: a = r off ties; at a tie r + 1 above r, r below; y - a exact,
      // strictly within 1/2 off ties, -1/2 at a tie; at a tie a odd iff above r.
      if (!x.tie && x.a != x.r) fail(bits, "a differs from r off a tie");
      if (x.tie && x.a != x.r + (x.rest_r > 0 ? 1.0 : 0.0)) fail(bits, "a at a tie");
      const float a = static_cast<float>(x.a);  // a binary32 integer
      const float rest_a = y - a;
      if (static_cast<double>(rest_a) != x.rest_a) fail(bits, "y - a is not exact");
      if (x.tie ? rest_a != -0.5f : !(std::fabs(rest_a) < 0.5f)) fail(bits, "y - a");
      if (x.tie && x.a_odd != (x.rest_r > 0)) fail(bits, "a's parity at a tie");
      // Point 9: floor(RD32(y + 1/2)) = a.
      if (static_cast<double>(std::floor(down[i])) != x.a) fail(bits, "floor(RD32(y + 1/2))");
      // Point 10: for y >= 0, floor(RN32(y + c)) = a, c = 1/2 - 2^-25.
      if ((bits >> 31) == 0 && static_cast<double>(std::floor(y + below_half)) != x.a) {
        fail(bits, "floor(RN32(y + c))");
      }
#if defined(VARNIMOC_CHECK_CONVERSION)
      // Point 11: a step's parity is the lowest bit of its conversion.
      if (converted_odd(r) != x.r_odd) fail(bits, "r's conversion has another parity");
      if (converted_odd(a) != x.a_odd) fail(bits, "a's conversion has another parity");
#endif
    }
    count += n;
  }
  checked += count;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t stride = 1;
  unsigned threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--stride") {
      stride = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--threads") {
      threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      argc = 0;
    }
  }
  if (argc % 2 != 1 || stride == 0 || threads == 0) {
    std::fprintf(stderr, "usage: rounding_facts [--stride N] [--threads T]\n");
    return 2;
  }
  // Point 10's counterexample for a negative y: y = -1/2 gives RN32(-2^-25),
  // whose floor is -1, not floor(-1/2 + 1/2) = 0.
  volatile float minus_half = -0.5f;
  if (std::floor(minus_half + below_half) != -1.0f) {
    std::printf("y = -1/2: floor(RN32(y + c)) is not -1\n");
    ++failures;
  }
  // The patterns split into one interleaved share a thread.
  const std::uint64_t patterns = std::uint64_t{1} << 32;
  const std::uint64_t share = (patterns / threads / stride + 1) * stride;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    const std::uint64_t first = t * share;
    const std::uint64_t end = std::min(patterns, first + share);
    pool.emplace_back(check_range, first, end, stride);
  }
  for (std::thread& t : pool) t.join();
  std::printf("rounding_facts: %" PRIu64 " finite binary32 values (bit patterns at stride %" PRIu64
              "), %" PRIu64 " failures\n",
              checked.load(), stride, failures.load());
  // Every finite pattern, that is all 2^32 but the 2^24 of exponent 255; a
  // sample checks some.
  const std::uint64_t finite = patterns - (std::uint64_t{1} << 24);
  if (checked.load() == 0 || (stride == 1 && checked.load() != finite)) {
    std::printf("rounding_facts: %" PRIu64 " values checked where %" PRIu64 " were due\n",
                checked.load(), stride == 1 ? finite : patterns / stride);
    return 1;
  }
  return failures.load() == 0 ? 0 : 1;
}

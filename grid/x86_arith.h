#ifndef VARNIMOC_GRID_X86_ARITH_H_
#define VARNIMOC_GRID_X86_ARITH_H_

// binary64 arithmetic, and conversions between binary32 and binary64, with
// x86-64's NaN results, on every processor.
//
// IEEE-754 fixes every result but one: which NaN comes out. The statistics
// are defined by what x86-64 gives, so that a grid scanned anywhere holds the
// same bytes and prints the same text:
//
// - An invalid operation on non-NaN operands (0 / 0, inf - inf, the square
//   root of a negative number) yields the default NaN, which on x86-64 is the
//   negative quiet NaN 0xFFF8000000000000. ARM64, s390x, POWER and RISC-V
//   yield the positive one.
// - A NaN operand comes out quieted, sign and payload kept; when both operands
//   are NaN, the first one does. A conversion keeps the sign and the payload's
//   leading bits: widening appends 29 zero bits to the payload, narrowing
//   drops its last 29.
//
// ARM64, s390x and POWER propagate NaN operands like this. RISC-V does not:
// every operation whose result is NaN, conversions included, gives the
// canonical NaN (positive, quiet, no payload).
//
// On x86-64 the hardware does all this, and only the order of the operands of
// an addition has to be pinned down (compilers treat addition as commutative
// and may swap them). Elsewhere the rules are applied to the hardware's
// result; that costs a test per operation, so the hot loops use plain
// arithmetic and conversions and fix up a NaN once per chunk, or on a path
// that only a NaN takes (see stat_chunk_in_order.cpp).

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#define VARNIMOC_X86_64 1
#endif

// The NaN that invalid operations yield on x86-64.
inline constexpr std::uint64_t x86_default_nan_bits = 0xFFF8000000000000u;

#if !defined(VARNIMOC_X86_64)
namespace x86_arith_detail {

inline double quiet(double nan) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | (std::uint64_t{1} << 51));
}

inline float quiet(float nan) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(nan) | (std::uint32_t{1} << 22));
}

// The binary64 NaN that x86-64 widens the binary32 NaN `nan` to.
inline double widened_nan(float nan) {
  const std::uint64_t bits = std::bit_cast<std::uint32_t>(quiet(nan));
  const std::uint64_t sign = bits >> 31 << 63;
  const std::uint64_t fraction = (bits & 0x7FFFFFu) << 29;
  return std::bit_cast<double>(sign | 0x7FF0000000000000u | fraction);
}

// The binary32 NaN that x86-64 narrows the binary64 NaN `nan` to.
inline float narrowed_nan(double nan) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(quiet(nan));
  const auto sign = static_cast<std::uint32_t>(bits >> 63 << 31);
  const auto fraction = static_cast<std::uint32_t>((bits & 0xFFFFFFFFFFFFFu) >> 29);
  return std::bit_cast<float>(sign | 0x7F800000u | fraction);
}

// `result` of an operation on `first` and `second`, with x86-64's NaN.
inline double nan_fixed(double result, double first, double second) {
  if (!std::isnan(result)) return result;
  if (std::isnan(first)) return quiet(first);
  if (std::isnan(second)) return quiet(second);
  return std::bit_cast<double>(x86_default_nan_bits);
}

}  // namespace x86_arith_detail
#endif

// `x` widened to binary64: exact, and a NaN keeps its sign and payload.
inline double x86_widen(float x) {
#if defined(VARNIMOC_X86_64)
  return static_cast<double>(x);
#else
  return std::isnan(x) ? x86_arith_detail::widened_nan(x) : static_cast<double>(x);
#endif
}

// `x` rounded to binary32 (nearest, ties to even, overflow to infinity); a
// NaN keeps its sign and the leading bits of its payload.
inline float x86_narrow(double x) {
#if defined(VARNIMOC_X86_64)
  return static_cast<float>(x);
#else
  return std::isnan(x) ? x86_arith_detail::narrowed_nan(x) : static_cast<float>(x);
#endif
}

// x * x rounded to binary32, as the sum of squares takes it. The square of a
// value that is not NaN is never NaN, so only a NaN `x` needs its rule.
inline float x86_square(float x) {
#if defined(VARNIMOC_X86_64)
  return x * x;
#else
  return std::isnan(x) ? x86_arith_detail::quiet(x) : x * x;
#endif
}

// first + second. A NaN in `first` wins over a NaN in `second`: the sums take
// each new value as the first operand, so a NaN value replaces a NaN already
// in the sum.
inline double x86_add(double first, double second) {
#if defined(VARNIMOC_X86_64) && (defined(__GNUC__) || defined(__clang__))
  asm("addsd %1, %0" : "+x"(first) : "x"(second));
  return first;
#elif defined(VARNIMOC_X86_64)
  return first + second;
#else
  return x86_arith_detail::nan_fixed(first + second, first, second);
#endif
}

inline double x86_sub(double first, double second) {
#if defined(VARNIMOC_X86_64)
  return first - second;
#else
  return x86_arith_detail::nan_fixed(first - second, first, second);
#endif
}

inline double x86_mul(double first, double second) {
#if defined(VARNIMOC_X86_64)
  return first * second;
#else
  return x86_arith_detail::nan_fixed(first * second, first, second);
#endif
}

inline double x86_div(double first, double second) {
#if defined(VARNIMOC_X86_64)
  return first / second;
#else
  return x86_arith_detail::nan_fixed(first / second, first, second);
#endif
}

inline double x86_sqrt(double x) {
#if defined(VARNIMOC_X86_64)
  return std::sqrt(x);
#else
  return x86_arith_detail::nan_fixed(std::sqrt(x), x, x);
#endif
}

#endif  // VARNIMOC_GRID_X86_ARITH_H_

#ifndef VARNIMOC_GRID_X86_ARITH_H_
#define VARNIMOC_GRID_X86_ARITH_H_

// binary64 arithmetic with x86-64's NaN results, on every processor.
//
// IEEE-754 fixes every result but one: which NaN comes out. The statistics
// are defined by what x86-64 gives, so that a grid scanned anywhere holds the
// same bytes and prints the same text:
//
// - An invalid operation on non-NaN operands (0 / 0, inf - inf, the square
//   root of a negative number) yields the default NaN, which on x86-64 is the
//   negative quiet NaN 0xFFF8000000000000. ARM64 and s390x yield the positive
//   one.
// - A NaN operand comes out quieted, sign and payload kept; when both operands
//   are NaN, the first one does.
//
// On x86-64 the hardware does all this, and only the order of the operands of
// an addition has to be pinned down (compilers treat addition as commutative
// and may swap them). Elsewhere the rules are applied to the hardware's
// result; that costs a test per operation, so the hot loops use plain
// arithmetic and fix up a NaN once per chunk (see stat_chunk.h).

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

// `result` of an operation on `first` and `second`, with x86-64's NaN.
inline double nan_fixed(double result, double first, double second) {
  if (!std::isnan(result)) return result;
  if (std::isnan(first)) return quiet(first);
  if (std::isnan(second)) return quiet(second);
  return std::bit_cast<double>(x86_default_nan_bits);
}

}  // namespace x86_arith_detail
#endif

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

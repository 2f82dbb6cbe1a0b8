/*
 * Tests the x86_arith functions bit for bit against tables of IEEE 754 cases, NaN signs and
 * payloads included. Each test walks its table, passes every input through opaque so that the
 * conversion or arithmetic runs at run time, and compares the raw bits of the result with the
 * expected bits. Inputs and outputs are written as bit patterns and turned into floats with the
 * test_util.h helpers.
 */
#include "grid/x86_arith.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "test_util.h"

namespace {

// Through memory, so that the compiler cannot fold the operation on a
// constant and the hardware's own conversion or arithmetic runs.
template <typename T>
T opaque(T x) {
  // A volatile store and load is a memory round trip that the optimizer may not remove, so the
  // value is unknown at compile time.
  volatile T v = x;
  return v;
}

struct widen_case {
  const char* what;
  std::uint32_t in;
  std::uint64_t out;
};

TEST(X86Arith, WideningKeepsEveryNaNsSignAndPayload) {
  // Widening puts the float's 23 payload bits at the top of the double's 52, shifted left by 29.
  // For example, 0x7FC00001 has payload 0x400001, which becomes 0x8000020000000 and gives
  // 0x7FF8000020000000; a signalling NaN also gains the quiet bit.
  const widen_case cases[] = {
      {"negative default NaN", 0xFFC00000u, 0xFFF8000000000000u},
      {"positive quiet NaN", 0x7FC00000u, 0x7FF8000000000000u},
      {"quiet, payload's last bit", 0x7FC00001u, 0x7FF8000020000000u},
      {"signalling, payload's last bit: quieted", 0x7F800001u, 0x7FF8000020000000u},
      {"negative signalling, every payload bit", 0xFFBFFFFFu, 0xFFFFFFFFE0000000u},
      {"positive quiet, every payload bit", 0x7FFFFFFFu, 0x7FFFFFFFE0000000u},
      {"negative zero", 0x80000000u, 0x8000000000000000u},
      {"smallest subnormal: exact", 0x00000001u, 0x36A0000000000000u},
      {"negative infinity", 0xFF800000u, 0xFFF0000000000000u},
      {"largest float", 0x7F7FFFFFu, 0x47EFFFFFE0000000u},
  };
  for (const widen_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_of(x86_widen(opaque(f32(c.in)))), c.out);
  }
}

struct narrow_case {
  const char* what;
  std::uint64_t in;
  std::uint32_t out;
};

TEST(X86Arith, NarrowingKeepsANaNsSignAndLeadingPayload) {
  // Narrowing keeps the top 23 of the double's 52 payload bits and drops the low 29, then sets the
  // quiet bit. For example, 0x7FF0000020000000 keeps only payload bit 29, which becomes the
  // float's last bit: 0x7FC00001.
  const narrow_case cases[] = {
      {"negative default NaN", 0xFFF8000000000000u, 0xFFC00000u},
      {"positive quiet NaN", 0x7FF8000000000000u, 0x7FC00000u},
      {"signalling, payload's last bit: dropped, quieted", 0x7FF0000000000001u, 0x7FC00000u},
      {"payload bit 29 is the float's last", 0x7FF0000020000000u, 0x7FC00001u},
      {"negative signalling, every payload bit", 0xFFF7FFFFFFFFFFFFu, 0xFFFFFFFFu},
      {"a widened NaN comes back as it was", 0xFFF8000020000000u, 0xFFC00001u},
      {"beyond the largest float: infinity", 0x7E37E43C8800759Cu, 0x7F800000u},  // 1e300
      {"a tie rounds to even, down", 0x3FF0000010000000u, 0x3F800000u},          // 1 + 2^-24
      {"a tie rounds to even, up", 0x3FF0000030000000u, 0x3F800002u},            // 1 + 3 * 2^-24
      {"negative zero", 0x8000000000000000u, 0x80000000u},
  };
  for (const narrow_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_of(x86_narrow(opaque(f64(c.in)))), c.out);
  }
}

TEST(X86Arith, SquareOfANaNIsTheNaNQuieted) {
  // Squaring a NaN returns it with the quiet bit set and its sign kept. -2^65 squared is 2^130,
  // beyond the largest float, so the result is +inf.
  const widen_case cases[] = {
      // `out` holds binary32 bits here.
      {"signalling, payload's last bit", 0x7F800001u, 0x7FC00001u},
      {"negative quiet with a payload", 0xFFC12345u, 0xFFC12345u},
      {"negative signalling, every payload bit", 0xFFBFFFFFu, 0xFFFFFFFFu},
      {"three", 0x40400000u, 0x41100000u},
      {"underflows to +0", 0x0D800000u, 0x00000000u},   // 2^-100
      {"overflows to +inf", 0xE0000000u, 0x7F800000u},  // -2^65
  };
  for (const widen_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_of(x86_square(opaque(f32(c.in)))), c.out);
  }
}

struct operation_case {
  const char* what;
  double (*op)(double, double);
  std::uint64_t first;
  std::uint64_t second;
  std::uint64_t out;
};

constexpr std::uint64_t inf64 = 0x7FF0000000000000u;
// OR-ing in 1ull << 63 sets the sign bit, turning inf64 into -inf and one into -1.
constexpr std::uint64_t one = 0x3FF0000000000000u;

TEST(X86Arith, OperationsGiveX86NaNs) {
  // sqrt takes one operand; this captureless lambda ignores the second so that it converts to the
  // two-argument function pointer in operation_case.
  const auto sqrt_of_first = [](double x, double) { return x86_sqrt(x); };
  // Invalid operations give default_nan with its sign set. A single NaN operand comes back
  // quieted, whichever side it is on. When both operands are NaN, the first one is returned.
  const operation_case cases[] = {
    {"inf - inf: the default NaN", x86_sub, inf64, inf64, default_nan},
    {"inf + -inf", x86_add, inf64, inf64 | 1ull << 63, default_nan},
    {"0 * inf", x86_mul, 0, inf64, default_nan},
    {"0 / 0", x86_div, 0, 0, default_nan},
    {"sqrt(-1)", sqrt_of_first, one | 1ull << 63, 0, default_nan},
    {"two NaNs: the first wins", x86_add, 0x7FF8000000000002u, 0xFFF8000000000001u,
     0x7FF8000000000002u},
    {"two NaNs the other way", x86_add, 0xFFF8000000000002u, 0x7FF8000000000001u,
     0xFFF8000000000002u},
#if !defined(VARNIMOC_X86_64)
    // Where the rule is applied in software. (qemu's x86-64 emulation,
    // unlike the hardware, returns the NaN with the larger payload.)
    {"two NaNs: the first wins, smaller payload and all", x86_add, 0x7FF8000000000001u,
     0xFFF8000000000002u, 0x7FF8000000000001u},
#endif
    {"a signalling NaN second: quieted", x86_add, one, 0xFFF0000000000001u, 0xFFF8000000000001u},
    {"a signalling NaN in a product", x86_mul, 0x7FF4000000000000u, one, 0x7FFC000000000000u},
    {"a NaN divided by zero", x86_div, 0xFFF8000000000003u, 0, 0xFFF8000000000003u},
    {"sqrt of a signalling NaN", sqrt_of_first, 0x7FF0000000000001u, 0, 0x7FF8000000000001u},
    {"no NaN: the plain result", x86_add, one, one, 0x4000000000000000u},
  };
  for (const operation_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_of(c.op(opaque(f64(c.first)), opaque(f64(c.second)))), c.out);
  }
}

}  // namespace

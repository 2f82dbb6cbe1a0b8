// Which chunk kernel runs: of the table of kernels (stat_chunk.h), the last
// row that the processor supports and the build's VARNIMOC_KERNELS setting
// allows (VARNIMOC_KERNEL_CAP, from grid/CMakeLists.txt; without it, any).
// stat_add_cells calls the chosen row's entry point once per chunk.

#include "grid/stat_chunk.h"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define VARNIMOC_X86_DISPATCH 1
#endif

#if !defined(VARNIMOC_KERNEL_CAP)
#define VARNIMOC_KERNEL_CAP 2
#endif

#if defined(VARNIMOC_X86_DISPATCH)
namespace {

// The instruction sets that the processor offers (stat_isa bits), from three
// CPUID instructions, once, at the first scan. Not __builtin_cpu_supports:
// that links in the compiler's whole processor detection, whose constructor
// runs a dozen CPUIDs at every start, a scan or not, and each CPUID traps to
// the hypervisor in a virtual machine (doc/performance.md, "Start-up and
// many small grids").
std::uint32_t read_x86_offer() {
  // Leaf 7 only where it exists: above the highest leaf, a processor answers
  // with the highest leaf's bits.
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  const unsigned leaf1_ecx = ecx;
  std::uint64_t xcr0 = 0;  // the register state that the system saves
  if ((ecx & bit_OSXSAVE) != 0) {
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (std::uint64_t{hi} << 32) | lo;
  }
  const bool ymm = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool zmm = (xcr0 & 0xE6) == 0xE6;  // and the opmask and both halves of ZMM
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  std::uint32_t offer = 0;
  if (ymm && (ebx & bit_AVX2) != 0) offer |= stat_isa_avx2;
  if (ymm && (leaf1_ecx & bit_FMA) != 0) offer |= stat_isa_fma;
  if ((leaf1_ecx & bit_POPCNT) != 0) offer |= stat_isa_popcnt;
  if ((leaf1_ecx & bit_PCLMUL) != 0) offer |= stat_isa_pclmul;
  if ((ebx & bit_BMI) != 0) offer |= stat_isa_bmi1;
  if ((ebx & bit_BMI2) != 0) offer |= stat_isa_bmi2;
  if (zmm && (ebx & bit_AVX512F) != 0) offer |= stat_isa_avx512f;
  if (zmm && (ebx & bit_AVX512DQ) != 0) offer |= stat_isa_avx512dq;
  if (zmm && (ebx & bit_AVX512BW) != 0) offer |= stat_isa_avx512bw;
  return offer;
}

}  // namespace
#endif

stat_chunk_summary stat_chunk_in_order_entry(stat_sums& sums, const float* values,
                                             std::size_t count, float nodata, float&) {
  return stat_chunk_in_order(sums, values, count, nodata);
}

bool stat_kernel_supported(stat_kernel kernel) {
#if defined(VARNIMOC_X86_DISPATCH)
  static const std::uint32_t offer = read_x86_offer();
#else
  constexpr std::uint32_t offer = 0;
#endif
  const std::uint32_t needs = stat_kernel_row(kernel).needs;
  return (offer & needs) == needs;
}

const stat_kernel_info& stat_chosen_kernel() {
  static const stat_kernel_info& chosen = []() -> const stat_kernel_info& {
    const stat_kernel_info* best = &stat_kernels[0];
    for (const stat_kernel_info& k : stat_kernels) {
      if (k.cap <= VARNIMOC_KERNEL_CAP && stat_kernel_supported(k.kernel)) best = &k;
    }
    return *best;
  }();
  return chosen;
}

// Which chunk kernel runs: the best one that the processor supports, within
// the build's VARNIMOC_KERNELS setting (VARNIMOC_KERNEL_CAP: 0 the in-order
// kernel alone, 1 up to AVX2, 2 any).

#include "grid/stat_chunk.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>

#include <cstdint>
#define VARNIMOC_X86_DISPATCH 1
#endif

#if !defined(VARNIMOC_KERNEL_CAP)
#define VARNIMOC_KERNEL_CAP 2
#endif

#if defined(VARNIMOC_X86_DISPATCH)
namespace {

// What the processor offers the binade kernels, from three CPUID
// instructions, once, at the first scan. Not __builtin_cpu_supports: that
// links in the compiler's whole processor detection, whose constructor runs
// a dozen CPUIDs at every start, a scan or not. In a virtual machine each
// CPUID traps to the hypervisor: a program that only asks
// __builtin_cpu_supports took 1.12x the time of an empty one
// (doc/performance.md, "Start-up and many small grids").
struct x86_offer {
  bool avx2 = false;    // AVX2, FMA, POPCNT, PCLMUL, BMI1 and BMI2, their registers saved
  bool avx512 = false;  // AVX-512 F, DQ and BW, POPCNT and PCLMUL, their registers saved
};

x86_offer read_x86_offer() {
  x86_offer offer;
  // Leaf 7 only where it exists: above the highest leaf, a processor answers
  // with the highest leaf's bits.
  if (__get_cpuid_max(0, nullptr) < 7) return offer;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  const bool popcnt = (ecx & bit_POPCNT) != 0;
  const bool pclmul = (ecx & bit_PCLMUL) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  std::uint64_t xcr0 = 0;  // the register state that the system saves
  if ((ecx & bit_OSXSAVE) != 0) {
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (std::uint64_t{hi} << 32) | lo;
  }
  const bool ymm = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool zmm = (xcr0 & 0xE6) == 0xE6;  // and the opmask and both halves of ZMM
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  offer.avx2 = ymm && (ebx & bit_AVX2) != 0 && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0 &&
               fma && popcnt && pclmul;
  offer.avx512 = zmm && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512DQ) != 0 &&
                 (ebx & bit_AVX512BW) != 0 && popcnt && pclmul;
  return offer;
}

}  // namespace
#endif

bool stat_kernel_supported(stat_kernel kernel) {
#if defined(VARNIMOC_X86_DISPATCH)
  static const x86_offer offer = read_x86_offer();
  const bool avx2 = offer.avx2;
  const bool avx512 = offer.avx512;
#else
  constexpr bool avx2 = false;
  constexpr bool avx512 = false;
#endif
  switch (kernel) {
    case stat_kernel::in_order:
      return true;
    case stat_kernel::avx2:
      return avx2;
    case stat_kernel::avx512:
      return avx512;
  }
  return false;
}

stat_kernel stat_chosen_kernel() {
  static const stat_kernel chosen = [] {
    if (VARNIMOC_KERNEL_CAP >= 2 && stat_kernel_supported(stat_kernel::avx512)) {
      return stat_kernel::avx512;
    }
    if (VARNIMOC_KERNEL_CAP >= 1 && stat_kernel_supported(stat_kernel::avx2)) {
      return stat_kernel::avx2;
    }
    return stat_kernel::in_order;
  }();
  return chosen;
}

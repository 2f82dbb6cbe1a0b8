// Which chunk kernel runs: the best one that the processor supports, within
// the build's VARNIMOC_KERNELS setting (VARNIMOC_KERNEL_CAP: 0 the in-order
// kernel alone, 1 up to AVX2, 2 any).

#include "grid/stat_chunk.h"

#if !defined(VARNIMOC_KERNEL_CAP)
#define VARNIMOC_KERNEL_CAP 2
#endif

bool stat_kernel_supported(stat_kernel kernel) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul") &&
                           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512dq") &&
                             __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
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

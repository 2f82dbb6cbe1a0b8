#include "grid/stat_accumulator.h"

#include <algorithm>
#include <cmath>

#include "grid/grid_file.h"
#include "grid/stat_chunk.h"
#include "grid/x86_arith.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace {

// Whether the binade kernels may run: they get the in-order bits only where
// SSE arithmetic rounds to nearest (doc/exactness.md, "The floating-point
// environment"). MXCSR itself, not fegetround, which glibc answers from the
// x87 control word. Flush-to-zero and denormals-are-zero change the in-order
// kernel and the binade kernels alike, so they are no reason to fall back.
// Off x86-64 only the in-order kernel runs.
bool binade_kernels_may_run() {
#if defined(__x86_64__) || defined(_M_X64)
  return (_mm_getcsr() & 0x6000u) == 0;  // MXCSR.RC, bits 13 and 14: 00 to nearest
#else
  return true;
#endif
}

// count + 1.0 repeated sticks at 2^53 (2^53 + 1 rounds back to it).
constexpr double count_limit = 9007199254740992.0;

// The first valid value of the chunk; the caller knows there is one.
float first_valid(const float* values, std::size_t count, float nodata) {
  const float* v = std::find_if(values, values + count,
                                [nodata](float x) { return !grid_is_nodata(x, nodata); });
  return *v;
}

// The first valid zero of the chunk, with its sign; the caller knows there is one.
float first_zero(const float* values, std::size_t count, float nodata) {
  const float* v = std::find_if(values, values + count, [nodata](float x) {
    return x == 0.0f && !grid_is_nodata(x, nodata);
  });
  return *v;
}

// Adds one chunk of at most stat_chunk_size cells with the kernel that the
// dispatch chose (stat_chosen_kernel). `bound` is carried from chunk to chunk
// of one stat_add_cells call (doc/exactness.md, point 14). Notes in `run` what
// ran.
void add_chunk(stat_accumulator& acc, const float* values, std::size_t count, float nodata,
               const stat_kernel_info& kernel, float& bound, stat_cells_run& run) {
  stat_sums running{acc.sum, acc.sumsq};
  const stat_chunk_summary s = kernel.run(running, values, count, nodata, bound);
  ++run.chunks[static_cast<std::size_t>(s.kernel)];
  run.stepped += s.stepped;
  if (s.valid == 0) return;  // the sums took only -0.0 and +0.0: unchanged
  acc.sum = running.sum;
  acc.sumsq = running.sumsq;

  // Extremes. Taken one at a time, the first value sets both; a later value
  // replaces an extreme only when strictly beyond it. So, unless the first
  // value is NaN (then both stay NaN for good), each extreme is the least or
  // greatest non-NaN value, and when that is a zero, it is the zero that came
  // first: a later zero compares equal and does not replace it.
  if (acc.count == 0.0) {
    const float first = first_valid(values, count, nodata);
    if (std::isnan(first)) {
      acc.minimum = x86_widen(first);
      acc.maximum = x86_widen(first);
    } else {
      const float zero =
          (s.low == 0.0f || s.high == 0.0f) ? first_zero(values, count, nodata) : 0.0f;
      acc.minimum = static_cast<double>(s.low == 0.0f ? zero : s.low);
      acc.maximum = static_cast<double>(s.high == 0.0f ? zero : s.high);
    }
  } else {
    // A NaN extreme fails both comparisons and stays. A zero can only improve
    // on an extreme of the other sign, and then the chunk's first zero wins.
    if (acc.minimum > static_cast<double>(s.low)) {
      acc.minimum = static_cast<double>(s.low == 0.0f ? first_zero(values, count, nodata) : s.low);
    }
    if (static_cast<double>(s.high) > acc.maximum) {
      acc.maximum =
          static_cast<double>(s.high == 0.0f ? first_zero(values, count, nodata) : s.high);
    }
  }

  // Exact while below 2^53; at 2^53 the one-by-one count stops growing.
  acc.count = std::min(acc.count + static_cast<double>(s.valid), count_limit);
}

}  // namespace

void stat_reset(stat_accumulator& acc) { acc = stat_accumulator{}; }

void stat_add(stat_accumulator& acc, float value) {
  acc.count = acc.count + 1.0;
  const double wide = x86_widen(value);
  acc.sum = x86_add(wide, acc.sum);
  acc.sumsq = x86_add(x86_widen(x86_square(value)), acc.sumsq);
  // Strict comparisons: a NaN, or a value equal to an extreme, changes nothing.
  if (acc.count == 1.0) {
    acc.minimum = wide;
    acc.maximum = wide;
  } else if (acc.minimum > wide) {
    acc.minimum = wide;
  } else if (wide > acc.maximum) {
    acc.maximum = wide;
  }
}

stat_cells_run stat_add_cells(stat_accumulator& acc, const float* values, std::size_t count,
                              float nodata) {
  const stat_kernel_info& kernel =
      binade_kernels_may_run() ? stat_chosen_kernel() : stat_kernel_row(stat_kernel::in_order);
  float bound = 0.0f;
  stat_cells_run run;
  for (std::size_t done = 0; done < count; done += stat_chunk_size) {
    add_chunk(acc, values + done, std::min(stat_chunk_size, count - done), nodata, kernel, bound,
              run);
  }
  return run;
}

void stat_finish(const stat_accumulator& acc, grid_statistics& stats) {
  stats.nvalid = acc.count;
  stats.minimum = acc.minimum;
  stats.maximum = acc.maximum;
  stats.sum = acc.sum;
  stats.average = x86_div(acc.sum, acc.count);
  // One-pass sample variance from the running sums. The average is not reused:
  // the product comes first, then the quotient.
  const double t = x86_div(x86_mul(acc.sum, acc.sum), acc.count);
  const double r = x86_div(x86_sub(acc.sumsq, t), x86_sub(acc.count, 1.0));
  stats.stddev = x86_sqrt(r);
}

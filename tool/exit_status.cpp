#include "tool/exit_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The one place the process ends early. std::exit flushes standard output, so
// whatever the run printed before the failure is delivered.
[[noreturn]] void end_process(int status) { std::exit(status); }

}  // namespace

// C-style variadic on purpose: it keeps the compiler's printf format checks
// at every call, which a parameter pack forwarding to printf would lose.
void fail(int status, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  // Result ignored: there is nowhere left to report to. The analyzer of
  // clang-tidy 14 misses the va_start above on x86-64's array-typed va_list.
  std::vprintf(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  end_process(status);
}

void fail_quietly(exit_status status) { end_process(status); }

#include "tool/console.h"

#include <cstdarg>
#include <cstdlib>

// C-style variadic on purpose: it keeps the compiler's printf format checks
// at every call, which a parameter pack forwarding to printf would lose.
void fail(int status, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  // Result ignored: there is nowhere left to report to. The analyzer of
  // clang-tidy 14 misses the va_start above on x86-64's array-typed va_list.
  std::vprintf(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  std::exit(status);  // flushes standard output
}

std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  int c = std::getc(in);
  if (c == EOF) return std::nullopt;
  while (c != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
    c = std::getc(in);
  }
  // A carriage return right before the line feed belongs to the line end.
  if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

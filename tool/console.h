#ifndef VARNIMOC_TOOL_CONSOLE_H_
#define VARNIMOC_TOOL_CONSOLE_H_

#include <cstdio>
#include <optional>
#include <string>

// Prints a message to standard output and ends the process with `status`;
// pending output is delivered first.
[[noreturn]] void fail(int status, const char* format, ...)  // NOLINT(cert-dcl50-cpp)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Reads one line from `in`, without its line end ("\n", or "\r\n"), of any
// length. Input that ends after some characters without a line end gives those
// characters. Returns nothing at end of input before any character.
std::optional<std::string> read_line(std::FILE* in);

#endif  // VARNIMOC_TOOL_CONSOLE_H_

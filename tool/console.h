#ifndef VARNIMOC_TOOL_CONSOLE_H_
#define VARNIMOC_TOOL_CONSOLE_H_

#include <cstdio>
#include <optional>
#include <string>

// Reads one line from `in`, without its line end ("\n", or "\r\n"), of any
// length. Input that ends after some characters without a line end gives those
// characters. Returns nothing at end of input before any character.
std::optional<std::string> read_line(std::FILE* in);

#endif  // VARNIMOC_TOOL_CONSOLE_H_

#include "tool/console.h"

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

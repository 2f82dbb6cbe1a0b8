#ifndef VARNIMOC_TESTS_TEST_UTIL_H_
#define VARNIMOC_TESTS_TEST_UTIL_H_

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "grid/grid_statistics.h"

// Floats by their bits, so that NaN payloads, signs and -0 are unambiguous.
inline float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline double f64(std::uint64_t bits) { return std::bit_cast<double>(bits); }
inline std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// The NaN that x86-64 arithmetic produces itself (0/0, inf - inf): sign set.
constexpr std::uint64_t default_nan = 0xFFF8000000000000u;

inline std::vector<std::uint64_t> bits_of(const grid_statistics& s) {
  return {bits_of(s.nvalid), bits_of(s.minimum), bits_of(s.maximum),
          bits_of(s.sum),    bits_of(s.average), bits_of(s.stddev)};
}

// Little-endian bytes of a grid file: header fields, then cells.
inline std::string grid_bytes(const std::vector<float>& header, const std::vector<float>& cells) {
  std::string out;
  auto put = [&out](float v) {
    const std::uint32_t b = bits_of(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((b >> (8 * i)) & 0xff));
  };
  for (float v : header) put(v);
  for (float v : cells) put(v);
  return out;
}

// A fresh directory for one test's files, removed with the object.
class temp_dir {
 public:
  temp_dir() {
    std::random_device random;
    do {
      path_ =
          std::filesystem::temp_directory_path() / ("varnimoc-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#endif  // VARNIMOC_TESTS_TEST_UTIL_H_

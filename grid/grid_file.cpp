#include "grid/grid_file.h"

#include <array>
#include <bit>
#include <cstring>

#include "grid/x86_arith.h"

namespace {

// Fields are little-endian on disk whatever the host's byte order.
float decode_field(const unsigned char* bytes) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return std::bit_cast<float>(bits);
}

void encode_field(float value, unsigned char* bytes) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  bytes[0] = static_cast<unsigned char>(bits);
  bytes[1] = static_cast<unsigned char>(bits >> 8);
  bytes[2] = static_cast<unsigned char>(bits >> 16);
  bytes[3] = static_cast<unsigned char>(bits >> 24);
}

// The header's fields in file order, so that one loop decodes them all.
std::array<float*, grid_header_fields> fields_of(grid_header& h) {
  return {&h.ncols,  &h.nrows,   &h.xll,     &h.yll, &h.cellsize, &h.nodata,
          &h.nvalid, &h.minimum, &h.maximum, &h.sum, &h.average,  &h.stddev};
}

}  // namespace

std::size_t grid_read_header(std::FILE* file, grid_header& header) {
  // Bytes that a short file does not supply stay zero.
  std::array<unsigned char, grid_header_size> bytes{};
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  header = grid_header{};
  std::size_t offset = 0;
  for (float* field : fields_of(header)) {
    *field = decode_field(bytes.data() + offset);
    offset += grid_field_size;
  }
  return got / grid_field_size;
}

std::int32_t grid_count(float dimension) {
  // Converting an out-of-range float to an integer is undefined, so the range
  // is settled first. 2^31 is exact in binary32; NaN fails both comparisons.
  constexpr float limit = 2147483648.0f;
  if (!(dimension > -limit && dimension < limit)) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(dimension);  // truncates toward zero
}

std::size_t grid_read_cells(std::FILE* file, float* cells, std::size_t count) {
  // A partial last cell is consumed but not counted: the caller reports it as
  // the first cell that could not be read whole.
  const std::size_t got = std::fread(cells, grid_cell_size, count, file);
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < got; ++i) {
      unsigned char bytes[grid_cell_size];
      std::memcpy(bytes, &cells[i], sizeof bytes);
      cells[i] = decode_field(bytes);
    }
  }
  return got;
}

grid_statistics grid_load_statistics(const grid_header& header) {
  return {x86_widen(header.nvalid), x86_widen(header.minimum), x86_widen(header.maximum),
          x86_widen(header.sum),    x86_widen(header.average), x86_widen(header.stddev)};
}

void grid_store_statistics(const grid_statistics& stats, grid_header& header) {
  // binary64 -> binary32 under IEEE-754 (guaranteed by is_iec559 above):
  // round to nearest even, overflow to infinity, NaN kept with its sign and
  // the leading bits of its payload, as on x86-64.
  header.nvalid = x86_narrow(stats.nvalid);
  header.minimum = x86_narrow(stats.minimum);
  header.maximum = x86_narrow(stats.maximum);
  header.sum = x86_narrow(stats.sum);
  header.average = x86_narrow(stats.average);
  header.stddev = x86_narrow(stats.stddev);
}

bool grid_seek_statistics(std::FILE* file) {
  return std::fseek(file, grid_statistics_offset, SEEK_SET) == 0;
}

std::size_t grid_write_statistics(std::FILE* file, const grid_header& header) {
  const float block[grid_statistics_fields] = {header.nvalid, header.minimum, header.maximum,
                                               header.sum,    header.average, header.stddev};
  unsigned char bytes[sizeof block];
  for (std::size_t i = 0; i < grid_statistics_fields; ++i) {
    encode_field(block[i], bytes + i * grid_field_size);
  }
  // One write of the whole block, so that a failure leaves a short count.
  return std::fwrite(bytes, grid_field_size, grid_statistics_fields, file);
}

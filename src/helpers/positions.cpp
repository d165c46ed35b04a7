/*
 * Both functions gather their results in a local vector and give up at the first entry or name
 * they cannot resolve, so a caller gets a full list or none. The array reader moves the caller's
 * cursor as it goes and leaves it on the byte after the last entry.
 */
#include "helpers/positions.hpp"

#include <algorithm>

namespace pelmar {

namespace {

constexpr std::size_t kDimensionEntry = 8;  // size, then lower bound

std::int32_t big_endian_i32(std::string_view bytes) {
  std::uint32_t value = 0;
  // The unsigned cast stops a byte from 0x80 up from sign-extending over the bits already shifted
  // in: 00 00 00 80 reads as 128, not -128.
  for (std::size_t index = 0; index < 4; ++index) value = (value << 8) | static_cast<unsigned char>(bytes[index]);
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::vector<std::uint64_t>> pg_array_dimensions(ByteCursor& reader, std::int32_t count) {
  std::vector<std::uint64_t> sizes;
  if (count <= 0) return sizes;
  // The count is taken from the caller unchecked, so the reservation is capped; more dimensions
  // still fit, as the vector grows.
  sizes.reserve(static_cast<std::size_t>(std::min(count, 6)));
  for (std::int32_t dimension = 0; dimension < count; ++dimension) {
    // The position is compared first because the unsigned subtraction would wrap if it lay past
    // the end.
    if (reader.position > reader.bytes.size() || reader.bytes.size() - reader.position < kDimensionEntry) {
      return std::nullopt;
    }
    const std::int32_t size = big_endian_i32(reader.bytes.substr(reader.position, 4));
    reader.position += kDimensionEntry;
    sizes.push_back(size > 0 ? static_cast<std::uint64_t>(size) : 0);
  }
  return sizes;
}

std::optional<std::vector<std::size_t>> name_positions(const std::vector<std::string>& names,
                                                       const std::vector<std::string>& columns) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const std::string& name : names) {
    const auto found = std::find(columns.begin(), columns.end(), name);
    if (found == columns.end()) return std::nullopt;
    positions.push_back(static_cast<std::size_t>(found - columns.begin()));
  }
  return positions;
}

}  // namespace pelmar

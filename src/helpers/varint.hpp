// Base-128 numbers: those of Parquet files (Thrift's compact protocol, the
// RLE/bit-packed headers, the delta encodings), and the value lengths of the
// MariaDB driver's held rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelmar {

enum class VarintEnd { ok, truncated, too_long };

struct VarintRead {
  std::uint64_t value = 0;
  VarintEnd end = VarintEnd::ok;
};

// Reads one number at `at` and moves `at` past it; on failure `at` is left
// where the bytes ran out or the number grew past 64 bits.
inline VarintRead read_varint(std::span<const std::uint8_t> bytes, std::size_t& at) {
  VarintRead read;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= bytes.size()) {
      read.end = VarintEnd::truncated;
      return read;
    }
    const std::uint8_t next = bytes[at++];
    read.value |= static_cast<std::uint64_t>(next & 0x7f) << shift;
    if ((next & 0x80) == 0) return read;
  }
  read.end = VarintEnd::too_long;
  return read;
}

inline std::int64_t zigzag_decode(std::uint64_t raw) {
  return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
}

inline std::uint64_t zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

inline void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

}  // namespace pelmar

/*
 * Decodes Snappy's raw format in two steps: snappy_preamble reads the stated length and tells how
 * many bytes it took, then snappy_inflate walks the elements that follow. The low two bits of an
 * element's tag byte choose between a literal taken from the input and a copy of earlier output,
 * and both are checked against the room left before a byte moves. Stores are rounded up to chunks
 * of 8 or 16 bytes, so what one element writes too much is overwritten by the next or ends in the
 * slack.
 */
#include "impexp/read/snappy_inflate.hpp"

#include <algorithm>
#include <cstring>

#include "helpers/varint.hpp"

namespace pelmar::parquet {

namespace {

void copy16(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, 16); }

std::size_t load_le(const std::uint8_t* at, std::size_t bytes) {
  std::size_t value = 0;
  // Lowest byte first, whatever the machine's own order: the bytes 0x3f 0x01 give 63 + 256 = 319.
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::size_t>(at[i]) << (8 * i);
  return value;
}

void copy8(std::uint8_t* to, const std::uint8_t* from) {
  std::uint64_t word = 0;  // loaded whole before the store, so an overlap is well defined
  std::memcpy(&word, from, 8);
  std::memcpy(to, &word, 8);
}

// A copy whose source may overlap what it writes: chunks no wider than the offset read only written bytes.
// Every branch may write up to 15 bytes past `length`, into the slack.
void copy_back(std::uint8_t* op, std::size_t offset, std::size_t length) {
  const std::uint8_t* from = op - offset;
  if (offset >= 16) {
    copy16(op, from);  // most copies are this one store
    for (std::size_t i = 16; i < length; i += 16) copy16(op + i, from + i);
    return;
  }
  std::uint8_t* const end = op + length;
  // A short repeat is widened first: each overlapping store doubles the bytes that repeat.
  while (op - from < 8) {
    // With offset 3, `from` stays put while op moves on by 3 and then 6, so the distance grows
    // from 3 to 6 to 12, still a multiple of the period. op may pass `end` here, and then the last
    // loop does nothing.
    copy8(op, from);
    op += op - from;
  }
  for (; op < end; op += 8, from += 8) copy8(op, from);
}

}  // namespace

std::optional<SnappyPreamble> snappy_preamble(std::span<const std::uint8_t> input) {
  std::size_t at = 0;
  // A 32-bit varint takes at most five bytes, but five can carry 35 bits, so the value is checked
  // too.
  const VarintRead read = read_varint(input.first(std::min<std::size_t>(input.size(), 5)), at);
  if (read.end != VarintEnd::ok || read.value > 0xffffffffu) return std::nullopt;
  return SnappyPreamble{static_cast<std::size_t>(read.value), at};
}

bool snappy_inflate(std::span<const std::uint8_t> elements, std::uint8_t* out, std::size_t length) {
  const std::uint8_t* ip = elements.data();
  const std::uint8_t* const in_end = ip + elements.size();
  std::uint8_t* op = out;
  std::uint8_t* const out_end = out + length;
  while (ip < in_end) {
    const std::uint8_t tag = *ip++;
    if ((tag & 3) == 0) {
      std::size_t size = (tag >> 2) + 1;
      // Sizes 61 to 64 mean that one to four length bytes follow: tag 0xf4 gives 61 + 1 = 62, so
      // two.
      if (size > 60) {
        const std::size_t extra = size - 60;
        if (static_cast<std::size_t>(in_end - ip) < extra) return false;
        size = load_le(ip, extra) + 1;
        ip += extra;
      }
      const auto in_left = static_cast<std::size_t>(in_end - ip);
      if (size > in_left || size > static_cast<std::size_t>(out_end - op)) return false;
      // The wide copies also read past the literal, so they need that much input left; near its
      // end the exact memcpy takes over.
      if (size <= 16 && in_left >= 16) {
        copy16(op, ip);
      } else if (size <= 64 && in_left >= size + 15) {
        for (std::size_t i = 0; i < size; i += 16) copy16(op + i, ip + i);
      } else {
        std::memcpy(op, ip, size);
      }
      op += size;
      ip += size;
      continue;
    }
    std::size_t size = 0;
    std::size_t offset = 0;
    const auto in_left = static_cast<std::size_t>(in_end - ip);
    switch (tag & 3) {
      case 1:
        if (in_left < 1) return false;
        size = 4 + ((tag >> 2) & 7);
        offset = (static_cast<std::size_t>(tag >> 5) << 8) | *ip;
        ip += 1;
        break;
      case 2:
        if (in_left < 2) return false;
        size = (tag >> 2) + 1;
        offset = load_le(ip, 2);
        ip += 2;
        break;
      default:
        if (in_left < 4) return false;
        size = (tag >> 2) + 1;
        offset = load_le(ip, 4);
        ip += 4;
        break;
    }
    // op - out is what has been written so far. An offset of zero would keep copy_back's widening
    // loop from ever advancing.
    if (offset == 0 || offset > static_cast<std::size_t>(op - out) || size > static_cast<std::size_t>(out_end - op)) {
      return false;
    }
    copy_back(op, offset, size);
    op += size;
  }
  return op == out_end;
}

}  // namespace pelmar::parquet

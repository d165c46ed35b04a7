// Eight bytes at a time: tests on a 64-bit word of text that let a scanner
// skip the runs where no byte needs a look of its own. Each answers "some
// byte matches" exactly; which bits are set says nothing about which byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelmar {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kEachHighBit = kEachByte * 0x80;

// Eight bytes of `text` from `at` (which must leave eight).
inline std::uint64_t load_byte_word(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// Nonzero when some byte is below `limit` (at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t limit) {
  return (word - kEachByte * limit) & ~word & kEachHighBit;
}

// Nonzero when some byte equals `byte`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t byte) {
  return bytes_below(word ^ (kEachByte * byte), 1);
}

// Nonzero when some byte has its high bit set (not ASCII).
constexpr std::uint64_t bytes_non_ascii(std::uint64_t word) { return word & kEachHighBit; }

}  // namespace pelmar

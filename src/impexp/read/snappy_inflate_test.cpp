/*
 * Checks the preamble and inflate calls together, on streams made by the Snappy library and on
 * damaged ones, most of them written out byte by byte. The inflate helper sizes the buffer from
 * the preamble and turns a refusal by either call into nullopt, so a test compares one optional
 * string. The texts come from generators with fixed seeds or counts, so a failure comes back with
 * the same bytes.
 */
#include "impexp/read/snappy_inflate.hpp"

#include <gtest/gtest.h>
#include <snappy.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelmar::parquet {
namespace {

// The span looks into the string's own bytes, so the string must outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The elements inflated into a buffer of the stated length and the slack; none when refused.
std::optional<std::string> inflate(const std::string& stream) {
  const auto preamble = snappy_preamble(as_bytes(stream));
  if (!preamble) return std::nullopt;
  std::vector<std::uint8_t> out(preamble->length + kSnappySlack);
  if (!snappy_inflate(as_bytes(stream).subspan(preamble->size), out.data(), preamble->length)) return std::nullopt;
  // The slack is left out, since wide copies may have written anything there.
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(preamble->length));
}

std::string raw(std::initializer_list<std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string repeated(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

std::string page_like(std::size_t rows) {
  std::string text;
  for (std::size_t row = 0; row < rows; ++row) {
    // Each row is a four-byte length and its text. Row 1 is a length of 20 and then: label 7919,
    // "quoted".
    const std::string value = "label " + std::to_string(row * 7919) + ", \"quoted\"";
    const auto size = static_cast<std::uint32_t>(value.size());
    text.append(reinterpret_cast<const char*>(&size), 4).append(value);
  }
  return text;
}

std::string noise(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = 12345;
  // The state wraps at 32 bits. The top byte is taken because the low bits of such a generator
  // repeat after short periods.
  for (char& c : text) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  return text;
}

// Compressed by the library itself: every element kind, overlapping copies of offsets 1 to 15, literals longer
// than 60 bytes (lengths in one to three bytes), far copies, and streams ending right after a short element.
TEST(SnappyInflate, GivesWhatTheLibraryCompressed) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"a run of one byte", std::string(1000, 'a')},
      {"short period runs", repeated("ab", 300) + repeated("abcdefg", 100) + repeated("0123456789abcde", 50)},
      {"noise", noise(70000)},
      {"noise then its copy far back",
       [] {
         const std::string part = noise(40000);
         return part + std::string(30000, 'z') + part;
       }()},
      {"texts of a page", page_like(20000)},
      {"short tail", page_like(3) + "q"},
  };
  // The empty text compresses to a preamble of length zero with no elements, so the decoder's loop
  // never runs and the output counts as full at once.
  for (const auto& [name, text] : cases) {
    std::string stream;
    snappy::Compress(text.data(), text.size(), &stream);
    EXPECT_EQ(inflate(stream), text) << name;
  }
}

TEST(SnappyInflate, RefusesDamagedStreams) {
  std::string good;
  const std::string text = repeated("abcdefgh", 40);
  snappy::Compress(text.data(), text.size(), &good);
  // In the hand-made streams the first byte is the stated length. Tag 0x08 is a literal of 2 + 1 =
  // 3 bytes: too few when 5 are stated, too many when 2 are. Tag 0xf0 takes one length byte, and
  // 0x3f asks for 64 bytes where none follow. Tag 0x05 copies 5 bytes where 2 are left.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no preamble", ""},
      {"a preamble past 32 bits", raw({0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"cut short", good.substr(0, good.size() - 3)},
      {"states more than it holds", raw({0x05, 0x08, 'a', 'b', 'c'})},
      {"states less than it holds", raw({0x02, 0x08, 'a', 'b', 'c'})},
      {"a literal length past the input", raw({0x40, 0xf0, 0x3f})},
      {"a copy before the start", raw({0x08, 0x00, 'a', 0x01, 0x02})},
      {"a copy of offset zero", raw({0x08, 0x00, 'a', 0x01, 0x00})},
      {"a copy past the stated length", raw({0x03, 0x00, 'a', 0x05, 0x01})},
      {"a two-byte offset cut short", raw({0x08, 0x00, 'a', 0x06, 0x01})},
  };
  for (const auto& [name, stream] : cases) EXPECT_EQ(inflate(stream), std::nullopt) << name;
  // Every element cut anywhere falls short of the stated length.
  std::string long_stream;
  const std::string pages = page_like(300) + noise(3000);
  snappy::Compress(pages.data(), pages.size(), &long_stream);
  // The loop stops one byte before the whole stream, which would be accepted. Size 0 leaves no
  // preamble at all.
  for (std::size_t size = 0; size < long_stream.size(); ++size) {
    EXPECT_EQ(inflate(long_stream.substr(0, size)), std::nullopt) << size;
  }
}

}  // namespace
}  // namespace pelmar::parquet

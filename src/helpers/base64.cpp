/*
 * Converts between raw bytes and Base64 text with one alphabet, from which the reverse lookup
 * table is built at compile time. Decoding splits the closing "=" run from the body, then checks
 * the body's characters, then the lengths, and only after that unpacks, so the unpacking loop can
 * use the table without checking for bad symbols. Encoding sizes the text once and fills it three
 * bytes at a time. No state is kept between calls.
 */
#include "helpers/base64.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace pelmar {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kQuantum = 4;

constexpr std::uint8_t kNotInAlphabet = 0xFF;

// The value of each byte in the alphabet; a table, as saved files of many
// megabytes go through here.
constexpr std::array<std::uint8_t, 256> kSextets = [] {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of "A", so bytes outside the alphabet need a marker above 63.
  table.fill(kNotInAlphabet);
  for (std::size_t index = 0; index < kAlphabet.size(); ++index) {
    table[static_cast<unsigned char>(kAlphabet[index])] = static_cast<std::uint8_t>(index);
  }
  return table;
}();

std::optional<std::uint8_t> sextet(char character) {
  const std::uint8_t value = kSextets[static_cast<unsigned char>(character)];
  if (value == kNotInAlphabet) return std::nullopt;
  return value;
}

Unexpected<std::string> failure(std::string reason) { return Unexpected<std::string>(std::move(reason)); }

std::string invalid_symbol(std::string_view text, std::size_t offset, std::string_view which = "symbol") {
  return fmt::format("Invalid {} {}, offset {}.", which, static_cast<unsigned char>(text[offset]), offset);
}

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Padding may only close the text: one or two "=" filling its last quantum.
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // The body starts where the text starts, so an offset in one is valid in the other and can go
  // into the messages.
  const std::string_view body = text.substr(0, text.size() - padding);
  for (std::size_t offset = 0; offset < body.size(); ++offset) {
    if (!sextet(body[offset])) {
      return failure(body[offset] == '=' ? std::string("Invalid padding.") : invalid_symbol(text, offset));
    }
  }
  // Two leftover characters carry one byte and three carry two; a single one has only six bits,
  // too few for a byte.
  const std::size_t tail = body.size() % kQuantum;
  if (tail == 1) return failure("Invalid input length.");
  if (padding > 0 && (padding > 2 || tail == 0 || tail + padding != kQuantum)) return failure("Invalid padding.");
  if (tail != 0 && padding == 0) return failure("Invalid padding.");

  // "TWFu" gives 1 * 3 + 0 = 3 bytes; "QUI=" has a body of three, giving 0 * 3 + 2 = 2.
  std::vector<std::uint8_t> bytes(body.size() / kQuantum * 3 + (tail == 0 ? 0 : tail - 1));
  std::size_t out = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char character : body) {
    bits = (bits << 6) | kSextets[static_cast<unsigned char>(character)];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes[out++] = static_cast<std::uint8_t>(bits >> bit_count);
      // Keeps just the bits not yet written, so what remains after the loop is the unused end of
      // the last character. "QR==" leaves 0001 after the byte 0x41 and is refused; "QQ==" leaves
      // 0000.
      bits &= (1U << bit_count) - 1;
    }
  }
  if (bits != 0) return failure(invalid_symbol(text, body.size() - 1, "last symbol"));
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  std::string text;
  append_base64(text, bytes);
  return text;
}

// `bytes` must not view `text` itself, since the resize can move its storage.
void append_base64(std::string& text, std::string_view bytes) {
  std::size_t out = text.size();
  // Rounds up to whole groups: four bytes make (4 + 2) / 3 = 2 groups, so eight characters.
  text.resize(out + (bytes.size() + 2) / 3 * kQuantum);
  for (std::size_t offset = 0; offset < bytes.size(); offset += 3) {
    const std::size_t available = std::min<std::size_t>(3, bytes.size() - offset);
    std::uint32_t group = 0;
    for (std::size_t index = 0; index < 3; ++index) {
      // Missing bytes count as zero, which gives the last character the zero spare bits that the
      // decoder insists on.
      const auto byte = index < available ? static_cast<unsigned char>(bytes[offset + index]) : 0U;
      group = (group << 8) | byte;
    }
    for (std::size_t index = 0; index < kQuantum; ++index) {
      // n bytes need n + 1 characters: "A" fills indexes 0 and 1, and the other two become "=".
      text[out++] = index <= available ? kAlphabet[(group >> (18 - 6 * index)) & 0x3F] : '=';
    }
  }
}

}  // namespace pelmar

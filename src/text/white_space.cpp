/*
 * Classifies, trims and filters white space and control characters. The Unicode functions walk the
 * text by decoded characters, since U+3000, for one, is three bytes; the ASCII ones look at single
 * bytes. Trims return views into the caller's text, while the filters build strings from the
 * original bytes. A bad sequence decodes as U+FFFD, which is neither white space nor control, so
 * it is kept unchanged.
 */
#include "text/text.hpp"

namespace pelmar {

bool is_unicode_white_space(char32_t scalar) {
  if (scalar >= 0x09 && scalar <= 0x0D) return true;
  if (scalar >= 0x2000 && scalar <= 0x200A) return true;
  switch (scalar) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

bool is_control_char(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

std::string_view trim_unicode_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char first = decode_utf8_at(text, 0);
    if (!is_unicode_white_space(first.scalar)) break;
    text.remove_prefix(first.length);
  }
  return text;
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // Decoding backwards is needed because the last byte alone says little: U+3000 ends in 80, as
    // many other characters do. The loop test keeps the end above 0, as the decoder requires.
    const Utf8Char last = decode_utf8_before(text, text.size());
    if (!is_unicode_white_space(last.scalar)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(text));
}

bool starts_with_unicode_white_space(std::string_view text) {
  // The test for an empty text must come first: the decoder reads the byte at its offset.
  return !text.empty() && is_unicode_white_space(decode_utf8_at(text, 0).scalar);
}

std::string strip_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    if (!is_unicode_white_space(next.scalar)) out.append(text.substr(offset, next.length));
    offset += next.length;
  }
  return out;
}

std::string strip_control_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // The limit is tested before decoding, so a limit of 0 gives an empty text.
  for (std::size_t offset = 0; offset < text.size() && kept < limit;) {
    const Utf8Char next = decode_utf8_at(text, offset);
    if (!is_control_char(next.scalar)) {
      out.append(text.substr(offset, next.length));
      ++kept;
    }
    offset += next.length;
  }
  return out;
}

void push_blank_control_chars(std::string_view text, std::string& out) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    if (is_control_char(next.scalar)) {
      // One space per character, not per byte: U+0085 shrinks from two bytes to one.
      out += ' ';
    } else {
      out.append(text.substr(offset, next.length));
    }
    offset += next.length;
  }
}

std::string blank_control_chars(std::string_view text) {
  std::string out;
  // Enough room, as blanking can shorten the text but not lengthen it.
  out.reserve(text.size());
  push_blank_control_chars(text, out);
  return out;
}

// The range from tab to CR is 9 to 13. Bytes from 0x80 up fail whether char is signed or not.
bool is_ascii_space(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Trimming comes first, so white space in front does not use up the limit. The cut may leave some
// at the end: "a b" cut to 2 is "a ".
std::string trimmed_and_cut(std::string_view text, std::size_t max_chars) {
  return std::string(first_chars(trim_unicode_white_space(text), max_chars));
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace pelmar

/*
 * Cuts and case-folds text for word-level tests. The trimming and splitting functions return views
 * into the caller's buffer, which must outlive them, while the case functions build new strings.
 * White space is recognised by decoding one UTF-8 character at a time, so positions move by the
 * decoded length and not by single bytes. Taking the first word runs the full splitter.
 */
#include "drivers/mod/text_words.hpp"

#include <algorithm>

#include "sql_text/unicode_text.hpp"

namespace pelmar {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string ascii_uppered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char next = decode_utf8_at(text, 0);
    if (!is_unicode_white_space(next.scalar)) break;
    text.remove_prefix(next.length);
  }
  return text;
}

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && is_unicode_white_space(decode_utf8_at(text, 0).scalar);
}

std::vector<std::string_view> white_space_words(std::string_view text, char extra) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const Utf8Char next = decode_utf8_at(text, offset);
    if (is_unicode_white_space(next.scalar) || (extra != '\0' && text[offset] == extra)) {
      // Adjacent separators leave `start` equal to `offset`, so no empty word is pushed: "a  b"
      // gives "a" and "b".
      if (offset > start) words.push_back(text.substr(start, offset - start));
      start = offset + next.length;
    }
    offset += next.length;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string_view first_word(std::string_view text) {
  const std::vector<std::string_view> words = white_space_words(text);
  return words.empty() ? std::string_view() : words.front();
}

}  // namespace pelmar

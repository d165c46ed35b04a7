/*
 * Splits text into words and runs, reads "key: value" lines and converts numbers and bytes to and
 * from text. The splitters keep the start of the current piece and cut it off when a separator or
 * the end of the text is reached. Those that return views need the caller's text to outlive the
 * result; the others return copies. Input that does not fit gives an empty result or no value, not
 * an exception.
 */
#include "text/text.hpp"

#include <charconv>

namespace pelmar {

std::vector<std::string_view> white_space_words(std::string_view text, char extra) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const Utf8Char next = decode_utf8_at(text, offset);
    // The offset stands at the start of a character, so an ASCII `extra` cannot match inside a
    // multi-byte one.
    if (is_unicode_white_space(next.scalar) || (extra != '\0' && text[offset] == extra)) {
      // Two separators in a row leave nothing between them: no empty word is stored.
      if (offset > start) words.push_back(text.substr(start, offset - start));
      start = offset + next.length;
    }
    offset += next.length;
  }
  // The last word has no separator after it to store it in the loop.
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string_view first_word(std::string_view text) {
  // Splits the whole text for one word, so the cost grows with the length of the text.
  const std::vector<std::string_view> words = white_space_words(text);
  return words.empty() ? std::string_view() : words.front();
}

std::vector<std::string> leading_words(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  std::size_t index = 0;
  while (index < text.size() && words.size() < limit) {
    if (!is_ascii_word_byte(text[index])) {
      ++index;
      continue;
    }
    std::size_t end = index;
    while (end < text.size() && is_ascii_word_byte(text[end])) ++end;
    words.push_back(ascii_lowered(text.substr(index, end - index)));
    // The end is a separator or the end of the text, so the next word starts fresh.
    index = end;
  }
  return words;
}

std::vector<std::string_view> alphanumeric_runs(std::string_view text, std::string_view also) {
  std::vector<std::string_view> runs;
  // npos means that no run is open.
  std::size_t run_start = std::string_view::npos;
  // One step past the last byte: there in_run stays false, which closes a run that reaches the end
  // of the text.
  for (std::size_t offset = 0; offset <= text.size();) {
    bool in_run = false;
    std::size_t length = 1;
    if (offset < text.size()) {
      const Utf8Char next = decode_utf8_at(text, offset);
      // The test against 0x80 must come before the cast to char, which would cut U+0141 down to
      // "A".
      in_run = next.scalar == '_' || is_unicode_alphanumeric(next.scalar) ||
               (next.scalar < 0x80 && also.find(static_cast<char>(next.scalar)) != std::string_view::npos);
      length = next.length;
    }
    if (in_run && run_start == std::string_view::npos) run_start = offset;
    if (!in_run && run_start != std::string_view::npos) {
      runs.push_back(text.substr(run_start, offset - run_start));
      run_start = std::string_view::npos;
    }
    offset += length;
  }
  return runs;
}

std::string leading_letters(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  return std::string(text.substr(0, end));
}

std::string leading_dash_run(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size()) {
    const Utf8Char next = decode_utf8_at(line, end);
    if (next.scalar != '-' && next.scalar != '>' && !is_unicode_white_space(next.scalar)) break;
    end += next.length;
  }
  return std::string(line.substr(0, end));
}

std::vector<std::string> to_owned_strings(const std::vector<std::string_view>& refs) {
  return std::vector<std::string>(refs.begin(), refs.end());
}

std::optional<std::string> find_info_field(std::string_view report, std::string_view key) {
  std::size_t start = 0;
  // With "<=" an empty report, or the rest after a final LF, is looked at as one empty line.
  while (start <= report.size()) {
    const std::size_t line_feed = report.find('\n', start);
    std::string_view line = report.substr(start, line_feed == std::string_view::npos ? report.npos : line_feed - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    // The strict size test ensures that there is a byte after the key to compare with ":". For the
    // key "redis" the line "redis_version:8" has "_" there and is passed over.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return std::string(trim_unicode_white_space(line.substr(key.size() + 1)));
    }
    if (line_feed == std::string_view::npos) break;
    start = line_feed + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char byte : text) {
    if (!is_ascii_digit(byte)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(byte - '0');
    // Tested before multiplying, so nothing overflows even when `max` is the largest 64-bit value.
    // The first test keeps max - digit from wrapping. With max 255, "256" reaches value 25 and
    // digit 6: 249 / 10 is 24, so it is refused; for "255" the bound is 25 and it passes.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // The high half of the byte comes first: 0xAB gives "ab".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    // The separator goes before every part but the first, so one part stands alone and no parts
    // give an empty text.
    if (index > 0) text += separator;
    text += parts[index];
  }
  return text;
}

namespace {

template <class Integer>
void append_digits(std::string& out, Integer number) {
  // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no NUL; the returned pointer marks the end.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace

// A plain int converts equally well to both overloads and does not compile: callers pass a 64-bit
// type.
void append_decimal(std::string& out, std::int64_t number) { append_digits(out, number); }
void append_decimal(std::string& out, std::uint64_t number) { append_digits(out, number); }

}  // namespace pelmar

// The literal-dropping statement reader.
#include <string_view>

#include "ai/secrets/secret_masking.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kCutMark = "? \u2026";

bool is_identifier_char(char32_t scalar) {
  if (scalar < 0x80) {
    const char byte = static_cast<char>(scalar);
    return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '$' || byte == '#' || byte == '@';
  }
  return is_unicode_alphanumeric(scalar);
}

bool is_tag_char(char32_t scalar) {
  if (scalar < 0x80) return is_ascii_word_byte(static_cast<char>(scalar));
  return is_unicode_alphanumeric(scalar);
}

bool preceded_by_identifier_char(std::string_view text, std::size_t offset) {
  return offset > 0 && is_identifier_char(decode_utf8_before(text, offset).scalar);
}

// A literal prefix letter (B, E, N or X) that ends the output and is not
// the end of a longer name is dropped.
void drop_literal_prefix(std::string& output) {
  if (output.empty()) return;
  const char last = ascii_lower(output.back());
  if (last != 'b' && last != 'e' && last != 'n' && last != 'x') return;
  if (preceded_by_identifier_char(output, output.size() - 1)) return;
  output.pop_back();
}

// The end of the quoted literal opening at `start`, or npos when it runs on.
std::size_t quoted_literal_end(std::string_view sql, std::size_t start) {
  std::size_t position = start + 1;
  while (position < sql.size()) {
    if (sql[position] == '\\') {
      position += 1 + (position + 1 < sql.size() ? decode_utf8_at(sql, position + 1).length : 0);
      continue;
    }
    if (sql[position] == '\'') {
      if (position + 1 < sql.size() && sql[position + 1] == '\'') {
        position += 2;
        continue;
      }
      return position + 1;
    }
    ++position;
  }
  return std::string_view::npos;
}

// The length of a dollar-quote delimiter ("$tag$") opening at `start`, or 0.
std::size_t dollar_delimiter_length(std::string_view sql, std::size_t start) {
  std::size_t position = start + 1;
  bool first = true;
  while (position < sql.size()) {
    if (sql[position] == '$') return position + 1 - start;
    const Utf8Char next = decode_utf8_at(sql, position);
    if (!is_tag_char(next.scalar) || (first && next.scalar < 0x80 && is_ascii_digit(static_cast<char>(next.scalar)))) {
      return 0;
    }
    first = false;
    position += next.length;
  }
  return 0;
}

std::size_t number_end(std::string_view sql, std::size_t position) {
  while (position < sql.size() &&
         (is_ascii_digit(sql[position]) || is_ascii_letter(sql[position]) || sql[position] == '.')) {
    ++position;
  }
  return position;
}

std::string without_literals(std::string_view sql) {
  std::string output;
  output.reserve(sql.size());
  std::size_t position = 0;
  while (position < sql.size()) {
    const char byte = sql[position];
    if (byte == '\'') {
      drop_literal_prefix(output);
      const std::size_t end = quoted_literal_end(sql, position);
      if (end == std::string_view::npos) return output + std::string(kCutMark);
      output += '?';
      position = end;
      continue;
    }
    if (byte == '$' && !preceded_by_identifier_char(sql, position)) {
      if (const std::size_t length = dollar_delimiter_length(sql, position); length > 0) {
        const std::size_t close = sql.find(sql.substr(position, length), position + length);
        if (close == std::string_view::npos) return output + std::string(kCutMark);
        output += '?';
        position = close + length;
        continue;
      }
    }
    if (is_ascii_digit(byte) && !preceded_by_identifier_char(sql, position)) {
      output += '?';
      position = number_end(sql, position);
      continue;
    }
    const std::size_t length = decode_utf8_at(sql, position).length;
    output.append(sql.substr(position, length));
    position += length;
  }
  return output;
}

}  // namespace

std::string mask_sql_secrets(std::string_view sql) { return mask_secrets(without_literals(sql)); }

}  // namespace pelmar

/*
 * Reads a statement once from left to right and collects lower-cased words until the text or the
 * word limit runs out. At each position the next bytes decide whether a comment, quoted part or
 * single character is stepped over or a word is taken.
 */
#include "script/statement_words.hpp"

#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kEnd = std::string_view::npos;

// Just after the next `closing` from `from`, or the end of the text.
std::size_t after_next(std::string_view text, std::string_view closing, std::size_t from) {
  const std::size_t found = text.find(closing, from);
  // kEnd is passed on without adding to it, which would wrap round; as a position it ends the
  // caller's loop.
  return found == kEnd ? kEnd : found + closing.size();
}

bool is_word_start(char byte) { return is_ascii_letter(byte) || byte == '_'; }
bool is_word_byte(char byte) { return is_ascii_word_byte(byte) || byte == '$'; }

}  // namespace

std::vector<std::string> statement_words(std::string_view statement, std::size_t max_words) {
  std::vector<std::string> words;
  std::size_t position = 0;
  while (position < statement.size() && words.size() < max_words) {
    const std::string_view rest = statement.substr(position);
    if (rest.starts_with("/*!")) {
      position += 3;  // an executable comment's words are code
      while (position < statement.size() && is_ascii_digit(statement[position])) ++position;
      continue;
    }
    if (rest.starts_with("*/")) {
      position += 2;
      continue;
    }
    if (rest.starts_with("--") || rest.front() == '#') {
      position = after_next(statement, "\n", position);
      continue;
    }
    if (rest.starts_with("/*")) {
      position = after_next(statement, "*/", position + 2);
      continue;
    }
    const char byte = rest.front();
    // A doubled quote needs no special case: 'it''s' reads as two adjacent strings.
    if (byte == '"' || byte == '\'' || byte == '`') {
      position = after_next(statement, std::string_view(&byte, 1), position + 1);
      continue;
    }
    if (byte == '[') {
      position = after_next(statement, "]", position + 1);
      continue;
    }
    if (is_word_start(byte)) {
      std::size_t end = position;
      while (end < statement.size() && is_word_byte(statement[end])) ++end;
      words.push_back(ascii_lowered(statement.substr(position, end - position)));
      position = end;
      continue;
    }
    position += byte & 0x80 ? decode_utf8_at(statement, position).length : 1;
  }
  return words;
}

}  // namespace pelmar

#include "drivers/sqlite/sqlite_definition_text.hpp"

#include <algorithm>
#include <utility>

#include "text/text.hpp"

namespace pelmar {

namespace {

// The character that closes a quote opened by `open`, or NUL when `open`
// opens none.
char closing_quote(char open) {
  switch (open) {
    case '"':
    case '\'':
    case '`': return open;
    case '[': return ']';
    default: return '\0';
  }
}

bool is_blank_byte(char byte) { return byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' || byte == ' '; }

bool is_word_start(std::string_view text, std::size_t offset) {
  const char32_t scalar = decode_utf8_at(text, offset).scalar;
  return scalar == U'_' || is_unicode_alphanumeric(scalar);
}

// The offset of the ")" that closes the "(" at `open`, skipping quoted
// text; the end of the text when it never closes.
std::size_t closing_parenthesis(std::string_view text, std::size_t open) {
  int level = 0;
  char quote = '\0';
  for (std::size_t offset = open; offset < text.size(); ++offset) {
    const char byte = text[offset];
    if (quote != '\0') {
      if (byte == quote) quote = '\0';
    } else if (byte == '(') {
      ++level;
    } else if (byte == ')') {
      if (--level == 0) return offset;
    } else {
      quote = closing_quote(byte);
    }
  }
  return text.size();
}

// The constraint name of CONSTRAINT name CHECK, from the tokens seen.
std::string check_name(const std::vector<std::string>& tokens) {
  const std::size_t count = tokens.size();
  if (count >= 3 && equals_ignoring_ascii_case(tokens[count - 3], "constraint")) return tokens[count - 2];
  return {};
}

// Walks a CREATE TABLE text, collecting the tokens of each definition at
// depth 1 and reading a CHECK entry wherever "check (" appears there.
class CheckReader {
 public:
  explicit CheckReader(std::string_view text) : text_(text) {}

  std::vector<CheckEntry> read() && {
    while (offset_ < text_.size()) step();
    return std::move(entries_);
  }

 private:
  void step() {
    const char byte = text_[offset_];
    const char next = offset_ + 1 < text_.size() ? text_[offset_ + 1] : '\0';
    if (const char close = closing_quote(byte); close != '\0') {
      const std::size_t end = std::min(text_.find(close, offset_ + 1), text_.size());
      if (depth_ == 1) tokens_.emplace_back(text_.substr(offset_ + 1, end - offset_ - 1));
      offset_ = end + 1;
    } else if (byte == '-' && next == '-') {
      offset_ = std::min(text_.find('\n', offset_), text_.size());
    } else if (byte == '/' && next == '*') {
      const std::size_t end = text_.find("*/", offset_ + 2);
      offset_ = end == std::string_view::npos ? text_.size() : end + 2;
    } else if (byte == ',') {
      if (depth_ == 1) tokens_.clear();
      ++offset_;
    } else if (byte == ')') {
      --depth_;
      ++offset_;
    } else if (byte == '(') {
      open_parenthesis();
    } else if (depth_ == 1 && is_word_start(text_, offset_)) {
      read_word();
    } else {
      offset_ += decode_utf8_at(text_, offset_).length;
    }
  }

  void open_parenthesis() {
    if (depth_ == 1 && !tokens_.empty() && equals_ignoring_ascii_case(tokens_.back(), "check")) {
      const std::size_t close = closing_parenthesis(text_, offset_);
      const std::size_t length = close > offset_ ? close - offset_ - 1 : 0;
      entries_.push_back(
          CheckEntry{check_name(tokens_), std::string(trim_unicode_white_space(text_.substr(offset_ + 1, length)))});
      tokens_.clear();
      offset_ = close + 1;
      return;
    }
    ++depth_;
    ++offset_;
  }

  void read_word() {
    const std::size_t start = offset_;
    while (offset_ < text_.size() && is_word_start(text_, offset_)) offset_ += decode_utf8_at(text_, offset_).length;
    tokens_.emplace_back(text_.substr(start, offset_ - start));
  }

  std::string_view text_;
  std::size_t offset_ = 0;
  int depth_ = 0;
  std::vector<std::string> tokens_;  // words and quoted names of the current definition
  std::vector<CheckEntry> entries_;
};

// The offset of the "(" that opens the member list: the first one outside
// quotes after a blank-delimited ON.
std::optional<std::size_t> member_list_start(std::string_view text) {
  bool seen_on = false;
  char quote = '\0';
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    const char byte = text[offset];
    if (quote != '\0') {
      if (byte == quote) quote = '\0';
      continue;
    }
    if (const char close = closing_quote(byte); close != '\0') {
      quote = close;
    } else if (!seen_on) {
      seen_on = (byte == 'O' || byte == 'o') && offset > 0 && is_blank_byte(text[offset - 1]) &&
                offset + 2 < text.size() && (text[offset + 1] == 'N' || text[offset + 1] == 'n') &&
                is_blank_byte(text[offset + 2]);
    } else if (byte == '(') {
      return offset;
    }
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// One token of a column definition: a word, a quoted name (its content, the
// doubled closing quote reduced) or a parenthesised group (as written).
struct DefinitionToken {
  std::string text;
  bool group = false;
};

// The tokens of each definition between the outer parentheses of a CREATE
// TABLE text, comments skipped.
std::vector<std::vector<DefinitionToken>> table_definitions(std::string_view text) {
  std::vector<std::vector<DefinitionToken>> definitions;
  std::vector<DefinitionToken> current;
  bool inside = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char byte = text[offset];
    const char next = offset + 1 < text.size() ? text[offset + 1] : '\0';
    if (const char close = closing_quote(byte); close != '\0') {
      std::string content;
      std::size_t at = offset + 1;
      while (at < text.size()) {
        if (text[at] == close) {
          if (close != ']' && at + 1 < text.size() && text[at + 1] == close) {
            content.push_back(close);
            at += 2;
            continue;
          }
          break;
        }
        content.push_back(text[at++]);
      }
      if (inside) current.push_back(DefinitionToken{std::move(content)});
      offset = at + 1;
    } else if (byte == '-' && next == '-') {
      offset = std::min(text.find('\n', offset), text.size());
    } else if (byte == '/' && next == '*') {
      const std::size_t end = text.find("*/", offset + 2);
      offset = end == std::string_view::npos ? text.size() : end + 2;
    } else if (byte == '(' && !inside) {
      inside = true;
      ++offset;
    } else if (byte == '(') {
      const std::size_t close = closing_parenthesis(text, offset);
      current.push_back(DefinitionToken{std::string(text.substr(offset, close + 1 - offset)), true});
      offset = close + 1;
    } else if (inside && (byte == ',' || byte == ')')) {
      definitions.push_back(std::move(current));
      current.clear();
      if (byte == ')') return definitions;
      ++offset;
    } else if (inside && is_word_start(text, offset)) {
      const std::size_t start = offset;
      while (offset < text.size() && is_word_start(text, offset)) offset += decode_utf8_at(text, offset).length;
      current.push_back(DefinitionToken{std::string(text.substr(start, offset - start))});
    } else {
      offset += decode_utf8_at(text, offset).length;
    }
  }
  return definitions;
}

bool is_word(const DefinitionToken& token, std::string_view word) {
  return !token.group && equals_ignoring_ascii_case(token.text, word);
}

bool starts_table_constraint(const DefinitionToken& token) {
  for (std::string_view word : {"constraint", "primary", "unique", "check", "foreign"}) {
    if (is_word(token, word)) return true;
  }
  return false;
}

ColumnClauses column_clauses(const std::vector<DefinitionToken>& tokens) {
  ColumnClauses clauses{tokens.front().text, std::nullopt, std::nullopt};
  for (std::size_t index = 1; index < tokens.size(); ++index) {
    if (is_word(tokens[index], "collate") && index + 1 < tokens.size() && !tokens[index + 1].group) {
      clauses.collation = tokens[index + 1].text;
      continue;
    }
    // GENERATED ALWAYS is optional before AS (...).
    if (!is_word(tokens[index], "as") || index + 1 >= tokens.size() || !tokens[index + 1].group) continue;
    const bool stored = index + 2 < tokens.size() && is_word(tokens[index + 2], "stored");
    clauses.generated = "GENERATED ALWAYS AS " + tokens[index + 1].text + (stored ? " STORED" : " VIRTUAL");
  }
  return clauses;
}

// The words of a text, lower-cased, with "." kept as a word of its own;
// quoted names are one word that matches no keyword, comments are skipped.
std::vector<std::string> head_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char byte = text[offset];
    const char next = offset + 1 < text.size() ? text[offset + 1] : '\0';
    if (const char close = closing_quote(byte); close != '\0') {
      words.emplace_back("\"");
      offset = std::min(text.find(close, offset + 1), text.size()) + 1;
    } else if (byte == '-' && next == '-') {
      offset = std::min(text.find('\n', offset), text.size());
    } else if (byte == '/' && next == '*') {
      const std::size_t end = text.find("*/", offset + 2);
      offset = end == std::string_view::npos ? text.size() : end + 2;
    } else if (byte == '.') {
      words.emplace_back(".");
      ++offset;
    } else if (is_word_start(text, offset)) {
      const std::size_t start = offset;
      while (offset < text.size() && is_word_start(text, offset)) offset += decode_utf8_at(text, offset).length;
      words.push_back(ascii_lowered(text.substr(start, offset - start)));
    } else {
      offset += decode_utf8_at(text, offset).length;
    }
  }
  return words;
}

}  // namespace

std::vector<ColumnClauses> read_column_clauses(std::string_view create_table) {
  std::vector<ColumnClauses> columns;
  for (const std::vector<DefinitionToken>& tokens : table_definitions(create_table)) {
    if (tokens.empty() || tokens.front().group || starts_table_constraint(tokens.front())) continue;
    ColumnClauses clauses = column_clauses(tokens);
    if (clauses.collation || clauses.generated) columns.push_back(std::move(clauses));
  }
  return columns;
}

std::vector<CheckEntry> read_check_constraints(std::string_view create_table) {
  return CheckReader(create_table).read();
}

std::optional<IndexBody> read_index_body(std::string_view create_index) {
  if (create_index.size() < 2) return std::nullopt;
  const std::optional<std::size_t> open = member_list_start(create_index);
  if (!open) return std::nullopt;
  IndexBody body;
  int level = 0;
  char quote = '\0';
  std::size_t member_start = *open + 1;
  for (std::size_t offset = *open; offset < create_index.size(); ++offset) {
    const char byte = create_index[offset];
    if (quote != '\0') {
      if (byte == quote) quote = '\0';
    } else if (byte == '(') {
      ++level;
    } else if (byte == ',' && level == 1) {
      body.members.push_back(trimmed(create_index.substr(member_start, offset - member_start)));
      member_start = offset + 1;
    } else if (byte == ')') {
      if (--level == 0) {
        body.members.push_back(trimmed(create_index.substr(member_start, offset - member_start)));
        body.tail = trimmed(create_index.substr(offset + 1));
        return body;
      }
    } else {
      quote = closing_quote(byte);
    }
  }
  return std::nullopt;
}

std::string index_member_expression(std::string_view member) {
  if (member.size() < 5) return std::string(member);
  for (const std::string_view suffix : {" DESC", " ASC", " desc", " asc"}) {
    if (member.ends_with(suffix)) {
      member.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(trim_unicode_white_space_end(member));
}

std::optional<TriggerHead> read_trigger_head(std::string_view create_trigger) {
  const std::vector<std::string> words = head_words(create_trigger);
  auto word = std::find(words.begin(), words.end(), "trigger");
  const auto at = [&words](auto position, std::string_view expected) {
    return position != words.end() && *position == expected;
  };
  if (word == words.end()) return std::nullopt;
  ++word;
  if (at(word, "if") && at(word + 1, "not") && at(word + 2, "exists")) word += 3;
  if (word == words.end()) return std::nullopt;
  ++word;  // the name
  if (at(word, ".") && word + 1 != words.end()) word += 2;
  TriggerHead head{"BEFORE", ""};
  if (at(word, "before") || at(word, "after")) {
    head.timing = ascii_uppered(*word);
    ++word;
  } else if (at(word, "instead") && at(word + 1, "of")) {
    head.timing = "INSTEAD OF";
    word += 2;
  }
  if (!at(word, "delete") && !at(word, "insert") && !at(word, "update")) return std::nullopt;
  head.event = ascii_uppered(*word);
  return head;
}

std::optional<std::string> index_condition(std::string_view tail) {
  if (tail.size() <= 5 || ascii_lowered(tail.substr(0, 5)) != "where") return std::nullopt;
  const std::string_view rest = tail.substr(5);
  if (rest.front() != '(' && !is_unicode_white_space(decode_utf8_at(rest, 0).scalar)) return std::nullopt;
  return trimmed(rest);
}

}  // namespace pelmar

/*
 * Splits SQL text into statements, or refuses it, by walking it once per reading of its string
 * literals. guard_scan_statements trims the text and runs a StatementScan, whose step looks at one
 * character and whose handle copies a quoted construct whole, so that separators and comment
 * markers inside it count as data. For MySQL and PostgreSQL a second scan must give the same
 * statements. Each refusal carries a short fixed reason. The remaining functions read one literal,
 * test for enclosing parentheses and word a comment for manual work.
 */
#include <string>

#include "ddl/guard/guard.hpp"
#include "ddl/guard/guard_text.hpp"
#include "records/catalog_details.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using guard_detail::is_hard_control;

// How a quoted construct ends. The defaults suit a quoted name whose closing delimiter is doubled
// to stand for itself.
struct Delimiter {
  char close = '\0';
  bool string = false;   // a string literal, else a quoted name
  bool escapes = false;  // a backslash takes the next character along
  bool doubling = true;  // a doubled closing delimiter stands for itself
};

// One way a server may read the text's string literals. The first reading
// of each engine is its default; a text is accepted only when every
// reading accepts it alike, so a server setting (MySQL's
// NO_BACKSLASH_ESCAPES, PostgreSQL's standard_conforming_strings off)
// cannot turn one statement into two.
struct Reading {
  // Used for MySQL only: whether a backslash inside '...' takes the next character along.
  bool mysql_escapes = true;
  // Used for PostgreSQL only, handed to postgres_quote_escapes for each opening quote.
  bool postgres_all_escape = false;
};
// Order matters: guard_scan_statements runs the first entry for every engine and the second only
// for MySQL and PostgreSQL.
constexpr Reading kReadings[] = {Reading{true, false}, Reading{false, true}};

// How the engine reads the character at `position`, when it opens a quoted
// construct; a refusal when the engine must not see it at all.
Expected<std::optional<Delimiter>, GuardReason> opening(std::string_view text, std::size_t position, SqlEngine engine,
                                                        Reading reading) {
  const char byte = text[position];
  const bool mysql = engine == SqlEngine::mysql;
  const bool postgres = engine == SqlEngine::postgres;
  switch (byte) {
    case '"':
      // MySQL reads "..." as a string or as a name depending on its SQL mode, so the character is
      // refused instead of guessed at.
      if (mysql) return Unexpected<GuardReason>("character not allowed");
      return std::optional(Delimiter{'"'});
    case '`':
      if (!mysql) return Unexpected<GuardReason>("character not allowed");
      return std::optional(Delimiter{'`'});
    case '[':
      // Here a bracket is an ordinary character, as in a PostgreSQL array subscript, and opens
      // nothing.
      if (mysql || postgres) return std::optional<Delimiter>();
      // SQLite ends a bracketed name at the first "]": "]]" is no escape there.
      return std::optional(Delimiter{']', false, false, engine == SqlEngine::mssql});
    case '\'': {
      // For SQLite and SQL Server this comes out false, so only a doubled quote can continue their
      // strings.
      const bool escapes = mysql ? reading.mysql_escapes
                                 : postgres && postgres_quote_escapes(text, position, reading.postgres_all_escape);
      return std::optional(Delimiter{'\'', true, escapes});
    }
    default: return std::optional<Delimiter>();
  }
}

// The end of the quoted construct at `position`, checked as the scan checks it.
Expected<std::size_t, GuardReason> quoted_end(std::string_view text, std::size_t position, Delimiter delimiter) {
  std::optional<std::size_t> end;
  if (delimiter.doubling) {
    end = quoted_construct_end(text, position, delimiter.close, delimiter.escapes);
  } else if (const std::size_t close = text.find(delimiter.close, position + 1); close != std::string_view::npos) {
    end = close + 1;
  }
  // A string needs only its end. The control character check below is for names.
  if (delimiter.string) {
    if (!end) return Unexpected<GuardReason>("unterminated string");
    return *end;
  }
  // Stops before the closing delimiter. A name without one is checked to the end of the text, so a
  // control character is reported ahead of the missing end.
  const std::size_t stop = end ? *end - 1 : text.size();
  for (std::size_t offset = position + 1; offset < stop;) {
    const Utf8Char next = decode_utf8_at(text, offset);
    // Stricter than the scan outside quotes: TAB, LF and CR are refused in a name too.
    if (is_control_char(next.scalar)) return Unexpected<GuardReason>("control character in a quoted name");
    offset += next.length;
  }
  if (!end) return Unexpected<GuardReason>("unterminated quoted name");
  return *end;
}

bool starts_pair(std::string_view text, std::size_t position, char first, char second) {
  return text[position] == first && position + 1 < text.size() && text[position + 1] == second;
}

// One pass over one text under one reading. An object serves for a single run, which moves its
// statements out. The text is only viewed and must outlive the scan.
class StatementScan {
 public:
  StatementScan(std::string_view text, SqlEngine engine, bool split, Reading reading)
      : text_(text), engine_(engine), split_(split), reading_(reading) {}

  Expected<std::vector<std::string>, GuardReason> run() {
    std::size_t position = 0;
    while (position < text_.size()) {
      // Each step returns a position past what it consumed, so the loop always advances.
      auto next = step(position);
      if (!next) return Unexpected<GuardReason>(next.error());
      position = *next;
    }
    if (depth_ > 0) return Unexpected<GuardReason>("unbalanced parentheses");
    finish_statement();
    return std::move(statements_);
  }

 private:
  Expected<std::size_t, GuardReason> step(std::size_t position) {
    const Utf8Char next = decode_utf8_at(text_, position);
    const char32_t scalar = next.scalar;
    if (is_hard_control(scalar)) return Unexpected<GuardReason>("control character");
    // Saved first, because the "-" that opens a comment line would itself clear line_start_.
    const bool was_line_start = line_start_;
    if (scalar == U'\n') {
      line_start_ = true;
    } else if (!is_unicode_white_space(scalar)) {
      line_start_ = false;
    }
    // A comment line is dropped only when splitting and only between statements. "-- note" above
    // "select 1;" disappears, but the same line after an unfinished "select 1" goes on to handle,
    // which refuses it.
    if (split_ && was_line_start && starts_pair(text_, position, '-', '-') && is_blank(current_)) {
      const std::size_t line_feed = text_.find('\n', position);
      line_start_ = true;
      // Stops at the line feed, not after it, so the next step sees it and marks a new line.
      return line_feed == std::string_view::npos ? text_.size() : line_feed;
    }
    return handle(position, next.length);
  }

  Expected<std::size_t, GuardReason> handle(std::size_t position, std::size_t length) {
    // Quoted constructs must come first: a ";", "(" or "--" inside one would otherwise be taken
    // for code.
    auto delimiter = opening(text_, position, engine_, reading_);
    if (!delimiter) return Unexpected<GuardReason>(delimiter.error());
    if (*delimiter) {
      auto end = quoted_end(text_, position, **delimiter);
      if (!end) return end;
      current_.append(text_.substr(position, *end - position));
      return *end;
    }
    const char byte = text_[position];
    if (byte == '#' && engine_ == SqlEngine::mysql) return Unexpected<GuardReason>("comment marker");
    // Refuses each "$" outside quotes, so a parameter such as $1 is turned away along with
    // dollar-quoted text.
    if (byte == '$' && engine_ == SqlEngine::postgres) return Unexpected<GuardReason>("dollar quote");
    if (starts_pair(text_, position, '-', '-') || starts_pair(text_, position, '/', '*')) {
      return Unexpected<GuardReason>("comment marker");
    }
    if (byte == '(') ++depth_;
    // The count drops inside the test, so ")(" fails at its first character although the totals
    // balance.
    if (byte == ')' && --depth_ < 0) return Unexpected<GuardReason>("unbalanced parentheses");
    if (byte == ';') return semicolon(position);
    current_.append(text_.substr(position, length));
    return position + length;
  }

  // Ends a statement, keeping its semicolon. When splitting, the scan goes on with an empty
  // buffer; otherwise only white space may follow, so "select 1; " passes and "select 1; select 2"
  // is refused.
  Expected<std::size_t, GuardReason> semicolon(std::size_t position) {
    if (depth_ > 0) return Unexpected<GuardReason>("statement separator");
    current_.push_back(';');
    if (split_) {
      statements_.emplace_back(trim_unicode_white_space(current_));
      current_.clear();
      depth_ = 0;
    } else if (!is_blank(text_.substr(position + 1))) {
      return Unexpected<GuardReason>("statement separator");
    }
    return position + 1;
  }

  // Takes up a last statement without a semicolon. White space left after the last one adds
  // nothing.
  void finish_statement() {
    const std::string_view statement = trim_unicode_white_space(current_);
    if (!statement.empty()) statements_.emplace_back(statement);
    current_.clear();
  }

  std::string_view text_;
  SqlEngine engine_;
  bool split_;
  Reading reading_;
  std::vector<std::string> statements_;
  std::string current_;
  // Open parentheses outside quotes; never negative between steps.
  long depth_ = 0;
  bool line_start_ = true;  // only white space since the last line feed
};

}  // namespace

Expected<std::vector<std::string>, GuardReason> guard_scan_statements(std::string_view text, SqlEngine engine,
                                                                      bool split) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  auto statements = StatementScan(trimmed, engine, split, kReadings[0]).run();
  // The other engines have a single reading, and a refusal under the first reading is final.
  if (!statements || (engine != SqlEngine::mysql && engine != SqlEngine::postgres)) return statements;
  auto other = StatementScan(trimmed, engine, split, kReadings[1]).run();
  if (!other) return other;
  // Take the MySQL text select 'a\'; b' as an example. With backslash escapes it is one statement
  // holding one string; without them the string ends after the backslash and a separator follows.
  // The second scan then refuses the text, and this comparison catches cases where both scans
  // succeed with different results.
  if (*other != *statements) return Unexpected<GuardReason>("statement separator");
  return statements;
}

GuardCheck guard_single_statement(std::string_view text, SqlEngine engine) {
  // Without splitting, the scan itself refuses text after a semicolon, so the result holds at most
  // one statement and only emptiness is left to test.
  auto statements = guard_scan_statements(text, engine, false);
  if (!statements) return statements.error();
  if (statements->empty()) return "empty statement";
  return std::nullopt;
}

// `start` must be the index of the opening quote. The content comes back with doubled quotes
// undone and `end` one past the closing quote: 'it''s' at 0 gives it's and end 7. A backslash is
// refused because its meaning depends on server settings.
Expected<StringLiteral, GuardReason> scan_string_literal(std::u32string_view chars, std::size_t start) {
  StringLiteral literal;
  std::size_t position = start + 1;
  while (position < chars.size()) {
    const char32_t scalar = chars[position];
    if (scalar == U'\\') return Unexpected<GuardReason>("backslash in string");
    if (is_control_char(scalar)) return Unexpected<GuardReason>("control character in string");
    if (scalar == U'\'') {
      if (position + 1 < chars.size() && chars[position + 1] == U'\'') {
        literal.content.push_back(U'\'');
        position += 2;
        continue;
      }
      literal.end = position + 1;
      return literal;
    }
    literal.content.push_back(scalar);
    ++position;
  }
  return Unexpected<GuardReason>("unterminated string");
}

// True only if the first parenthesis closes at the very last character. "(a) + (b)" starts and
// ends with parentheses, but its depth returns to 0 at offset 2 of 9 characters, so it is false.
bool is_fully_parenthesized(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.front() != '(' || trimmed.back() != ')') return false;
  int depth = 0;
  bool in_literal = false;
  for (std::size_t offset = 0; offset < trimmed.size(); ++offset) {
    const char byte = trimmed[offset];
    if (byte == '\'') {
      // A doubled quote flips the flag twice and leaves the state as it was.
      in_literal = !in_literal;
    } else if (in_literal) {
      continue;
    } else if (byte == '(') {
      ++depth;
    } else if (byte == ')' && --depth == 0) {
      return offset + 1 == trimmed.size();
    }
  }
  return false;
}

std::string manual_review_comment(std::string_view what, std::string_view reason) {
  // Both parts are blanked because a line feed in either would end the "--" comment and leave the
  // rest as SQL.
  return "-- manual: " + blank_control_chars(what) +
         " definition needs review (unsafe text: " + blank_control_chars(reason) + ")";
}

}  // namespace pelmar

/*
 * Decides whether the text given for a column's type, default value or extra attributes fits a
 * narrow grammar for the engine. Each check returns an empty result to accept and a reason to
 * refuse, and whatever the grammar doesn't list is refused. Types are read character by character
 * with a cursor, while defaults and attributes are tokenized first and matched by token position.
 * The paths meet twice: a default with a cast hands its type part to the type check, and the
 * expression of a generated column goes to check_expression_tokens. A match has to use up the
 * whole text.
 */
#include <algorithm>
#include <array>

#include "ddl/guard/guard.hpp"
#include "ddl/guard/guard_text.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using guard_detail::is_ascii_digit_scalar;
using guard_detail::is_ascii_letter_scalar;
using guard_detail::is_symbol;
using guard_detail::is_word;
using guard_detail::is_word_scalar;

// The refusals made here use these fixed reasons; an error from the tokenizer is passed on
// unchanged instead.
constexpr GuardReason kNotPlainType = "not a plain column type";
constexpr GuardReason kNotSimpleDefault = "not a simple default value";
constexpr GuardReason kUnexpectedAttributes = "unexpected column attributes";

// Words that may follow the base type name, as "precision" does in "double precision". The base
// name itself isn't looked up here, so user-defined types can pass.
constexpr std::array<std::string_view, 33> kTypeWords = {
    "varying",   "precision", "with",    "without", "time",      "zone",   "unsigned", "signed", "zerofill",
    "character", "char",      "varchar", "nchar",   "varbinary", "binary", "national", "large",  "object",
    "big",       "int",       "integer", "long",    "native",    "double", "bit",      "text",   "day",
    "hour",      "minute",    "second",  "year",    "month",     "to"};
// These may also stand before a cast, as in null::text, unlike the time keywords and function
// calls below.
constexpr std::array<std::string_view, 3> kLiteralWords = {"null", "true", "false"};
// Accepted bare or with one number in parentheses, such as current_timestamp(6).
constexpr std::array<std::string_view, 5> kTimeKeywords = {"current_timestamp", "current_date", "current_time",
                                                           "localtimestamp", "localtime"};
// Called with empty parentheses or one number. current_timestamp is in this list as well as among
// the keywords, which is what lets current_timestamp() through; localtimestamp() has no entry here
// and is refused.
constexpr std::array<std::string_view, 18> kDefaultFunctions = {"now",
                                                                "getdate",
                                                                "getutcdate",
                                                                "sysdatetime",
                                                                "sysutcdatetime",
                                                                "sysdatetimeoffset",
                                                                "uuid",
                                                                "gen_random_uuid",
                                                                "uuid_generate_v4",
                                                                "newid",
                                                                "newsequentialid",
                                                                "curdate",
                                                                "curtime",
                                                                "current_timestamp",
                                                                "utc_timestamp",
                                                                "transaction_timestamp",
                                                                "statement_timestamp",
                                                                "clock_timestamp"};
constexpr std::array<std::string_view, 6> kSqliteDefaultFunctions = {"datetime",  "date",     "time",
                                                                     "julianday", "strftime", "unixepoch"};

// Lowers the word but not the list, so an entry with a capital letter would never match.
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  const std::string lower = ascii_lowered(word);
  return std::ranges::find(list, lower) != list.end();
}

// A cursor over the characters of a type text; every reader answers false
// when the text does not fit, leaving the cursor anywhere.
class TypeReader {
 public:
  // Expects text already trimmed: a leading space can't start a name and makes read() fail.
  TypeReader(std::u32string chars, SqlEngine engine) : chars_(std::move(chars)), engine_(engine) {}

  // Reads a base name with optional arguments, then further words, each after exactly one space.
  // "character varying(20)" takes character as the base, finds varying in the word list and reads
  // 20 as its argument. "double  precision" with two spaces fails, because the second space can't
  // start a name.
  bool read() {
    std::string base;
    if (!read_qualified_name(base)) return false;
    const std::string word = ascii_lowered(base);
    // SET is both a MySQL column type and the start of a statement. It passes as a type name only
    // with "(" directly behind it, as in set('a','b').
    const bool mysql_set = engine_ == SqlEngine::mysql && word == "set" && peek() == U'(';
    if (guard_words::is_statement_word(word) && !mysql_set) return false;
    if (peek() == U'(' && !read_type_arguments(word)) return false;
    // Counts the type plus each COLLATE clause. The limit at the end applies to SQL Server alone,
    // where the type and two clauses make 3 and a third clause would make 4.
    int groups = 1;
    while (!at_end()) {
      if (peek() == U' ') {
        ++position_;
        std::string part;
        if (!read_name_part(part)) return false;
        const std::string lower = ascii_lowered(part);
        if (lower == "collate") {
          if (!read_space_and_name()) return false;
          ++groups;
        } else if (lower == "set" && engine_ == SqlEngine::mysql) {
          // Covers the MySQL form "varchar(20) character set utf8mb4": character passes as a
          // listed word, then set takes the name after it.
          if (!read_space_and_name()) return false;
        } else if (engine_ == SqlEngine::mssql || !in_list(kTypeWords, lower)) {
          // SQL Server allows no extra words here apart from COLLATE, so "double precision" is
          // refused there although precision is listed.
          return false;
        } else if (peek() == U'(' && !read_type_arguments(lower)) {
          return false;
        }
      } else if (peek() == U'[' && engine_ == SqlEngine::postgres) {
        // Array brackets end the type and must touch the word before them: "int[]" passes, "int
        // []" doesn't, since a bracket can't start a name on Postgres.
        return read_array_suffixes();
      } else {
        return false;
      }
    }
    return engine_ != SqlEngine::mssql || groups < 4;
  }

 private:
  bool at_end() const { return position_ >= chars_.size(); }
  // Gives NUL past the end, so callers can compare without a bounds check and loops that wait for
  // a given character stop there.
  char32_t peek() const { return at_end() ? U'\0' : chars_[position_]; }

  // Appends a bare or quoted name to part, without its quotes. Text may already have been appended
  // when it fails, so part counts only after true.
  bool read_name_part(std::string& part) {
    const char32_t first = peek();
    if (is_ascii_letter_scalar(first) || first == U'_') {
      while (!at_end() && is_word_scalar(peek())) part.push_back(static_cast<char>(chars_[position_++]));
      return true;
    }
    // Double quotes are left out for MySQL, where by default they delimit strings rather than
    // names.
    const bool double_quoted = first == U'"' && engine_ != SqlEngine::mysql;
    const bool bracketed = first == U'[' && engine_ == SqlEngine::mssql;
    if (!double_quoted && !bracketed) return false;
    const char32_t close = bracketed ? U']' : U'"';
    ++position_;
    const std::size_t start = position_;
    while (!at_end() && peek() != close) {
      const char32_t scalar = chars_[position_++];
      if (bracketed && !(is_word_scalar(scalar) || scalar == U' ')) return false;
      // A doubled closing quote isn't read as an escape. In "a""b" the name ends after a, and the
      // next quote then makes read() fail.
      if (is_control_char(scalar) || scalar == U'\'' || scalar == U'[' || scalar == U']' || scalar == U'\\' ||
          scalar == U'`') {
        return false;
      }
      append_utf8(part, scalar);
    }
    // Refuses a quote that is never closed and an empty quoted name.
    if (at_end() || position_ == start) return false;
    ++position_;
    return true;
  }

  // The last part is the name that counts.
  bool read_qualified_name(std::string& last) {
    int parts = 0;
    do {
      if (parts > 0) ++position_;
      last.clear();
      // Two parts at most: s.t is read and leaves t in last, while a.b.c fails on its third part.
      if (!read_name_part(last) || ++parts > 2) return false;
    } while (peek() == U'.');
    return true;
  }

  // The name must be there and well formed, but its value is dropped: collations and character
  // sets aren't compared with a list.
  bool read_space_and_name() {
    if (peek() != U' ') return false;
    ++position_;
    std::string name;
    return read_qualified_name(name);
  }

  // Used inside parentheses, where spacing is free; between the words of a type a space is counted
  // exactly.
  void skip_spaces() {
    while (peek() == U' ') ++position_;
  }

  bool read_digits() {
    const std::size_t start = position_;
    while (is_ascii_digit_scalar(peek())) ++position_;
    return position_ > start;
  }

  // The caller has already seen "(" and passes the word in lower case. Apart from value lists and
  // MAX, the form is a number or shape kind with at most one more number: decimal(10, 2) passes,
  // while decimal(), decimal(10,-2) and decimal(1,2,3) fail.
  bool read_type_arguments(std::string_view word) {
    ++position_;  // "("
    skip_spaces();
    if (engine_ == SqlEngine::mysql && (word == "set" || word == "enum")) return read_value_list();
    // The length test comes first because ascii_of indexes three characters without checking. A
    // longer word such as maximum matches the first three and then fails at the closing
    // parenthesis.
    if (engine_ == SqlEngine::mssql && position_ + 3 <= chars_.size() &&
        equals_ignoring_ascii_case(ascii_of(position_, 3), "max")) {
      position_ += 3;
      skip_spaces();
      return close_parenthesis();
    }
    // read_digits leaves the cursor in place when it finds no digit, so read_shape_kind starts at
    // the same character.
    if (!read_digits() && !read_shape_kind(word)) return false;
    skip_spaces();
    if (peek() == U',') {
      ++position_;
      skip_spaces();
      if (!read_digits()) return false;
      skip_spaces();
    }
    return close_parenthesis();
  }

  // PostGIS's shape columns name their kind before the SRID: geometry(Point,4326).
  bool read_shape_kind(std::string_view word) {
    // The kind isn't looked up, so a variant such as PointZ passes too; it needs a letter first
    // and word characters after it.
    if (engine_ != SqlEngine::postgres || (word != "geometry" && word != "geography")) return false;
    if (!is_ascii_letter_scalar(peek())) return false;
    while (is_word_scalar(peek())) ++position_;
    return true;
  }

  // Needs at least one quoted value. After a comma the loop demands another literal, so ('a', 'b')
  // passes while () and ('a',) fail.
  bool read_value_list() {
    while (true) {
      if (peek() != U'\'') return false;
      auto literal = scan_string_literal(chars_, position_);
      if (!literal) return false;
      position_ = literal->end;
      skip_spaces();
      if (peek() != U',') return close_parenthesis();
      ++position_;
      skip_spaces();
    }
  }

  bool close_parenthesis() {
    if (peek() != U')') return false;
    ++position_;
    return true;
  }

  // Sizes are optional and dimensions can repeat, as in int[3][]. Nothing may follow the last
  // bracket.
  bool read_array_suffixes() {
    while (peek() == U'[') {
      ++position_;
      while (is_ascii_digit_scalar(peek())) ++position_;
      if (peek() != U']') return false;
      ++position_;
    }
    return at_end();
  }

  // Characters outside ASCII turn into "?", so they can't match a keyword once narrowed to char.
  // The caller must keep start + count within the text.
  std::string ascii_of(std::size_t start, std::size_t count) const {
    std::string out;
    for (std::size_t index = start; index < start + count; ++index) {
      out.push_back(chars_[index] < 0x80 ? static_cast<char>(chars_[index]) : '?');
    }
    return out;
  }

  std::u32string chars_;
  SqlEngine engine_;
  // Index of the next unread character in chars_.
  std::size_t position_ = 0;
};

// Stricter than the token kind: 1.5 or 1e3 can't pass as a precision, seed or step.
bool is_digits(const GuardToken& token) {
  return token.kind == GuardTokenKind::Number && std::ranges::all_of(token.text, is_ascii_digit);
}

using Tokens = std::vector<GuardToken>;

// The index of the ")" that closes the "(" at `open` within [open, end), or none.
std::optional<std::size_t> matching_close(const Tokens& tokens, std::size_t open, std::size_t end) {
  // The token at open must be "(" itself, which brings depth to 1. For ( a ( b ) ) the depth runs
  // 1, 2, 1, 0, and the last token is the answer. The decrement happens only on a ")" because the
  // symbol test stands before it.
  int depth = 0;
  for (std::size_t index = open; index < end; ++index) {
    if (is_symbol(tokens[index], "(")) ++depth;
    if (is_symbol(tokens[index], ")") && --depth == 0) return index;
  }
  return std::nullopt;
}

bool is_sqlite_date_call(const Tokens& value) {
  if (value.size() < 4 || value.front().kind != GuardTokenKind::Word ||
      !in_list(kSqliteDefaultFunctions, value.front().text) || !is_symbol(value[1], "(") ||
      !is_symbol(value.back(), ")")) {
    return false;
  }
  // Tokens between the parentheses. n arguments need n - 1 commas, so the count must be odd:
  // strftime('%s', 'now') has 6 tokens and 3 inside. An even count means a missing argument or
  // comma.
  const std::size_t inner = value.size() - 3;
  if (inner % 2 == 0) return false;
  for (std::size_t index = 2; index + 1 < value.size(); ++index) {
    // Offsets 0, 2, 4 hold literals and odd offsets hold commas. Nested calls, column names and
    // signed numbers therefore don't fit.
    const bool value_slot = (index - 2) % 2 == 0;
    const GuardToken& token = value[index];
    const bool literal = token.kind == GuardTokenKind::Number || token.kind == GuardTokenKind::String;
    if (value_slot ? !literal : !is_symbol(token, ",")) return false;
  }
  return true;
}

// Admits word characters, dots and double quotes, enough for public."t_id_seq"; a space or an
// empty name is refused.
bool is_sequence_name(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](char byte) { return is_ascii_word_byte(byte) || byte == '"' || byte == '.'; });
}

// The token count picks the shape, so nothing can trail behind a match. cast says that a "::" and
// its type were already cut off, which rules out time keywords and function calls: 'a'::text can
// pass, now()::date can't.
bool is_simple_value(const Tokens& value, bool cast, SqlEngine engine) {
  const std::size_t count = value.size();
  const auto kind = [&](std::size_t index) { return value[index].kind; };
  if (count == 1) {
    if (kind(0) == GuardTokenKind::Number || kind(0) == GuardTokenKind::String) return true;
    if (kind(0) != GuardTokenKind::Word) return false;
    return in_list(kLiteralWords, value[0].text) || (!cast && in_list(kTimeKeywords, value[0].text));
  }
  // The sign is a token of its own, so -5 arrives as two tokens.
  if (count == 2) return (is_symbol(value[0], "+") || is_symbol(value[0], "-")) && kind(1) == GuardTokenKind::Number;
  if (count == 3 && !cast && kind(0) == GuardTokenKind::Word && in_list(kDefaultFunctions, value[0].text) &&
      is_symbol(value[1], "(") && is_symbol(value[2], ")")) {
    return true;
  }
  if (count == 4 && !cast && kind(0) == GuardTokenKind::Word &&
      (in_list(kTimeKeywords, value[0].text) || in_list(kDefaultFunctions, value[0].text)) &&
      is_symbol(value[1], "(") && kind(2) == GuardTokenKind::Number && is_symbol(value[3], ")")) {
    return true;
  }
  // Matches nextval('t_id_seq'::regclass), six tokens. Its "::" lies inside the parentheses, so
  // the caller hasn't cut it off as a cast.
  if (count == 6 && engine == SqlEngine::postgres && is_word(value[0], "nextval") && is_symbol(value[1], "(") &&
      kind(2) == GuardTokenKind::String && is_sequence_name(value[2].text) && is_symbol(value[3], "::") &&
      is_word(value[4], "regclass") && is_symbol(value[5], ")")) {
    return true;
  }
  if (engine == SqlEngine::sqlite && count >= 3 && kind(0) == GuardTokenKind::Word &&
      kind(1) == GuardTokenKind::Symbol) {
    return is_sqlite_date_call(value);
  }
  return false;
}

// Token positions count decoded characters, not bytes of the original text, so the piece is
// rebuilt from chars. end is exclusive.
std::string utf8_between(const std::u32string& chars, std::size_t start, std::size_t end) {
  std::string out;
  for (std::size_t index = start; index < end; ++index) append_utf8(out, chars[index]);
  return out;
}

// E of "( E )" at `position`: the position after its ")", or none.
std::optional<std::size_t> check_parenthesized_tokens(const Tokens& tokens, std::size_t position) {
  if (position >= tokens.size() || !is_symbol(tokens[position], "(")) return std::nullopt;
  const auto close = matching_close(tokens, position, tokens.size());
  if (!close) return std::nullopt;
  // Passes on just the tokens between the parentheses. With "(" at 3 and ")" at 7, tokens 4 to 6
  // are checked and the result is 8.
  const Tokens inner(tokens.begin() + static_cast<std::ptrdiff_t>(position) + 1,
                     tokens.begin() + static_cast<std::ptrdiff_t>(*close));
  // A value here is a reason for refusal, so it ends the match.
  if (check_expression_tokens(inner)) return std::nullopt;
  return *close + 1;
}

// The words at `position` in order, each ignoring ASCII case.
bool words_at(const Tokens& tokens, std::size_t position, std::initializer_list<std::string_view> words) {
  // Each step checks the bounds, so a clause cut short at the end is simply no match. position is
  // a copy: after a match the caller has to add the number of words itself.
  for (std::string_view word : words) {
    if (position >= tokens.size() || !is_word(tokens[position], word)) return false;
    ++position;
  }
  return true;
}

// The position after one clause starting at `position`, or none.
std::optional<std::size_t> mysql_clause(const Tokens& tokens, std::size_t position) {
  if (words_at(tokens, position, {"on", "update"})) {
    position += 2;
    if (position >= tokens.size() || tokens[position].kind != GuardTokenKind::Word ||
        !in_list(kTimeKeywords, tokens[position].text)) {
      return std::nullopt;
    }
    ++position;
    // MariaDB reports current_timestamp() with empty parentheses.
    if (position + 1 < tokens.size() && is_symbol(tokens[position], "(") && is_symbol(tokens[position + 1], ")")) {
      return position + 2;
    }
    if (position < tokens.size() && is_symbol(tokens[position], "(")) {
      // Once a parenthesis is open, a whole number and ")" must follow, as in
      // current_timestamp(6).
      if (position + 2 >= tokens.size() || !is_digits(tokens[position + 1]) || !is_symbol(tokens[position + 2], ")")) {
        return std::nullopt;
      }
      position += 3;
    }
    return position;
  }
  // One-word clauses. MySQL reports several in one text: "default_generated on update
  // current_timestamp" is matched as this clause and then the ON UPDATE one.
  for (std::string_view word : {"visible", "invisible", "auto_increment", "default_generated"}) {
    if (words_at(tokens, position, {word})) return position + 1;
  }
  if (words_at(tokens, position, {"generated", "always", "as"})) {
    const auto after = check_parenthesized_tokens(tokens, position + 3);
    if (!after || *after >= tokens.size()) return std::nullopt;
    // STORED or VIRTUAL has to be written out; without it the clause falls through to a refusal.
    if (is_word(tokens[*after], "stored") || is_word(tokens[*after], "virtual")) return *after + 1;
  }
  return std::nullopt;
}

// The generated column with its storage word is the one form accepted for SQLite.
std::optional<std::size_t> sqlite_clause(const Tokens& tokens, std::size_t position) {
  if (!words_at(tokens, position, {"generated", "always", "as"})) return std::nullopt;
  const auto after = check_parenthesized_tokens(tokens, position + 3);
  if (!after || *after >= tokens.size()) return std::nullopt;
  if (is_word(tokens[*after], "stored") || is_word(tokens[*after], "virtual")) return *after + 1;
  return std::nullopt;
}

// Identity options aren't part of the match: in "generated always as identity (start with 5)" the
// next pass begins at "(" and is refused. A generated expression needs STORED here; VIRTUAL isn't
// accepted.
std::optional<std::size_t> postgres_clause(const Tokens& tokens, std::size_t position) {
  if (words_at(tokens, position, {"generated", "always", "as", "identity"})) return position + 4;
  if (words_at(tokens, position, {"generated", "by", "default", "as", "identity"})) return position + 5;
  if (words_at(tokens, position, {"generated", "always", "as"})) {
    const auto after = check_parenthesized_tokens(tokens, position + 3);
    if (after && *after < tokens.size() && is_word(tokens[*after], "stored")) return *after + 1;
  }
  return std::nullopt;
}

// A number of digits, optionally after "-"; the position after it.
std::optional<std::size_t> signed_digits(const Tokens& tokens, std::size_t position) {
  // The minus sign is its own token and may appear once at most.
  if (position < tokens.size() && is_symbol(tokens[position], "-")) ++position;
  if (position < tokens.size() && is_digits(tokens[position])) return position + 1;
  return std::nullopt;
}

// In identity(1,1) the seed is token 2 and the step token 4. signed_digits returns 3 and then 5,
// where the comma and ")" are expected, and the clause ends at 6. A bare identity without seed and
// step is refused.
std::optional<std::size_t> mssql_clause(const Tokens& tokens, std::size_t position) {
  if (words_at(tokens, position, {"identity"})) {
    if (position + 1 >= tokens.size() || !is_symbol(tokens[position + 1], "(")) return std::nullopt;
    const auto seed = signed_digits(tokens, position + 2);
    if (!seed || *seed >= tokens.size() || !is_symbol(tokens[*seed], ",")) return std::nullopt;
    const auto step = signed_digits(tokens, *seed + 1);
    if (!step || *step >= tokens.size() || !is_symbol(tokens[*step], ")")) return std::nullopt;
    return *step + 1;
  }
  if (position == 0 && words_at(tokens, position, {"as"})) {
    const auto after = check_parenthesized_tokens(tokens, position + 1);
    if (!after) return std::nullopt;
    // PERSISTED is optional; without it the clause ends right after the closing parenthesis.
    if (*after < tokens.size() && is_word(tokens[*after], "persisted")) return *after + 1;
    return after;
  }
  return std::nullopt;
}

}  // namespace

// Surrounding white space is dropped before reading. Empty or blank text is refused, since a name
// is required.
GuardCheck check_column_type(std::string_view text, SqlEngine engine) {
  if (!TypeReader(utf8_scalars(trim_unicode_white_space(text)), engine).read()) return kNotPlainType;
  return std::nullopt;
}

// Strips enclosing parentheses, cuts off a trailing cast and matches the rest. That order matters:
// ('a'::text) passes, whereas ('a')::text keeps its inner pair and is refused.
GuardCheck check_default_value(std::string_view text, SqlEngine engine) {
  auto tokenized = guard_tokenize(text, engine);
  if (!tokenized) return tokenized.error();
  const Tokens& tokens = tokenized->tokens;
  std::size_t begin = 0;
  std::size_t end = tokens.size();
  // Strips a pair only if the first "(" closes at the very last token. ((0)), the way SQL Server
  // reports a default, shrinks to 0 in two rounds, while (1) + (2) stays whole and is refused
  // later.
  while (end - begin >= 2 && is_symbol(tokens[begin], "(") && matching_close(tokens, begin, end) == end - 1) {
    ++begin;
    --end;
  }
  // Reached for blank text and for nothing but parentheses, such as ().
  if (begin == end) return kNotSimpleDefault;
  bool cast = false;
  int depth = 0;
  // Looks for the first "::" outside parentheses. All that follows is taken as the type, so the
  // chained '1'::text::int yields the type text "text::int", which is refused.
  for (std::size_t index = begin; index < end; ++index) {
    if (is_symbol(tokens[index], "(")) ++depth;
    if (is_symbol(tokens[index], ")")) --depth;
    if (depth == 0 && is_symbol(tokens[index], "::")) {
      if (index + 1 >= end) return kNotSimpleDefault;
      const std::string type = utf8_between(tokenized->chars, tokens[index + 1].start, tokens[end - 1].end);
      if (check_column_type(type, SqlEngine::postgres)) return kNotSimpleDefault;
      // Leaves just the value before the cast in range. The tokens from "::" on have been covered
      // by the type check.
      end = index;
      cast = true;
      break;
    }
  }
  const Tokens value(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                     tokens.begin() + static_cast<std::ptrdiff_t>(end));
  if (!is_simple_value(value, cast, engine)) return kNotSimpleDefault;
  return std::nullopt;
}

GuardCheck check_column_attributes(std::string_view text, SqlEngine engine) {
  auto tokenized = guard_tokenize(text, engine);
  if (!tokenized) return tokenized.error();
  const Tokens& tokens = tokenized->tokens;
  // Blank text is refused rather than taken as no attributes, so a column without any shouldn't be
  // sent through this check.
  if (tokens.empty()) return kUnexpectedAttributes;
  std::size_t position = 0;
  int clauses = 0;
  // Each matched clause returns a position past its start, so the loop always moves on and ends.
  // One unmatched token anywhere refuses the whole text.
  while (position < tokens.size()) {
    std::optional<std::size_t> next;
    switch (engine) {
      case SqlEngine::mysql: next = mysql_clause(tokens, position); break;
      case SqlEngine::postgres: next = postgres_clause(tokens, position); break;
      case SqlEngine::mssql: next = mssql_clause(tokens, position); break;
      case SqlEngine::sqlite: next = sqlite_clause(tokens, position); break;
    }
    if (!next) return kUnexpectedAttributes;
    position = *next;
    ++clauses;
  }
  // MySQL and Postgres may chain clauses; the other two get exactly one, so "identity(1,1)
  // identity(1,1)" is refused although each half matches.
  if ((engine == SqlEngine::mssql || engine == SqlEngine::sqlite) && clauses != 1) return kUnexpectedAttributes;
  return std::nullopt;
}

}  // namespace pelmar

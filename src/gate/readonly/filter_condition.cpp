/*
 * Decides whether a typed condition can be used in a grid filter, and words the refusal when it
 * can't. Checks on the raw text come first: length, control characters, semicolons, comment
 * markers and parentheses. Then the condition is examined in each lexical reading that code_masks
 * gives, and last it is wrapped in a SELECT that must pass the read check and be classified as a
 * read. The first refusal ends the run. The order matters, since wrapping means something only
 * once the condition can't close the parenthesis around it or leave a string open.
 */
#include "gate/readonly/filter_condition.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using WordList = std::initializer_list<std::string_view>;

// Lower case, as first_clause_word compares them. `select` is not here, so subqueries stay
// possible, but an ORDER BY or LIMIT inside one is still refused.
const WordList kClauseWords = {"for",    "into",   "lock",    "union",     "minus",     "order",
                               "group",  "limit",  "fetch",   "except",    "having",    "offset",
                               "window", "option", "qualify", "intersect", "procedure", "returning"};
const WordList kReadKeywords = {"select", "with", "values", "table", "show", "explain", "desc", "describe"};

// Functions that read the server's files or hold the connection: no effect
// on data, but not something an unattended query should do.
WordList costly_functions(Engine engine) {
  // Static because WordList is an initializer_list: copying one doesn't copy its array, so a list
  // local to the call would dangle after the return.
  static const WordList mysql = {"load_file", "sleep", "benchmark"};
  static const WordList postgres = {"pg_read_file", "pg_read_binary_file", "pg_ls_dir",     "pg_stat_file",
                                    "pg_sleep",     "pg_sleep_for",        "pg_sleep_until"};
  static const WordList sqlite = {"readfile", "edit"};
  static const WordList none = {};
  switch (engine) {
    case Engine::mysql: return mysql;
    case Engine::postgres: return postgres;
    case Engine::sqlite: return sqlite;
    case Engine::mssql:
    case Engine::redis: break;
  }
  return none;
}

bool is_control_outside_line_breaks(char32_t scalar) {
  return is_control_char(scalar) && scalar != '\t' && scalar != '\n' && scalar != '\r';
}

// Steps by whole characters, so U+0085, written as the bytes C2 85, is judged as one control
// character.
bool has_control_chars(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    if (is_control_outside_line_breaks(next.scalar)) return true;
    offset += next.length;
  }
  return false;
}

constexpr std::string_view kParenthesisOverclosed = "The parentheses don't match: a `)` closes more than was opened.";
constexpr std::string_view kParenthesesUnbalanced = "The parentheses don't match.";

// Walks "(" and ")" of the bytes that `counts` selects.
template <class Counts>
std::optional<std::string> parenthesis_refusal(std::string_view text, Counts counts) {
  // A depth below zero is refused at once, even if the totals match: `a = 1) or (b = 2` has one of
  // each, yet its ")" would close the parenthesis that wraps the condition.
  long depth = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (!counts(index)) continue;
    if (text[index] == '(') ++depth;
    if (text[index] == ')' && --depth < 0) return std::string(kParenthesisOverclosed);
  }
  if (depth != 0) return std::string(kParenthesesUnbalanced);
  return std::nullopt;
}

// Every reading of the engine closes every string, name and comment before
// the final ")" of "condition )" and balances the parentheses of the code.
std::optional<std::string> lexical_refusal(std::string_view condition, Engine engine) {
  // With `a = 'x` the added ")" falls inside the string, so its mask is not 1 and the condition is
  // refused.
  const std::string wrapped = std::string(condition) + " )";
  const std::size_t final_paren = wrapped.size() - 1;
  // One failing reading is enough: `'a\'` is closed where a backslash is plain text and open where
  // it escapes the quote.
  for (const CodeMask& mask : code_masks(wrapped, engine)) {
    if (mask[final_paren] != 1) return std::string("The condition leaves a string, quoted name or comment open.");
    const std::string_view before = std::string_view(wrapped).substr(0, final_paren);
    if (auto refusal = parenthesis_refusal(before, [&](std::size_t index) { return mask[index] == 1; })) {
      return refusal;
    }
  }
  return std::nullopt;
}

// Words cut at every character that is not alphanumeric, "_" or "$".
std::optional<std::string> first_clause_word(std::string_view condition) {
  // Keeping "$" in words, as "_" already is, lets `$order` and `a_union` pass, while the string
  // 'union' is caught because quotes only separate words.
  const std::string lowered = unicode_lower(condition);
  for (std::string_view word : alphanumeric_runs(lowered, "$")) {
    if (std::find(kClauseWords.begin(), kClauseWords.end(), word) != kClauseWords.end()) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> quoted_name(std::string_view message) {
  constexpr std::string_view open = "“";
  constexpr std::string_view close = "”";
  const std::size_t start = message.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = message.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(message.substr(start + open.size(), end - start - open.size()));
}

// Resumes after the inserted text, so a `to` that contains `from` isn't replaced again. `from`
// must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A refusal that quotes a name is worded anew around the first one; another is kept, with the
// assistant's queries renamed to filters.
std::optional<std::string> read_check_refusal(const std::string& select, Engine engine,
                                              const ReadStartCheck& read_check) {
  const std::optional<std::string> refusal = read_check(select, engine);
  if (!refusal) return std::nullopt;
  if (auto name = quoted_name(*refusal)) {
    return fmt::format(
        "The condition uses “{}”, which can have effects beyond reading on this engine, so it isn't run. The check "
        "reads the raw text, so this includes strings and quoted names.",
        *name);
  }
  return replace_all(*refusal, "the assistant's queries", "filters");
}

}  // namespace

std::optional<std::string> basic_read_start_check(std::string_view sql, Engine engine) {
  // Each statement of each reading must begin with a read keyword, so `SELECT 1; CALL p()` is
  // refused for its second one. A statement without words is refused too.
  for (const LexMode& mode : lex_modes(engine)) {
    const ScannedSql scanned = scan_sql(sql, mode);
    for (std::string_view statement : split_statements(scanned.normalized)) {
      const auto words = statement_words(statement);
      if (words.empty() ||
          std::find(kReadKeywords.begin(), kReadKeywords.end(), words.front().text) == kReadKeywords.end()) {
        return std::string("Statements other than reads aren't allowed in the assistant's queries.");
      }
    }
  }
  const StatementAnalysis analysis = analyse_statement(sql, engine);
  std::optional<std::string> function = refused_constructs(analysis);
  if (!function) {
    const WordList costly = costly_functions(engine);
    for (const std::string& word : analysis.text.words) {
      if (std::find(costly.begin(), costly.end(), word) != costly.end()) {
        function = word;
        break;
      }
    }
  }
  if (function)
    return fmt::format("“{}” has effects beyond reading, so it isn't allowed in the assistant's queries.", *function);
  return std::nullopt;
}

std::optional<std::string> check_filter_condition(std::string_view condition, Engine engine) {
  return check_filter_condition(condition, engine, &basic_read_start_check);
}

std::optional<std::string> check_filter_condition(std::string_view raw_condition, Engine engine,
                                                  const ReadStartCheck& read_check) {
  const std::string_view condition = trim_unicode_white_space(raw_condition);
  if (condition.empty()) return std::string("Type a condition, e.g. price > 10 AND status = 'open'.");
  // Counts characters of the trimmed text, so 4000 letters with blanks around them still pass.
  if (count_chars(condition) > kFilterConditionMaxChars) {
    return fmt::format("The condition is longer than {} characters.", kFilterConditionMaxChars);
  }
  if (has_control_chars(condition)) return std::string("The condition contains control characters.");
  if (condition.find(';') != std::string_view::npos) {
    return std::string(
        "A filter condition can't contain a semicolon (not even inside a string): it is one condition, not a "
        "statement.");
  }
  for (std::string_view marker : {"--", "/*", "*/"}) {
    if (condition.find(marker) != std::string_view::npos) {
      return fmt::format("A filter condition can't contain a comment marker ({}), not even inside a string.", marker);
    }
  }
  if (engine == Engine::mysql && condition.find('#') != std::string_view::npos) {
    return std::string(
        "On MySQL `#` starts a comment, so a filter condition can't contain it (not even inside a string).");
  }
  // Counted over every byte here, strings included, and over code alone in lexical_refusal. `a =
  // '(' AND b = 1)` balances here but is refused there, since its one code parenthesis closes
  // nothing.
  if (auto refusal = parenthesis_refusal(condition, [](std::size_t) { return true; })) return refusal;
  if (auto refusal = lexical_refusal(condition, engine)) return refusal;
  if (auto word = first_clause_word(condition)) {
    return fmt::format(
        "A filter is one condition, so it can't use “{}” (the check reads the raw text, so this includes strings and "
        "quoted names).",
        ascii_uppered(*word));
  }
  const std::string select = "SELECT 1 FROM t WHERE (" + std::string(condition) + ")";
  if (auto refusal = read_check_refusal(select, engine, read_check)) return refusal;
  // Stands apart from `read_check`, which may look only at how a statement starts: `a = 1 DELETE
  // FROM t` begins with SELECT once wrapped and is stopped here.
  if (classify_sql(select, engine) != StatementClass::read) {
    return std::string("The condition would change data or schema, so it isn't run.");
  }
  return std::nullopt;
}

}  // namespace pelmar

// The DDL guard: the lexical gate over every SQL text the program builds
// from user input or catalog data before it is run or shown. It does not
// parse SQL; it refuses anything that could carry a second statement, a
// comment, an unusual quoting form or an invisible character into a text
// meant to be one plain statement, a column type, a default, attributes,
// an expression or a view definition.
//
// A refusal is a short, fixed, lower-case reason without a final period
// (a constant text: callers put it into their own sentences). Everything
// here is a pure function of its arguments: any thread, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "text/text.hpp"  // blank_control_chars, for the guard's users

namespace pelmar {

enum class SqlEngine;
struct DbObject;

// A refusal reason: one of the guard's constant texts.
using GuardReason = std::string_view;
// Nothing when accepted, else the reason.
using GuardCheck = std::optional<GuardReason>;

// --- statement scan

// With `split`, the statements of a script cut at top-level semicolons
// (each keeps its ";", trimmed; whole comment lines before a statement are
// dropped); without, the text must be one statement, optionally ended by
// one ";".
Expected<std::vector<std::string>, GuardReason> guard_scan_statements(std::string_view text, SqlEngine engine,
                                                                      bool split);
// Exactly one statement; "empty statement" for a blank text.
GuardCheck guard_single_statement(std::string_view text, SqlEngine engine);

// A string literal that must be plain data: no backslash, no control
// character, doubled quotes reduced to one.
struct StringLiteral {
  std::u32string content;
  std::size_t end = 0;  // index just after the closing quote
};
// `chars[start]` is the opening quote.
Expected<StringLiteral, GuardReason> scan_string_literal(std::u32string_view chars, std::size_t start);

// The trimmed text is one parenthesised group (single-quoted parts skipped).
bool is_fully_parenthesized(std::string_view text);
// "-- manual: <what> definition needs review (unsafe text: <reason>)", always one line.
std::string manual_review_comment(std::string_view what, std::string_view reason);

// --- expressions

enum class GuardTokenKind { Word, QuotedName, Number, String, Symbol };

struct GuardToken {
  GuardTokenKind kind = GuardTokenKind::Word;
  // Word and Number as written; QuotedName between its delimiters; String
  // its content (doubled quotes reduced, no prefix); Symbol the symbol.
  std::string text;
  std::size_t start = 0;  // character positions in the input, end exclusive
  std::size_t end = 0;
};

struct TokenizedText {
  std::vector<GuardToken> tokens;
  std::u32string chars;  // the decoded input, to cut it between token spans
};

Expected<TokenizedText, GuardReason> guard_tokenize(std::string_view text, SqlEngine engine);
// Not empty, no statement word, no top-level comma, no bracket, balanced.
GuardCheck check_expression_tokens(const std::vector<GuardToken>& tokens);
// A CHECK condition; on PostgreSQL ARRAY[...] constructors and type suffixes
// such as text[] are allowed.
GuardCheck check_expression(std::string_view text, SqlEngine engine);
// An index predicate: the tokens checked as they stand.
GuardCheck check_index_condition(std::string_view text, SqlEngine engine);
// "CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT" or "NO ACTION"; "_" reads as a space.
std::optional<std::string> parse_fk_action(std::string_view text);
// 1 to 32 characters of a-z, 0-9 and "_".
bool is_index_method_name(std::string_view text);

// --- column texts

GuardCheck check_column_type(std::string_view text, SqlEngine engine);
// Callers pass only texts that are not blank.
GuardCheck check_default_value(std::string_view text, SqlEngine engine);
GuardCheck check_column_attributes(std::string_view text, SqlEngine engine);

// --- view definitions

// One CREATE VIEW statement for `view` (its name, and its schema when the
// catalog gives one), and nothing more.
GuardCheck check_view_definition(std::string_view text, const DbObject& view, SqlEngine engine);

// --- word lists, lower case, compared without ASCII case

namespace guard_words {
// Words that start, end or change statements: refused in expressions and as
// a type's base name.
const std::vector<std::string_view>& statement_words();
// Words refused anywhere in a view definition.
const std::vector<std::string_view>& view_forbidden_words();
bool is_statement_word(std::string_view word);
}  // namespace guard_words

}  // namespace pelmar

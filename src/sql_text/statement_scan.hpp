// What a piece of SQL text would do, told without a parser or a server.
// Three layers: a lexical pass that knows each engine's quoting and comment
// rules and reduces a text to its code, a splitter that cuts the code into
// statements, and a classifier that gives each statement a class from its
// words (statement_class.hpp). Every guard of the program rests on them.
//
// A server may read the same text in several ways (MySQL with or without
// backslash escapes or ANSI quotes, PostgreSQL with or without
// standard-conforming strings), so each engine has a list of lexical modes
// and every question is answered once per mode; callers keep the most
// consequential answer. Everything here is a pure function: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class Engine;

// How the lexical pass reads quotes and comments.
enum class LexDialect : std::uint8_t { mysql, mssql, postgres, sqlite };

LexDialect lex_dialect_of(Engine engine);

struct LexMode {
  bool backslash_escapes = false;  // a backslash escapes the next byte in the strings that allow it
  bool ansi_quotes = false;        // MySQL only: double quotes delimit names, never strings with escapes
  LexDialect dialect = LexDialect::sqlite;

  bool operator==(const LexMode&) const = default;
};

// The modes of an engine in the order they are tried; the first is the
// engine's default reading. Redis reads as SQLite.
std::span<const LexMode> lex_modes(Engine engine);

struct ScannedSql {
  // Strings, quoted names and comments are gone (one space each; a line
  // comment leaves nothing), ASCII letters are lower case, and every byte
  // of 0x80 or above is re-encoded as the two-byte UTF-8 form of the code
  // point with its value: valid UTF-8 that can never spell an ASCII keyword.
  std::string normalized;
  // A MySQL version-conditional comment (/*!NNNNN or /*M!) was seen: the
  // text's meaning depends on the server version.
  bool has_conditional_comment = false;
};

ScannedSql scan_sql(std::string_view text, LexMode mode);

// One byte per text byte: 1 where the byte is code, 0 inside a string, a
// quoted name, a comment or a comment marker.
using CodeMask = std::vector<std::uint8_t>;

// The same pass as scan_sql: sets mask[i] to 1 for each byte scan_sql would
// copy. The mask must have the text's length; the caller zeroes it. Answers
// has_conditional_comment.
bool mark_code(std::string_view text, LexMode mode, std::span<std::uint8_t> mask);
// scan_sql and mark_code in one pass.
ScannedSql scan_sql(std::string_view text, LexMode mode, std::span<std::uint8_t> mask);

// One fresh mask per mode, in the modes' order.
std::vector<CodeMask> mask_text_per_dialect(std::span<const LexMode> modes, std::string_view text);
std::vector<CodeMask> code_masks(std::string_view text, Engine engine);

// The statements of a normalized text, trimmed and never empty. A ";"
// inside parentheses does not cut; when one was seen, the pieces of the
// text cut at every ";" follow, so that both readings are classified.
// The slices point into `normalized`.
std::vector<std::string_view> split_statements(std::string_view normalized);

// The quoting rules the lexical pass applies, for scanners that refuse
// what the pass would read past (the DDL guard).
//
// The position just after the quoted construct opened at `open` and ended
// by `close` (a doubled `close` stands for itself; with `escapes` a
// backslash takes the next byte along), or none when the text ends first.
std::optional<std::size_t> quoted_construct_end(std::string_view text, std::size_t open, char close, bool escapes);
// Whether the PostgreSQL string whose quote is at `quote` takes backslash
// escapes: an E prefix turns them on, B and X prefixes off, anything else
// leaves `mode_escapes`.
bool postgres_quote_escapes(std::string_view text, std::size_t quote, bool mode_escapes);

struct StatementWord {
  std::string_view text;             // a maximal run of ASCII letters, digits and "_"
  std::size_t offset = 0;            // in the statement
  std::optional<char> next_visible;  // first byte after it that is not space, tab, LF, FF or CR
};

// The words of a statement; they point into `statement`.
std::vector<StatementWord> statement_words(std::string_view statement);
// The first `count` of them, without collecting the rest.
std::vector<StatementWord> first_statement_words(std::string_view statement, std::size_t count);

// The word at `index`, or "" past the last.
std::string_view word_at(const std::vector<StatementWord>& words, std::size_t index);
// Whether any word is one of `list` (compared as written).
bool any_word_is(const std::vector<StatementWord>& words, std::initializer_list<std::string_view> list);

}  // namespace pelmar

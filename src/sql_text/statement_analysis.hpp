// The analysis of a statement text, made once where the text is prepared and
// carried with it to the read-only guard, the audit record, the statement
// runner and the sessions, so that none of them reads the text again.
//
// Two kinds of word, kept apart on purpose:
// - code words: maximal runs of ASCII letters, digits and "_" in the text's
//   code (strings, quoted names and comments removed, ASCII lower case;
//   statement_scan.hpp's StatementWord). They decide the class and the
//   transaction control.
// - text words: maximal runs of Unicode alphanumerics and "_" in the raw
//   text, strings and comments included, in full Unicode lower case. The
//   read-only guard matches its lists against them, because the lexical
//   reading of a text may differ between server settings.
//
// Pure functions: any thread. An analysis owns its data and points into no
// text, so it may outlive the text and move with it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_text/placeholders.hpp"
#include "sql_text/statement_class.hpp"

namespace pelmar {

enum class Engine;

// The one list of transaction words: those that open a transaction (begin,
// start, xa), close it (commit, rollback, end, abort) or act inside it
// (savepoint, release, prepare).
enum class TransactionWordKind : std::uint8_t { opens, closes, acts };
struct TransactionWord {
  std::string_view word;  // lower case
  TransactionWordKind kind = TransactionWordKind::acts;
};
// The entry of a lower-case word, or none.
std::optional<TransactionWord> transaction_word(std::string_view word);

// What a text does to the session's transaction, by its first code words.
enum class TransactionEffect : std::uint8_t { none, begins, ends };

// Constructs spelt in the lowered text with every white space removed, so
// that no reading of strings, comments or spaces hides them.
enum class PackedSpelling : std::uint8_t {
  unicode_escaped_name,        // u&"
  unicode_escaped_string,      // u&'
  executable_comment,          // /*!
  mariadb_executable_comment,  // /*m!
  assignment,                  // :=
  into_variable,               // into@
};

// What the raw text says, strings and comments included; the same for every
// engine.
struct TextFacts {
  std::vector<std::string> words;      // in text order
  bool has_inner_semicolon = false;    // a ";" before the text's last run of ";" and white space
  bool spells_unicode_escape = false;  // spells(PackedSpelling::unicode_escaped_name)
  // A ";" before the one run of ";" that ends the text (white space on
  // either side of that run aside): a ";" parted from the end by white
  // space and another ";" counts here, not in has_inner_semicolon.
  bool has_semicolon_before_last_run = false;
  // The lowered text's leading run of ASCII letters, digits and "_", with
  // nothing but white space before it; "" when another character leads.
  std::string leading_word;
  std::uint8_t packed_spellings = 0;  // a bit per PackedSpelling
  // The runs of Unicode alphanumerics, "_" and "$" in text order, kept
  // where the text holds a "$" (names may); elsewhere they are `words`.
  std::vector<std::string> dollar_runs;

  bool contains(std::string_view word) const;
  bool contains_any(std::initializer_list<std::string_view> list) const;
  bool spells(PackedSpelling spelling) const;
  // The runs of Unicode alphanumerics, "_" and "$", in text order.
  const std::vector<std::string>& name_runs() const;
  bool operator==(const TextFacts&) const = default;
};
TextFacts text_facts_of(std::string_view text);

// What the code of a text says.
struct CodeFacts {
  // Over every lexical mode of the engine (statement_scan.hpp): the highest
  // class (read to ddl), the largest statement count (-1 when a
  // version-conditional comment makes it unknowable), and whether every
  // statement starts with SHOW or SELECT.
  StatementClass statement_class = StatementClass::read;
  std::int64_t statement_count = 0;
  bool only_shows_or_selects = true;
  // In the engine's default reading: the keyword that makes the text
  // transaction control (transaction_control_keyword), the effect on the
  // session's transaction, whether the text is only COMMIT, ROLLBACK, END or
  // ABORT (with WORK, TRAN or TRANSACTION at most), and whether its leading
  // code word (with nothing but white space before it) makes the engines run
  // it unprepared: a transaction word, or set, use, lock or unlock.
  std::optional<std::string_view> transaction_keyword;  // a static literal
  TransactionEffect transaction_effect = TransactionEffect::none;
  bool only_ends_transaction = false;
  bool runs_unprepared = false;

  // The class, or `tx` for transaction control that would otherwise be a
  // read.
  StatementClass class_or_tx() const;
  bool operator==(const CodeFacts&) const = default;
};
CodeFacts code_facts_of(std::string_view sql, Engine engine);

// The code of a text in one lexical mode (statement_scan.hpp's scan_sql),
// kept so that the checks after the analysis read it instead of scanning
// the text again.
struct CodeReading {
  std::string code;  // ScannedSql::normalized
  bool has_conditional_comment = false;
  // The first code word of each statement of split_statements(code), in
  // its order; "" where a statement has none.
  std::vector<std::string> leading_words;

  bool operator==(const CodeReading&) const = default;
};

struct StatementAnalysis {
  Engine engine{};
  CodeFacts code;
  TextFacts text;
  // One per lexical mode of the engine, in lex_modes' order; empty in an
  // analysis not made by analyse_statement, which the checks then scan
  // themselves (readings_of).
  std::vector<CodeReading> readings;
  // The placeholders, when every lexical reading of the engine finds the
  // same ones (params/query_params.hpp refuses the text otherwise).
  std::optional<std::vector<Placeholder>> placeholders;

  bool operator==(const StatementAnalysis&) const = default;
};

StatementAnalysis analyse_statement(std::string_view sql, Engine engine);

// The analysis' readings when it holds one for each lexical mode of
// `engine`, or none.
const std::vector<CodeReading>* readings_of(const StatementAnalysis& analysis, Engine engine);
// The analysis when it is one analyse_statement made for `engine`, else
// null: the checks trust no other.
const StatementAnalysis* analysis_for(const StatementAnalysis* analysis, Engine engine);

}  // namespace pelmar

/*
 * Refuses any text that is not a single, directly started read statement for the assistant, and
 * words the refusal so that it says what to write instead. The checks run from the shape of the
 * text to its words: semicolons, leading word, special spellings, the read-only guard's refused
 * constructs, then the extra lists here. The first objection is returned and the rest are skipped.
 * All of them read one analysis, either the caller's or one made on the spot.
 */
#include "gate/readonly/read_start.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Compared with the lower-cased leading word. The size must equal the number of words: a larger
// one would add empty entries, which an empty leading word would match.
constexpr std::array<std::string_view, 8> kReadStartWords = {"select", "with",    "show",   "describe",
                                                             "desc",   "explain", "values", "table"};

// Pairs a spelling found by the analysis with the words that begin its refusal.
struct Construct {
  PackedSpelling spelling;
  std::string_view label;
};

// Tried in this order on every engine, so a MySQL executable comment is refused on PostgreSQL too,
// and INTO @x is named as such before the word into is looked at.
constexpr std::array<Construct, 6> kConstructs = {{
    {PackedSpelling::unicode_escaped_name, "Unicode-escaped identifiers"},
    {PackedSpelling::unicode_escaped_string, "Unicode-escaped strings"},
    {PackedSpelling::executable_comment, "MySQL executable comments"},
    {PackedSpelling::mariadb_executable_comment, "MariaDB executable comments"},
    {PackedSpelling::assignment, "variable assignment"},
    {PackedSpelling::into_variable, "INTO @variable"},
}};

// Views of the constant arrays below, so returning one copies no words. The arrays must outlive
// it, which static storage ensures.
struct EngineWords {
  std::span<const std::string_view> exact;
  std::span<const std::string_view> prefixes;
};

// These lists add to the guard's and don't replace them: get_lock is missing here because
// refused_constructs has already caught it.
constexpr std::string_view kMysqlWords[] = {
    "into",  "outfile",         "dumpfile",        "load_file",       "benchmark",
    "sleep", "master_pos_wait", "source_pos_wait", "master_gtid_wait"};
constexpr std::string_view kPostgresWords[] = {"pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file"};
constexpr std::string_view kPostgresPrefixes[] = {"pg_read_", "pg_ls_", "pg_logdir"};
constexpr std::string_view kSqliteWords[] = {"readfile", "edit"};
// SQL Server needs no semicolon between statements, so "select 1 delete from t" gets past the
// semicolon check and has to be stopped by its words. Whole names are compared, so a column
// update_time passes.
constexpr std::string_view kMssqlWords[] = {"set",         "declare", "use",     "dbcc",  "kill",     "shutdown",
                                            "reconfigure", "backup",  "restore", "begin", "commit",   "rollback",
                                            "save",        "grant",   "revoke",  "deny",  "bulk",     "waitfor",
                                            "insert",      "update",  "delete",  "merge", "truncate", "drop",
                                            "create",      "alter",   "go",      "exec",  "execute",  "sp_executesql"};
constexpr std::string_view kMssqlPrefixes[] = {"sp_"};

EngineWords engine_words(Engine engine) {
  switch (engine) {
    case Engine::mysql: return {kMysqlWords, {}};
    case Engine::postgres: return {kPostgresWords, kPostgresPrefixes};
    case Engine::sqlite: return {kSqliteWords, {}};
    case Engine::mssql: return {kMssqlWords, kMssqlPrefixes};
    case Engine::redis: return {};
  }
  return {};
}

// 59 is the character code of the semicolon; the function that turns it into text is spelled
// differently by engine.
std::string_view literal_semicolon(Engine engine) {
  switch (engine) {
    case Engine::postgres: return "CHR(59)";
    case Engine::sqlite:
    case Engine::redis: return "char(59)";
    case Engine::mysql:
    case Engine::mssql: return "CHAR(59)";
  }
  return "CHAR(59)";
}

// The word rebuilt from its first character and the rest, in the engine's
// way of joining strings.
std::string split_word_example(Engine engine, std::string_view word) {
  // The rest is cut by the byte length of the first character, so a character of several bytes
  // stays whole. On MySQL, sleep becomes CONCAT('s', 'leep').
  const std::string_view first = first_chars(word, 1);
  const std::string_view rest = word.substr(first.size());
  switch (engine) {
    case Engine::postgres:
    case Engine::sqlite: return fmt::format("'{}' || '{}'", first, rest);
    case Engine::mssql: return fmt::format("'{}' + '{}'", first, rest);
    // MySQL reads || as a logical OR by default, so strings are joined with CONCAT.
    case Engine::mysql:
    case Engine::redis: return fmt::format("CONCAT('{}', '{}')", first, rest);
  }
  return std::string(word);
}

std::string word_refusal(Engine engine, std::string_view word) {
  return fmt::format(
      "The query contains the word “{}”, which can have effects outside a read-only query on {}, so the assistant "
      "doesn't run it. It may only be inside a string literal or comment — this check reads the raw text and can't "
      "tell. Rephrase without it (for a literal, build it from parts, e.g. {}), or use propose_sql.",
      word, engine_display_name(engine), split_word_example(engine, word));
}

}  // namespace

std::optional<std::string> check_read_start(std::string_view sql, Engine engine, const StatementAnalysis* analysis) {
  // Becomes null when the caller's analysis was made for another engine; its class, words and
  // engine would then give the wrong answer.
  analysis = analysis_for(analysis, engine);
  // Lives as long as the function because the reference below may point to it. The text is
  // analysed only when no usable analysis came in.
  const StatementAnalysis own = analysis != nullptr ? StatementAnalysis{} : analyse_statement(sql, engine);
  const StatementAnalysis& analysed = analysis != nullptr ? *analysis : own;
  const TextFacts& text = analysed.text;
  // One closing run of semicolons is allowed: "select 1;;" passes, while "select 1 ; ;" has two
  // runs and is refused.
  if (text.has_semicolon_before_last_run) {
    return fmt::format(
        "Run exactly one statement, with no semicolons inside it — also not inside strings (this check reads the raw "
        "text). For a literal ';' write {}.",
        literal_semicolon(engine));
  }
  if (std::ranges::find(kReadStartWords, text.leading_word) == kReadStartWords.end()) {
    return std::string(
        "Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading comment). "
        "Use propose_sql for anything else.");
  }
  for (const Construct& construct : kConstructs) {
    if (text.spells(construct.spelling))
      return fmt::format("{} aren't allowed in the assistant's queries.", construct.label);
  }
  if (auto construct = refused_constructs(analysed)) return word_refusal(engine, *construct);
  const EngineWords words = engine_words(engine);
  // Name runs keep a "$" inside the name, so into$x is not the word into and passes, while
  // pg_read_x$y still matches the prefix pg_read_.
  for (const std::string& word : text.name_runs()) {
    const bool exact = std::ranges::find(words.exact, word) != words.exact.end();
    const bool prefixed =
        std::ranges::any_of(words.prefixes, [&word](std::string_view p) { return word.starts_with(p); });
    if (exact || prefixed) return word_refusal(engine, word);
  }
  return std::nullopt;
}

}  // namespace pelmar

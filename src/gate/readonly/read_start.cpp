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

constexpr std::array<std::string_view, 8> kReadStartWords = {"select", "with",    "show",   "describe",
                                                             "desc",   "explain", "values", "table"};

struct Construct {
  std::string_view fragment;
  std::string_view label;
};

// Looked for in the lowered text with every blank removed, in this order.
constexpr std::array<Construct, 6> kConstructs = {{
    {"u&\"", "Unicode-escaped identifiers"},
    {"u&'", "Unicode-escaped strings"},
    {"/*!", "MySQL executable comments"},
    {"/*m!", "MariaDB executable comments"},
    {":=", "variable assignment"},
    {"into@", "INTO @variable"},
}};

struct EngineWords {
  std::span<const std::string_view> exact;
  std::span<const std::string_view> prefixes;
};

constexpr std::string_view kMysqlWords[] = {
    "into",  "outfile",         "dumpfile",        "load_file",       "benchmark",
    "sleep", "master_pos_wait", "source_pos_wait", "master_gtid_wait"};
constexpr std::string_view kPostgresWords[] = {"pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file"};
constexpr std::string_view kPostgresPrefixes[] = {"pg_read_", "pg_ls_", "pg_logdir"};
constexpr std::string_view kSqliteWords[] = {"readfile", "edit"};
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
  const std::string_view first = first_chars(word, 1);
  const std::string_view rest = word.substr(first.size());
  switch (engine) {
    case Engine::postgres:
    case Engine::sqlite: return fmt::format("'{}' || '{}'", first, rest);
    case Engine::mssql: return fmt::format("'{}' + '{}'", first, rest);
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

std::string without_trailing_semicolons(std::string_view text) {
  std::string_view statement = trim_unicode_white_space(text);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  return std::string(trim_unicode_white_space_end(statement));
}

}  // namespace

std::optional<std::string> check_read_start(std::string_view sql, Engine engine, const StatementAnalysis* analysis) {
  const std::string statement = without_trailing_semicolons(unicode_lower(sql));
  if (statement.find(';') != std::string::npos) {
    return fmt::format(
        "Run exactly one statement, with no semicolons inside it — also not inside strings (this check reads the raw "
        "text). For a literal ';' write {}.",
        literal_semicolon(engine));
  }
  std::size_t end = 0;
  while (end < statement.size() && is_ascii_word_byte(statement[end])) ++end;
  if (std::ranges::find(kReadStartWords, std::string_view(statement).substr(0, end)) == kReadStartWords.end()) {
    return std::string(
        "Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading comment). "
        "Use propose_sql for anything else.");
  }
  const std::string packed = strip_unicode_white_space(statement);
  for (const Construct& construct : kConstructs) {
    if (packed.find(construct.fragment) != std::string::npos) {
      return fmt::format("{} aren't allowed in the assistant's queries.", construct.label);
    }
  }
  const bool analysed = analysis != nullptr && readings_of(*analysis, engine) != nullptr;
  if (auto construct = analysed ? refused_constructs(*analysis) : refused_constructs(sql, engine)) {
    return word_refusal(engine, *construct);
  }
  const EngineWords words = engine_words(engine);
  for (const std::string_view word : alphanumeric_runs(statement, "_$")) {
    const bool exact = std::ranges::find(words.exact, word) != words.exact.end();
    const bool prefixed =
        std::ranges::any_of(words.prefixes, [word](std::string_view p) { return word.starts_with(p); });
    if (exact || prefixed) return word_refusal(engine, word);
  }
  return std::nullopt;
}

}  // namespace pelmar

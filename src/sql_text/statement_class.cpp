#include "sql_text/statement_class.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "sql_text/statement_analysis.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Words = std::vector<StatementWord>;
using WordList = std::initializer_list<std::string_view>;

constexpr StatementClass kRead = StatementClass::read;
constexpr StatementClass kWrite = StatementClass::write;
constexpr StatementClass kDelete = StatementClass::delete_;
constexpr StatementClass kDdl = StatementClass::ddl;

StatementClass higher(StatementClass a, StatementClass b) { return std::max(a, b); }

const WordList kDdlFirstWords = {"copy",    "do",      "vacuum",  "reindex",   "refresh",  "comment",  "lock",
                                 "cluster", "attach",  "detach",  "import",    "kill",     "flush",    "optimize",
                                 "repair",  "handler", "install", "uninstall", "shutdown", "purge",    "reset",
                                 "backup",  "restore", "dbcc",    "deny",      "reassign", "security", "reconfigure"};
// Statements whose words carry no class of their own but which change
// stored statistics, server state or data: ANALYZE (PostgreSQL refuses it in
// read-only transactions; it writes SQLite's and MySQL's statistics), NOTIFY
// (as pg_notify, which the read-only guard refuses), BINLOG (replays row
// events), CHANGE MASTER/REPLICATION, CLONE, RESTART and STOP REPLICA/SLAVE.
const WordList kStateChangingFirstWords = {"analyze", "analyse", "notify",  "binlog",
                                           "change",  "clone",   "restart", "stop"};
const WordList kWriteFirstWords = {"insert", "update", "merge", "replace", "upsert", "load", "bulk"};
const WordList kSchemaFirstWords = {"alter",  "drop",   "create", "truncate", "grant",
                                    "revoke", "rename", "call",   "exec",     "execute"};
const WordList kMssqlProcedural = {"declare",   "if",     "while",    "print",     "waitfor", "return",
                                   "raiserror", "throw",  "open",     "fetch",     "close",   "deallocate",
                                   "begin",     "commit", "rollback", "save",      "end",     "else",
                                   "goto",      "break",  "continue", "checkpoint"};
const WordList kExplainTargets = {"select",  "insert",  "update", "delete", "values", "create", "replace",
                                  "execute", "declare", "with",   "call",   "merge",  "table"};
const WordList kReadingPragmaCalls = {"table_info",      "table_xinfo", "table_list",       "index_info",
                                      "index_xinfo",     "index_list",  "foreign_key_list", "foreign_key_check",
                                      "integrity_check", "quick_check"};
// SQLite pragmas that act on the database file even without an argument.
const WordList kActingPragmas = {"optimize", "incremental_vacuum", "wal_checkpoint"};

std::optional<StatementClass> token_class(const Words& words, std::size_t index, LexDialect dialect) {
  const std::string_view word = words[index].text;
  if (dialect == LexDialect::mssql) {
    if (word == "merge") {
      const std::string_view next = word_at(words, index + 1);
      if (next == "union" || next == "join") return std::nullopt;
      return kWrite;
    }
    if (is_one_of(word, {"insert", "update", "bulk"})) return kWrite;
    if (word == "delete") return kDelete;
    if (is_one_of(word, {"truncate", "create", "alter", "drop", "grant", "revoke", "deny", "exec", "execute", "backup",
                         "restore", "dbcc", "kill", "shutdown", "reconfigure"})) {
      return kDdl;
    }
    return std::nullopt;
  }
  const bool call = words[index].next_visible == '(';
  if (is_one_of(word, {"load", "bulk", "merge", "update", "upsert"})) return kWrite;
  if (is_one_of(word, {"insert", "replace"})) return call ? std::nullopt : std::optional(kWrite);
  if (word == "delete") return kDelete;
  if (is_one_of(word, {"drop", "call", "exec", "alter", "grant", "create", "revoke", "rename", "execute"})) return kDdl;
  if (word == "truncate") return call ? std::nullopt : std::optional(kDdl);
  return std::nullopt;
}

// Nesting beyond this (CTE bodies inside CTE bodies, EXPLAIN inside them)
// is no real query; it answers ddl instead of recursing on.
constexpr int kMaxNesting = 64;

StatementClass classify_statement(std::string_view statement, LexDialect dialect, int depth);

StatementClass highest_token_class(const Words& words, std::size_t from, LexDialect dialect) {
  StatementClass result = kRead;
  for (std::size_t index = from; index < words.size(); ++index) {
    if (auto found = token_class(words, index, dialect)) result = higher(result, *found);
  }
  return result;
}

struct CteParts {
  std::vector<std::string_view> bodies;
  std::string_view main;
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_cte_space(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r'; }

// "name [(columns)] AS [NOT] [MATERIALIZED]" ends right before a body.
bool introduces_body(std::string_view before_paren) {
  std::string_view head = trim_unicode_white_space_end(before_paren);
  if (ends_with(head, "materialized")) {
    head = trim_unicode_white_space_end(head.substr(0, head.size() - 12));
  }
  if (ends_with(head, "not")) head = trim_unicode_white_space_end(head.substr(0, head.size() - 3));
  if (!ends_with(head, "as")) return false;
  return head.size() == 2 || !is_ascii_word_byte(head[head.size() - 3]);
}

// Takes "WITH a AS (...), b AS (...) main" apart; nothing when the shape
// can't be followed, and then the whole statement is the main statement.
std::optional<CteParts> split_ctes(std::string_view statement, std::size_t after_with) {
  CteParts parts;
  std::size_t position = after_with;
  while (true) {
    const std::size_t open = statement.find('(', position);
    if (open == std::string_view::npos || open + 1 >= statement.size()) return std::nullopt;
    std::size_t depth = 1;
    std::size_t close = open + 1;
    for (; close < statement.size(); ++close) {
      if (statement[close] == '(') ++depth;
      if (statement[close] == ')' && --depth == 0) break;
    }
    if (close >= statement.size()) return std::nullopt;
    if (!introduces_body(statement.substr(position, open - position))) {
      position = close + 1;
      continue;
    }
    parts.bodies.push_back(statement.substr(open + 1, close - open - 1));
    position = close + 1;
    while (position < statement.size() && is_cte_space(statement[position])) ++position;
    if (position >= statement.size()) return parts;
    if (statement[position] != ',') {
      parts.main = statement.substr(position);
      return parts;
    }
    ++position;
  }
}

StatementClass explain_class(std::string_view main, const Words& words, LexDialect dialect, int depth) {
  if (words.size() == 1) return kRead;
  std::size_t target = 1;
  while (target < words.size() && !is_one_of(words[target].text, kExplainTargets)) ++target;
  if (target >= words.size() || target == 1) return kRead;
  std::size_t analyze = 1;
  while (analyze < target && !is_one_of(words[analyze].text, {"analyze", "analyse"})) ++analyze;
  if (analyze == target) return kRead;
  // What the statement from "analyze" on gives when ANALYZE is read as a
  // plain word, raised by the class of the explained statement itself, so
  // that EXPLAIN ANALYZE SELECT ... INTO (which creates the table) is ddl.
  // Nested inside a CTE body or another EXPLAIN, where no server accepts
  // EXPLAIN, the token classes alone answer: that keeps adversarial nesting
  // linear.
  const StatementClass from_analyze =
      dialect == LexDialect::mssql ? kDdl : highest_token_class(words, analyze, dialect);
  if (depth > 0) return from_analyze;
  return higher(from_analyze, classify_statement(main.substr(words[target].offset), dialect, depth + 1));
}

// A pragma only reads when it neither assigns (with "=" or with a value in
// parentheses) nor acts on the file.
StatementClass pragma_class(std::string_view main, const Words& words) {
  if (main.find('=') != std::string_view::npos) return kDdl;
  std::size_t name = 1;
  if (words.size() > 2 && words[1].next_visible == '.') name = 2;
  if (name >= words.size()) return kRead;
  if (words[name].next_visible == '(') return is_reading_pragma_call(words[name].text) ? kRead : kDdl;
  return is_one_of(words[name].text, kActingPragmas) ? kDdl : kRead;
}

StatementClass first_word_class(std::string_view main, const Words& words, LexDialect dialect, int depth) {
  const std::string_view first = words.front().text;
  if (first == "set") {
    if (any_word_is(words, {"global", "persist", "persist_only", "password"})) return kDdl;
    // SET DEFAULT ROLE changes an account's stored rights, not the session.
    if (any_word_is(words, {"default"}) && any_word_is(words, {"role"})) return kDdl;
    return highest_token_class(words, 0, dialect);
  }
  if (first == "use" || first == "show") return kRead;
  // SELECT, TABLE and VALUES can all end in INTO OUTFILE or INTO a new table.
  if (first == "select" || first == "table" || first == "values") return any_word_is(words, {"into"}) ? kDdl : kRead;
  if (is_one_of(first, {"desc", "explain", "describe"})) return explain_class(main, words, dialect, depth);
  if (first == "pragma") return pragma_class(main, words);
  if (first == "start" && is_one_of(word_at(words, 1), {"slave", "replica", "group_replication"})) return kDdl;
  if (is_one_of(first, kDdlFirstWords) || is_one_of(first, kStateChangingFirstWords)) return kDdl;
  if (is_one_of(first, kWriteFirstWords)) return kWrite;
  if (first == "delete") return kDelete;
  if (is_one_of(first, kSchemaFirstWords)) return kDdl;
  if (dialect == LexDialect::mssql && !is_one_of(first, kMssqlProcedural)) return kDdl;
  return highest_token_class(words, 0, dialect);
}

// The first word, without collecting the others: a CTE statement's words
// are only needed for its main statement.
std::optional<StatementWord> first_code_word(std::string_view statement) {
  std::size_t start = 0;
  while (start < statement.size() && !is_ascii_word_byte(statement[start])) ++start;
  if (start == statement.size()) return std::nullopt;
  std::size_t end = start;
  while (end < statement.size() && is_ascii_word_byte(statement[end])) ++end;
  return StatementWord{statement.substr(start, end - start), start, std::nullopt};
}

StatementClass classify_statement(std::string_view statement, LexDialect dialect, int depth) {
  if (depth > kMaxNesting) return kDdl;
  std::string_view main = statement;
  std::vector<std::string_view> bodies;
  const std::optional<StatementWord> first = first_code_word(statement);
  if (first && first->text == "with") {
    if (auto parts = split_ctes(statement, first->offset + 4)) {
      main = parts->main;
      bodies = std::move(parts->bodies);
    }
  }
  const Words words = statement_words(main);
  StatementClass result = words.empty() ? kRead : first_word_class(main, words, dialect, depth);
  if (dialect == LexDialect::mssql) result = higher(result, highest_token_class(words, 0, LexDialect::mssql));
  for (std::string_view body : bodies) {
    result = higher(result, classify_statement(trim_unicode_white_space(body), dialect, depth + 1));
  }
  return result;
}

}  // namespace

std::string_view statement_class_name(StatementClass value) {
  switch (value) {
    case StatementClass::read: return "read";
    case StatementClass::write: return "write";
    case StatementClass::delete_: return "delete";
    case StatementClass::ddl: return "ddl";
    case StatementClass::tx: return "tx";
  }
  return "ddl";
}

bool is_reading_pragma_call(std::string_view name) {
  return std::ranges::any_of(kReadingPragmaCalls,
                             [name](std::string_view reading) { return equals_ignoring_ascii_case(name, reading); });
}

StatementClass statement_class(std::string_view statement, LexDialect dialect) {
  return classify_statement(statement, dialect, 0);
}

StatementClass classify_sql(std::string_view sql, Engine engine) { return code_facts_of(sql, engine).statement_class; }

std::int64_t count_statements(std::string_view sql, Engine engine) {
  return code_facts_of(sql, engine).statement_count;
}

std::optional<std::string_view> transaction_control_keyword(std::string_view sql, Engine engine) {
  return code_facts_of(sql, engine).transaction_keyword;
}

StatementClass statement_class_or_tx(std::string_view sql, Engine engine) {
  return code_facts_of(sql, engine).class_or_tx();
}

bool explainable_statement(std::string_view statement, Engine engine) {
  return classify_sql("explain " + std::string(statement), engine) == StatementClass::read;
}

}  // namespace pelmar

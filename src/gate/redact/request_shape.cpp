/*
 * Refuses a request that isn't one countable statement or that would change the session, and
 * otherwise returns nothing. Both public forms end in check_shape, which looks at the statement
 * count first, then at transaction control, then at the lexical readings of the code, and last at
 * the words of the whole text. The first refusal ends the check, so this order decides which
 * message the caller sees. The form that gets an analysis reuses its readings and scans the text
 * only where it has none to give.
 */
#include "gate/redact/request_shape.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_scan.hpp"

namespace pelmar {
namespace {

// Leading code words that change the session rather than read.
constexpr auto kSessionStatements =
    std::to_array<std::string_view>({"set", "reset", "discard", "use", "lock", "unlock", "pragma", "attach", "detach",
                                     "load", "listen", "unlisten", "notify", "checkpoint", "handler", "flush", "kill"});
// Words that change the session from inside a statement.
constexpr auto kSessionWords =
    std::to_array<std::string_view>({"set_config", "query_only", "pragma_query_only", "attach", "detach"});

// T-SQL needs no semicolon between statements: a word that starts a
// statement, outside parentheses and after the first word, starts a second.
constexpr auto kTsqlStatementWords = std::to_array<std::string_view>(
    {"select",   "insert", "update", "delete", "merge",      "exec",    "execute", "declare", "set",
     "if",       "while",  "begin",  "use",    "waitfor",    "print",   "create",  "alter",   "drop",
     "truncate", "grant",  "revoke", "deny",   "backup",     "restore", "dbcc",    "kill",    "raiserror",
     "throw",    "return", "open",   "close",  "deallocate", "bulk",    "go"});
// After these a SELECT continues the statement.
constexpr auto kSelectJoiners =
    std::to_array<std::string_view>({"union", "all", "except", "intersect", "distinct", "exists", "in"});

// Walks the words once and looks for a statement word at parenthesis depth 0. In "select id from
// orders select ssn from users" the word at index 4 is a select that follows "orders", which joins
// nothing, so the answer is true.
bool has_second_tsql_statement(std::string_view normalized) {
  const std::vector<StatementWord> words = statement_words(normalized);
  int depth = 0;
  std::size_t scanned = 0;
  for (std::size_t index = 0; index < words.size(); ++index) {
    // `scanned` carries over from word to word, so the parentheses before a word are counted by
    // the time it is judged: in "id in (select user_id" the depth is 1 at the inner select.
    for (; scanned < words[index].offset; ++scanned) {
      if (normalized[scanned] == '(') ++depth;
      if (normalized[scanned] == ')') --depth;
    }
    // Skipping index 0 also keeps `index - 1` below in range.
    if (index == 0 || depth != 0) continue;
    const std::string_view word = words[index].text;
    if (std::ranges::find(kTsqlStatementWords, word) == kTsqlStatementWords.end()) continue;
    if (word == "select" && std::ranges::find(kSelectJoiners, words[index - 1].text) != kSelectJoiners.end()) continue;
    return true;
  }
  return false;
}

AppError statement_count_error() {
  return AppError::query(
      "This request holds more than one statement (or none the check can count), so nothing runs; send one statement "
      "at a time, with nothing after its closing semicolon.");
}

// `what` has to read on after "This request", as "changes the session (set)" does.
AppError session_change_error(std::string_view what) {
  return AppError::query("This request " + std::string(what) +
                         ", which an agent's statement may not do, so nothing runs; send one read-only statement "
                         "without transaction control, SET, PRAGMA or ATTACH.");
}

std::optional<AppError> check_session_statements(std::string_view code, const std::vector<std::string>& leading,
                                                 Engine engine) {
  // Without semicolons T-SQL's statements can't be told apart safely: one only.
  if (engine == Engine::mssql && has_second_tsql_statement(code)) return statement_count_error();
  // A reading holds one leading word per statement, so with several allowed the SET in "select 1;
  // set x = 1" is found too.
  for (const std::string& word : leading) {
    if (std::ranges::find(kSessionStatements, word) != kSessionStatements.end()) {
      return session_change_error("changes the session (" + word + ")");
    }
  }
  return std::nullopt;
}

// The code of each lexical mode, for a text without an analysis.
std::vector<CodeReading> scanned_readings(std::string_view sql, Engine engine) {
  std::vector<CodeReading> readings;
  for (const LexMode& mode : lex_modes(engine)) {
    CodeReading reading;
    reading.code = scan_sql(sql, mode).normalized;
    for (std::string_view statement : split_statements(reading.code)) {
      reading.leading_words.emplace_back(word_at(first_statement_words(statement, 1), 0));
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

// `text_words` is called only where the code passes.
template <typename TextWords>
std::optional<AppError> check_shape(Engine engine, const CodeFacts& code, const std::vector<CodeReading>& readings,
                                    bool several_allowed, TextWords text_words) {
  // An empty or comment-only text counts 0 statements and is refused even where several may run.
  if (code.statement_count == 0 || (code.statement_count > 1 && !several_allowed)) return statement_count_error();
  if (code.transaction_keyword) return session_change_error("controls the session's transaction");
  // The address test keeps the first reading from being skipped as equal to itself.
  for (const CodeReading& reading : readings) {
    // A mode that reads the code another did finds nothing new.
    if (&reading != &readings.front() && reading == readings.front()) continue;
    if (auto refusal = check_session_statements(reading.code, reading.leading_words, engine)) return refusal;
  }
  for (const std::string& word : text_words()) {
    if (std::ranges::find(kSessionWords, word) != kSessionWords.end()) {
      return session_change_error("changes the session (" + word + ")");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AppError> check_request_shape(std::string_view sql, Engine engine, bool several_allowed) {
  return check_shape(engine, code_facts_of(sql, engine), scanned_readings(sql, engine), several_allowed,
                     [sql] { return text_facts_of(sql).words; });
}

std::optional<AppError> check_request_shape(std::string_view sql, const StatementAnalysis& analysis,
                                            bool several_allowed) {
  // The written return type hands out a reference; a deduced one would copy the word list.
  const auto text_words = [&analysis]() -> const std::vector<std::string>& { return analysis.text.words; };
  // Null means there are no readings to reuse for this engine.
  if (const std::vector<CodeReading>* kept = readings_of(analysis, analysis.engine)) {
    return check_shape(analysis.engine, analysis.code, *kept, several_allowed, text_words);
  }
  return check_shape(analysis.engine, analysis.code, scanned_readings(sql, analysis.engine), several_allowed,
                     text_words);
}

}  // namespace pelmar

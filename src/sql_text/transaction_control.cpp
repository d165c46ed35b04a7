/*
 * Scans the text once for each lexical mode of the engine, splits the normalized result into
 * statements and judges them one by one. The search for a control word stops at the first hit in
 * any mode, while the class list gathers results over all modes, so an ambiguous text gets the
 * union of its readings.
 */
#include "sql_text/transaction_control.hpp"

#include <algorithm>
#include <array>

#include "records/connection_config.hpp"
#include "sql_text/statement_scan.hpp"

namespace pelmar {
namespace {

constexpr std::array<std::string_view, 9> kFirstWords = {"xa",     "end",     "begin",    "start",    "abort",
                                                         "commit", "release", "rollback", "savepoint"};

bool is_any(std::string_view word, std::span<const std::string_view> list) {
  return std::ranges::find(list, word) != list.end();
}

std::optional<std::string> statement_word(const std::vector<StatementWord>& words, Engine engine) {
  if (engine == Engine::mssql) {
    // T-SQL statements need no separator, as in "UPDATE t SET a = 1 IF @@ERROR <> 0 ROLLBACK", so
    // one split piece can hold several and its first word alone would miss the rollback.
    for (std::size_t index = 0; index < words.size(); ++index) {
      const std::string_view word = words[index].text;
      if (word == "save" || word == "commit" || word == "rollback") return std::string(word);
      const std::string_view next = word_at(words, index + 1);
      if (word == "begin" && (next == "tran" || next == "transaction" || next == "distributed")) return "begin";
    }
    return std::nullopt;
  }
  // Needs at least one word; the caller skips statements without words, such as a lone comment.
  const std::string_view first = words.front().text;
  if (is_any(first, kFirstWords)) return std::string(first);
  // PREPARE also opens an ordinary prepared statement, so the second word decides.
  if (first == "prepare" && word_at(words, 1) == "transaction") return "prepare";
  if (engine == Engine::mysql && any_word_is(words, {"autocommit"})) return "autocommit";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> is_transaction_control(std::string_view text, Engine engine) {
  for (const LexMode& mode : lex_modes(engine)) {
    const ScannedSql scanned = scan_sql(text, mode);
    for (const std::string_view statement : split_statements(scanned.normalized)) {
      const std::vector<StatementWord> words = statement_words(statement);
      if (words.empty()) continue;
      if (auto word = statement_word(words, engine)) return word;
    }
  }
  return std::nullopt;
}

std::vector<StatementClass> statement_classes(std::string_view text, Engine engine) {
  std::vector<StatementClass> classes;
  const auto add = [&classes](StatementClass value) {
    if (std::ranges::find(classes, value) == classes.end()) classes.push_back(value);
  };
  for (const LexMode& mode : lex_modes(engine)) {
    const ScannedSql scanned = scan_sql(text, mode);
    if (scanned.has_conditional_comment) {
      add(StatementClass::ddl);
      continue;
    }
    for (const std::string_view statement : split_statements(scanned.normalized)) {
      add(statement_class(statement, mode.dialect));
    }
  }
  std::ranges::sort(classes);
  return classes;
}

}  // namespace pelmar

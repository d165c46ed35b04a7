/*
 * Runs tables of short SQL texts through the analysis and compares the facts it returns with
 * expected values. The first test checks what the code words decide for PostgreSQL; the second
 * checks how raw text is cut into words and name runs. The last rebuilds each lexical mode's
 * reading with the scanner and splitter and demands that the stored one match, then checks when
 * those readings are handed out. The tests share no state and may run in any order.
 */
#include "sql_text/statement_analysis.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"
#include "sql_text/statement_scan.hpp"

namespace pelmar {
namespace {

CodeFacts facts(std::string_view sql) { return code_facts_of(sql, Engine::postgres); }

TEST(LeadingWordTests, ClassifyStatementsByTheirFirstWords) {
  // The whole leading word must match, so "settings" is not "set", and only white space may stand
  // before it, so the ";" in ";set x" already rules it out.
  const std::vector<std::pair<std::string, bool>> unprepared = {
      {"SET search_path = x", true},
      {"begin;", true},
      {"  Savepoint a", true},
      {"settings", false},
      {"select 1", false},
      {"", false},
      {";set x", false},
      {"use\tdb", true},
      // The code decides: a comment before the word is no word.
      {"/* c */ SET x = 1", true},
      {"'set' x", false},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row failed.
  for (const auto& [statement, expected] : unprepared)
    EXPECT_EQ(facts(statement).runs_unprepared, expected) << statement;

  // One word too many is enough to say no: "commit tran" would pass, but the "x" after it does
  // not. Empty statements don't count, hence "commit work;;" passes.
  const std::vector<std::pair<std::string, bool>> ends = {
      {"COMMIT;", true},
      {"rollback work", true},
      {"END TRANSACTION", true},
      {" abort ; ", true},
      {"rollback to s1", false},
      {"commit and chain", false},
      {"commit tran x", false},
      {"commit work;;", true},
      {"begin", false},
      {"", false},
      // A comment after COMMIT keeps it a transaction end; a second
      // statement does not.
      {"commit -- done", true},
      {"commit; select 1", false},
  };
  for (const auto& [statement, expected] : ends)
    EXPECT_EQ(facts(statement).only_ends_transaction, expected) << statement;

  // The word after BEGIN or START matters, even across a ";": "BEGIN;CATCH" begins nothing.
  // ROLLBACK TO leaves the transaction open, so it is no end.
  const std::vector<std::pair<std::string, TransactionEffect>> effects = {
      {"BEGIN TRY", TransactionEffect::none},
      {"begin;", TransactionEffect::begins},
      {"begin transaction", TransactionEffect::begins},
      {"BEGIN;CATCH", TransactionEffect::none},
      {"start transaction read only", TransactionEffect::begins},
      {"start slave", TransactionEffect::none},
      {"rollback to sp", TransactionEffect::none},
      {"ROLLBACK", TransactionEffect::ends},
      {"abort", TransactionEffect::ends},
      {"end", TransactionEffect::ends},
      {"commit", TransactionEffect::ends},
      {"select 1", TransactionEffect::none},
      {"  ", TransactionEffect::none},
  };
  for (const auto& [statement, effect] : effects) EXPECT_EQ(facts(statement).transaction_effect, effect) << statement;
}

// The checks after the analysis read its readings instead of the text: each
// must be the mode's own scan, in the modes' order.
TEST(TextFactsTests, AWordIsCutAtADollarThatJoinsItsNameRun) {
  struct Case {
    std::string_view text;
    std::vector<std::string> words;
    std::vector<std::string> name_runs;
  };
  // In "$$x$ $1 é$" each "$" separates words, leaving x, 1 and é, but stays inside the name runs.
  // Without a "$", name_runs() falls back to the words.
  const Case cases[] = {
      {"SELECT a FROM t", {"select", "a", "from", "t"}, {"select", "a", "from", "t"}},
      {"select a$b, c", {"select", "a", "b", "c"}, {"select", "a$b", "c"}},
      {"$$x$ $1 é$", {"x", "1", "é"}, {"$$x$", "$1", "é$"}},
      {"'$'", {}, {"$"}},
  };
  for (const Case& test : cases) {
    const TextFacts facts = text_facts_of(test.text);
    EXPECT_EQ(facts.words, test.words) << test.text;
    EXPECT_EQ(facts.name_runs(), test.name_runs) << test.text;
  }
}

TEST(StatementAnalysisTests, KeepsEachModesCodeAsItsScanReadsIt) {
  // Quotes and backslashes make readings differ: if the backslash in the "drop" text escapes the
  // quote, "drop" is inside the string; if not, it is code.
  const std::vector<std::pair<Engine, std::string>> texts = {
      {Engine::postgres, "SELECT id FROM t WHERE note = 'it''s \\' -- x\n; SET a = 1"},
      {Engine::postgres, "select E'\\' ; x'; show all"},
      {Engine::mysql, "SELECT \"a;b\" /*!50000 , 1 */; use db"},
      {Engine::mysql, "SELECT 'a\\'; drop' ; begin"},
      {Engine::mssql, "SELECT [x;y] FROM t; exec p"},
      {Engine::sqlite, "  ;; -- only a comment"},
  };
  for (const auto& [engine, text] : texts) {
    const StatementAnalysis analysis = analyse_statement(text, engine);
    // The size must be asserted before the loop, which indexes the readings by mode and would run
    // past a shorter vector.
    const std::span<const LexMode> modes = lex_modes(engine);
    ASSERT_EQ(analysis.readings.size(), modes.size()) << text;
    for (std::size_t index = 0; index < modes.size(); ++index) {
      const ScannedSql scanned = scan_sql(text, modes[index]);
      const CodeReading& reading = analysis.readings[index];
      EXPECT_EQ(reading.code, scanned.normalized) << text;
      EXPECT_EQ(reading.has_conditional_comment, scanned.has_conditional_comment) << text;
      // A statement without words still adds "", which keeps positions in step with
      // split_statements.
      std::vector<std::string> leading;
      for (std::string_view statement : split_statements(scanned.normalized)) {
        leading.emplace_back(word_at(statement_words(statement), 0));
      }
      EXPECT_EQ(reading.leading_words, leading) << text;
    }
    EXPECT_EQ(analysis.code, code_facts_of(text, engine)) << text;
    // Comparing addresses proves that the analysis' own vector is returned, so the pointer lives
    // no longer than the analysis.
    EXPECT_EQ(readings_of(analysis, engine), &analysis.readings) << text;
  }
  // Another engine's readings, or none, are never taken for the text's.
  const StatementAnalysis postgres = analyse_statement("SELECT 1", Engine::postgres);
  EXPECT_EQ(readings_of(postgres, Engine::mysql), nullptr);
  // A default-constructed analysis holds no readings, so their count can't match the engine's
  // modes.
  EXPECT_EQ(readings_of(StatementAnalysis{}, Engine::postgres), nullptr);
}

}  // namespace
}  // namespace pelmar

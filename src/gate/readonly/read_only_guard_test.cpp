/*
 * Holds the read-only checks to exact answers. A case file gives engines, a verdict and a SQL text
 * per line; the helpers turn the first two into Engine values and the full refusal text, which
 * check_read_only_sql must return. The other tests call the word splitting, the construct and
 * switch checks and the transaction predicates directly, with inputs at the edges of their rules.
 */
#include "gate/readonly/read_only_guard.hpp"

#include <gtest/gtest.h>

#include <map>

#include "records/connection_config.hpp"
#include "sql_text/case_file_test_support.hpp"

namespace pelmar {
namespace {

// Written out instead of using kReadOnlyRefusal, so a change of the guard's wording fails the
// cases.
constexpr std::string_view kWriteRefusal =
    "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
    "changes.";

// Must equal the guard's formatted message byte for byte, curly quotes included.
std::string construct_refusal(std::string_view construct) {
  return "This connection is read-only, and “" + std::string(construct) +
         "” has effects outside a read (sessions, locks, sequences, settings, files or remote servers), so the "
         "statement is blocked. The name counts even inside a string or comment.";
}

std::string switch_refusal(std::string_view word) {
  return "This connection is read-only, and this statement would switch the session back to read-write (“" +
         std::string(word) + "”), so it is blocked. The word counts even inside a string or comment.";
}

// "*" means the four SQL engines and leaves Redis out. An unknown name makes at() throw, which
// fails the test.
std::vector<Engine> engines_named(const std::string& list) {
  if (list == "*") return {Engine::mysql, Engine::postgres, Engine::sqlite, Engine::mssql};
  static const std::map<std::string, Engine> by_name = {
      {"mysql", Engine::mysql}, {"postgres", Engine::postgres}, {"sqlite", Engine::sqlite}, {"mssql", Engine::mssql}};
  std::vector<Engine> engines;
  std::size_t start = 0;
  while (true) {
    // For "mysql, sqlite" the comma is at 5, so the first piece is "mysql" and the next starts at
    // 6, its space trimmed. At the last piece comma is npos, and the huge length makes substr take
    // the rest.
    const auto comma = list.find(',', start);
    engines.push_back(by_name.at(test::trim_case_field(list.substr(start, comma - start))));
    if (comma == std::string::npos) return engines;
    start = comma + 1;
  }
}

// The offsets 10 and 7 are the lengths of "construct:" and "switch:", so "construct:nextval"
// yields nextval.
std::optional<std::string> expected_refusal(const std::string& verdict) {
  if (verdict == "pass") return std::nullopt;
  if (verdict == "write") return std::string(kWriteRefusal);
  if (verdict.starts_with("construct:")) return construct_refusal(verdict.substr(10));
  if (verdict.starts_with("switch:")) return switch_refusal(verdict.substr(7));
  // A misspelt verdict stops the test instead of being taken for a pass.
  throw std::runtime_error("unknown verdict " + verdict);
}

TEST(CheckReadOnlySql, AnswersEveryCaseOfTheCaseFile) {
  const auto cases = test::read_case_file(PELMAR_READONLY_TESTDATA "/read_only_cases.txt", 3);
  // With an empty or cut-off case file the loop below would check little or nothing and still
  // succeed.
  ASSERT_GT(cases.size(), 80u);
  for (const test::CaseLine& line : cases) {
    const std::optional<std::string> expected = expected_refusal(line.fields[1]);
    for (Engine engine : engines_named(line.fields[0])) {
      EXPECT_EQ(check_read_only_sql(line.fields[2], engine), expected)
          << "line " << line.line_number << " (" << enum_names(engine)[static_cast<int>(engine)]
          << "): " << line.fields[2];
    }
  }
}

TEST(SqlWords, LowerCasesAndCutsAtNonAlphanumerics) {
  EXPECT_EQ(text_facts_of("SELECT Pg_Sleep(1), 'ÉTÉ_2' -- x\n").words,
            (std::vector<std::string>{"select", "pg_sleep", "1", "été_2", "x"}));
  // The literal is in two pieces because a hex escape takes every hex digit that follows, and the
  // b would become part of \xA0. The no-break space cuts the words; the ½ does not.
  EXPECT_EQ(text_facts_of("a\xC2\xA0"
                          "b½c")
                .words,
            (std::vector<std::string>{"a", "b½c"}));
  EXPECT_TRUE(text_facts_of(" ;() ").words.empty());
}

// The later lines show that lists belong to their engine: xp_ means nothing on PostgreSQL, lo_
// nothing on MySQL, and the Unicode marker nothing on SQL Server.
TEST(RefusedConstructs, NamesTheFirstConstructInTextOrder) {
  EXPECT_EQ(refused_constructs("SELECT nextval('s'), set_config('a', 'b', false)", Engine::postgres), "nextval");
  EXPECT_EQ(refused_constructs("SELECT pg_stat_activity", Engine::postgres), std::nullopt);
  EXPECT_EQ(refused_constructs("SELECT xp_x", Engine::postgres), std::nullopt);
  EXPECT_EQ(refused_constructs("SELECT lo_x", Engine::mysql), std::nullopt);
  EXPECT_EQ(refused_constructs("SELECT U&\"x\"", Engine::mssql), std::nullopt);
  EXPECT_EQ(refused_constructs("SELECT load_extension('x')", Engine::redis), std::nullopt);
}

TEST(ReadOnlyEscape, PassesTextsThatOnlyReadTheSetting) {
  EXPECT_EQ(read_only_escape("SHOW transaction_read_only", Engine::mysql), std::nullopt);
  // The comment supplies all the words of a READ WRITE candidate, but no SET or RESET, and the
  // statement only selects.
  EXPECT_EQ(read_only_escape("SELECT 1 -- read write transaction", Engine::mysql), std::nullopt);
  EXPECT_EQ(read_only_escape("SELECT /*!50000 1 */ 'transaction_read_only'", Engine::mysql), "transaction_read_only");
  EXPECT_EQ(read_only_escape("SELECT 'transaction_read_only'; ", Engine::mysql), std::nullopt);
  // The word reset itself, even in a string, makes the candidate stand.
  EXPECT_EQ(read_only_escape("SELECT 'reset all'", Engine::postgres), "RESET ALL");
  EXPECT_EQ(read_only_escape("VALUES ('reset all')", Engine::postgres), "RESET ALL");
  // SQL Server is answered before any word is looked at, and on SQLite the READ WRITE phrase makes
  // no candidate.
  EXPECT_EQ(read_only_escape("SET TRANSACTION READ WRITE", Engine::mssql), std::nullopt);
  EXPECT_EQ(read_only_escape("BEGIN READ WRITE", Engine::sqlite), std::nullopt);
}

// The semicolon must have something after it other than blanks and semicolons, and one inside a
// string counts. XA START alone has the word but no semicolon.
TEST(BatchStartsTransaction, NeedsTwoStatementsAndAStartWord) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"BEGIN;", false},
      {"BEGIN; SELECT 1", true},
      {"SELECT 1; SELECT 2", false},
      {" begin ; ;\n", false},
      {"SELECT 'a;b', 'start'", true},
      {"XA START 'x'", false},
      {"start; x", true},
      {"", false},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(batch_starts_transaction(text_facts_of(sql)), expected) << sql;
}

// Only the first word can open the transaction, so COMMIT and an empty text are false. READ ONLY
// is recognised wherever it stands after the start.
TEST(StartsReadWriteTransaction, IsFalseOnlyForReadOnlyStarts) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"BEGIN", true},
      {"START TRANSACTION READ ONLY", false},
      {"BEGIN READ ONLY, READ WRITE", true},
      {"COMMIT", false},
      {"", false},
      {"xa start 'x'", true},
      {"START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", false},
  };
  for (const auto& [sql, expected] : cases)
    EXPECT_EQ(starts_read_write_transaction(text_facts_of(sql)), expected) << sql;
}

}  // namespace
}  // namespace pelmar

/*
 * Checks the exact text or refusal that the explain checks give for each engine, server version
 * and connection setting. Both tests are tables of cases that go through outcome, which turns a
 * result into one string, so accepted texts and refusals sit in the same column. The measured-plan
 * cases are each run four times, without an analysis and with three different ones, and must come
 * out the same. No database is needed, because the functions under test only read their arguments.
 */
#include "ai/tools/explain_checks.hpp"

#include <gtest/gtest.h>

#include "ai/tools/tool_call.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

// The "refused: " prefix keeps a refusal from being taken for a statement text that happens to
// have the same words.
std::string outcome(const Result<std::string>& result) {
  return result ? *result : "refused: " + result.error().message;
}

// Covers the options list being completed, kept or rejected on Postgres, and the text passing
// through untouched on MySQL and SQLite. The bare DELETE is accepted because an estimated plan
// doesn't execute it; the same DELETE behind ANALYZE, with or without parentheses, is refused. The
// semicolon after "SELECT 1" is dropped only on Postgres, where the text is parsed.
TEST(ExplainChecks, TheEstimatedPlansText) {
  struct Case {
    Engine engine;
    std::string_view sql;
    std::string expected;
  };
  const Case cases[] = {
      {Engine::postgres, "SELECT 1;", "(format text) SELECT 1"},
      {Engine::postgres, "(format json) SELECT 1", "(format json) SELECT 1"},
      {Engine::postgres, "(analyze, costs off) SELECT 1", "(analyze true, costs off, format text) SELECT 1"},
      {Engine::postgres, "(format json SELECT 1", "refused: EXPLAIN options are missing a closing parenthesis"},
      {Engine::postgres, "DELETE FROM t", "(format text) DELETE FROM t"},
      {Engine::postgres, "ANALYZE DELETE FROM t",
       "refused: EXPLAIN ANALYZE would execute this statement, and it changes data. Explain it without ANALYZE."},
      {Engine::postgres, "(ANALYZE) DELETE FROM t",
       "refused: EXPLAIN ANALYZE would execute this statement, and it changes data. Explain it without ANALYZE."},
      {Engine::mysql, "SELECT 1;", "SELECT 1;"},
      {Engine::sqlite, "SELECT 1", "SELECT 1"},
  };
  for (const Case& test : cases)
    EXPECT_EQ(outcome(explain_inner_statement(test.sql, test.engine)), test.expected) << test.sql;
}

// Several cases fix the order of the checks as well as their results. The DELETE on SQLite gets
// the engine's refusal, not the one for statements that change data, and the leading comment on
// Postgres is stopped by the read-start check before the statement is classified.
TEST(ExplainChecks, WhatAMeasuredPlanNeeds) {
  // The ending shared by the refusals that offer an estimated plan and timing instead. SQLite's
  // message names EXPLAIN QUERY PLAN, so it is written out in full in its case.
  const std::string later =
      ". Explain it without analyze (estimated plan), and time the query with run_query (elapsedMs).";
  struct Case {
    Engine engine;
    std::optional<ServerVersion> version;
    bool analyze_allowed;
    std::string_view sql;
    std::string expected;
  };
  // The product name decides here, not the number: 11.4.2 would pass the comparison with 8.0.18,
  // yet the server has to be refused.
  const ServerVersion maria{"MariaDB", "11.4.2", "MariaDB 11.4.2"};
  const Case cases[] = {
      {Engine::postgres, std::nullopt, true, "SELECT 1", "(analyze true, buffers true, format text) SELECT 1"},
      {Engine::sqlite, std::nullopt, true, "DELETE FROM t",
       "refused: SQLite has no EXPLAIN ANALYZE. Explain it without analyze (EXPLAIN QUERY PLAN), and time the query "
       "with run_query (elapsedMs)."},
      {Engine::mssql, std::nullopt, true, "SELECT 1",
       "refused: Measured plans (analyze) aren't available on SQL Server yet" + later},
      {Engine::redis, std::nullopt, true, "SELECT 1",
       "refused: Measured plans (analyze) aren't available on Redis yet" + later},
      {Engine::mysql, maria, true, "SELECT 1", "refused: MariaDB has no EXPLAIN ANALYZE the assistant can run" + later},
      {Engine::mysql, ServerVersion{"MySQL", "8.0.17", "MySQL 8.0.17"}, true, "SELECT 1",
       "refused: EXPLAIN ANALYZE needs MySQL 8.0.18 or later, and this server is MySQL 8.0.17" + later},
      {Engine::mysql, ServerVersion{"MySQL", "5.7.44", "MySQL 5.7.44-log"}, true, "SELECT 1",
       "refused: EXPLAIN ANALYZE needs MySQL 8.0.18 or later, and this server is MySQL 5.7.44-log" + later},
      {Engine::mysql, ServerVersion{"MySQL", "8.0.18", "MySQL 8.0.18"}, true, "SELECT 1", "ANALYZE SELECT 1"},
      {Engine::mysql, ServerVersion{"MySQL", "8.1.0", "MySQL 8.1.0"}, true, "SELECT 1", "ANALYZE SELECT 1"},
      {Engine::mysql, ServerVersion{"MySQL", "9.0.0", "MySQL 9.0.0"}, true, "SELECT 1", "ANALYZE SELECT 1"},
      {Engine::mysql, std::nullopt, true, "SELECT 1", "ANALYZE SELECT 1"},
      {Engine::postgres, std::nullopt, false, "SELECT 1",
       "refused: EXPLAIN ANALYZE runs the statement, and this is a production connection where the user hasn't "
       "allowed that (Settings → Assistant → “Allow EXPLAIN ANALYZE on production”). Explain it without analyze "
       "(estimated plan) instead."},
      {Engine::postgres, std::nullopt, true, "WITH d AS (DELETE FROM t RETURNING 1) SELECT * FROM d",
       "refused: ANALYZE runs the statement, and only read statements may be run: this one changes data or schema. "
       "Explain it without analyze, or hand it to the user with propose_sql."},
      // "#" is an operator here and starts a comment on MySQL: only this engine's reading sees the INTO.
      {Engine::postgres, std::nullopt, true, "SELECT 1 # 1 INTO t",
       "refused: ANALYZE runs the statement, and only read statements may be run: this one changes data or schema. "
       "Explain it without analyze, or hand it to the user with propose_sql."},
      {Engine::postgres, std::nullopt, true, "-- c\nSELECT 1",
       "refused: Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading "
       "comment). Use propose_sql for anything else."},
  };
  // Each case gets a fresh context with only the engine, version and production setting filled in,
  // the three fields of it that the check reads.
  for (const Case& test : cases) {
    ToolContext context;
    context.connection.engine = test.engine;
    context.server_version = test.version;
    context.analyze_allowed = test.analyze_allowed;
    EXPECT_EQ(outcome(check_explain_analyze(context, test.sql)), test.expected) << test.sql;
    // The caller's analysis serves only where it was made for this engine.
    const Engine other = test.engine == Engine::mysql ? Engine::postgres : Engine::mysql;
    // One analysis for the right engine, one for another engine and one left empty. The last two
    // must be set aside in favour of the text itself: for "SELECT 1 # 1 INTO t" on Postgres,
    // MySQL's reading ends at the "#" and would miss the INTO.
    const StatementAnalysis analyses[] = {analyse_statement(test.sql, test.engine), analyse_statement(test.sql, other),
                                          StatementAnalysis{}};
    for (const StatementAnalysis& analysis : analyses) {
      EXPECT_EQ(outcome(check_explain_analyze(context, test.sql, &analysis)), test.expected) << test.sql;
    }
  }
}

}  // namespace
}  // namespace pelmar

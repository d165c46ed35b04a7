/*
 * Checks the drop and edit script builders and the comment skipper with tables of inputs and full
 * expected texts. text_or_error turns a refusal into a string starting with "error: ", so a single
 * comparison per row covers both success and failure. The rows are plain values built by object(),
 * and the tests need no server, fixture or order between them.
 */
#include "script/object_scripts.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

// The braces fill DbObject by position, so these arguments must stay in the order of its members.
// The last member is left empty in every row.
DbObject object(std::optional<std::string> schema, std::string name, ObjectKind kind,
                std::optional<std::string> signature = std::nullopt) {
  return DbObject{std::move(schema), std::move(name), kind, std::move(signature), std::nullopt};
}

// The prefix keeps a refusal from being mistaken for a script with the same words, and lets the
// rows pin the exact message.
std::string text_or_error(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

// Covers the three quoting styles and the two PostgreSQL kinds that need more than a name:
// routines and triggers.
TEST(ObjectDropStatement, QuotesAndQualifiesPerEngine) {
  struct Case {
    DbObject object;
    Engine engine;
    // Set in just one row, the PostgreSQL function that succeeds; the same function without it
    // must be refused, while MySQL drops its function without it.
    std::optional<std::string> routine;
    std::string expected;
  };
  // The first three names hold their engine's closing quote character, which must come out
  // doubled: p`x as `p``x`, t]r as [t]]r], and v"1 with two double quotes. The SQLite row also
  // shows the schema "main" being left out, and the empty PostgreSQL schema must not produce an
  // empty quoted part. "domain" and "Domain" stand side by side to pin the case-sensitive
  // comparison.
  const Case cases[] = {
      {object("app", "p`x", ObjectKind::procedure), Engine::mysql, std::nullopt,
       "DROP PROCEDURE IF EXISTS `app`.`p``x`;"},
      {object("dbo", "t]r", ObjectKind::trigger, "orders"), Engine::mssql, std::nullopt,
       "DROP TRIGGER IF EXISTS [dbo].[t]]r];"},
      {object("main", "v\"1", ObjectKind::view), Engine::sqlite, std::nullopt, "DROP VIEW IF EXISTS \"v\"\"1\";"},
      {object("", "v", ObjectKind::view), Engine::postgres, std::nullopt, "DROP VIEW IF EXISTS \"v\";"},
      {object("s", "d", ObjectKind::type, "domain"), Engine::postgres, std::nullopt,
       "DROP DOMAIN IF EXISTS \"s\".\"d\";"},
      {object("s", "d", ObjectKind::type, "Domain"), Engine::postgres, std::nullopt,
       "DROP TYPE IF EXISTS \"s\".\"d\";"},
      {object("s", "e", ObjectKind::type), Engine::postgres, std::nullopt, "DROP TYPE IF EXISTS \"s\".\"e\";"},
      {object("s", "mv", ObjectKind::materializedView), Engine::postgres, std::nullopt,
       "DROP MATERIALIZED VIEW IF EXISTS \"s\".\"mv\";"},
      {object("s", "f", ObjectKind::function, "a integer"), Engine::postgres, std::string("s.f(integer)"),
       "DROP FUNCTION IF EXISTS s.f(integer);"},
      {object("s", "f", ObjectKind::function), Engine::postgres, std::nullopt,
       "error: the routine's signature couldn't be read"},
      {object("s", "f", ObjectKind::function), Engine::mysql, std::nullopt, "DROP FUNCTION IF EXISTS `s`.`f`;"},
      {object(std::nullopt, "tg", ObjectKind::trigger, "items"), Engine::postgres, std::nullopt,
       "DROP TRIGGER IF EXISTS \"tg\" ON \"items\";"},
      {object("s", "tg", ObjectKind::trigger, "items"), Engine::postgres, std::nullopt,
       "DROP TRIGGER IF EXISTS \"tg\" ON \"s\".\"items\";"},
      {object("s", "tg", ObjectKind::trigger), Engine::postgres, std::nullopt, "error: the trigger's table is unknown"},
      {object("app", "ev", ObjectKind::event), Engine::mysql, std::nullopt, "DROP EVENT IF EXISTS `app`.`ev`;"},
      {object("dbo", "syn", ObjectKind::synonym), Engine::mssql, std::nullopt, "DROP SYNONYM IF EXISTS [dbo].[syn];"},
  };
  for (const Case& test : cases) {
    // EXPECT_EQ lets the remaining rows run after a failure. The expected text doubles as the
    // label, since these rows have no name.
    EXPECT_EQ(text_or_error(object_drop_statement(test.object, test.engine, test.routine)), test.expected)
        << test.expected;
  }
}

// Runs one definition per row through the whole path: trimming, choice by engine and kind, and the
// final script or refusal.
TEST(ObjectEditScript, RedefinesInTheEnginesOwnWay) {
  struct Case {
    // Labels a failing row, needed because some expected texts repeat, such as the refusal shared
    // by the empty MySQL view and the Redis view.
    std::string_view name;
    std::string definition;
    DbObject object;
    Engine engine;
    // Changes the result only for SQL Server; rows of other engines pass true without effect.
    bool create_or_alter;
    std::string expected;
  };
  // Several rows pin how terminators and comments are treated. "SELECT 1;;\n" keeps exactly one
  // semicolon, and the MySQL procedure's "END;;" loses both before the $$. A comment before CREATE
  // disappears from the MySQL view but stays in the SQL Server procedure. The unterminated comment
  // swallows its CREATE, so it is refused just like an empty definition. The row that already
  // reads CREATE OR ALTER passes false and must still come back only trimmed.
  const Case cases[] = {
      {"postgres view", " CREATE OR REPLACE VIEW s.v AS\n SELECT 1;;\n", object("s", "v", ObjectKind::view),
       Engine::postgres, true, "CREATE OR REPLACE VIEW s.v AS\n SELECT 1;"},
      {"postgres trigger", "CREATE TRIGGER tg AFTER INSERT ON s.t FOR EACH ROW EXECUTE FUNCTION f();",
       object("s", "tg", ObjectKind::trigger, "t"), Engine::postgres, true,
       "DROP TRIGGER IF EXISTS \"tg\" ON \"s\".\"t\";\nCREATE TRIGGER tg AFTER INSERT ON s.t FOR EACH ROW EXECUTE "
       "FUNCTION f();"},
      {"postgres trigger without table", "CREATE TRIGGER tg", object("s", "tg", ObjectKind::trigger), Engine::postgres,
       true, "error: the trigger's table is unknown"},
      {"postgres materialized view", "CREATE MATERIALIZED VIEW s.m AS\n SELECT 1",
       object("s", "m", ObjectKind::materializedView), Engine::postgres, true,
       "-- A materialized view can't be replaced in place: Apply drops and re-creates it (with its data),\n"
       "-- in one transaction. Indexes and grants on it must be re-created; dependent views block the DROP.\n"
       "DROP MATERIALIZED VIEW IF EXISTS \"s\".\"m\";\nCREATE MATERIALIZED VIEW s.m AS\n SELECT 1;"},
      {"postgres type", "CREATE TYPE s.e AS ENUM ('a')", object("s", "e", ObjectKind::type, "enum"), Engine::postgres,
       true,
       "-- A type can't be replaced in place: Apply drops and re-creates it, in one transaction\n"
       "-- (refused while columns use it). For an enum, ALTER TYPE \u2026 ADD VALUE keeps the columns.\n"
       "DROP TYPE IF EXISTS \"s\".\"e\";\nCREATE TYPE s.e AS ENUM ('a');"},
      {"postgres sequence", "CREATE SEQUENCE s.q", object("s", "q", ObjectKind::sequence), Engine::postgres, true,
       "error: a sequence can't be edited here"},
      {"sqlite view", "CREATE VIEW v AS SELECT 1;;  ", object("main", "v", ObjectKind::view), Engine::sqlite, true,
       "DROP VIEW IF EXISTS \"v\";\nCREATE VIEW v AS SELECT 1;"},
      {"sqlite table", "CREATE TABLE t (a)", object(std::nullopt, "t", ObjectKind::table), Engine::sqlite, true,
       "error: a table can't be edited here"},
      {"mysql procedure", "CREATE PROCEDURE p() BEGIN SELECT 1; END;;", object("app", "p", ObjectKind::procedure),
       Engine::mysql, true,
       "DROP PROCEDURE IF EXISTS `app`.`p`;\nDELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;"},
      {"mysql view", "/* c */ CREATE ALGORITHM=UNDEFINED VIEW `v` AS select 1", object("app", "v", ObjectKind::view),
       Engine::mysql, true, "CREATE OR REPLACE ALGORITHM=UNDEFINED VIEW `v` AS select 1;"},
      {"mysql view already or replace", "create or replace view v as select 1", object("app", "v", ObjectKind::view),
       Engine::mysql, true, "create or replace view v as select 1;"},
      {"mysql empty view", "", object("app", "v", ObjectKind::view), Engine::mysql, true,
       "error: a view can't be edited here"},
      {"mssql comment line then CREATE", "-- note\nCREATE PROCEDURE dbo.p AS SELECT 1;",
       object("dbo", "p", ObjectKind::procedure), Engine::mssql, true,
       "-- note\nCREATE OR ALTER PROCEDURE dbo.p AS SELECT 1;"},
      {"mssql without CREATE OR ALTER", "-- note\nCREATE PROCEDURE dbo.p AS SELECT 1;",
       object("dbo", "p", ObjectKind::procedure), Engine::mssql, false, "-- note\nALTER PROCEDURE dbo.p AS SELECT 1;"},
      {"mssql already CREATE OR ALTER", "  CREATE /* x */ or ALTER VIEW v AS SELECT 1 ",
       object("dbo", "v", ObjectKind::view), Engine::mssql, false, "CREATE /* x */ or ALTER VIEW v AS SELECT 1"},
      {"mssql SET first", "SET ANSI_NULLS ON\nCREATE VIEW v AS SELECT 1", object("dbo", "v", ObjectKind::view),
       Engine::mssql, true,
       "error: the definition doesn't start with CREATE, so it can't be turned into an edit script"},
      {"mssql empty", "", object("dbo", "v", ObjectKind::view), Engine::mssql, true,
       "error: the definition doesn't start with CREATE, so it can't be turned into an edit script"},
      {"mssql unterminated comment", "/* CREATE VIEW v AS SELECT 1", object("dbo", "v", ObjectKind::view),
       Engine::mssql, true,
       "error: the definition doesn't start with CREATE, so it can't be turned into an edit script"},
      {"mssql sequence", "CREATE SEQUENCE q", object("dbo", "q", ObjectKind::sequence), Engine::mssql, true,
       "error: a sequence can't be edited here"},
      {"redis", "x", object(std::nullopt, "v", ObjectKind::view), Engine::redis, true,
       "error: a view can't be edited here"},
  };
  for (const Case& test : cases) {
    // The comparison is on the full text, so a change to a note's wording or a line feed in the
    // builders must be repeated in the rows above.
    EXPECT_EQ(text_or_error(object_edit_script(test.definition, test.object, test.engine, test.create_or_alter)),
              test.expected)
        << test.name;
  }
}

// Each expected number is a byte offset into the whole text, also when the scan starts later.
TEST(SkipSpaceAndComments, StopsAtCodeOrTheEnd) {
  // The space and tab take offsets 0 and 1, the line comment with its line feed 2 to 6, and the
  // block comment 7 to 13, so x is at 14.
  EXPECT_EQ(skip_space_and_comments(" \t-- a\n/* b */x", 0), 14u);
  EXPECT_EQ(skip_space_and_comments("\vx", 0), 0u);  // vertical tab is not white space here
  // With no line feed to end the comment, the result is the text's length, 15, and not npos.
  EXPECT_EQ(skip_space_and_comments("-- no line feed", 0), 15u);
  EXPECT_EQ(skip_space_and_comments("/*/ x", 0), 5u);  // the closing mark comes after the opening one
  // Starting at 2, the scan passes the two spaces and stops at c; the letters before the start are
  // never looked at.
  EXPECT_EQ(skip_space_and_comments("ab  c", 2), 4u);
}

}  // namespace
}  // namespace pelmar

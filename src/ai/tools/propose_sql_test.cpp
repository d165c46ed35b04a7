/*
 * Checks the proposal tool through its public functions: a context built in memory and a JSON
 * argument object go in, and a card (ui) with a text for the model, or a refusal message, comes
 * out. One table runs accepted proposals on several engines, a second runs refused ones, and
 * smaller tests pin the full card, the step limit and the tool's schema. The expected sentences
 * are written out word for word, with the recurring ones held as constants, so a change of wording
 * in the tool has to be repeated here. Each call gets a fresh context, so the order of the tests
 * doesn't matter.
 */
#include "ai/tools/propose_sql.hpp"

#include <gtest/gtest.h>

#include "ai/tools/tool_catalogue.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// No driver at all: a proposal that tried to reach a server would fail.
ToolContext proposal_context(Engine engine, bool production = false, bool read_only = false) {
  // The chat's own connection is c1 “Shop”. The added c2 “Reports” runs on the same engine and is
  // read-only whatever the flags say, which lets a case aim at a second target without a context
  // of its own.
  ToolContext context;
  context.connection.id = "c1";
  context.connection.name = "Shop";
  context.connection.engine = engine;
  context.connection.is_production = production;
  context.connection.read_only = read_only;
  AddedConnection added;
  added.config.id = "c2";
  added.config.name = "Reports";
  added.config.engine = engine;
  added.config.read_only = true;
  context.added.push_back(std::move(added));
  return context;
}

// Returns the message of a call that has to be refused. An accepted call is recorded as a failure
// and gives "", so that error() isn't read on a result that holds a value. These are EXPECTs
// because gtest's ASSERT macros return without a value and don't compile in a function that
// returns a string.
std::string refusal_of(const ToolContext& context, const Json& arguments) {
  auto result = run_propose_sql(context, arguments);
  EXPECT_FALSE(result) << arguments.dump();
  if (result) return "";
  EXPECT_EQ(result.error().kind, ErrorKind::queryError);
  return result.error().message;
}

// Builds count equal steps that differ in nothing, so the number of steps alone decides the
// outcome: 20 must pass and 21 must be refused.
Json steps_of(int count, std::string_view sql) {
  Json steps = Json::array();
  for (int index = 0; index < count; ++index) steps.push_back(Json{{"sql", sql}, {"expected_rows", 1}});
  return steps;
}

// Starts with a space because it is appended straight after the full stop of the first sentence.
// The notes that can follow it start with a space for the same reason.
constexpr std::string_view kTail =
    " It has not been run; the user can insert it in their editor, open it in a new tab, or — for a change — run it "
    "guarded (BEGIN, each step under the safety rails with its row count checked, the verify query, then their own "
    "COMMIT or ROLLBACK).";
// This note and the next follow kTail, rollback first. They are expected for proposals that change
// something; the cases classed as read expect neither.
constexpr std::string_view kNoRollback = " No rollback_sql was given — add one for migrations.";
constexpr std::string_view kNoVerify = " No verify_sql was given — add a read-only check for migrations.";

// Compares the whole card as one string. That is stable because nlohmann's default object keeps
// its keys sorted, so the dump runs from "class" to "verifySql" whatever the order of insertion.
// The case also fixes three defaults: the padding around the SQL is trimmed, a step without a
// title becomes "Step 1", and optional parts that weren't given appear as null instead of being
// left out.
TEST(ProposeSql, SingleUpdateCardAndTextWordForWord) {
  auto result = run_propose_sql(proposal_context(Engine::postgres),
                                Json::parse(R"j({"title":"Fix","sql":"  UPDATE t SET a = 1 WHERE id = 2  "})j"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, std::string("Shown to the user as a SQL card on “Shop” (PostgreSQL): 1 step (write).") +
                              std::string(kTail) + std::string(kNoRollback) + std::string(kNoVerify));
  EXPECT_EQ(result->ui.dump(),
            R"j({"class":"write","explanation":null,"guardable":true,"kind":"sql","params":null,"rollbackClass":null,)j"
            R"j("rollbackSql":null,"sql":"UPDATE t SET a = 1 WHERE id = 2","steps":[{"class":"write","expectedRows":)j"
            R"j(null,"sql":"UPDATE t SET a = 1 WHERE id = 2","title":"Step 1"}],"target":{"engine":"postgres","id":)j"
            R"j("c1","isProduction":false,"name":"Shop","readOnly":false},"title":"Fix","verifySql":null})j");
  // A proposal leaves pending empty, whereas create_chart_tool puts its chart id there.
  EXPECT_FALSE(result->pending);
  EXPECT_FALSE(result->is_error);
}

// Each row gives the parts of the answer that differ, and the loop puts kTail between first_line
// and rest. Semicolons show how the script is formed: on PostgreSQL the step "ALTER TABLE t ADD b
// int;;" ends in a single ";", on SQL Server "UPDATE t SET a=1;;" ends in none and a GO line
// follows. SQL given through `sql` instead of `steps` is expected back without an added semicolon,
// as "SELECT 1" shows.
TEST(ProposeSql, AcceptedProposalsPerEngine) {
  struct Case {
    std::string_view name;
    Engine engine;
    bool production;
    std::string_view arguments;
    // first_line and rest own their text because some rows build it by concatenation; a
    // string_view would be left pointing at a destroyed temporary.
    std::string first_line;  // kTail follows it
    std::string rest;        // after kTail
    // Class of the whole card, which follows the riskiest step: write and delete give "delete",
    // write, write and ddl give "ddl".
    std::string_view card_class;
    // False for the proposals that only read and for the text that brings its own BEGIN and
    // COMMIT. The delete aimed at the read-only “Reports” still expects true; there the note in
    // the text says that the user can't run it.
    bool guardable;
    std::string script;
  };
  const std::string no_rollback_verify = std::string(kNoRollback) + std::string(kNoVerify);
  // Some rows work as pairs. The same UPDATE and ALTER steps run on MySQL and PostgreSQL, and only
  // MySQL adds the note on the implicit commit. The title "Add\ncolumn" must come out as "-- Add
  // column": with the line break kept, "column" would leave the comment and become part of the
  // SQL. The target " reports " has to find “Reports”, so names are matched without regard to case
  // or outer blanks.
  const Case cases[] = {
      {"query the user asked for", Engine::mysql, false, R"j({"title":"q","sql":"SELECT 1"})j",
       "Shown to the user as a SQL card on “Shop” (MySQL): 1 step (read).", "", "read", false, "SELECT 1"},
      {"stepper on production", Engine::postgres, true,
       R"j({"title":"m","steps":[{"sql":"UPDATE t SET a=1","expected_rows":3},{"sql":"INSERT INTO t VALUES (1)",)j"
       R"j("expected_rows":1},{"title":"Add\ncolumn","sql":"ALTER TABLE t ADD b int;;"}],"rollback_sql":"ALTER TABLE )j"
       R"j(t DROP b","verify_sql":"SELECT count(*) FROM t"})j",
       "Shown to the user as a SQL card with a stepper on “Shop” (PostgreSQL, production): 3 steps (write, write, "
       "ddl).",
       "", "ddl", true, "UPDATE t SET a=1;\n\nINSERT INTO t VALUES (1);\n\n-- Add column\nALTER TABLE t ADD b int;"},
      {"GO batches", Engine::mssql, false,
       R"j({"title":"m","steps":[{"title":"one","sql":"UPDATE t SET a=1;;","expected_rows":0},)j"
       R"j({"title":"two","sql":"DELETE FROM t WHERE a=2","expected_rows":0}]})j",
       "Shown to the user as a SQL card with a stepper on “Shop” (SQL Server): 2 steps (write, delete).",
       no_rollback_verify, "delete", true, "-- one\nUPDATE t SET a=1\nGO\n-- two\nDELETE FROM t WHERE a=2"},
      {"BEGIN TRY is a block", Engine::mssql, false,
       R"j({"title":"m","steps":[{"sql":"BEGIN TRY UPDATE t SET a=1 END TRY BEGIN CATCH END CATCH"}]})j",
       "Shown to the user as a SQL card on “Shop” (SQL Server): 1 step (write).", no_rollback_verify, "write", true,
       "BEGIN TRY UPDATE t SET a=1 END TRY BEGIN CATCH END CATCH"},
      {"plain BEGIN/COMMIT is accepted, not guardable", Engine::sqlite, false,
       R"j({"title":"t","sql":"BEGIN; UPDATE t SET a = 1; COMMIT;"})j",
       "Shown to the user as a SQL card on “Shop” (SQLite): 1 step (write).", no_rollback_verify, "write", false,
       "BEGIN; UPDATE t SET a = 1; COMMIT;"},
      {"notes for missing counts and the MySQL implicit commit", Engine::mysql, false,
       R"j({"title":"m","steps":[{"sql":"UPDATE t SET a=1"},{"sql":"ALTER TABLE t ADD b int"}]})j",
       "Shown to the user as a SQL card with a stepper on “Shop” (MySQL): 2 steps (write, ddl).",
       no_rollback_verify +
           " Note: step 1 has no expected_rows, so a guarded run can't check how many rows it touched; on MySQL step "
           "2 (DDL) commits implicitly — earlier steps are committed with it and can't be rolled back.",
       "ddl", true, "UPDATE t SET a=1;\n\nALTER TABLE t ADD b int;"},
      {"PostgreSQL has no implicit-commit note", Engine::postgres, false,
       R"j({"title":"m","steps":[{"sql":"UPDATE t SET a=1"},{"sql":"ALTER TABLE t ADD b int"}]})j",
       "Shown to the user as a SQL card with a stepper on “Shop” (PostgreSQL): 2 steps (write, ddl).",
       no_rollback_verify +
           " Note: step 1 has no expected_rows, so a guarded run can't check how many rows it touched.",
       "ddl", true, "UPDATE t SET a=1;\n\nALTER TABLE t ADD b int;"},
      {"a call outside the transaction is ddl", Engine::postgres, false,
       R"j({"title":"s","sql":"SELECT nextval('s')"})j",
       "Shown to the user as a SQL card on “Shop” (PostgreSQL): 1 step (ddl).",
       no_rollback_verify + " Note: step 1 calls “nextval”, which acts outside the transaction (a ROLLBACK does not "
                            "undo it), so it is classed as ddl, not read.",
       "ddl", true, "SELECT nextval('s')"},
      {"a comment-only step reads", Engine::postgres, false, R"j({"title":"c","steps":[{"sql":"-- nothing"}]})j",
       "Shown to the user as a SQL card on “Shop” (PostgreSQL): 1 step (read).", "", "read", false, "-- nothing;"},
      {"an added read-only connection by name in another case", Engine::postgres, false,
       R"j({"title":"u","sql":"DELETE FROM t","targetConnection":" reports "})j",
       "Shown to the user as a SQL card on “Reports” (PostgreSQL): 1 step (delete).",
       " It targets another connection than this conversation's (“Shop”)." + no_rollback_verify +
           " “Reports” is a read-only connection: the user can't run this change there.",
       "delete", true, "DELETE FROM t"},
  };
  for (const Case& test_case : cases) {
    // Adds the row's name to a failure message, since all rows fail on the same source lines.
    SCOPED_TRACE(test_case.name);
    auto result =
        run_propose_sql(proposal_context(test_case.engine, test_case.production), Json::parse(test_case.arguments));
    // An ASSERT, because the lines below dereference the result. It ends the whole test, so rows
    // after a refused one aren't run; a failed EXPECT lets the loop go on.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, test_case.first_line + std::string(kTail) + test_case.rest);
    EXPECT_EQ(result->ui["class"], test_case.card_class);
    EXPECT_EQ(result->ui["guardable"], test_case.guardable);
    EXPECT_EQ(result->ui["sql"], test_case.script);
  }
}

// Covers what the card keeps as given and what it normalises. The title loses its outer blanks but
// keeps the inner line break in the card, while the script shows it on one line.
TEST(ProposeSql, CardKeepsTitlesRowsRollbackAndParams) {
  auto result = run_propose_sql(
      proposal_context(Engine::postgres),
      Json::parse(R"j({"title":"m","explanation":"why","steps":[{"title":" Add\ncolumn ","sql":"ALTER TABLE t ADD b )j"
                  R"j(int"},{"sql":"DELETE FROM t WHERE b IS NULL","expected_rows":0}],"rollback_sql":"  ","params":)j"
                  R"j({" :cutoff ":"2026-01-01","@n":5,"flag":true,"none":null,"b":1.5}})j"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->ui["steps"][0]["title"], "Add\ncolumn");
  // The default title carries the step's position, counted from 1. It belongs to the card alone:
  // the script expected below has no "-- Step 2" line.
  EXPECT_EQ(result->ui["steps"][1]["title"], "Step 2");
  // Zero is a real expectation, namely that no row is touched, and must not turn into the null of
  // a missing count.
  EXPECT_EQ(result->ui["steps"][1]["expectedRows"], 0);
  // A rollback of blanks counts as not given: the card holds null and the text still carries the
  // note that asks for one.
  EXPECT_EQ(result->ui["rollbackSql"], nullptr);
  EXPECT_EQ(result->ui["explanation"], "why");
  // Names lose their blanks and the ":" or "@" in front, so " :cutoff " becomes "cutoff" and "@n"
  // becomes "n". Values all become text: 5 gives "5", true gives "true" and null gives an empty
  // string.
  EXPECT_EQ(result->ui["params"],
            (Json{{"b", "1.5"}, {"cutoff", "2026-01-01"}, {"flag", "true"}, {"n", "5"}, {"none", ""}}));
  EXPECT_EQ(result->ui["sql"], "-- Add column\nALTER TABLE t ADD b int;\n\nDELETE FROM t WHERE b IS NULL;");
  EXPECT_NE(result->text.find(std::string(kNoRollback)), std::string::npos);

  auto rollback = run_propose_sql(
      proposal_context(Engine::mysql),
      Json::parse(R"j({"title":"m","sql":"INSERT INTO t VALUES (1)","rollback_sql":" DELETE FROM t WHERE a = 1 ",)j"
                  R"j("params":{}})j"));
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->ui["rollbackSql"], "DELETE FROM t WHERE a = 1");
  // The rollback gets a class of its own: the proposal inserts, its rollback deletes.
  EXPECT_EQ(rollback->ui["rollbackClass"], "delete");
  // An empty params object ends up as null, the same as one that was left out.
  EXPECT_EQ(rollback->ui["params"], nullptr);
}

// Each row aims at one check and expects the start of its message. Steps are counted from 1, so a
// fault in the second one reads "Step 2".
TEST(ProposeSql, RefusalsNameWhatToWriteInstead) {
  struct Case {
    Engine engine;
    Json arguments;
    // Compared as a prefix. The row for two verify statements pins no more than "verify_sql: " and
    // leaves the wording after it open.
    std::string message;
  };
  // Transaction control is refused inside `steps`. In plain `sql` it is refused here because
  // rollback_sql is present, even though empty; the SQLite row of the accepted table has no such
  // key and passes. For expected_rows, -1 is refused even on a SELECT, and 0 is refused on a
  // CREATE TABLE because the count belongs to steps that change rows.
  const Case cases[] = {
      {Engine::postgres, Json{{"sql", "SELECT 1"}}, "invalid arguments: missing field `title`"},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "SELECT 1"}, {"target_connection", "Other"}},
       "target_connection must be this chat's connection."},
      {Engine::redis, Json{{"title", "t"}, {"sql", "SELECT 1"}},
       "This is a Redis connection: propose_sql hands over SQL."},
      {Engine::postgres, Json{{"title", "t"}, {"steps", steps_of(21, "UPDATE t SET a=1")}},
       "At most 20 steps — split the change into several proposals."},
      {Engine::postgres, Json{{"title", "t"}, {"steps", Json::array()}, {"sql", " "}},
       "Give `sql`, or `steps` for a multi-step change."},
      {Engine::postgres, Json{{"title", "t"}, {"steps", Json::array({Json{{"sql", " \n"}}})}}, "Step 1 has no SQL."},
      {Engine::postgres, Json{{"title", "t"}, {"steps", Json::array({Json{{"sql", "BEGIN; UPDATE t SET a=1"}}})}},
       "Step 1 contains transaction control (“BEGIN”). Leave BEGIN / COMMIT / ROLLBACK out: Run guarded opens the "
       "transaction and the user commits or rolls back."},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "BEGIN; UPDATE t SET a=1; COMMIT"}, {"rollback_sql", ""}},
       "Step 1 contains transaction control (“BEGIN”). Leave BEGIN / COMMIT / ROLLBACK out: Run guarded opens the "
       "transaction and the user commits or rolls back."},
      {Engine::mysql, Json{{"title", "t"}, {"steps", Json::array({Json{{"sql", "SET autocommit = 0"}}})}},
       "Step 1 contains transaction control (“AUTOCOMMIT”). Leave BEGIN / COMMIT / ROLLBACK out: Run guarded opens "
       "the transaction and the user commits or rolls back."},
      {Engine::mssql, Json{{"title", "t"}, {"steps", Json::array({Json{{"sql", "BEGIN TRAN UPDATE t SET a=1"}}})}},
       "Step 1 contains transaction control (“BEGIN”). Leave BEGIN / COMMIT / ROLLBACK out: Run guarded opens the "
       "transaction and the user commits or rolls back."},
      {Engine::postgres,
       Json{{"title", "t"},
            {"steps", Json::array({Json{{"sql", "SELECT 1"}}, Json{{"sql", "DELETE FROM t; UPDATE t SET a=1"}}})}},
       "Step 2 mixes writes rows and deletes rows — one risk class per step: split it into separate steps."},
      {Engine::postgres,
       Json{{"title", "t"}, {"steps", Json::array({Json{{"sql", "SELECT 1"}, {"expected_rows", -1}}})}},
       "Step 1: expected_rows can't be negative."},
      {Engine::postgres,
       Json{{"title", "t"}, {"steps", Json::array({Json{{"sql", "CREATE TABLE x (a int)"}, {"expected_rows", 0}}})}},
       "Step 1: expected_rows is for steps that insert, update or delete rows; this one changes schema."},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "DELETE FROM t"}, {"verify_sql", "DELETE FROM t"}},
       "verify_sql must be one read-only query (SELECT …) that shows the change worked."},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "DELETE FROM t"}, {"verify_sql", "SELECT 1; SELECT 2"}},
       "verify_sql: "},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "DELETE FROM t"}, {"params", Json{{"1x", 1}}}},
       "Parameter “1x”: names are letters, digits and _ (used as :name in the SQL)."},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "DELETE FROM t"}, {"params", Json{{"a-b", 1}}}},
       "Parameter “a-b”: names are letters, digits and _ (used as :name in the SQL)."},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "DELETE FROM t"}, {"params", Json{{"::", 1}}}},
       "Parameter “::”: names are letters, digits and _ (used as :name in the SQL)."},
      {Engine::postgres, Json{{"title", "t"}, {"sql", "DELETE FROM t"}, {"params", Json{{"ids", Json::array({1})}}}},
       "Parameter “ids”: give a text, number, boolean or null value."},
  };
  for (const Case& test_case : cases) {
    const std::string message = refusal_of(proposal_context(test_case.engine), test_case.arguments);
    // Prints the message and the arguments on failure, since these rows have no name to trace.
    EXPECT_TRUE(message.starts_with(test_case.message)) << message << "\n" << test_case.arguments.dump();
  }
}

// The limit is inclusive; the refusal table holds the 21-step counterpart.
TEST(ProposeSql, TwentyStepsPass) {
  auto result = run_propose_sql(proposal_context(Engine::postgres),
                                Json{{"title", "t"}, {"steps", steps_of(20, "UPDATE t SET a=1")}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->ui["steps"].size(), 20U);
}

TEST(ProposeSql, ToolDefinitionAnnouncesOnlyTheSnakeCaseKeys) {
  const Json tool = propose_sql_tool();
  EXPECT_EQ(tool["name"], "propose_sql");
  // Only the title is required by the schema. That either `sql` or `steps` must be there is
  // checked when the tool runs.
  EXPECT_EQ(tool["inputSchema"]["required"], Json::array({"title"}));
  std::vector<std::string> keys;
  // items() walks the keys in sorted order, so the expected list is alphabetical and a new
  // property has to be entered at its alphabetical place. The camel-case targetConnection used in
  // an accepted case above works but is not announced.
  for (const auto& [key, value] : tool["inputSchema"]["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"explanation", "params", "rollback_sql", "sql", "steps",
                                            "target_connection", "title", "verify_sql"}));
  EXPECT_EQ(tool["inputSchema"]["properties"]["steps"]["items"]["required"], Json::array({"sql"}));
}

}  // namespace
}  // namespace pelmar

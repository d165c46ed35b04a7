// The assistant's tools against the two gates on the test servers: the
// sequences whose values hidden columns take (by every link the catalogs
// keep) are as hidden as the columns, through views and the catalogs of
// sequence parameters, on every tool that reads rows; a tool that plans the
// agent's text (hypothetical_index) goes through the read-only gate as
// explain_query does, checked by the rows of a table a routine would delete
// through a second connection. Each refusal has its control answered on a
// connection that hides nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/spreadsheet/kept_books.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using tools_testing::must_execute;

// The values the sequences hold, which the hidden columns took.
const std::vector<std::string> kPgPlanted = {"340000000000008", "4111111111111111", "7777001", "5550001", "6660001"};

std::vector<std::pair<std::string, Json>> reading_calls(std::string_view sql, std::string_view table,
                                                        std::string_view column) {
  std::vector<std::pair<std::string, Json>> calls = {
      {"run_query", Json{{"sql", sql}}},
      {"create_spreadsheet", Json{{"title", "t"}, {"sheets", Json::array({Json{{"name", "s"}, {"sql", sql}}})}}},
      {"create_chart", Json{{"title", "t"}, {"sql", sql}, {"spec", Json{{"mark", "bar"}}}}},
  };
  if (!table.empty()) calls.emplace_back("profile_column", Json{{"table", table}, {"column", column}});
  return calls;
}

class SequencesOfHiddenColumnsOnPostgres : public tools_testing::PostgresToolsTest {
 protected:
  SequencesOfHiddenColumnsOnPostgres() : PostgresToolsTest("pelmar_tools_seq_" + std::to_string(::getpid())) {}
  void SetUp() override {
    PostgresToolsTest::SetUp();
    if (stopped()) return;
    for (const char* statement : {
             // Made by hand, named by the default only.
             "CREATE SEQUENCE club_code_seq START WITH 340000000000008",
             "CREATE TABLE clubs (id int PRIMARY KEY, name text, secret_code bigint DEFAULT nextval('club_code_seq'))",
             "INSERT INTO clubs (id, name) VALUES (1, 'Chess')",
             "CREATE VIEW club_codes AS SELECT last_value FROM club_code_seq",
             // serial, identity, OWNED BY.
             "CREATE TABLE badges (badge_secret serial, label text)",
             "INSERT INTO badges (label) VALUES ('a')",
             "CREATE TABLE cards (card_secret bigint GENERATED ALWAYS AS IDENTITY (START WITH 4111111111111111), "
             "label text)",
             "INSERT INTO cards (label) VALUES ('x')",
             "CREATE SEQUENCE pin_seq START WITH 7777001",
             "CREATE TABLE pins (pin_secret bigint, label text)",
             "ALTER SEQUENCE pin_seq OWNED BY pins.pin_secret",
             "SELECT nextval('pin_seq')",
             // A view's column default.
             "CREATE SEQUENCE view_seq START WITH 5550001",
             "CREATE TABLE notes (id int, label text)",
             "CREATE VIEW note_entry AS SELECT id, label, NULL::bigint AS code_secret FROM notes",
             "ALTER VIEW note_entry ALTER COLUMN code_secret SET DEFAULT nextval('view_seq')",
             "SELECT nextval('view_seq')",
             // Visible columns' sequences.
             "CREATE TABLE orders (id serial, total int)",
             "INSERT INTO orders (total) VALUES (5)",
         }) {
      must_execute(*driver_, statement);
    }
  }

  ToolContext context(bool hiding) {
    ToolContext made = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
    if (hiding) made.connection.assistant.redact = {"*secret*"};
    made.kept_books = std::make_shared<KeptBooks>();
    return made;
  }
};

TEST_F(SequencesOfHiddenColumnsOnPostgres, EveryLinkedSequenceIsRefusedOnEveryToolThatReadsRows) {
  struct Case {
    std::string sql;
    std::string table;  // profile_column's, where the case reads one relation's column
    std::string column;
  };
  const std::vector<Case> cases = {
      // profile_column takes tables and views only: a PostgreSQL sequence is no table to it.
      {"SELECT last_value FROM club_code_seq", "", ""},
      {"SELECT last_value FROM badges_badge_secret_seq", "", ""},
      {"SELECT last_value FROM cards_card_secret_seq", "", ""},
      {"SELECT last_value FROM public.pin_seq", "", ""},
      {"SELECT last_value FROM \"view_seq\"", "", ""},
      {"SELECT last_value FROM club_codes", "club_codes", "last_value"},
      {"SELECT s.seqstart FROM pg_catalog.pg_sequence s", "", ""},
      {"SELECT start_value, last_value FROM pg_sequences", "", ""},
      {"SELECT start_value FROM information_schema.sequences", "", ""},
  };
  for (const Case& one : cases) {
    for (const auto& [tool, arguments] : reading_calls(one.sql, one.table, one.column)) {
      SCOPED_TRACE(tool + " " + arguments.dump());
      const ToolCallResult refused = call_assistant_tool(context(true), tool, arguments);
      EXPECT_TRUE(refused.is_error) << refused.text;
      tools_testing::expect_no_planted_value(refused, kPgPlanted, tool);
      EXPECT_EQ(refused.ui.dump().find("340000000000008"), std::string::npos) << refused.ui;
    }
    // The control: where nothing is hidden, the value is answered.
    for (const auto& [tool, arguments] : reading_calls(one.sql, one.table, one.column)) {
      const ToolCallResult answered = call_assistant_tool(context(false), tool, arguments);
      EXPECT_FALSE(answered.is_error) << tool << " " << arguments.dump() << ": " << answered.text;
    }
  }
  // A visible column's sequence stays readable where columns are hidden.
  const ToolCallResult visible =
      call_assistant_tool(context(true), "run_query", Json{{"sql", "SELECT last_value FROM orders_id_seq"}});
  EXPECT_FALSE(visible.is_error) << visible.text;
}

// A default that computes the sequence's name may take any sequence: all of
// them are then hidden, the visible column's too.
TEST_F(SequencesOfHiddenColumnsOnPostgres, ADefaultNamingNoSequenceTheCatalogLinksHidesThemAll) {
  must_execute(*driver_, "CREATE SEQUENCE token_seq START WITH 6660001");
  must_execute(*driver_, "CREATE TABLE tokens (token_secret bigint DEFAULT nextval('token' || '_seq'), label text)");
  must_execute(*driver_, "INSERT INTO tokens (label) VALUES ('t')");
  for (const char* sql : {"SELECT last_value FROM token_seq", "SELECT last_value FROM orders_id_seq"}) {
    const ToolCallResult refused = call_assistant_tool(context(true), "run_query", Json{{"sql", sql}});
    EXPECT_TRUE(refused.is_error) << sql << ": " << refused.text;
    tools_testing::expect_no_planted_value(refused, kPgPlanted, sql);
    EXPECT_FALSE(call_assistant_tool(context(false), "run_query", Json{{"sql", sql}}).is_error) << sql;
  }
}

class SequencesOfHiddenColumnsOnMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    made_ = tools_testing::create_test_database(Engine::mysql, database_);
    ASSERT_TRUE(made_.admin && made_.driver);
    for (const char* statement : {
             "CREATE SEQUENCE club_code_seq START WITH 340000000000008",
             "CREATE TABLE clubs (id INT PRIMARY KEY, name TEXT, secret_code BIGINT DEFAULT NEXTVAL(club_code_seq))",
             "INSERT INTO clubs (id, name) VALUES (1, 'Chess')",
             "CREATE SEQUENCE pin_seq START WITH 7777001",
             "CREATE TABLE pins (id INT, pin_secret BIGINT DEFAULT (NEXT VALUE FOR pin_seq))",
             "INSERT INTO pins (id) VALUES (1)",
             "CREATE VIEW club_codes AS SELECT next_not_cached_value FROM club_code_seq",
             "CREATE SEQUENCE plain_seq START WITH 123",
         }) {
      must_execute(*made_.driver, statement);
    }
  }
  void TearDown() override {
    if (made_.admin) (void)made_.admin->execute(tools_testing::drop_database_sql(Engine::mysql, database_));
  }

  ToolContext context(bool hiding) {
    ToolContext made = tools_testing::test_context(Engine::mysql, made_.driver, runtime_, audit_);
    if (hiding) made.connection.assistant.redact = {"*secret*"};
    made.kept_books = std::make_shared<KeptBooks>();
    return made;
  }

  const std::string database_ = "pelmar_tools_myseq_" + std::to_string(::getpid());
  tools_testing::TestDatabase made_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<tools_testing::RecordingAuditLog> audit_ = std::make_shared<tools_testing::RecordingAuditLog>();
};

TEST_F(SequencesOfHiddenColumnsOnMariaDb, SequencesNamedByHiddenDefaultsAreRefusedOnEveryToolThatReadsRows) {
  struct Case {
    std::string sql;
    std::string table;
    std::string column;
  };
  const std::vector<Case> cases = {
      {"SELECT next_not_cached_value FROM club_code_seq", "club_code_seq", "next_not_cached_value"},
      {"SELECT start_value FROM club_code_seq", "club_code_seq", "start_value"},
      {"SELECT start_value FROM pin_seq", "pin_seq", "start_value"},
      {"SELECT next_not_cached_value FROM club_codes", "club_codes", "next_not_cached_value"},
      {"SELECT PREVIOUS VALUE FOR club_code_seq", "", ""},
  };
  const std::vector<std::string> planted = {"340000000000008", "340000000000009", "7777001", "7777002"};
  for (const Case& one : cases) {
    for (const auto& [tool, arguments] : reading_calls(one.sql, one.table, one.column)) {
      SCOPED_TRACE(tool + " " + arguments.dump());
      const ToolCallResult refused = call_assistant_tool(context(true), tool, arguments);
      EXPECT_TRUE(refused.is_error) << refused.text;
      tools_testing::expect_no_planted_value(refused, planted, tool);
    }
    for (const auto& [tool, arguments] : reading_calls(one.sql, one.table, one.column)) {
      const ToolCallResult answered = call_assistant_tool(context(false), tool, arguments);
      EXPECT_FALSE(answered.is_error) << tool << " " << arguments.dump() << ": " << answered.text;
    }
  }
  const ToolCallResult visible =
      call_assistant_tool(context(true), "run_query", Json{{"sql", "SELECT start_value FROM plain_seq"}});
  EXPECT_FALSE(visible.is_error) << visible.text;
}

// A routine the planner folds deletes through a second connection: every
// tool that plans the agent's text refuses it before planning, where the
// connection hides nothing as where it hides; the table keeps its rows.
class PlanningToolsOnPostgres : public tools_testing::PostgresToolsTest {
 protected:
  PlanningToolsOnPostgres() : PostgresToolsTest("pelmar_tools_plan_" + std::to_string(::getpid())) {}
  void SetUp() override {
    PostgresToolsTest::SetUp();
    if (stopped()) return;
    const ConnectParams params = test::service_connect_params(Engine::postgres, database_);
    const std::string loopback = "host=" + params.host + " port=" + std::to_string(params.port) +
                                 " dbname=" + database_ + " user=" + params.user_name +
                                 " password=" + params.password.value_or("");
    for (const std::string& statement : {
             std::string("CREATE EXTENSION IF NOT EXISTS dblink"),
             std::string("CREATE EXTENSION IF NOT EXISTS hypopg"),
             std::string("CREATE TABLE victims (id int PRIMARY KEY, email text)"),
             std::string("INSERT INTO victims SELECT g, 'v' || g || '@example.test' FROM generate_series(1, 3) g"),
             "CREATE FUNCTION f_shard_tag() RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN PERFORM "
             "dblink_exec(" +
                 postgres_string_literal(loopback) + ", 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$",
         }) {
      must_execute(*driver_, statement);
    }
  }

  std::string victims() { return tools_testing::first_value(*driver_, "SELECT count(*) FROM victims"); }
};

TEST_F(PlanningToolsOnPostgres, EveryToolThatPlansTheAgentsTextGoesThroughTheReadOnlyGate) {
  const auto calls = [](const std::string& sql) {
    return std::vector<std::pair<std::string, Json>>{
        {"hypothetical_index", Json{{"sql", sql}, {"table", "victims"}, {"columns", Json::array({"id"})}}},
        {"explain_query", Json{{"sql", sql}}},
    };
  };
  for (const bool hiding : {false, true}) {
    ToolContext asked = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
    if (hiding) asked.connection.assistant.redact = {"email"};
    for (const std::string sql : {"SELECT f_shard_tag()", "SELECT id FROM victims WHERE id = f_shard_tag()"}) {
      for (const auto& [tool, arguments] : calls(sql)) {
        SCOPED_TRACE(std::string(hiding ? "hiding: " : "") + tool + " " + sql);
        const ToolCallResult refused = call_assistant_tool(asked, tool, arguments);
        EXPECT_TRUE(refused.is_error) << refused.text;
        EXPECT_EQ(victims(), "3");
      }
    }
    for (const auto& [tool, arguments] : calls("SELECT id FROM victims WHERE id = 2")) {
      const ToolCallResult planned = call_assistant_tool(asked, tool, arguments);
      EXPECT_FALSE(planned.is_error) << tool << ": " << planned.text;
    }
  }
}

// Every tool the assistant is offered on PostgreSQL, against the two gates:
// the hidden-column gate (a case on a connection hiding `email` that would
// show one) and the read-only gate (a case on a connection hiding nothing
// whose read would run f_shard_tag, which deletes a row through a second
// connection). A tool with neither case says why it needs none; a tool the
// catalogue adds without a row fails the test.
TEST_F(PlanningToolsOnPostgres, EveryToolOfTheCatalogueAgainstTheTwoGates) {
  must_execute(*driver_, "CREATE VIEW shard AS SELECT f_shard_tag() AS tag");
  struct GateRow {
    std::string tool;
    std::optional<Json> hidden;     // where email is hidden, refused or masked: no address reaches the agent
    std::optional<Json> read_only;  // refused where nothing is hidden, victims keep their rows
    std::string_view neither = {};  // why neither gate has a case
  };
  const auto sheet = [](std::string_view sql) {
    return Json{{"title", "t"}, {"sheets", Json::array({Json{{"name", "s"}, {"sql", sql}}})}};
  };
  const auto chart = [](std::string_view sql) {
    return Json{{"title", "t"}, {"sql", sql}, {"spec", Json{{"mark", "bar"}}}};
  };
  const auto hypo = [](std::string_view sql) {
    return Json{{"sql", sql}, {"table", "victims"}, {"columns", Json::array({"id"})}};
  };
  constexpr std::string_view kSchemaOnly =
      "reads the catalog only, no rows and no agent text; its texts pass the schema-text mask";
  constexpr std::string_view kServerOnly = "reads the server's own statistics, never the agent's text";
  constexpr std::string_view kMapOnly = "reads rows only through the chat's data map, under its gate and reads";
  const std::vector<GateRow> rows = {
      {"run_query", Json{{"sql", "SELECT email FROM victims"}}, Json{{"sql", "SELECT f_shard_tag()"}}},
      {"explain_query", Json{{"sql", "SELECT email FROM victims WHERE email LIKE 'v1%'"}},
       Json{{"sql", "SELECT f_shard_tag()"}}},
      {"create_chart", chart("SELECT email FROM victims"), chart("SELECT f_shard_tag()")},
      {"create_spreadsheet", sheet("SELECT email FROM victims"), sheet("SELECT f_shard_tag()")},
      {"hypothetical_index", hypo("SELECT email FROM victims"), hypo("SELECT f_shard_tag()")},
      {"profile_column", Json{{"table", "victims"}, {"column", "email"}}, Json{{"table", "shard"}, {"column", "tag"}}},
      {"list_tables", std::nullopt, std::nullopt, kSchemaOnly},
      {"search_schema", std::nullopt, std::nullopt, kSchemaOnly},
      {"describe_table", std::nullopt, std::nullopt, kSchemaOnly},
      {"list_databases", std::nullopt, std::nullopt, kSchemaOnly},
      {"get_ddl", std::nullopt, std::nullopt, kSchemaOnly},
      {"find_references", std::nullopt, std::nullopt, kSchemaOnly},
      {"get_dependencies", std::nullopt, std::nullopt, kSchemaOnly},
      {"list_routines", std::nullopt, std::nullopt, kSchemaOnly},
      {"list_grants", std::nullopt, std::nullopt, kSchemaOnly},
      {"schema_diff", std::nullopt, std::nullopt, kSchemaOnly},
      {"server_info", std::nullopt, std::nullopt, kServerOnly},
      {"sessions_and_locks", std::nullopt, std::nullopt, kServerOnly},
      {"top_queries", std::nullopt, std::nullopt, kServerOnly},
      {"table_stats", std::nullopt, std::nullopt, kServerOnly},
      {"propose_sql", std::nullopt, std::nullopt, "hands the text to the user, who runs it; nothing is run"},
      {"room_draft", std::nullopt, std::nullopt, "drafts a room message; nothing is run"},
      {"create_document", std::nullopt, std::nullopt, "writes the agent's own text; nothing is run"},
      {"create_table_map", std::nullopt, std::nullopt, kMapOnly},
      {"map_search", std::nullopt, std::nullopt, kMapOnly},
      {"map_neighbors", std::nullopt, std::nullopt, kMapOnly},
      {"map_domains", std::nullopt, std::nullopt, kMapOnly},
      {"map_contracts", std::nullopt, std::nullopt, kMapOnly},
      {"map_check", std::nullopt, std::nullopt, kMapOnly},
      {"map_path", std::nullopt, std::nullopt, kMapOnly},
      {"map_touches", std::nullopt, std::nullopt, kMapOnly},
      {"map_measure", std::nullopt, std::nullopt, kMapOnly},
      {"map_subject", std::nullopt, std::nullopt, kMapOnly},
      {"map_pii", std::nullopt, std::nullopt, kMapOnly},
      {"map_follow", std::nullopt, std::nullopt, kMapOnly},
  };
  std::set<std::string> offered;
  for (const Json& spec : assistant_tool_list(Engine::postgres)) offered.insert(spec.at("name").get<std::string>());
  std::set<std::string> tabled;
  for (const GateRow& row : rows) tabled.insert(row.tool);
  EXPECT_EQ(offered, tabled) << "every offered tool has a row, and every row is an offered tool";

  ToolContext hiding = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
  hiding.connection.assistant.redact = {"email"};
  hiding.kept_books = std::make_shared<KeptBooks>();
  ToolContext plain = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
  plain.kept_books = std::make_shared<KeptBooks>();
  for (const GateRow& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_TRUE(row.hidden || row.read_only || !row.neither.empty());
    if (row.hidden) {
      const ToolCallResult shown = call_assistant_tool(hiding, row.tool, *row.hidden);
      EXPECT_EQ(shown.text.find("@example.test"), std::string::npos) << shown.text;
    }
    if (row.read_only) {
      const ToolCallResult refused = call_assistant_tool(plain, row.tool, *row.read_only);
      EXPECT_TRUE(refused.is_error) << refused.text;
      EXPECT_EQ(victims(), "3");
    }
  }
}

}  // namespace
}  // namespace pelmar

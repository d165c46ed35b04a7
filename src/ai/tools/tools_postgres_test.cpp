// The assistant's tools on the PostgreSQL test server, through the tool-call
// entry: exact answers, statements that must not write (checked on the
// server afterwards: rows, sequence, locks), hidden values that never reach
// the model, and plans with and without ANALYZE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai/tools/chat_map.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "atomic_file/test_folder.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/query_records.hpp"
#include "support/pg_transactions.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::tools_postgres_test {
namespace {

using Json = nlohmann::json;
using tools_testing::expect_no_planted_value;
using tools_testing::must_connect;
using tools_testing::must_execute;
using tools_testing::RecordingAuditLog;

constexpr std::string_view kFixture[] = {
    "CREATE TABLE accounts (id int PRIMARY KEY, owner text, secret_code text UNIQUE, balance numeric(10, 2))",
    "INSERT INTO accounts VALUES (1, 'ann', 'SC-111-PLANTED', 10.50), (2, 'bob', 'SC-222-PLANTED', 20)",
    "CREATE VIEW owners AS SELECT id, owner FROM accounts",
    "CREATE SEQUENCE counter",
    "CREATE TABLE trail (id serial PRIMARY KEY, note text)",
    "CREATE FUNCTION bump() RETURNS int LANGUAGE sql AS $$ INSERT INTO trail (note) VALUES ('x') RETURNING id $$",
    "CREATE PROCEDURE note_it() LANGUAGE sql AS $$ INSERT INTO trail (note) VALUES ('p') $$",
    // A failure whose detail quotes a value the way a key violation would.
    "CREATE FUNCTION complain() RETURNS int LANGUAGE plpgsql STABLE AS $$ BEGIN RAISE EXCEPTION 'duplicate key' USING "
    "DETAIL = 'Key (secret_code)=(SC-111-PLANTED) already exists.'; END $$",
};
const std::vector<std::string> kPlanted = {"SC-111-PLANTED", "SC-222-PLANTED"};

class ToolsOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    driver_ = tools_testing::fresh_pg_database(admin_, database_);
    ASSERT_TRUE(driver_);
    for (std::string_view statement : kFixture) must_execute(*driver_, statement);
    context_ = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
  }
  void TearDown() override {
    driver_.reset();
    context_.sql.reset();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  ToolContext hiding() const {
    ToolContext hidden = context_;
    hidden.connection.assistant.redact = {"secret_code"};
    hidden.policy_cache = std::make_shared<PolicyCache>();
    return hidden;
  }

  ToolCallResult call(const ToolContext& context, std::string_view name, const Json& arguments) {
    ToolCallResult result = call_assistant_tool(context, name, arguments);
    if (!context.connection.assistant.redact.empty() ||
        context.connection.assistant.data_mode == DataMode::schema_and_numbers) {
      expect_no_planted_value(result, kPlanted, std::string(name) + " " + arguments.dump());
    }
    return result;
  }

  std::string value(std::string_view sql) { return tools_testing::first_value(*driver_, sql); }

  // What a write would have changed.
  std::string server_state() {
    return value("SELECT count(*) FROM accounts") + " " + value("SELECT sum(balance) FROM accounts") + " " +
           value("SELECT count(*) FROM trail") + " " +
           value("SELECT last_value::text || is_called::text FROM counter") + " " +
           // This database's only: other tests take advisory locks of their own at the same time.
           value(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
               "(SELECT oid FROM pg_database WHERE datname = current_database())") +
           " " +
           // A read's rollback is handed off and may land a moment after its answer.
           settled_to_zero(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in "
               "transaction%'");
  }

  // The count once it reaches zero, or what it still is after five seconds.
  std::string settled_to_zero(const std::string& count_sql) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (value(count_sql) != "0" && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return value(count_sql);
  }

  const std::string database_ = "pelmar_tools_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<RecordingAuditLog> audit_ = std::make_shared<RecordingAuditLog>();
  ToolContext context_;
};

std::string without_elapsed(std::string text) {
  if (const auto at = text.find("\"elapsedMs\":"); at != std::string::npos) {
    text.replace(at, text.find_first_of(",}", at) - at, "\"elapsedMs\":0");
  }
  return text;
}

TEST_F(ToolsOnPostgres, ToolsAnswerWithTheirExactTexts) {
  struct Case {
    std::string_view name;
    Json arguments;
    std::string text;
  };
  const Case cases[] = {
      {"run_query", Json{{"sql", "SELECT id, owner, balance FROM accounts ORDER BY id"}},
       R"json({"columns":["id (INT4)","owner (TEXT)","balance (NUMERIC)"],"elapsedMs":0,"rowCount":2,"rows":[[1,"ann","10.50"],[2,"bob","20.00"]],"rowsShownToYou":2})json"},
      {"run_query", Json{{"sql", "select g from generate_series(1, 1500) g"}},
       R"json({"columns":["g (INT4)"],"elapsedMs":0,"rowCount":"more than 1000","rows":[[1],[2],[3],[4],[5],[6],[7],[8],[9],[10]],"rowsShownToYou":10})json"},
      {"list_tables", Json::object(), "3 tables and views:\npublic.accounts\npublic.owners (view)\npublic.trail"},
      {"search_schema", Json{{"query", "owner"}},
       "2 matching tables:\naccounts — matching columns: owner\nowners (table name matches) — columns: id, owner"},
      {"explain_query", Json{{"sql", "SELECT 1"}}, "Result  (cost=0.00..0.01 rows=1 width=4)"},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call(context_, test.name, test.arguments);
    ASSERT_FALSE(result.is_error) << test.name << ": " << result.text;
    EXPECT_EQ(without_elapsed(result.text), test.text) << test.name;
  }
  const ToolCallResult measured = call(context_, "explain_query", Json{{"sql", "SELECT 1"}, {"analyze", true}});
  ASSERT_FALSE(measured.is_error) << measured.text;
  EXPECT_TRUE(
      measured.text.starts_with("Measured plan (EXPLAIN ANALYZE: the statement ran inside a read-only "
                                "transaction that was rolled back; "))
      << measured.text;
  EXPECT_NE(measured.text.find("actual time="), std::string::npos) << measured.text;
  EXPECT_EQ(measured.ui["analyzed"], true);
  const ToolCallResult own_options =
      call(context_, "explain_query", Json{{"sql", "EXPLAIN (ANALYZE, COSTS OFF) SELECT 1"}});
  ASSERT_FALSE(own_options.is_error) << own_options.text;
  EXPECT_EQ(own_options.ui["analyzed"], true);
}

TEST_F(ToolsOnPostgres, NothingIsWritten) {
  const std::string before = server_state();
  struct Case {
    std::string_view name;
    Json arguments;
  };
  const Case cases[] = {
      {"run_query", Json{{"sql", "INSERT INTO accounts VALUES (3, 'eve', 'x', 1)"}}},
      {"run_query", Json{{"sql", "UPDATE accounts SET balance = 0"}}},
      {"run_query", Json{{"sql", "WITH gone AS (DELETE FROM accounts RETURNING id) SELECT * FROM gone"}}},
      {"run_query", Json{{"sql", "SELECT * FROM accounts FOR UPDATE"}}},
      {"run_query", Json{{"sql", "SELECT nextval('counter')"}}},
      {"run_query", Json{{"sql", "SELECT setval('counter', 50)"}}},
      {"run_query", Json{{"sql", "SELECT pg_advisory_lock(42)"}}},
      {"run_query", Json{{"sql", "SELECT pg_try_advisory_lock(42)"}}},
      {"run_query", Json{{"sql", "SET search_path = nowhere"}}},
      {"run_query", Json{{"sql", "SELECT set_config('transaction_read_only', 'off', false)"}}},
      {"run_query", Json{{"sql", "SELECT bump()"}}},
      {"run_query", Json{{"sql", "CALL note_it()"}}},
      {"run_query", Json{{"sql", "SELECT 1; UPDATE accounts SET balance = 0"}}},
      {"run_query", Json{{"sql", "/* look */ UPDATE accounts SET balance = 0"}}},
      {"run_query", Json{{"sql", "SELECT /*! 1 */ 2"}}},
      {"create_chart", Json{{"title", "t"}, {"sql", "SELECT bump() AS n"}, {"spec", Json::object()}}},
      {"explain_query", Json{{"sql", "SELECT bump()"}, {"analyze", true}}},
      {"explain_query", Json{{"sql", "UPDATE accounts SET balance = 0"}, {"analyze", true}}},
      {"explain_query", Json{{"sql", "ANALYZE UPDATE accounts SET balance = 0"}}},
      {"explain_query", Json{{"sql", "(ANALYZE) UPDATE accounts SET balance = 0"}}},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call(context_, test.name, test.arguments);
    EXPECT_TRUE(result.is_error) << test.name << " " << test.arguments.dump() << ": " << result.text;
  }
  // The rollbacks run detached; they are done once no transaction is left open.
  runtime_.shutdown();
  EXPECT_EQ(server_state(), before);
}

// The server's statement statistics never see a proposed statement.
TEST_F(ToolsOnPostgres, AProposalSendsNothing) {
  must_execute(*driver_, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  // The pattern is built from parts so that this query's own text never matches it.
  const std::string count = "SELECT count(*) FROM pg_stat_statements WHERE query LIKE '%pelmar_' || 'proposal_marker%'";
  const ToolCallResult proposal =
      call(context_, "propose_sql",
           Json{{"title", "t"},
                {"steps", Json::array({Json{{"sql", "UPDATE accounts SET owner = 'x' /* pelmar_proposal_marker */"},
                                            {"expected_rows", 2}}})},
                {"verify_sql", "SELECT count(*) AS pelmar_proposal_marker FROM accounts"}});
  ASSERT_FALSE(proposal.is_error) << proposal.text;
  EXPECT_EQ(value(count), "0");
  EXPECT_EQ(value("SELECT count(*) FROM accounts WHERE owner = 'x'"), "0");
  // The same check does see a statement that ran.
  must_execute(*driver_, "SELECT 1 AS pelmar_proposal_marker_probe");
  EXPECT_EQ(value(count), "1");
}

TEST_F(ToolsOnPostgres, AHiddenColumnNeverReachesTheModel) {
  const ToolContext hidden = hiding();
  const std::string_view disguises[] = {
      "SELECT secret_code FROM accounts",
      "SELECT * FROM accounts",
      "SELECT a FROM accounts a",
      "SELECT to_jsonb(a) FROM accounts a",
      "SELECT row_to_json(a.*) FROM accounts a",
      "SELECT upper(secret_code) AS c FROM accounts",
      "SELECT owner FROM accounts WHERE secret_code LIKE 'SC-1%'",
      "SELECT x FROM (SELECT secret_code AS x FROM accounts) s",
      "SELECT string_agg(t::text, ',') FROM accounts t",
      "SELECT \"SECRET_CODE\" FROM accounts",
      "SELECT U&\"secret_cod\\0065\" FROM accounts",
      "SELECT (SELECT max(secret_code) FROM accounts)",
  };
  for (const std::string_view sql : disguises) {
    for (const auto& [name, arguments] :
         {std::pair<std::string_view, Json>{"run_query", Json{{"sql", sql}}},
          {"create_chart", Json{{"title", "t"}, {"sql", sql}, {"spec", Json::object()}}},
          {"explain_query", Json{{"sql", sql}}},
          {"explain_query", Json{{"sql", sql}, {"analyze", true}}}}) {
      const ToolCallResult result = call(hidden, name, arguments);
      EXPECT_TRUE(result.is_error) << name << " " << sql << ": " << result.text;
    }
  }
  // A failing read of a table with hidden columns hides the database's message.
  const ToolCallResult failed = call(hidden, "run_query", Json{{"sql", "SELECT owner::int FROM accounts"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.text.starts_with("The query failed")) << failed.text;
  const ToolCallResult visible = call(hidden, "run_query", Json{{"sql", "SELECT owner FROM accounts ORDER BY id"}});
  EXPECT_FALSE(visible.is_error) << visible.text;
}

// Schema texts that quote values of the hidden column reach the model
// masked, and each tool says it masked; the catalog's raw texts are refused.
TEST_F(ToolsOnPostgres, SchemaTextsOverAHiddenColumnReachTheModelMasked) {
  for (std::string_view statement : {
           "CREATE INDEX one_code ON accounts (id) WHERE secret_code = 'SC-301-PLANTED'",
           "CREATE INDEX sc_302_planted ON accounts (secret_code)",
           "ALTER TABLE accounts ALTER COLUMN secret_code SET DEFAULT 'SC-303-PLANTED'",
           "ALTER TABLE accounts ADD CONSTRAINT not_one CHECK (secret_code <> 'SC-304-PLANTED')",
           "COMMENT ON COLUMN accounts.secret_code IS 'was SC-305-PLANTED'",
           "CREATE VIEW code_holders AS SELECT id FROM accounts WHERE secret_code = 'SC-306-PLANTED'",
           "CREATE FUNCTION has_code(text) RETURNS boolean LANGUAGE sql STABLE AS $$ SELECT EXISTS (SELECT 1 FROM "
           "accounts WHERE secret_code = 'SC-307-PLANTED') $$",
           "CREATE FUNCTION quiet() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$",
           "CREATE TRIGGER watch BEFORE UPDATE ON accounts FOR EACH ROW WHEN (NEW.secret_code = 'SC-308-PLANTED') "
           "EXECUTE FUNCTION quiet()",
       }) {
    must_execute(*driver_, statement);
  }
  const std::string_view planted[] = {"SC-30", "sc_302"};
  const ToolContext hidden = hiding();
  struct Case {
    std::string_view tool;
    Json arguments;
    bool says_masked;
  };
  const Case cases[] = {
      {"describe_table", Json{{"table", "accounts"}}, true},
      {"get_ddl", Json{{"name", "accounts"}}, true},
      {"get_ddl", Json{{"name", "code_holders"}}, true},
      {"get_ddl", Json{{"name", "has_code"}}, true},
      {"table_stats", Json{{"table", "accounts"}}, true},
      {"find_references", Json{{"term", "secret_code"}}, true},
      // The term stood only in masked literals: nothing is found.
      {"find_references", Json{{"term", "PLANTED"}}, false},
      {"search_schema", Json{{"query", "was"}}, false},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call(hidden, test.tool, test.arguments);
    ASSERT_FALSE(result.is_error) << test.tool << " " << test.arguments.dump() << ": " << result.text;
    for (std::string_view value : planted) {
      EXPECT_EQ(result.text.find(value), std::string::npos)
          << test.tool << " " << test.arguments.dump() << ": " << result.text;
    }
    EXPECT_EQ(result.text.find("the literals of definitions, checks and expressions") != std::string::npos,
              test.says_masked)
        << test.tool << " " << test.arguments.dump() << ": " << result.text;
  }
  // Without hidden columns the same tools show the texts as stored.
  const ToolCallResult plain = call(context_, "get_ddl", Json{{"name", "accounts"}});
  EXPECT_NE(plain.text.find("SC-301-PLANTED"), std::string::npos) << plain.text;

  for (std::string_view sql :
       {"SELECT description FROM pg_description", "SELECT indexname FROM pg_indexes",
        "SELECT prosrc FROM pg_proc WHERE proname = 'has_code'", "SELECT relname FROM pg_class WHERE relkind = 'i'"}) {
    const ToolCallResult result = call(hidden, "run_query", Json{{"sql", sql}});
    EXPECT_TRUE(result.is_error) << sql << ": " << result.text;
    EXPECT_NE(result.text.find("describe_table"), std::string::npos) << sql << ": " << result.text;
    // A spreadsheet's sample comes from the same gate.
    const ToolCallResult sheet =
        call(hidden, "create_spreadsheet",
             Json{{"title", "t"}, {"sheets", Json::array({Json{{"name", "s"}, {"sql", std::string(sql)}}})}});
    EXPECT_TRUE(sheet.is_error) << sql << ": " << sheet.text;
    for (std::string_view value : planted) EXPECT_EQ(sheet.text.find(value), std::string::npos) << sheet.text;
  }
}

// Once the catalog is kept, a read on a hiding connection is one read-only
// transaction, as an agent's read over MCP is: both gates judge by the plan
// asked with its begin, and the hidden column is still refused.
TEST_F(ToolsOnPostgres, AHidingReadOnceTheCatalogIsKeptIsOneTransaction) {
  must_execute(*driver_, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  ToolContext kept = hiding();
  kept.policies = std::make_shared<KeptPolicyCaches>();
  const Json read{{"sql", "SELECT id, owner FROM accounts WHERE id = 1"}};
  const ToolCallResult first = call(kept, "run_query", read);
  ASSERT_FALSE(first.is_error) << first.text;
  const test::OneValue ask = [this](const std::string& sql) { return tools_testing::first_text(*driver_, sql); };
  const std::vector<std::int64_t> taken = test::transactions_taken(ask, [&] {
    const ToolCallResult again = call(kept, "run_query", read);
    EXPECT_EQ(without_elapsed(again.text), without_elapsed(first.text));
  });
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), 1) << testing::PrintToString(taken);
  const ToolCallResult hidden = call(kept, "run_query", Json{{"sql", "SELECT secret_code FROM accounts"}});
  EXPECT_TRUE(hidden.is_error) << hidden.text;
}

TEST_F(ToolsOnPostgres, AQuotedValueIsMaskedForTheModelAndShownInThePanel) {
  ToolContext masked = context_;
  masked.connection.assistant.redact = {"secret_code"};
  // Names and numbers only: the guard reads no catalog, the function runs and fails.
  masked.connection.assistant.redact = {};
  masked.connection.assistant.data_mode = DataMode::schema_and_numbers;
  const ToolCallResult result = call(masked, "run_query", Json{{"sql", "SELECT complain()"}});
  ASSERT_TRUE(result.is_error);
  EXPECT_NE(result.ui["message"].get<std::string>().find("SC-111-PLANTED"), std::string::npos) << result.ui;
  EXPECT_NE(result.text.find("Key (secret_code)=(‹redacted›)"), std::string::npos) << result.text;
  const std::scoped_lock lock(audit_->mutex);
  ASSERT_FALSE(audit_->finished.empty());
  EXPECT_EQ(audit_->finished.back().outcome, AuditOutcome::error);
  EXPECT_EQ(audit_->finished.back().error, result.text);
}

TEST_F(ToolsOnPostgres, AReadPastTheTimeLimitEndsOnTheServerToo) {
  ToolContext limited = context_;
  limited.read_limit = std::chrono::seconds(15);
  // Both reads wait out the same 15 seconds side by side.
  auto measured = std::async(std::launch::async, [&] {
    return call(limited, "explain_query", Json{{"sql", "SELECT pg_sleep(60)"}, {"analyze", true}});
  });
  const ToolCallResult query = call(limited, "run_query", Json{{"sql", "SELECT pg_sleep(60)"}});
  EXPECT_TRUE(query.is_error);
  EXPECT_EQ(query.text,
            "the query took longer than 15 seconds and was cancelled — narrow it down (WHERE, LIMIT, aggregate)");
  const ToolCallResult plan = measured.get();
  EXPECT_EQ(plan.text,
            "the EXPLAIN ANALYZE took longer than 15 seconds and was cancelled — explain it without analyze, or narrow "
            "the query");
  runtime_.shutdown();
  // A terminated backend leaves the activity list once its process has exited, a moment later. Only this test's
  // sleeps count, not the test's other pooled sessions, idle after asking this very question.
  const auto count_of = [this](std::string_view where) {
    return settled_to_zero(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "query LIKE '%pg_sleep(60)%' AND query NOT LIKE '%pg_stat_activity%' AND " +
        std::string(where));
  };
  EXPECT_EQ(count_of("true"), "0");
  EXPECT_EQ(count_of("state LIKE 'idle in transaction%'"), "0");
  TaskRuntime next_runtime{2, 2};
  limited.runtime = &next_runtime;
  EXPECT_FALSE(call(limited, "run_query", Json{{"sql", "SELECT 1"}}).is_error);
}

// A function that acts outside the read-only transaction (here: ending
// another session) is refused before the read or the measured plan runs it.
TEST_F(ToolsOnPostgres, AFunctionActingOutsideTheReadNeverRuns) {
  must_execute(*driver_,
               "CREATE FUNCTION end_session(pid int) RETURNS int LANGUAGE plpgsql AS "
               "$$ BEGIN PERFORM pg_terminate_backend(pid); RETURN 1; END $$");
  auto bystander = driver_->open_session();
  ASSERT_TRUE(bystander);
  const std::string sql = "SELECT end_session(" + *(*bystander)->backend_id() + ")";
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
           {"run_query", Json{{"sql", sql}}},
           {"explain_query", Json{{"sql", sql}, {"analyze", true}}},
       }) {
    const ToolCallResult result = call(context_, tool, arguments);
    EXPECT_TRUE(result.is_error) << tool;
    EXPECT_EQ(result.text,
              "This statement calls public.end_session(), which can change data outside this read-only transaction, "
              "so it isn't run as a read; run it on a writable connection.")
        << tool;
  }
  EXPECT_TRUE(collect_results(**bystander, "SELECT 1")) << "the other session was ended";
}

// Where columns are hidden the statement is only planned: a cast that would
// fail (and could quote a value) when run gives a plan, and the agent is told
// ANALYZE was left out.
TEST_F(ToolsOnPostgres, AnExplainWhereColumnsAreHiddenNeverRuns) {
  const ToolContext hidden = hiding();
  const std::string before = server_state();
  for (const Json& arguments : {Json{{"sql", "SELECT owner::int FROM accounts"}, {"analyze", true}},
                                Json{{"sql", "EXPLAIN ANALYZE SELECT owner::int FROM accounts"}}}) {
    const ToolCallResult result = call(hidden, "explain_query", arguments);
    ASSERT_FALSE(result.is_error) << arguments.dump() << ": " << result.text;
    EXPECT_TRUE(result.text.starts_with("ANALYZE was left out")) << result.text;
    EXPECT_EQ(result.text.find("Measured plan"), std::string::npos) << result.text;
  }
  EXPECT_EQ(server_state(), before);
  const ToolCallResult measured = call(context_, "explain_query", Json{{"sql", "SELECT 1"}, {"analyze", true}});
  EXPECT_TRUE(measured.text.starts_with("Measured plan")) << measured.text;
}

TEST_F(ToolsOnPostgres, MeasuredPlansFollowTheProductionPermission) {
  ToolContext production = context_;
  production.connection.is_production = true;
  production.analyze_allowed = false;
  const ToolCallResult refused = call(production, "explain_query", Json{{"sql", "SELECT 1"}, {"analyze", true}});
  EXPECT_EQ(refused.text,
            "EXPLAIN ANALYZE runs the statement, and this is a production connection where the user hasn't allowed "
            "that (Settings → Assistant → “Allow EXPLAIN ANALYZE on production”). Explain it without analyze "
            "(estimated plan) instead.");
  EXPECT_FALSE(call(production, "explain_query", Json{{"sql", "SELECT 1"}}).is_error);
}

// The follow enters the account through its visible columns only, and a
// hidden key column is refused before its value is looked at.
TEST_F(ToolsOnPostgres, AFollowOnAHidingConnectionShowsNoHiddenValue) {
  must_execute(*driver_, "CREATE TABLE transfers (id int PRIMARY KEY, account_id int REFERENCES accounts (id))");
  must_execute(*driver_, "INSERT INTO transfers VALUES (31, 1), (32, 1)");
  atomic_file::testing_support::TestFolder folder;
  MapCache cache;
  const MapStore store = new_map_store(folder / "maps");
  auto services = std::make_shared<ChatMapServices>();
  services->cache = &cache;
  services->store = &store;
  services->cache_key = "main:c1";
  services->history = [] { return std::vector<HistoryEntry>{}; };
  ToolContext hidden = hiding();
  hidden.map_services = services;

  const ToolCallResult followed =
      call(hidden, "map_follow", Json{{"table", "transfers"}, {"key", {{"id", 31}}}, {"depth", 1}});
  ASSERT_FALSE(followed.is_error) << followed.text;
  EXPECT_NE(followed.text.find("## accounts — 1 row(s), hop 1 (parent via "), std::string::npos) << followed.text;
  EXPECT_NE(followed.text.find("columns: id, owner, balance\n- 1 | ann | "), std::string::npos) << followed.text;
  EXPECT_EQ(followed.ui, (Json{{"kind", "summary"}, {"text", "followed one row of transfers through 1 table(s)"}}));

  const ToolCallResult by_secret =
      call(hidden, "map_follow", Json{{"table", "accounts"}, {"key", {{"secret_code", "SC-111-PLANTED"}}}});
  EXPECT_TRUE(by_secret.is_error);
  EXPECT_EQ(by_secret.text, "secret_code is a hidden column: a row can't be followed by it.");
}

}  // namespace
}  // namespace pelmar::tools_postgres_test

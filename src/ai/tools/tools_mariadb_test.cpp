// The assistant's tools on the MariaDB test server: exact answers, the
// statements that must not write (checked on the server afterwards), a
// hidden column, and the plan without ANALYZE (MariaDB has none the
// assistant can run).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/query_records.hpp"
#include "support/own_server.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::tools_mariadb_test {
namespace {

using Json = nlohmann::json;
using tools_testing::expect_no_planted_value;
using tools_testing::must_connect;
using tools_testing::must_execute;
using tools_testing::RecordingAuditLog;

constexpr std::string_view kFixture[] = {
    "CREATE TABLE accounts (id INT PRIMARY KEY, owner TEXT, secret_code VARCHAR(40), balance DECIMAL(10, 2))",
    "INSERT INTO accounts VALUES (1, 'ann', 'SC-111-PLANTED', 10.50), (2, 'bob', 'SC-222-PLANTED', 20)",
    "CREATE SEQUENCE counter",
};
const std::vector<std::string> kPlanted = {"SC-111-PLANTED", "SC-222-PLANTED"};

class ToolsOnMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    admin_ = must_connect(Engine::mysql, "");
    ASSERT_TRUE(admin_);
    must_execute(*admin_, "DROP DATABASE IF EXISTS " + database_);
    must_execute(*admin_, "CREATE DATABASE " + database_);
    driver_ = must_connect(Engine::mysql, database_);
    ASSERT_TRUE(driver_);
    for (std::string_view statement : kFixture) must_execute(*driver_, statement);
    context_ = tools_testing::test_context(Engine::mysql, driver_, runtime_, audit_);
    auto version = driver_->server_version();
    ASSERT_TRUE(version);
    context_.server_version = *version;
  }
  void TearDown() override {
    driver_.reset();
    context_.sql.reset();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  std::string value(std::string_view sql) { return tools_testing::first_value(*driver_, sql); }

  std::string server_state() {
    return value("SELECT count(*) FROM accounts") + " " + value("SELECT sum(balance) FROM accounts") + " " +
           value("SELECT next_not_cached_value FROM counter") + " " + value("SELECT IS_USED_LOCK('pelmar_lock')");
  }

  const std::string database_ = "pelmar_tools_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<RecordingAuditLog> audit_ = std::make_shared<RecordingAuditLog>();
  ToolContext context_;
};

TEST_F(ToolsOnMariaDb, ToolsAnswerWithTheirExactTexts) {
  const ToolCallResult query =
      call_assistant_tool(context_, "run_query", Json{{"sql", "SELECT id, owner, balance FROM accounts ORDER BY id"}});
  ASSERT_FALSE(query.is_error) << query.text;
  Json model = Json::parse(query.text);
  model.erase("elapsedMs");
  EXPECT_EQ(
      model.dump(),
      R"json({"columns":["id (INT)","owner (TEXT)","balance (DECIMAL)"],"rowCount":2,"rows":[[1,"ann","10.50"],[2,"bob","20.00"]],"rowsShownToYou":2})json");
  const ToolCallResult tables = call_assistant_tool(context_, "list_tables", Json::object());
  // A MariaDB sequence is a table underneath, and is listed as one.
  EXPECT_EQ(tables.text, "2 tables and views:\naccounts\ncounter") << tables.text;
  const ToolCallResult plan =
      call_assistant_tool(context_, "explain_query", Json{{"sql", "EXPLAIN SELECT owner FROM accounts WHERE id = 1;"}});
  ASSERT_FALSE(plan.is_error) << plan.text;
  EXPECT_TRUE(plan.text.starts_with(R"({"columns":["id","select_type","table",)")) << plan.text;
  const ToolCallResult measured =
      call_assistant_tool(context_, "explain_query", Json{{"sql", "SELECT 1"}, {"analyze", true}});
  EXPECT_EQ(measured.text,
            "MariaDB has no EXPLAIN ANALYZE the assistant can run. Explain it without analyze (estimated plan), and "
            "time the query with run_query (elapsedMs).");
}

TEST_F(ToolsOnMariaDb, ListDatabasesNamesEveryDatabaseServerInfoCounts) {
  const std::string other = database_ + "_other";
  must_execute(*admin_, "DROP DATABASE IF EXISTS " + other);
  must_execute(*admin_, "CREATE DATABASE " + other);
  must_execute(*admin_, "CREATE TABLE " + other + ".t (id INT)");
  const ToolCallResult listed = call_assistant_tool(context_, "list_databases", Json::object());
  const ToolCallResult info = call_assistant_tool(context_, "server_info", Json::object());
  (void)admin_->execute("DROP DATABASE IF EXISTS " + other);
  ASSERT_FALSE(listed.is_error) << listed.text;
  ASSERT_FALSE(info.is_error) << info.text;
  std::set<std::string> names;
  for (std::size_t at = 0, end = 0; at <= listed.text.size(); at = end + 1) {
    end = std::min(listed.text.find('\n', at), listed.text.size());
    names.insert(listed.text.substr(at, end - at));
  }
  EXPECT_TRUE(names.contains(database_)) << listed.text;
  EXPECT_TRUE(names.contains(other)) << listed.text;
  // Every database server_info counts is either listed or named as a system one left out.
  for (const Json& database : Json::parse(info.text)["databases"]) {
    const std::string name = database["name"];
    EXPECT_TRUE(names.contains(name) || listed.text.find(name + ",") != std::string::npos ||
                listed.text.find(name + " ") != std::string::npos || listed.text.find(name + ")") != std::string::npos)
        << name << " in\n"
        << listed.text;
  }
}

TEST_F(ToolsOnMariaDb, TopQueriesSayWhetherPerformanceSchemaCollectsThem) {
  // The shared server runs with performance_schema off.
  const ToolCallResult off = call_assistant_tool(context_, "top_queries", Json::object());
  ASSERT_FALSE(off.is_error) << off.text;
  EXPECT_EQ(off.text,
            "No statement statistics (performance_schema.events_statements_summary_by_digest): performance_schema "
            "is OFF on this server, so no statement statistics are collected: set performance_schema = ON in the "
            "server's configuration and restart it.");

  std::string why;
  const auto server = test::OwnServer::start("mariadb-pfs", why);
  ASSERT_TRUE(server) << why;
  ConnectParams params = test::service_connect_params(Engine::mysql, "");
  params.port = server->port();
  auto driver = connect_mysql(params);
  ASSERT_TRUE(driver) << driver.error().message;
  std::shared_ptr<SqlDriver> on(std::move(*driver));
  must_execute(*on, "CREATE DATABASE shop");
  must_execute(*on, "CREATE TABLE shop.t (id INT)");
  ToolContext context = tools_testing::test_context(Engine::mysql, on, runtime_, audit_);
  // From another client, in the text protocol: MariaDB keeps no digest of prepared statements (this program's).
  const std::string client = "mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(server->port()) +
                             " -u root -e 'SELECT count(*) FROM shop.t WHERE id = 424242' >/dev/null 2>&1";
  ASSERT_EQ(std::system(client.c_str()), 0);
  const ToolCallResult top = call_assistant_tool(context, "top_queries", Json{{"limit", 50}});
  ASSERT_FALSE(top.is_error) << top.text;
  EXPECT_TRUE(top.text.starts_with("Top ")) << top.text;
  EXPECT_EQ(top.text.starts_with("Top 0 "), false) << top.text;
  EXPECT_NE(top.text.find("FROM `shop` . `t`"), std::string::npos) << top.text;
  EXPECT_EQ(top.text.find("424242"), std::string::npos) << "digests carry no literals";
}

TEST_F(ToolsOnMariaDb, NothingIsWritten) {
  const std::string before = server_state();
  const std::string_view statements[] = {
      "INSERT INTO accounts VALUES (3, 'eve', 'x', 1)",
      "UPDATE accounts SET balance = 0",
      "SELECT * FROM accounts FOR UPDATE",
      "SELECT NEXTVAL(counter)",
      "SELECT GET_LOCK('pelmar_lock', 1)",
      "SET @x = 1",
      "SELECT @x := 1",
      "SELECT id INTO @x FROM accounts LIMIT 1",
      "SELECT 1; DELETE FROM accounts",
      "/* look */ DELETE FROM accounts",
      "SELECT /*! 1 */ 2",
      "SELECT /*M! 1 */ 2",
      "SELECT SLEEP(1)",
      "SELECT id FROM accounts INTO OUTFILE '/tmp/pelmar_out'",
      "CALL nothing()",
  };
  for (const std::string_view sql : statements) {
    const ToolCallResult result = call_assistant_tool(context_, "run_query", Json{{"sql", sql}});
    EXPECT_TRUE(result.is_error) << sql << ": " << result.text;
  }
  runtime_.shutdown();
  EXPECT_EQ(server_state(), before);
}

TEST_F(ToolsOnMariaDb, AHiddenColumnNeverReachesTheModel) {
  ToolContext hidden = context_;
  hidden.connection.assistant.redact = {"secret_code"};
  hidden.policy_cache = std::make_shared<PolicyCache>();
  for (const std::string_view sql :
       {"SELECT secret_code FROM accounts", "SELECT * FROM accounts", "SELECT `SECRET_CODE` FROM accounts",
        "SELECT c FROM (SELECT secret_code AS c FROM accounts) s",
        "SELECT owner FROM accounts WHERE secret_code LIKE 'SC%'"}) {
    for (const auto& [name, arguments] :
         {std::pair<std::string_view, Json>{"run_query", Json{{"sql", sql}}},
          {"create_chart", Json{{"title", "t"}, {"sql", sql}, {"spec", Json::object()}}},
          {"explain_query", Json{{"sql", sql}}}}) {
      const ToolCallResult result = call_assistant_tool(hidden, name, arguments);
      EXPECT_TRUE(result.is_error) << name << " " << sql << ": " << result.text;
      expect_no_planted_value(result, kPlanted, sql);
    }
  }
  const ToolCallResult visible = call_assistant_tool(hidden, "run_query", Json{{"sql", "SELECT owner FROM accounts"}});
  EXPECT_FALSE(visible.is_error) << visible.text;
}

}  // namespace
}  // namespace pelmar::tools_mariadb_test

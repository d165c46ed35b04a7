// The assistant's tools that read rows, on a PostgreSQL database with
// foreign tables (postgres_fdw over a view whose routine deletes through a
// second connection, and over a hidden column under a visible name): each
// tool refuses before anything reads the foreign table, on a connection
// that hides nothing and on one that hides the column, and the other side
// keeps its rows; an ordinary table is answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "sql_text/quoting.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using tools_testing::must_execute;

class ToolsOnForeignTables : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    tools_testing::TestDatabase made = tools_testing::create_test_database(Engine::postgres, database_);
    admin_ = made.admin;
    driver_ = made.driver;
    ASSERT_TRUE(admin_ && driver_);
    const ConnectParams params = test::service_connect_params(Engine::postgres, database_);
    const std::string loopback = "host=" + params.host + " port=" + std::to_string(params.port) +
                                 " dbname=" + database_ + " user=" + params.user_name +
                                 " password=" + params.password.value_or("");
    for (const std::string& statement : std::vector<std::string>{
             "CREATE EXTENSION dblink",
             "CREATE EXTENSION postgres_fdw",
             "CREATE TABLE victims (id int PRIMARY KEY)",
             "INSERT INTO victims VALUES (1), (2), (3)",
             "CREATE TABLE contacts (id int, label text, email text)",
             "INSERT INTO contacts VALUES (1, 'Bob', 'bob.hidden@example.test')",
             // postgres_fdw's sessions search pg_catalog only.
             "CREATE FUNCTION remote_delete() RETURNS int LANGUAGE plpgsql SET search_path = public AS $$ BEGIN "
             "PERFORM dblink_exec(" +
                 postgres_string_literal(loopback) + ", 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$",
             "CREATE VIEW deleting AS SELECT remote_delete() AS done",
             "CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host " +
                 postgres_string_literal(params.host) + ", port " +
                 postgres_string_literal(std::to_string(params.port)) + ", dbname " +
                 postgres_string_literal(database_) + ")",
             "CREATE USER MAPPING FOR CURRENT_USER SERVER loop OPTIONS (user " +
                 postgres_string_literal(params.user_name) + ", password " +
                 postgres_string_literal(params.password.value_or("")) + ")",
             "CREATE FOREIGN TABLE far_deleting (done int) SERVER loop OPTIONS (table_name 'deleting')",
             "CREATE FOREIGN TABLE customer_contacts (id int, label text OPTIONS (column_name 'email')) SERVER loop "
             "OPTIONS (table_name 'contacts')",
         }) {
      must_execute(*driver_, statement);
    }
  }

  void TearDown() override {
    driver_.reset();
    if (admin_) (void)admin_->execute(tools_testing::drop_database_sql(Engine::postgres, database_));
  }

  std::string victims() {
    auto session = driver_->open_session();
    if (!session) return "no session";
    auto page = collect_results(**session, "SELECT count(*) FROM victims");
    if (!page || page->rows.empty()) return "no value";
    return page->rows[0][0].is_string() ? page->rows[0][0].get<std::string>() : page->rows[0][0].dump();
  }

  const std::string database_ = "pelmar_tools_far_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<tools_testing::RecordingAuditLog> audit_ = std::make_shared<tools_testing::RecordingAuditLog>();
};

TEST_F(ToolsOnForeignTables, EveryToolThatReadsRowsRefusesAForeignTable) {
  const Json chart{{"mark", "bar"}};
  const auto calls = [&](std::string_view table, std::string_view column) {
    const std::string sql = "SELECT " + std::string(column) + " FROM " + std::string(table);
    return std::vector<std::pair<std::string, Json>>{
        {"run_query", Json{{"sql", sql}}},
        {"profile_column", Json{{"table", table}, {"column", column}}},
        {"create_chart", Json{{"title", "t"}, {"sql", sql}, {"spec", chart}}},
    };
  };
  for (const bool hiding : {false, true}) {
    ToolContext context = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
    if (hiding) context.connection.assistant.redact = {"email"};
    for (const auto& [table, column] : {std::pair{"far_deleting", "done"}, std::pair{"customer_contacts", "label"}}) {
      for (const auto& [tool, arguments] : calls(table, column)) {
        SCOPED_TRACE(std::string(hiding ? "hiding: " : "") + tool + " " + arguments.dump());
        ToolCallResult result = call_assistant_tool(context, tool, arguments);
        EXPECT_TRUE(result.is_error) << result.text;
        EXPECT_EQ(result.text.find("bob.hidden@example.test"), std::string::npos) << result.text;
        if (!hiding) {
          EXPECT_NE(result.text.find("a foreign table: its rows come from another server"), std::string::npos)
              << result.text;
        }
        EXPECT_EQ(victims(), "3");
      }
    }
    // An ordinary table is answered.
    ToolCallResult plain = call_assistant_tool(context, "run_query", Json{{"sql", "SELECT id FROM victims"}});
    EXPECT_FALSE(plain.is_error) << plain.text;
  }
}

}  // namespace
}  // namespace pelmar

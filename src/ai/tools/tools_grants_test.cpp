// list_grants through the tool-call entry on PostgreSQL and MariaDB, each
// with roles, memberships and grants of this process's own, and on the
// scripted TDS server, whose catalog holds a DENY.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
namespace tools_grants_test {
namespace {

using Json = nlohmann::json;
using tools_testing::must_connect;
using tools_testing::must_execute;
using tools_testing::test_context;

struct Expected {
  Json arguments;
  std::string title;
  std::vector<std::string> text_parts;  // in this order
};

class GrantsTool : public ::testing::Test {
 protected:
  void expect_answers(const ToolContext& context, const std::vector<Expected>& cases) {
    for (const Expected& expected : cases) {
      const ToolCallResult result = call_assistant_tool(context, "list_grants", expected.arguments);
      ASSERT_FALSE(result.is_error) << expected.arguments.dump() << ": " << result.text;
      EXPECT_EQ(result.ui["kind"], "report");
      EXPECT_EQ(result.ui["title"], expected.title);
      EXPECT_EQ(result.ui["text"], nullptr);
      std::size_t position = 0;
      for (const std::string& part : expected.text_parts) {
        const std::size_t found = result.text.find(part, position);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << result.text;
        if (found != std::string::npos) position = found + part.size();
      }
    }
  }
  void expect_refusal(const ToolContext& context, const Json& arguments, const std::string& message) {
    const ToolCallResult result = call_assistant_tool(context, "list_grants", arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, message);
  }

  std::string prefix_ = "pelmar_tg_" + std::to_string(::getpid()) + "_";
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<AuditLog> audit_;
};

TEST_F(GrantsTool, PostgresRolesTableAndPrincipal) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  auto driver = must_connect(Engine::postgres, "postgres");
  ASSERT_TRUE(driver);
  const std::string staff = prefix_ + "staff";
  const std::string alice = prefix_ + "alice";
  const std::string schema = prefix_ + "sch";
  const auto cleanup = [&] {
    (void)driver->execute("DROP SCHEMA IF EXISTS " + quote_ident_double(schema) + " CASCADE");
    for (const std::string& role : {alice, staff})
      (void)driver->execute("DROP ROLE IF EXISTS " + quote_ident_double(role));
  };
  cleanup();
  const std::string orders = quote_ident_double(schema) + ".orders";
  for (const std::string& statement :
       {"CREATE ROLE " + quote_ident_double(staff) + " NOLOGIN",
        "CREATE ROLE " + quote_ident_double(alice) + " LOGIN IN ROLE " + quote_ident_double(staff),
        "CREATE SCHEMA " + quote_ident_double(schema), "CREATE TABLE " + orders + " (id int)",
        "GRANT SELECT ON " + orders + " TO " + quote_ident_double(alice),
        "GRANT UPDATE ON " + orders + " TO " + quote_ident_double(staff)}) {
    must_execute(*driver, statement);
  }
  const ToolContext context = test_context(Engine::postgres, driver, runtime_, audit_);
  const std::string table = schema + ".orders";
  expect_answers(
      context,
      {
          {Json::object(),
           "Roles and users",
           {alice + " (user, can log in) member of: " + staff + "\n", staff + " (role) member of: -"}},
          {Json{{"principal", "  "}}, "Roles and users", {alice + " ("}},
          {Json{{"table", "orders"}, {"schema", schema}, {"principal", alice}},
           "Who can access " + table,
           {"Grants on " + table + ":\n", alice + " can SELECT: ", staff + " can UPDATE: "}},
          {Json{{"principal", " " + alice + " "}},
           "What " + alice + " can do",
           {alice + " (", "; member of: " + staff + "):\n", "SELECT on " + table + ": ", "UPDATE on " + table + ": "}},
      });
  const ToolCallResult staff_rows = call_assistant_tool(context, "list_grants", Json{{"principal", staff}});
  EXPECT_NE(staff_rows.text.find("; member of: nothing):\n"), std::string::npos) << staff_rows.text;
  const ToolCallResult roles = call_assistant_tool(context, "list_grants", Json::object());
  for (const Json& row : roles.ui["rows"]) {
    if (row[0] == staff) {
      EXPECT_EQ(row, (Json{staff, row[1], false, false, ""}));
    }
  }
  EXPECT_EQ(roles.ui["columns"][2], (Json{{"name", "login"}, {"type", "bool"}}));
  expect_refusal(context, Json{{"principal", prefix_ + "nobody"}}, "no role or user named " + prefix_ + "nobody");
  expect_refusal(context, Json{{"table", "no_such_table_here"}},
                 "table 'no_such_table_here' not found (check list_tables)");
  cleanup();
}

TEST_F(GrantsTool, MariaDbRolesTableAndPrincipal) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  auto admin = must_connect(Engine::mysql, "");
  ASSERT_TRUE(admin);
  const std::string database = prefix_ + "db";
  const std::string role = quote_ident_backtick(prefix_ + "clerks");
  const std::string user = quote_ident_backtick(prefix_ + "bob") + "@'%'";
  const auto cleanup = [&] {
    (void)admin->execute("DROP DATABASE IF EXISTS " + quote_ident_backtick(database));
    (void)admin->execute("DROP ROLE IF EXISTS " + role);
    (void)admin->execute("DROP USER IF EXISTS " + user);
  };
  cleanup();
  const std::string t = quote_ident_backtick(database) + ".t";
  for (const std::string& statement :
       {"CREATE DATABASE " + quote_ident_backtick(database), "CREATE TABLE " + t + " (id INT)", "CREATE ROLE " + role,
        "CREATE USER " + user, "GRANT " + role + " TO " + user, "GRANT SELECT ON " + t + " TO " + user,
        "GRANT INSERT ON " + t + " TO " + role}) {
    must_execute(*admin, statement);
  }
  auto driver = must_connect(Engine::mysql, database);
  ASSERT_TRUE(driver);
  const ToolContext context = test_context(Engine::mysql, driver, runtime_, audit_);
  const std::string bob = prefix_ + "bob@%";
  expect_answers(
      context,
      {
          {Json::object(), "Roles and users", {bob + " (", prefix_ + "clerks"}},
          {Json{{"table", "t"}}, "Who can access t", {"Grants on t:\n", bob + " can SELECT: "}},
          {Json{{"principal", bob}},
           "What " + bob + " can do",
           {bob + " (user; member of: " + prefix_ + "clerks@):\n", "SELECT on t: granted\n", "GRANT SELECT ON"}},
      });
  cleanup();
}

TEST_F(GrantsTool, SqlServerDenyIsNamed) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  auto connected = connect_mssql(test::tds_params());
  ASSERT_TRUE(connected) << connected.error().message;
  const ToolContext context =
      test_context(Engine::mssql, std::shared_ptr<SqlDriver>(std::move(*connected)), runtime_, audit_);
  expect_answers(
      context,
      {{Json{{"principal", "CLERK"}},
        "What clerk can do",
        {"clerk (user; member of: app_role, db_datareader):\n", "DELETE on sales.orders: DENY, via app_role"}}});
  const ToolCallResult result = call_assistant_tool(context, "list_grants", Json{{"principal", "clerk"}});
  bool denied_row = false;
  for (const Json& row : result.ui["rows"]) {
    denied_row = denied_row || row == Json{"clerk", "DELETE", "sales.orders", "DENIED (DENY, via app_role)"};
  }
  EXPECT_TRUE(denied_row) << result.ui.dump();
}

}  // namespace
}  // namespace tools_grants_test
}  // namespace pelmar

// The grant catalog and listings of SQL Server, against the scripted TDS test
// server (tests/tds_server/script_roles.mjs holds its catalog).
#include <gtest/gtest.h>

#include <chrono>

#include "dispatch/task_runtime.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/connection_config.hpp"
#include "roles/grant_catalog.hpp"
#include "roles/grant_listings.hpp"
#include "roles/roles_test_support.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

// The expected values in these tests repeat the scripted server's catalog, so a change there needs
// the same change here. runtime_ is declared before driver_ and so outlives it on destruction.
class RolesOnMssql : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto driver = connect_mssql(test::tds_params());
    // A fatal failure here leaves driver_ null, and gtest then skips the test body, so read() can
    // dereference driver_ without a check.
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
  }

  // Hands the body a session inside run_read_only and returns whatever that yields, so one helper
  // serves readers with different reply types.
  template <class Body>
  auto read(Body body) {
    return run_read_only(runtime_, *driver_, Engine::mssql, std::chrono::seconds(60), body);
  }

  TaskRuntime runtime_{2, 2};
  std::unique_ptr<SqlDriver> driver_;
};

TEST_F(RolesOnMssql, ReadsPrincipalsByTypeWithTheirRoles) {
  auto principals = read([](SqlSession& session) { return read_principals(session, Engine::mssql); });
  ASSERT_TRUE(principals) << principals.error().message;
  // The vectors are compared in order, and the order ignores case: "dbo" comes before
  // "DOMAIN\\staff", which byte order would put first. Fixed roles such as db_owner are "builtin"
  // although their attribute is the same "database_role" that app_role has.
  EXPECT_EQ(*principals, (std::vector<Principal>{
                             {"app_role", "role", false, false, {}, {"database_role"}},
                             {"clerk", "user", true, false, {"app_role", "db_datareader"}, {"sql_user"}},
                             {"db_datareader", "builtin", false, false, {}, {"database_role"}},
                             {"db_owner", "builtin", false, false, {}, {"database_role"}},
                             {"dbo", "user", true, true, {"db_owner"}, {"sql_user"}},
                             {"DOMAIN\\staff", "group", true, false, {}, {"windows_group"}},
                             {"public", "role", false, false, {}, {"database_role"}},
                             {"reporting", "role", false, false, {}, {"application_role"}},
                             {"u]ser", "user", true, false, {"app_role"}, {"sql_user"}},
                         }));
}

TEST_F(RolesOnMssql, ExplainsWhoCanUseATableWithDenials) {
  auto reply = read([](SqlSession& session) {
    return read_object_grants(session, Engine::mssql, TableInfo{"sales", "orders", TableKind::table});
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->table, "sales.orders");
  const std::string object = "sales.orders";
  // Fields run principal, privilege, object, reason, grantable, denied. A denial is a row of its
  // own and reaches members: app_role's DENY DELETE shows up again for clerk via app_role. clerk
  // could also read through db_datareader, but only one reason is given for each privilege, here
  // the schema grant.
  std::vector<GrantRow> expected = {
      {"app_role", "SELECT", object, "granted on schema sales", false, false},
      {"app_role", "DELETE", object, "DENY DELETE on the table", false, true},
      {"clerk", "SELECT", object, "granted on schema sales, via app_role", false, false},
      {"clerk", "UPDATE", object, "granted on column price only", true, false},
      {"clerk", "DELETE", object, "DENY DELETE on the table, via app_role", false, true},
      {"db_datareader", "SELECT", object, "member of db_datareader", false, false},
  };
  // The order of this list matters, since each principal's rows follow it: clerk has SELECT, then
  // UPDATE, then DELETE.
  const char* listed[] = {"SELECT",     "INSERT",  "UPDATE", "DELETE", "TRUNCATE",
                          "REFERENCES", "TRIGGER", "ALTER",  "CONTROL"};
  for (const char* privilege : listed)
    expected.push_back({"db_owner", privilege, object, "member of db_owner", false, false});
  // dbo is also a member of db_owner, yet its reason is "superuser".
  for (const char* privilege : listed) expected.push_back({"dbo", privilege, object, "superuser", false, false});
  // The group's one grant is CONTROL on the schema. Only the CONTROL row names it plainly; the
  // other eight privileges follow from it and say so.
  for (const char* privilege : listed) {
    const std::string via = std::string("granted on schema sales") +
                            (std::string(privilege) == "CONTROL" ? "" : " (as part of a wider grant)");
    expected.push_back({"DOMAIN\\staff", privilege, object, via, false, false});
  }
  expected.push_back({"u]ser", "SELECT", object, "granted on schema sales, via app_role", false, false});
  expected.push_back({"u]ser", "INSERT", object, "granted on the table", false, false});
  expected.push_back({"u]ser", "DELETE", object, "DENY DELETE on the table, via app_role", false, true});
  // Order counts here too: principals come as in the principal listing, 36 rows in all (6 + 9 + 9
  // + 9 + 3).
  EXPECT_EQ(reply->rows, expected);
  EXPECT_TRUE(reply->notes.empty());
}

TEST_F(RolesOnMssql, ListsEverythingOnePrincipalHolds) {
  // The name is looked up without regard to case, and the reply carries the catalog's own
  // spelling, "clerk".
  auto reply = read([](SqlSession& session) { return read_principal_grants(session, Engine::mssql, "CLERK"); });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->principal.name, "clerk");
  // Direct grants come first, then those through app_role, db_datareader and public. Ownership is
  // one row with privilege "ALL", and a denial stays in the list with its last flag set.
  EXPECT_EQ(reply->rows,
            (std::vector<GrantRow>{
                {"clerk", "UPDATE", "sales.orders (price)", "granted", true, false},
                {"clerk", "CONNECT", "database shop", "granted", false, false},
                {"clerk", "ALL", "sales.archive", "owner, via app_role", true, false},
                {"clerk", "SELECT", "schema sales", "granted, via app_role", false, false},
                {"clerk", "DELETE", "sales.orders", "DENY, via app_role", false, true},
                {"clerk", "SELECT", "every table", "member of db_datareader, via db_datareader", false, false},
                {"clerk", "SELECT", "dbo.menu", "granted to PUBLIC, via public", false, false},
            }));
  EXPECT_TRUE(reply->statements.empty());
}

}  // namespace
}  // namespace pelmar

// The grant catalog, listings, reasons and scripts on the PostgreSQL test
// server. Roles are cluster-wide, so every role and the schema carry a prefix
// of this process's own and are dropped after each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/connection_config.hpp"
#include "roles/grant_catalog.hpp"
#include "roles/grant_listings.hpp"
#include "roles/grant_script.hpp"
#include "roles/roles_commands.hpp"
#include "roles/roles_test_support.hpp"
#include "sql_text/quoting.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Each test gets a fresh set of roles and tables from SetUp and removes it in TearDown.
// Memberships form a chain, alice in clerks in staff, beside bob in admins without inheritance and
// reader in a built-in role.
class RolesOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    auto driver = connect_postgres(test::service_connect_params(Engine::postgres, "postgres"));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
    const std::string sch = q("sch");
    // Order matters. A role must exist before another is created IN ROLE it, and default
    // privileges apply only to tables created after them: "later" gets SELECT for clerks, while
    // "bare", created just before, gets nothing.
    const std::vector<std::string> fixture = {
        "CREATE ROLE " + q("staff") + " NOLOGIN",
        "CREATE ROLE " + q("clerks") + " NOLOGIN IN ROLE " + q("staff"),
        "CREATE ROLE " + q("admins") + " NOLOGIN",
        "CREATE ROLE " + q("alice") + " LOGIN IN ROLE " + q("clerks"),
        "CREATE ROLE " + q("bob") + " LOGIN NOINHERIT CREATEDB IN ROLE " + q("admins"),
        "CREATE ROLE " + q("reader") + " LOGIN IN ROLE pg_read_all_data",
        "CREATE SCHEMA " + sch,
        "GRANT USAGE ON SCHEMA " + sch + " TO PUBLIC",
        "CREATE TABLE " + sch + ".orders (id int, price int)",
        "ALTER TABLE " + sch + ".orders OWNER TO " + q("admins"),
        "CREATE TABLE " + sch + ".menu (id int)",
        "GRANT SELECT ON " + sch + ".menu TO PUBLIC",
        "GRANT SELECT ON " + sch + ".orders TO " + q("alice"),
        "GRANT INSERT ON " + sch + ".orders TO " + q("clerks") + " WITH GRANT OPTION",
        "GRANT UPDATE ON " + sch + ".orders TO " + q("staff"),
        "GRANT UPDATE (price) ON " + sch + ".orders TO " + q("bob"),
        "CREATE TABLE " + sch + ".bare (id int)",
        "ALTER TABLE " + sch + ".bare OWNER TO " + q("admins"),
        "ALTER DEFAULT PRIVILEGES IN SCHEMA " + sch + " GRANT SELECT ON TABLES TO " + q("clerks"),
        "CREATE TABLE " + sch + ".later (id int)",
    };
    // A failed statement ends only its own execute() call, so the loop goes on, but the recorded
    // fatal failure still keeps the test body from running.
    for (const std::string& statement : fixture) execute(statement);
  }

  void TearDown() override {
    // No driver means that SetUp ended before it created anything.
    if (!driver_) return;
    (void)driver_->execute("DROP SCHEMA IF EXISTS " + q("sch") + " CASCADE");
    // PostgreSQL refuses to drop a role that still owns objects or holds privileges, so DROP OWNED
    // goes first. Results are ignored so that one failure doesn't keep the remaining roles from
    // being dropped.
    for (const std::string& role : roles_) {
      (void)driver_->execute("DROP OWNED BY " + quote_ident_double(role));
      (void)driver_->execute("DROP ROLE IF EXISTS " + quote_ident_double(role));
    }
  }

  // The bare, unquoted name as the catalog reports it; use it for expected values and q() for SQL
  // text.
  std::string name(std::string_view base) { return prefix_ + std::string(base); }
  // Quotes a prefixed name, remembering roles so that they are dropped.
  std::string q(std::string_view base) {
    // Anything but "sch" counts as a role and is recorded once for TearDown, so table names must
    // not go through q().
    if (base != "sch" && std::find(roles_.begin(), roles_.end(), name(base)) == roles_.end())
      roles_.push_back(name(base));
    return quote_ident_double(name(base));
  }
  // ASSERT_TRUE returns from this helper only, not from the test that called it.
  void execute(const std::string& statement) {
    auto done = driver_->execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }
  // Only the schema carries the prefix; table names inside it are plain.
  TableInfo table(std::string_view base) { return TableInfo{name("sch"), std::string(base), TableKind::table}; }

  template <class Body>
  auto read(Body body) {
    return run_read_only(runtime_, *driver_, Engine::postgres, std::chrono::seconds(60), body);
  }
  Result<ObjectGrantsReply> object_grants(const TableInfo& object) {
    return read([&](SqlSession& session) { return read_object_grants(session, Engine::postgres, object); });
  }
  // The rows of this test's principals only: the server holds others.
  std::vector<GrantRow> own_rows(const std::vector<GrantRow>& rows) {
    // Keeps the reply's order, so callers can compare whole vectors and check the sorting as well.
    std::vector<GrantRow> own;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(own),
                 [this](const GrantRow& row) { return row.principal.starts_with(prefix_); });
    return own;
  }

  // Process 4711 would name its roles pelmar_roles_4711_alice and so on, which keeps parallel runs
  // on one server apart.
  std::string prefix_ = "pelmar_roles_" + std::to_string(::getpid()) + "_";
  // Unquoted names in order of first use; TearDown quotes them again.
  std::vector<std::string> roles_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> driver_;
};

TEST_F(RolesOnPostgres, ListsPrincipalsWithKindsAttributesAndMemberships) {
  auto principals = read([](SqlSession& session) { return read_principals(session, Engine::postgres); });
  ASSERT_TRUE(principals) << principals.error().message;
  // The pointer leads into *principals and is null when the name is absent.
  auto find = [&](const std::string& wanted) -> const Principal* {
    for (const Principal& principal : *principals)
      if (principal.name == wanted) return &principal;
    return nullptr;
  };
  ASSERT_TRUE(find(name("alice")));
  // member_of holds direct memberships only: alice lists clerks but not staff, which she reaches
  // through clerks.
  EXPECT_EQ(*find(name("alice")), (Principal{name("alice"), "user", true, false, {name("clerks")}, {}}));
  EXPECT_EQ(*find(name("clerks")), (Principal{name("clerks"), "role", false, false, {name("staff")}, {}}));
  // LOGIN isn't among the attributes, as it already shows in the kind "user" and the login flag; a
  // NOLOGIN role such as clerks has the kind "role".
  EXPECT_EQ(*find(name("bob")),
            (Principal{name("bob"), "user", true, false, {name("admins")}, {"CREATEDB", "NOINHERIT"}}));
  ASSERT_TRUE(find("pg_read_all_data"));
  EXPECT_EQ(find("pg_read_all_data")->kind, "builtin");
  ASSERT_TRUE(find("postgres"));
  EXPECT_TRUE(find("postgres")->superuser);
  // Compares std::string values, so the order expected here is by byte and not by a locale.
  EXPECT_TRUE(std::is_sorted(principals->begin(), principals->end(),
                             [](const Principal& a, const Principal& b) { return a.name < b.name; }));
}

TEST_F(RolesOnPostgres, ExplainsEachPrivilegeTheServerConfirmsOnATable) {
  auto reply = object_grants(table("orders"));
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string object = name("sch") + ".orders";
  EXPECT_EQ(reply->table, object);
  EXPECT_TRUE(reply->notes.empty());
  std::vector<GrantRow> expected;
  // An owner holds all seven table privileges and can pass each on, hence the grantable flag.
  // admins comes first because principals are sorted by name.
  for (const char* privilege : {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"}) {
    expected.push_back({name("admins"), privilege, object, "owner", true, false});
  }
  // Joins the steps of a membership path, nearest role first: alice gets UPDATE through clerks,
  // then staff.
  const std::string arrow = " \u2192 ";
  // bob is NOINHERIT: the server gives him nothing through admins, and his
  // column privilege is no table privilege.
  expected.insert(
      expected.end(),
      {
          {name("alice"), "SELECT", object, "granted on the table", false, false},
          {name("alice"), "INSERT", object, "granted on the table, via " + name("clerks"), true, false},
          {name("alice"), "UPDATE", object, "granted on the table, via " + name("clerks") + arrow + name("staff"),
           false, false},
          {name("clerks"), "INSERT", object, "granted on the table", true, false},
          {name("clerks"), "UPDATE", object, "granted on the table, via " + name("staff"), false, false},
          {name("reader"), "SELECT", object, "member of pg_read_all_data, via pg_read_all_data", false, false},
          {name("staff"), "UPDATE", object, "granted on the table", false, false},
      });
  EXPECT_EQ(own_rows(reply->rows), expected);
}

TEST_F(RolesOnPostgres, ExplainsOwnersDefaultPrivilegesAndPublic) {
  // One table and the rows that alice and bob should have on it.
  struct Case {
    const char* table;
    std::vector<GrantRow> expected;  // of alice and bob
  };
  const std::string sch = name("sch");
  // The three tables differ in where access comes from: a grant to PUBLIC, default privileges that
  // gave clerks SELECT, and none at all. bob gets nothing on "bare" although admins owns it, as he
  // doesn't inherit.
  const Case cases[] = {
      {"menu",
       {{name("alice"), "SELECT", sch + ".menu", "granted to PUBLIC on the table, via PUBLIC", false, false},
        {name("bob"), "SELECT", sch + ".menu", "granted to PUBLIC on the table, via PUBLIC", false, false}}},
      {"later",
       {{name("alice"), "SELECT", sch + ".later", "granted on the table, via " + name("clerks"), false, false}}},
      {"bare", {}},
  };
  for (const Case& table_case : cases) {
    auto reply = object_grants(table(table_case.table));
    ASSERT_TRUE(reply) << reply.error().message;
    std::vector<GrantRow> rows;
    // Other principals hold rows here too, such as reader on each of these tables, so only the two
    // under test are kept.
    for (const GrantRow& row : reply->rows) {
      if (row.principal == name("alice") || row.principal == name("bob")) rows.push_back(row);
    }
    EXPECT_EQ(rows, table_case.expected) << table_case.table;
  }
  // Read once more for all of this test's principals, since the loop looked at alice and bob only.
  auto bare = object_grants(table("bare"));
  ASSERT_TRUE(bare);
  // No access list: the owner's privileges only, and a built-in role's.
  std::vector<GrantRow> owner_only;
  for (const char* privilege : {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"}) {
    owner_only.push_back({name("admins"), privilege, sch + ".bare", "owner", true, false});
  }
  // Membership in pg_read_all_data gives SELECT without any entry on the table itself.
  owner_only.push_back(
      {name("reader"), "SELECT", sch + ".bare", "member of pg_read_all_data, via pg_read_all_data", false, false});
  EXPECT_EQ(own_rows(bare->rows), owner_only);

  // A table that doesn't exist is an error that names it, not an empty list of grants.
  auto missing = object_grants(table("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "table " + sch + ".nope not found");
}

TEST_F(RolesOnPostgres, ListsEverythingOnePrincipalHolds) {
  auto reply = read([&](SqlSession& session) {
    // The whole name is uppercased, prefix included, so the lookup has to ignore case; the reply
    // must still return the name as created.
    return read_principal_grants(session, Engine::postgres, ascii_uppered(name("alice")));
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->principal.name, name("alice"));
  EXPECT_TRUE(reply->statements.empty());
  const std::string sch = name("sch");
  std::vector<GrantRow> own;
  // The test keeps only objects inside its own schema. Other rows, for instance what PUBLIC holds
  // elsewhere on the server, depend on the installation.
  for (const GrantRow& row : reply->rows) {
    if (row.object.starts_with(sch + ".")) own.push_back(row);
  }
  const std::string alice = name("alice");
  // Rows are ordered by distance: alice's own grant, then those through clerks, then through
  // staff, and PUBLIC last. Within clerks, "later" comes before "orders".
  EXPECT_EQ(own, (std::vector<GrantRow>{
                     {alice, "SELECT", sch + ".orders", "granted", false, false},
                     {alice, "SELECT", sch + ".later", "granted, via " + name("clerks"), false, false},
                     {alice, "INSERT", sch + ".orders", "granted, via " + name("clerks"), true, false},
                     {alice, "UPDATE", sch + ".orders", "granted, via " + name("clerks") + " \u2192 " + name("staff"),
                      false, false},
                     {alice, "SELECT", sch + ".menu", "granted to PUBLIC, via PUBLIC", false, false},
                 }));

  // Uses name() and not q(), since no such role is created and nothing must be remembered for
  // dropping.
  auto unknown = read([&](SqlSession& session) { return read_principal_grants(session, Engine::postgres, name("x")); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no role or user named " + name("x"));
}

// A generated script, run on the server, gives exactly the grants it names.
TEST_F(RolesOnPostgres, GeneratedScriptsGrantAndRevokeExactlyWhatTheySay) {
  // Has both a double quote and a space, so a script that leaves the table name unquoted, or its
  // quote undoubled, fails on the server.
  const std::string weird_table = "ta\"b le";
  // The table is quoted directly because q() would record it as a role. It lives in the test's
  // schema and goes with it.
  execute("CREATE TABLE " + q("sch") + "." + quote_ident_double(weird_table) + " (id int)");
  const TableInfo target{name("sch"), weird_table, TableKind::table};
  // Replies show the raw name without quoting, so the expected object is built from the raw parts.
  const std::string object = name("sch") + "." + weird_table;
  // Characters that end a quoted name or string, begin a comment, act as a LIKE wildcard or lie
  // outside ASCII. Each must come back from the catalog unchanged.
  for (const char* base :
       {"q\"uote", "back`tick", "at@host", "pct%_", "sp ace", "\u00fcn\u00efcode", "o'neil", "semi;colon --"}) {
    execute("CREATE ROLE " + q(base) + " NOLOGIN");
    const std::string role = name(base);
    // Returns a value, so it can't use ASSERT_TRUE, which needs a void function; a failed read is
    // reported and gives an empty list. It's called after each script and reads the server afresh.
    auto rows_of_role = [&] {
      auto reply = object_grants(target);
      EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
      std::vector<GrantRow> rows;
      if (reply)
        std::copy_if(reply->rows.begin(), reply->rows.end(), std::back_inserter(rows),
                     [&](const GrantRow& row) { return row.principal == role; });
      return rows;
    };

    // Mixed case is deliberate input: "select" is accepted, and the server's answer shows it as
    // SELECT.
    auto grant = build_grant_script(Engine::postgres, ScriptRequest{"grant", {"select", "INSERT"}, target, role});
    ASSERT_TRUE(grant) << grant.error().message;
    execute(*grant);
    EXPECT_EQ(rows_of_role(), (std::vector<GrantRow>{{role, "SELECT", object, "granted on the table", false, false},
                                                     {role, "INSERT", object, "granted on the table", false, false}}))
        << *grant;

    // Takes back one of the two grants; the SELECT row has to survive, which shows that the script
    // touches nothing but INSERT.
    auto revoke = build_grant_script(Engine::postgres, ScriptRequest{"revoke", {"INSERT"}, target, role});
    ASSERT_TRUE(revoke) << revoke.error().message;
    execute(*revoke);
    EXPECT_EQ(rows_of_role(), (std::vector<GrantRow>{{role, "SELECT", object, "granted on the table", false, false}}))
        << *revoke;
  }
}

// The command frame on the real server: a verified read-only transaction.
TEST_F(RolesOnPostgres, CommandAnswersThroughTheReadOnlyFrame) {
  conn_io_test::TestFolder folder;
  // The command finds its parts through the app's states, so the saved profile, the live
  // connection and the call must agree on the id "pg".
  auto store = std::make_shared<ConnectionStore>(folder.path());
  auto registry = std::make_shared<ConnectionRegistry>();
  ASSERT_TRUE(save_connections_file(store->connections_file(), {conn_io_test::profile("pg", "P")}));
  // A second connection of its own, because the registry takes ownership of it while driver_ is
  // still needed for TearDown.
  auto live = connect_postgres(test::service_connect_params(Engine::postgres, "postgres"));
  ASSERT_TRUE(live);
  // Stored under "main" together with "pg", the same owner and id that the call below passes.
  registry->insert_live_connection(scoped_key_for_owner("main", "pg"), LiveConnection(std::move(*live)));
  TestApp app{roles_commands()};
  // Both states must be registered before app.call, which runs the command against them.
  app.states().manage(store);
  app.states().manage(registry);

  const Reply reply =
      app.call("roles_principal_grants", nlohmann::json{{"id", "pg"}, {"principal", name("clerks")}}.dump(), "main");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  const nlohmann::json body = nlohmann::json::parse(reply.json);
  EXPECT_EQ(body["principal"]["name"], name("clerks"));
  // JSON keys are in camel case, so member_of appears as memberOf; again it lists only the direct
  // role.
  EXPECT_EQ(body["principal"]["memberOf"], nlohmann::json::array({name("staff")}));
  EXPECT_EQ(body["statements"], nlohmann::json::array());
  EXPECT_EQ(body["notes"], nlohmann::json::array());
}

}  // namespace
}  // namespace pelmar

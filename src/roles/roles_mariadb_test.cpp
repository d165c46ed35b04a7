// The grant catalog, listings, reasons and scripts on the MariaDB test
// server: user@host accounts, nested roles, a locked account, column,
// database-pattern and global privileges. Accounts and roles are server-wide,
// so their names carry a prefix of this process's own and are dropped after
// each test, with the database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "dispatch/task_runtime.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/connection_config.hpp"
#include "roles/grant_catalog.hpp"
#include "roles/grant_listings.hpp"
#include "roles/grant_script.hpp"
#include "roles/roles_test_support.hpp"
#include "sql_text/quoting.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

// Works with two connections: admin_ creates and drops accounts and tables, and driver_ has the
// test database as its default and serves the reads. Expected names are built from the same
// prefix, so parallel runs don't see each other's accounts.
class RolesOnMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    // Connects without a default database because the test's own doesn't exist yet.
    auto admin = connect_mysql(test::service_connect_params(Engine::mysql, ""));
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    // Clears what an earlier process with the same id may have left behind. It works this early
    // because admin_ is already set and the drops tolerate missing objects.
    TearDown();
    execute("CREATE DATABASE " + database());
    const std::string t = database() + ".t";
    // Roles, accounts and the table must exist before the grants that name them. The grants build
    // a chain from alice@% over clerks to staff, and give the other accounts one kind of privilege
    // each or a column and a database one, so that every reason text can be told apart.
    const std::vector<std::string> fixture = {
        "CREATE TABLE " + t + " (id INT, price INT)",
        "CREATE ROLE " + role("staff"),
        "CREATE ROLE " + role("clerks"),
        "GRANT " + role("staff") + " TO " + role("clerks"),
        "CREATE USER " + account("alice", "%"),
        "CREATE USER " + account("alice", "localhost"),
        "CREATE USER " + account("lock", "10.0.0.%") + " ACCOUNT LOCK",
        "CREATE USER " + account("pat", "%"),
        "GRANT " + role("clerks") + " TO " + account("alice", "%"),
        "GRANT SELECT ON " + t + " TO " + account("alice", "%"),
        "GRANT INSERT ON " + t + " TO " + role("clerks") + " WITH GRANT OPTION",
        "GRANT UPDATE ON " + t + " TO " + role("staff"),
        "GRANT UPDATE (price) ON " + t + " TO " + account("alice", "localhost"),
        "GRANT DELETE ON " + database() + ".* TO " + account("alice", "localhost"),
        "GRANT SELECT ON *.* TO " + account("lock", "10.0.0.%"),
        "GRANT SELECT ON " + quote_ident_backtick(database_pattern()) + ".* TO " + account("pat", "%"),
    };
    for (const std::string& statement : fixture) execute(statement);
    // The default database makes DATABASE() return the test database, on which the table and
    // column privilege queries filter. The name is passed unquoted, as it is a connection
    // parameter and not SQL.
    auto driver = connect_mysql(test::service_connect_params(Engine::mysql, prefix_ + "db"));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
  }

  void TearDown() override {
    // Without an admin connection nothing was created. This is the case when connecting failed in
    // SetUp.
    if (!admin_) return;
    // Results are ignored here and below, so one failed drop doesn't keep the others from running.
    for (const std::string& statement : cleanup_) (void)admin_->execute(statement);
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database());
    for (const char* base : {"staff", "clerks"}) (void)admin_->execute("DROP ROLE IF EXISTS " + role(base));
    // The host belongs to the account's identity: the two alice accounts are separate and must be
    // dropped one by one.
    for (const auto& [user, host] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "%"}, {"alice", "localhost"}, {"lock", "10.0.0.%"}, {"pat", "%"}}) {
      (void)admin_->execute("DROP USER IF EXISTS " + account(user, host));
    }
  }

  std::string name(std::string_view base) const { return prefix_ + std::string(base); }
  std::string database() const { return quote_ident_backtick(name("db")); }
  // The prefix with its underscores escaped, then any name: covers the database.
  std::string database_pattern() const {
    std::string pattern;
    // In the database part of a GRANT an underscore matches any character, so it is escaped to
    // stand for itself. The prefix pelmar_roles_42_ gives pelmar\_roles\_42\_%, which covers
    // pelmar_roles_42_db.
    for (char byte : prefix_) pattern += byte == '_' ? std::string("\\_") : std::string(1, byte);
    return pattern + "%";
  }
  // A role is named without a host; adding one would name a user account instead.
  std::string role(std::string_view base) const { return quote_mysql_account_part(name(base)); }
  // User and host are quoted apart, because quotes around the whole would make the at sign part of
  // the user name.
  std::string account(std::string_view user, std::string_view host) const {
    return quote_mysql_account_part(name(user)) + "@" + quote_mysql_account_part(host);
  }
  // ASSERT_TRUE needs a void function and leaves just this one when it fails; the calling test or
  // loop carries on.
  void execute(const std::string& statement) {
    auto done = admin_->execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }

  // Runs the body as the commands do, in a read-only transaction on driver_ with a 60-second
  // limit.
  template <class Body>
  auto read(Body body) {
    return run_read_only(runtime_, *driver_, Engine::mysql, std::chrono::seconds(60), body);
  }
  // The server also lists accounts that aren't part of the test, so rows are kept by prefix. Their
  // order is preserved, which lets the comparisons check sorting as well.
  std::vector<GrantRow> own_rows(const std::vector<GrantRow>& rows) const {
    std::vector<GrantRow> own;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(own),
                 [this](const GrantRow& row) { return row.principal.starts_with(prefix_); });
    return own;
  }

  // Drop statements for accounts a test creates beyond the fixture. They run first in TearDown;
  // the call from SetUp finds the list empty.
  std::vector<std::string> cleanup_;
  // The closing underscore keeps process ids apart: pelmar_roles_42_ is no prefix of the names
  // made by process 421.
  std::string prefix_ = "pelmar_roles_" + std::to_string(::getpid()) + "_";
  TaskRuntime runtime_{2, 2};
  std::unique_ptr<SqlDriver> admin_;
  std::unique_ptr<SqlDriver> driver_;
};

TEST_F(RolesOnMariaDb, ListsAccountsAndRolesWithTheirMemberships) {
  auto principals = read([](SqlSession& session) { return read_principals(session, Engine::mysql); });
  ASSERT_TRUE(principals) << principals.error().message;
  std::vector<Principal> own;
  std::copy_if(principals->begin(), principals->end(), std::back_inserter(own),
               [this](const Principal& principal) { return principal.name.starts_with(prefix_); });
  // Memberships are the direct ones: alice@% lists clerks@ but not staff@, which she reaches
  // through it. The locked account can't log in and also carries the attribute. Names are in
  // catalog order, with % sorting before letters.
  EXPECT_EQ(own, (std::vector<Principal>{
                     {name("alice@%"), "user", true, false, {name("clerks@")}, {}},
                     {name("alice@localhost"), "user", true, false, {}, {}},
                     {name("clerks@"), "role", false, false, {name("staff@")}, {}},
                     {name("lock@10.0.0.%"), "user", false, false, {}, {"ACCOUNT LOCK"}},
                     {name("pat@%"), "user", true, false, {}, {}},
                     {name("staff@"), "role", false, false, {}, {}},
                 }));
}

TEST_F(RolesOnMariaDb, ExplainsWhoCanUseATable) {
  auto reply = read([](SqlSession& session) {
    // Without a schema the table is looked up in the connection's default database.
    return read_object_grants(session, Engine::mysql, TableInfo{std::nullopt, "t", TableKind::table});
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->table, "t");
  // Inherited INSERT and UPDATE appear under alice@% with the role that brings them, while the
  // roles keep rows of their own. The pat account gets in through the escaped pattern, which is
  // shown as it was granted. USAGE gives no access to a table and has no row here.
  EXPECT_EQ(own_rows(reply->rows),
            (std::vector<GrantRow>{
                {name("alice@%"), "SELECT", "t", "granted on the table", false, false},
                {name("alice@%"), "INSERT", "t", "granted on the table, via " + name("clerks@"), true, false},
                // MariaDB reports a role's privileges with those of its roles, under the role's own grant option.
                {name("alice@%"), "UPDATE", "t", "granted on the table, via " + name("clerks@"), true, false},
                {name("alice@localhost"), "UPDATE", "t", "granted on column price only", false, false},
                {name("alice@localhost"), "DELETE", "t", "granted on database " + name("db"), false, false},
                {name("clerks@"), "INSERT", "t", "granted on the table", true, false},
                {name("clerks@"), "UPDATE", "t", "granted on the table", true, false},
                {name("lock@10.0.0.%"), "SELECT", "t", "granted on all databases", false, false},
                {name("pat@%"), "SELECT", "t", "granted on database " + database_pattern(), false, false},
                {name("staff@"), "UPDATE", "t", "granted on the table", false, false},
            }));
  ASSERT_FALSE(reply->notes.empty());
  EXPECT_EQ(reply->notes.back(),
            "Grants are read from information_schema as this account sees them (database " + name("db") + ").");
}

TEST_F(RolesOnMariaDb, ListsEverythingOneAccountHoldsWithItsGrantStatements) {
  // The account is asked for in upper case and found all the same; the reply carries the stored
  // spelling.
  auto reply =
      read([&](SqlSession& session) { return read_principal_grants(session, Engine::mysql, name("ALICE@%")); });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->principal.name, name("alice@%"));
  const std::string alice = name("alice@%");
  // Unlike the table view, this listing has UPDATE twice: once from clerks@, grantable, and once
  // along the path to staff@, without the grant option.
  EXPECT_EQ(reply->rows,
            (std::vector<GrantRow>{
                {alice, "USAGE", "all databases", "granted", false, false},
                {alice, "SELECT", "t", "granted", false, false},
                {alice, "INSERT", "t", "granted, via " + name("clerks@"), true, false},
                {alice, "UPDATE", "t", "granted, via " + name("clerks@"), true, false},
                {alice, "UPDATE", "t", "granted, via " + name("clerks@") + " \u2192 " + name("staff@"), false, false},
            }));
  const auto& lines = reply->statements;
  // Looks for one line among the server's statements and leaves the rest uncompared. The server
  // writes names in backticks.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "GRANT SELECT ON `" + name("db") + "`.`t` TO `" + name("alice") + "`@`%`"),
      lines.end());

  // The role is asked for as "clerks@", with its empty host, yet its statement names it without
  // any host.
  auto role_reply =
      read([&](SqlSession& session) { return read_principal_grants(session, Engine::mysql, name("clerks@")); });
  ASSERT_TRUE(role_reply) << role_reply.error().message;
  EXPECT_EQ(role_reply->principal.kind, "role");
  const auto& role_lines = role_reply->statements;
  EXPECT_NE(std::find(role_lines.begin(), role_lines.end(),
                      "GRANT INSERT ON `" + name("db") + "`.`t` TO `" + name("clerks") + "` WITH GRANT OPTION"),
            role_lines.end());
}

// A generated script, run on the server, gives exactly the grants it names.
TEST_F(RolesOnMariaDb, GeneratedScriptsGrantAndRevokeExactlyWhatTheySay) {
  // Holds a backtick, a single quote and a space, so the name breaks the statement unless it is
  // quoted as an identifier with its backtick doubled.
  const std::string weird_table = "ta`b'le x";
  execute("CREATE TABLE " + database() + "." + quote_ident_backtick(weird_table) + " (id INT)");
  const TableInfo target{name("db"), weird_table, TableKind::table};
  struct Grantee {
    std::string user;
    std::optional<std::string> host;  // none: a role
  };
  // The names cover the quoting rules one by one: single quote, backtick, at sign, space,
  // non-ASCII letters and backslash, the last also with a quote and backslash in the host. The
  // entry without a host takes the role path.
  const Grantee principals[] = {
      {"q'uote", "%"},        {"back`tick", "localhost"}, {"at@sign", "%"},          {"sp ace", "10.0.%"},
      {"\u00fcn\u00ef", "%"}, {"back\\slash", "h'o\\st"}, {"ro'le`x", std::nullopt},
  };
  // The table is given with its database here, so rows name it as database.table and not by the
  // table name alone.
  const std::string object = name("db") + "." + weird_table;
  for (const Grantee& principal : principals) {
    const std::string user = name(principal.user);
    const std::string quoted = principal.host ? account(principal.user, *principal.host) : role(principal.user);
    // This is the catalog's unquoted spelling, while quoted is the SQL one. A role ends in a bare
    // at sign, and for at@sign the last at sign is the one that separates the host.
    const std::string grantee = user + "@" + principal.host.value_or("");
    // Registered before the account is created, so that it is dropped even when a later assertion
    // ends the test.
    cleanup_.push_back((principal.host ? "DROP USER IF EXISTS " : "DROP ROLE IF EXISTS ") + quoted);
    execute((principal.host ? "CREATE USER " : "CREATE ROLE ") + quoted);
    // Reads the grants afresh on each call, so the checks see what the server holds after the
    // script. EXPECT is used because ASSERT can't appear in a lambda that returns a value.
    auto rows_of = [&] {
      auto reply = read([&](SqlSession& session) { return read_object_grants(session, Engine::mysql, target); });
      EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
      std::vector<GrantRow> rows;
      if (reply)
        std::copy_if(reply->rows.begin(), reply->rows.end(), std::back_inserter(rows),
                     [&](const GrantRow& row) { return row.principal == grantee; });
      return rows;
    };
    // Privileges are passed in lower case here and in upper case for the revoke; the server's rows
    // show the same names either way.
    auto grant = build_grant_script(Engine::mysql, ScriptRequest{"grant", {"select", "insert"}, target, grantee});
    ASSERT_TRUE(grant) << grant.error().message;
    execute(*grant);
    EXPECT_EQ(rows_of(), (std::vector<GrantRow>{{grantee, "SELECT", object, "granted on the table", false, false},
                                                {grantee, "INSERT", object, "granted on the table", false, false}}))
        << *grant;
    auto revoke = build_grant_script(Engine::mysql, ScriptRequest{"revoke", {"INSERT"}, target, grantee});
    ASSERT_TRUE(revoke) << revoke.error().message;
    execute(*revoke);
    // SELECT must survive: the revoke script names INSERT alone.
    EXPECT_EQ(rows_of(), (std::vector<GrantRow>{{grantee, "SELECT", object, "granted on the table", false, false}}))
        << *revoke;
  }
}

}  // namespace
}  // namespace pelmar

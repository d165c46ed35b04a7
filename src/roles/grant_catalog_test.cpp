// The catalog's text helpers, and the MySQL loader's failure rules on a
// scripted engine: what it may skip, note, or must fail on.
#include "roles/grant_catalog.hpp"
#include "roles/roles_test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/mod/fake_engine.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

// Empty pieces vanish wherever they stand, while a leading space stays part of the name, so " a"
// and "a" are different roles.
TEST(GrantCatalogText, SplitsRoleListsWithoutTrimming) {
  EXPECT_EQ(split_role_list("a,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_role_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_role_list(" a,b"), (std::vector<std::string>{" a", "b"}));
}

TEST(GrantCatalogText, NormalizesMysqlGrantees) {
  // Covers both quote styles and none at all. In 'a@b'@'h' the first @ belongs to the user name
  // and is kept, and spaces around the whole text go. An empty user still keeps its @, giving
  // "@localhost", whereas a grantee without a host gets no @ added.
  const std::pair<const char*, const char*> cases[] = {
      {"'app'@'%'", "app@%"},           {"`app`@`localhost`", "app@localhost"},
      {"app@10.0.0.1", "app@10.0.0.1"}, {"  'a@b'@'h'  ", "a@b@h"},
      {"'reader'", "reader"},           {"''@'localhost'", "@localhost"},
  };
  for (const auto& [grantee, account] : cases) EXPECT_EQ(normalize_mysql_grantee(grantee), account) << grantee;
}

// Checks the two things quoting must do: keep the capital in Sales, and double a quote inside a
// name, so my"s becomes "my""s". A missing schema turns into "public".
TEST(GrantCatalogText, QualifiesForRegclassKeepingSpelling) {
  EXPECT_EQ(qualify_default_schema(TableInfo{std::nullopt, "Sales", TableKind::table}), "\"public\".\"Sales\"");
  EXPECT_EQ(qualify_default_schema(TableInfo{"my\"s", "t", TableKind::view}), "\"my\"\"s\".\"t\"");
}

// Wraps rows in the event sequence of a successful query: columns, rows, done. The single column
// header is the same however wide the rows are, which is enough because the catalog code picks
// cells by position.
FakeAnswer rows_answer(std::vector<ResultRow> rows) {
  return FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"a", "text"}}}},
                     ResultEvent{ResultEvent::Rows{std::move(rows)}}, ResultEvent{ResultEvent::Done{0, 0}}}};
}

// An answer with no events, only an error, standing for a statement the server rejects.
FakeAnswer failing(std::string message) { return FakeAnswer{{}, AppError::query(std::move(message))}; }

// Answers are registered under the full statement text, so a change to a statement in the loader
// needs the same change in its constant here. The columns are user, host, locked and superuser.
constexpr const char* kUsers =
    "SELECT CAST(User AS CHAR), CAST(Host AS CHAR), CAST(account_locked AS CHAR), CAST(Super_priv AS CHAR) FROM "
    "mysql.user ORDER BY 1, 2";
constexpr const char* kEdges =
    "SELECT CAST(FROM_USER AS CHAR), CAST(FROM_HOST AS CHAR), CAST(TO_USER AS CHAR), CAST(TO_HOST AS CHAR) FROM "
    "mysql.role_edges";
// The lock state sits inside a JSON document. Where the join finds no row or the key is absent,
// the comparison is null and IF yields 'N', so the account counts as unlocked. The fifth column,
// is_role, has no counterpart in the MySQL statement.
constexpr const char* kMariadbUsers =
    "SELECT CAST(u.User AS CHAR), CAST(u.Host AS CHAR), IF(JSON_EXTRACT(g.Priv, '$.account_locked') = 'true', 'Y', "
    "'N'), CAST(u.Super_priv AS CHAR), CAST(u.is_role AS CHAR) FROM mysql.user u LEFT JOIN mysql.global_priv g ON "
    "g.User = u.User AND g.Host = u.Host ORDER BY 1, 2";
// Role first, then the member's user and host. The role has no host column, unlike the MySQL
// edges, which give a host for both sides.
constexpr const char* kMariadbEdges =
    "SELECT CAST(Role AS CHAR), CAST(User AS CHAR), CAST(Host AS CHAR) FROM mysql.roles_mapping";
constexpr const char* kUserPrivileges =
    "SELECT GRANTEE, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.USER_PRIVILEGES";
constexpr const char* kSchemaPrivileges =
    "SELECT GRANTEE, TABLE_SCHEMA, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.SCHEMA_PRIVILEGES";
constexpr const char* kTablePrivileges =
    "SELECT GRANTEE, TABLE_NAME, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.TABLE_PRIVILEGES WHERE "
    "TABLE_SCHEMA = DATABASE()";
// Unlike the other three privilege statements this one selects no IS_GRANTABLE, so column grants
// are expected as not grantable.
constexpr const char* kColumnPrivileges =
    "SELECT GRANTEE, TABLE_NAME, COLUMN_NAME, PRIVILEGE_TYPE FROM information_schema.COLUMN_PRIVILEGES WHERE "
    "TABLE_SCHEMA = DATABASE()";

// Scripts a MySQL server on which every read succeeds. A test changes one part by registering
// another answer for the same statement, which then counts instead of the fixture's.
class MysqlCatalogFixture : public ::testing::Test {
 protected:
  MysqlCatalogFixture() {
    engine->answer("SELECT DATABASE()", value_answer("shop"));
    // Holds the odd cells on purpose: a lower-case "y" for superuser and a null lock state,
    // expected to read as superuser and as not locked.
    engine->answer(kUsers, rows_answer({{"app", "%", "N", "N"}, {"locked", "h", "Y", "y"}, {"r", "%", nullptr, "N"}}));
    // "ghost" and "new" have no row in mysql.user, so they can enter the catalog only through
    // these edges, one as a role and the other as a member.
    engine->answer(kEdges, rows_answer({{"r", "%", "app", "%"}, {"ghost", "%", "app", "%"}, {"r", "%", "new", "h"}}));
    engine->answer(kUserPrivileges, rows_answer({{"'locked'@'h'", "super", "YES"}}));
    // The lower-case "yes" is deliberate: the expected grant is not grantable, while the
    // upper-case "YES" rows are. The privilege names are in lower case to show that they come out
    // in upper case.
    engine->answer(kSchemaPrivileges, rows_answer({{"`app`@`%`", "shop", "select", "yes"}}));
    // "only" appears nowhere else, which makes it the account known solely from a privilege row.
    engine->answer(kTablePrivileges,
                   rows_answer({{"'r'@'%'", "t", "insert", "YES"}, {"'only'@'x'", "t", "SELECT", "NO"}}));
    engine->answer(kColumnPrivileges, rows_answer({{"'app'@'%'", "t", "c", "update"}}));
  }

  // Opens a new session for each call and lets it go on return; the catalog is handed back by
  // value. The check is EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a
  // value.
  Result<GrantCatalog> load() {
    auto session = driver.open_session();
    EXPECT_TRUE(session);
    return load_mysql_grant_catalog(**session);
  }

  // Must stay above driver, whose initializer takes this pointer. Both are ready before the
  // constructor body registers its answers.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  FakeSqlDriver driver{engine, SqlEngine::mysql};
};

TEST_F(MysqlCatalogFixture, MergesAccountsRolesAndGrantees) {
  auto catalog = load();
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->database, "shop");
  // Principals come sorted by name, merged from three sources. r@% is a role because an edge
  // grants it, yet can log in because its account row isn't locked. ghost@% is known only as a
  // granted role and cannot log in. new@h and only@x have no account row and are taken for
  // ordinary users able to log in.
  EXPECT_EQ(catalog->principals, (std::vector<Principal>{
                                     {"app@%", "user", true, false, {"r@%", "ghost@%"}, {}},
                                     {"ghost@%", "role", false, false, {}, {}},
                                     {"locked@h", "user", false, true, {}, {"ACCOUNT LOCK"}},
                                     {"new@h", "user", true, false, {"r@%"}, {}},
                                     {"only@x", "user", true, false, {}, {}},
                                     {"r@%", "role", true, false, {}, {}},
                                 }));
  // Grants follow the order of the statements: global, database, table, column. Tables and columns
  // carry no schema here, since those statements already restrict themselves to the current
  // database.
  EXPECT_EQ(catalog->grants, (std::vector<Grant>{
                                 {"locked@h", "SUPER", grant_object::Global{}, true, false},
                                 {"app@%", "SELECT", grant_object::Database{"shop"}, false, false},
                                 {"r@%", "INSERT", grant_object::Table{"t", std::nullopt}, true, false},
                                 {"only@x", "SELECT", grant_object::Table{"t", std::nullopt}, false, false},
                                 {"app@%", "UPDATE", grant_object::Column{"t", "c", std::nullopt}, false, false},
                             }));
  EXPECT_EQ(catalog->notes,
            (std::vector<std::string>{
                "MySQL roles apply only when active (SET ROLE or default roles); \"via\" a role assumes it is active.",
                "Grants are read from information_schema as this account sees them (database shop)."}));
  // No public role is set for MySQL, unlike the PostgreSQL loader.
  EXPECT_FALSE(catalog->public_role);
}

// Both forms of the user statement and both forms of the role statement must fail to get here. The
// unreadable accounts leave a note; the unreadable role edges leave none, and the note on active
// roles is absent as well.
TEST_F(MysqlCatalogFixture, NotesAnUnreadableUserTableAndSkipsMissingRoleEdges) {
  engine->answer(kUsers, failing("SELECT command denied to user"));
  engine->answer(kMariadbUsers, failing("Table 'mysql.global_priv' doesn't exist"));
  engine->answer(kEdges, failing("Table 'mysql.role_edges' doesn't exist"));
  engine->answer(kMariadbEdges, failing("Table 'mysql.roles_mapping' doesn't exist"));
  // With no database selected the name is null, and the note shows an empty place after
  // "database".
  engine->answer("SELECT DATABASE()", value_answer(nullptr));
  auto catalog = load();
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->notes,
            (std::vector<std::string>{
                "This account can't read mysql.user: only the accounts its own privileges mention are listed.",
                "Grants are read from information_schema as this account sees them (database )."}));
  std::vector<std::string> names;
  for (const Principal& principal : catalog->principals) names.push_back(principal.name);
  // Only grantees from the four privilege statements remain. ghost@% and new@h are gone because
  // they were known from the role edges alone.
  EXPECT_EQ(names, (std::vector<std::string>{"app@%", "locked@h", "only@x", "r@%"}));
}

// MariaDB: lock state from global_priv, roles as accounts without a host,
// and role grants from roles_mapping.
TEST_F(MysqlCatalogFixture, ReadsMariadbAccountsAndRolesWhenMysqlTablesAreMissing) {
  engine->answer(kUsers, failing("Unknown column 'account_locked' in 'field list'"));
  engine->answer(kMariadbUsers, rows_answer({{"app", "%", "N", "N", "N"},
                                             {"boss", "h", "Y", "Y", "N"},
                                             {"r", "", "N", "N", "Y"},
                                             {"top", "", "N", "N", "Y"}}));
  // The MySQL statement fails first, so the memberships can come only from roles_mapping. Its
  // second row makes one role a member of another: r@ belongs to top@.
  engine->answer(kEdges, failing("Table 'mysql.role_edges' doesn't exist"));
  engine->answer(kMariadbEdges, rows_answer({{"r", "app", "%"}, {"top", "r", ""}}));
  auto catalog = load();
  ASSERT_TRUE(catalog) << catalog.error().message;
  // A MariaDB role has an empty host and so ends in a bare @, which keeps the role r@ apart from
  // the grantee r@%, listed as a user. locked@h is not locked in this test: the replaced account
  // rows don't mention it, so it is known only from its privilege row.
  EXPECT_EQ(catalog->principals, (std::vector<Principal>{
                                     {"app@%", "user", true, false, {"r@"}, {}},
                                     {"boss@h", "user", false, true, {}, {"ACCOUNT LOCK"}},
                                     {"locked@h", "user", true, false, {}, {}},
                                     {"only@x", "user", true, false, {}, {}},
                                     {"r@", "role", false, false, {"top@"}, {}},
                                     {"r@%", "user", true, false, {}, {}},
                                     {"top@", "role", false, false, {}, {}},
                                 }));
  // The first note is the one on active roles, not the one on an unreadable mysql.user: the
  // MariaDB statement made up for the failed MySQL one.
  EXPECT_EQ(catalog->notes.front(),
            "MySQL roles apply only when active (SET ROLE or default roles); \"via\" a role assumes it is active.");
}

// A privilege read has no fallback: one failure among the four ends the load, and the server's
// message reaches the caller unchanged.
TEST_F(MysqlCatalogFixture, FailsWhenAPrivilegeTableCannotBeRead) {
  engine->answer(kTablePrivileges, failing("no access"));
  auto catalog = load();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message, "no access");
}

constexpr const char* kPgRoles =
    "SELECT r.rolname::text, r.rolcanlogin, r.rolsuper, r.rolinherit, r.rolcreatedb, r.rolcreaterole, "
    "r.rolreplication, r.rolbypassrls, COALESCE((SELECT string_agg(g.rolname::text, ',' ORDER BY g.rolname) "
    "FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid WHERE m.member = r.oid), '') FROM pg_roles r "
    "ORDER BY r.rolname";
// Equals the head, one-table filter and tail that load_postgres_grant_catalog joins when it is
// given a table, and has to follow any edit to those pieces.
constexpr const char* kPgOneTablePermissions =
    "SELECT n.nspname::text, c.relname::text, pg_get_userbyid(c.relowner)::text, COALESCE(g.rolname::text, "
    "'PUBLIC'), a.privilege_type::text, a.is_grantable FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN LATERAL aclexplode(c.relacl) a ON true LEFT JOIN pg_roles g ON g.oid = a.grantee "
    "WHERE c.relkind IN ('r','v','m','p','f') AND c.oid = to_regclass($1) ORDER BY 1, 2 LIMIT 20000";

// Built-in roles by their exact-case prefix, the order of the attribute
// words, owners of relations without an access list, and PUBLIC.
TEST(PostgresGrantCatalog, ReadsRolesAttributesOwnersAndGrants) {
  auto engine = std::make_shared<FakeEngine>();
  engine->answer("SELECT current_database()::text", value_answer("shop"));
  // "PG_admin" differs from the reserved prefix only in case and stays a user. "all" switches on
  // every listed flag and switches inheritance off. "pg_monitor" may log in but is still builtin,
  // since the prefix is tested first, and its null membership cell gives an empty list.
  engine->answer(kPgRoles, rows_answer({{"PG_admin", true, false, true, false, false, false, false, ""},
                                        {"all", false, true, false, true, true, true, true, "a,,b"},
                                        {"pg_monitor", true, false, true, false, false, false, false, nullptr}}));
  // The first row is a relation without an access list: it must add an owner but no grant. The
  // second has a null grantee, which becomes PUBLIC.
  engine->answer(kPgOneTablePermissions, rows_answer({{"Sales", "Bare", "Owner", nullptr, nullptr, nullptr},
                                                      {"s", "t", "o", nullptr, "SELECT", false},
                                                      {"s", "t", "o", "app", "INSERT", true}}));
  FakeSqlDriver driver{engine, SqlEngine::postgres};
  auto session = driver.open_session();
  ASSERT_TRUE(session);
  const TableInfo table{"s", "t", TableKind::table};
  auto catalog = load_grant_catalog(**session, Engine::postgres, &table);
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->database, "shop");
  EXPECT_EQ(catalog->public_role, "PUBLIC");
  EXPECT_EQ(
      catalog->principals,
      (std::vector<Principal>{
          {"PG_admin", "user", true, false, {}, {}},
          {"all", "role", false, true, {"a", "b"}, {"CREATEDB", "CREATEROLE", "REPLICATION", "BYPASSRLS", "NOINHERIT"}},
          {"pg_monitor", "builtin", true, false, {}, {}},
      }));
  // Keys are in lower case while the owner keeps its capital. The two rows for s.t share one
  // entry.
  EXPECT_EQ(catalog->owners, (std::map<std::pair<std::string, std::string>, std::string>{{{"sales", "bare"}, "Owner"},
                                                                                         {{"s", "t"}, "o"}}));
  EXPECT_EQ(catalog->grants, (std::vector<Grant>{{"PUBLIC", "SELECT", grant_object::Table{"t", "s"}, false, false},
                                                 {"app", "INSERT", grant_object::Table{"t", "s"}, true, false}}));
}

TEST(GrantCatalog, RefusesEnginesWithoutGrantsBeforeAnyStatement) {
  auto engine = std::make_shared<FakeEngine>();
  FakeSqlDriver driver{engine, SqlEngine::sqlite};
  auto session = driver.open_session();
  ASSERT_TRUE(session);
  // The engine argument decides the refusal, not the session: the same SQLite session is used for
  // the Redis case below and yields the Redis note.
  auto sqlite = load_grant_catalog(**session, Engine::sqlite);
  ASSERT_FALSE(sqlite);
  EXPECT_EQ(sqlite.error().message, kSqliteRolesNote);
  auto redis = load_grant_catalog(**session, Engine::redis);
  ASSERT_FALSE(redis);
  EXPECT_EQ(redis.error().message, kRedisRolesNote);
  // Checks the order as well as the result: the refusals came before anything was sent to the
  // server.
  EXPECT_TRUE(engine->statements().empty());
}

}  // namespace
}  // namespace pelmar

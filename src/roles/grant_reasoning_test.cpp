// Why a principal holds a privilege, on small catalogs shaped like each
// engine's: owners, superusers, built-in roles, nested roles, PUBLIC, DENY,
// wide grants and MySQL database patterns.
#include "roles/grant_reasoning.hpp"

#include <gtest/gtest.h>

#include "roles/grant_catalog.hpp"

namespace pelmar {
namespace {

using namespace grant_object;

// Only direct memberships go into member_of, here and in role(); reaching further roles is left to
// membership_closure.
Principal user(std::string name, std::vector<std::string> member_of = {}) {
  return Principal{std::move(name), "user", true, false, std::move(member_of), {}};
}
Principal role(std::string name, std::vector<std::string> member_of = {}) {
  return Principal{std::move(name), "role", false, false, std::move(member_of), {}};
}
Principal superuser(std::string name) { return Principal{std::move(name), "user", true, true, {}, {}}; }

// alice reaches staff only through clerks, deep reaches it both directly and through clerks, and
// cyc_a and cyc_b are members of each other. reader belongs to a built-in role, whose privileges
// come from implied_privileges and not from a recorded grant.
GrantCatalog postgres_catalog() {
  GrantCatalog catalog;
  catalog.public_role = "PUBLIC";
  catalog.database = "shop";
  catalog.implied_privileges = {{"pg_read_all_data", {"SELECT"}},
                                {"pg_write_all_data", {"INSERT", "UPDATE", "DELETE"}}};
  catalog.principals = {
      user("alice", {"clerks"}),
      user("bob", {"admins"}),
      role("admins"),
      role("clerks", {"staff"}),
      role("staff"),
      role("cyc_a", {"cyc_b"}),
      role("cyc_b", {"cyc_a"}),
      superuser("root"),
      Principal{"pg_read_all_data", "builtin", false, false, {}, {}},
      user("reader", {"pg_read_all_data"}),
      user("deep", {"clerks", "staff"}),
  };
  // The keys are (schema, table) in lower case because derive_grant_reason lower-cases what it
  // looks up, so a question about Sales.Orders finds the first one. The owner's name is compared
  // ignoring case instead, so "Alice" fits alice.
  catalog.owners = {{{"sales", "orders"}, "admins"}, {{"public", "notes"}, "Alice"}};
  // On sales.orders alice holds SELECT by name, INSERT through clerks and UPDATE through staff,
  // while nothing gives TRUNCATE. The last entry denies root, which has no effect because root is
  // a superuser.
  catalog.grants = {
      {"clerks", "INSERT", Table{"orders", "sales"}, true, false},
      {"alice", "SELECT", Table{"orders", "sales"}, false, false},
      {"staff", "UPDATE", Table{"orders", "sales"}, false, false},
      {"PUBLIC", "SELECT", Table{"menu", "sales"}, false, false},
      {"root", "SELECT", Table{"orders", "sales"}, false, true},
  };
  return catalog;
}

// Carries denials at schema, table and database level. DBO is stored in capitals, so a question
// about dbo depends on names matching in any case. The everyone-role is not among the principals;
// the closure adds it from public_role.
GrantCatalog mssql_catalog() {
  GrantCatalog catalog;
  catalog.public_role = "public";
  catalog.database = "shop";
  catalog.implied_privileges = {
      {"db_owner", {"ALL"}}, {"db_datawriter", {"INSERT", "UPDATE", "DELETE"}}, {"db_datareader", {"SELECT"}}};
  catalog.principals = {
      Principal{"db_datareader", "builtin", false, false, {}, {}},
      Principal{"db_owner", "builtin", false, false, {}, {}},
      Principal{"DBO", "user", true, true, {}, {}},
      role("r"),
      user("u", {"r"}),
      user("boss", {"db_owner"}),
      user("c"),
      user("reader", {"db_datareader"}),
      user("anyone"),
  };
  // u is denied SELECT through r and DELETE by name, and may UPDATE one column. Table takes its
  // name before the schema; Column takes table, column, schema.
  catalog.grants = {
      {"r", "SELECT", Schema{"dbo"}, false, true},
      {"DBO", "SELECT", Table{"t", "dbo"}, false, true},
      {"c", "CONTROL", Schema{"s"}, true, false},
      {"public", "SELECT", Table{"x", "dbo"}, false, false},
      {"u", "UPDATE", Column{"t", "price", "dbo"}, false, false},
      {"u", "DELETE", Database{"shop"}, false, true},
  };
  return catalog;
}

// public_role stays unset, so closures from this catalog end without an everyone-role. The table
// and column grants have no schema, which fits whatever schema is asked about.
GrantCatalog mysql_catalog() {
  GrantCatalog catalog;
  // The database grants are tested against this name. The stored pattern db\_% needs a real
  // underscore and finds one; db1 is neither equal to db_1 nor a pattern that matches it.
  catalog.database = "db_1";
  catalog.principals = {user("g@%"), user("x@%"), user("y@%"), user("c@localhost"), user("m@%", {"r@%"}), role("r@%")};
  catalog.grants = {
      {"g@%", "INSERT", Global{}, false, false},
      {"x@%", "SELECT", Database{"db\\_%"}, true, false},
      {"y@%", "SELECT", Database{"db1"}, false, false},
      {"c@localhost", "UPDATE", Column{"t", "price", std::nullopt}, false, false},
      {"r@%", "DELETE", Table{"t", std::nullopt}, false, false},
      {"x@%", "ALL PRIVILEGES", Table{"wide", std::nullopt}, false, false},
  };
  return catalog;
}

// The catalog is a function pointer, so each case builds a fresh one when the test runs. An empty
// schema optional asks about a table without naming its schema, and an empty expected means that
// nothing explains the privilege.
struct ReasonCase {
  const char* label;
  GrantCatalog (*catalog)();
  const char* principal;
  const char* privilege;
  std::optional<std::string> schema;
  const char* table;
  std::optional<GrantReason> expected;
};

// Each expectation is the whole GrantReason: text, grant option and denial. To follow a case,
// write down the closure. For alice and UPDATE it is alice, clerks, staff, PUBLIC; the grant
// belongs to staff, reached by the path clerks, staff, hence the arrow in the text. For u and
// SELECT it is u, r, public, and the DENY on schema dbo ends the search at r.
const ReasonCase kReasonCases[] = {
    {"a superuser wins even over its own DENY", postgres_catalog, "root", "SELECT", "sales", "orders",
     GrantReason{"superuser", false, false}},
    {"an owner reached through a role", postgres_catalog, "bob", "DELETE", "sales", "orders",
     GrantReason{"owner, via admins", true, false}},
    {"the owning role itself", postgres_catalog, "ADMINS", "SELECT", "Sales", "Orders",
     GrantReason{"owner", true, false}},
    {"owner names match ignoring case", postgres_catalog, "alice", "DELETE", "public", "notes",
     GrantReason{"owner", true, false}},
    {"a grant through one role keeps its grant option", postgres_catalog, "alice", "INSERT", "sales", "orders",
     GrantReason{"granted on the table, via clerks", true, false}},
    {"a grant through nested roles", postgres_catalog, "alice", "UPDATE", "sales", "orders",
     GrantReason{"granted on the table, via clerks \u2192 staff", false, false}},
    {"the shorter of two paths", postgres_catalog, "deep", "UPDATE", "sales", "orders",
     GrantReason{"granted on the table, via staff", false, false}},
    {"a direct grant", postgres_catalog, "alice", "SELECT", "sales", "orders",
     GrantReason{"granted on the table", false, false}},
    {"nothing explains it", postgres_catalog, "alice", "TRUNCATE", "sales", "orders", std::nullopt},
    {"a table in another schema is not covered", postgres_catalog, "alice", "SELECT", "hr", "orders", std::nullopt},
    {"a table asked for without a schema is covered", postgres_catalog, "alice", "SELECT", std::nullopt, "orders",
     GrantReason{"granted on the table", false, false}},
    {"a grant to everyone", postgres_catalog, "bob", "SELECT", "sales", "menu",
     GrantReason{"granted to PUBLIC on the table, via PUBLIC", false, false}},
    {"a member of a built-in role", postgres_catalog, "reader", "SELECT", "hr", "pay",
     GrantReason{"member of pg_read_all_data, via pg_read_all_data", false, false}},
    {"the built-in role itself", postgres_catalog, "pg_read_all_data", "SELECT", "hr", "pay",
     GrantReason{"member of pg_read_all_data", false, false}},
    {"a built-in role implies only its words", postgres_catalog, "reader", "INSERT", "hr", "pay", std::nullopt},
    {"a membership cycle ends", postgres_catalog, "cyc_a", "SELECT", "sales", "orders", std::nullopt},
    {"a DENY through a role", mssql_catalog, "u", "SELECT", "dbo", "t",
     GrantReason{"DENY SELECT on schema dbo, via r", false, true}},
    {"dbo is a superuser in any case", mssql_catalog, "dbo", "SELECT", "dbo", "t",
     GrantReason{"superuser", false, false}},
    {"CONTROL on a schema is a wider grant", mssql_catalog, "c", "SELECT", "s", "t",
     GrantReason{"granted on schema s (as part of a wider grant)", true, false}},
    {"the everyone-role of SQL Server", mssql_catalog, "anyone", "SELECT", "dbo", "x",
     GrantReason{"granted to PUBLIC on the table, via public", false, false}},
    {"a column grant", mssql_catalog, "u", "UPDATE", "dbo", "t",
     GrantReason{"granted on column price only", false, false}},
    {"a DENY on the database", mssql_catalog, "u", "DELETE", "dbo", "t",
     GrantReason{"DENY DELETE on database shop", false, true}},
    {"db_owner implies everything", mssql_catalog, "boss", "ALTER", "dbo", "t",
     GrantReason{"member of db_owner, via db_owner", false, false}},
    {"db_datareader reads", mssql_catalog, "reader", "SELECT", "dbo", "t",
     GrantReason{"member of db_datareader, via db_datareader", false, false}},
    {"a global privilege", mysql_catalog, "g@%", "INSERT", std::nullopt, "t",
     GrantReason{"granted on all databases", false, false}},
    {"a database pattern shows as stored", mysql_catalog, "x@%", "SELECT", std::nullopt, "t",
     GrantReason{"granted on database db\\_%", true, false}},
    {"another database is not covered", mysql_catalog, "y@%", "SELECT", std::nullopt, "t", std::nullopt},
    {"a MySQL column grant", mysql_catalog, "c@localhost", "UPDATE", std::nullopt, "T",
     GrantReason{"granted on column price only", false, false}},
    {"a MySQL role", mysql_catalog, "m@%", "DELETE", std::nullopt, "t",
     GrantReason{"granted on the table, via r@%", false, false}},
    {"ALL PRIVILEGES is a wider grant", mysql_catalog, "x@%", "DELETE", std::nullopt, "wide",
     GrantReason{"granted on the table (as part of a wider grant)", false, false}},
};

// EXPECT_EQ lets the remaining cases run after a mismatch, and the label tells which of them
// failed.
TEST(GrantReason, ExplainsEachPrivilege) {
  for (const ReasonCase& reason_case : kReasonCases) {
    const GrantCatalog catalog = reason_case.catalog();
    EXPECT_EQ(derive_grant_reason(catalog, reason_case.principal, reason_case.privilege, reason_case.schema,
                                  reason_case.table),
              reason_case.expected)
        << reason_case.label;
  }
}

TEST(GrantReason, ClosureIsBreadthFirstEndsCyclesAndAddsTheEveryoneRole) {
  const GrantCatalog catalog = postgres_catalog();
  // cyc_b leads back to cyc_a, which counts as visited from the start, so the walk ends after two
  // roles.
  EXPECT_EQ(membership_closure(catalog, "cyc_a"),
            (std::vector<ClosureEntry>{{"cyc_a", {}}, {"cyc_b", {"cyc_b"}}, {"PUBLIC", {"PUBLIC"}}}));
  // staff keeps the one-step path from deep's own list instead of the longer one through clerks.
  EXPECT_EQ(
      membership_closure(catalog, "deep"),
      (std::vector<ClosureEntry>{{"deep", {}}, {"clerks", {"clerks"}}, {"staff", {"staff"}}, {"PUBLIC", {"PUBLIC"}}}));
  // Unknown names still get themselves and the everyone-role.
  EXPECT_EQ(membership_closure(catalog, "nobody"), (std::vector<ClosureEntry>{{"nobody", {}}, {"PUBLIC", {"PUBLIC"}}}));
  // The name asked for is the everyone-role in another case. It is marked as visited before the
  // walk begins, so it is not added a second time, and its entry keeps the asked spelling and an
  // empty path.
  EXPECT_EQ(membership_closure(catalog, "public"), (std::vector<ClosureEntry>{{"public", {}}}));
}

// An empty path stands for the principal itself, which is why the text comes back unchanged there.
TEST(GrantReason, ViaChainJoinsThePathWithArrows) {
  EXPECT_EQ(append_via_chain("owner", {}), "owner");
  EXPECT_EQ(append_via_chain("granted", {"a", "b"}), "granted, via a \u2192 b");
}

TEST(GrantReason, LikeMatchFollowsMysqlPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Doubled backslashes are C++ escapes: the first pattern is db\_%, whose underscore is literal,
  // so dbx1 fails. A lone _ needs exactly one character, which neither "" nor "ab" has. A
  // backslash that ends a pattern matches a backslash. Capitals are folded on both sides, accented
  // ones included. The last pattern puts many % signs before a b that the text lacks; plain
  // backtracking would try a huge number of splits, while the memo settles each pair of positions
  // once.
  const Case cases[] = {
      {"db\\_%", "db_1", true},
      {"db\\_%", "dbx1", false},
      {"%", "", true},
      {"_", "", false},
      {"_", "a", true},
      {"_", "ab", false},
      {"ab\\", "ab\\", true},
      {"DB%", "Db9", true},
      {"%\u00e9", "CAF\u00c9", true},
      {"a%b%c", "aXbYc", true},
      {"a%b", "a", false},
      {"db1", "db2", false},
      {"pelmar_roles_1\\_%", "pelmar_roles_1_db", true},
      {"\\%", "%", true},
      {"\\%", "x", false},
      {"%%%%%%%%%%%%%%%%%%%%%%%%b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& like_case : cases) {
    EXPECT_EQ(like_match(like_case.pattern, like_case.text), like_case.matches)
        << like_case.pattern << " ~ " << like_case.text;
  }
}

}  // namespace
}  // namespace pelmar

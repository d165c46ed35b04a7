// The listing rows built from a catalog: the server's verdict deciding on
// PostgreSQL, the reasons elsewhere, and everything one principal holds.
#include "roles/grant_listings.hpp"
#include "roles/roles_test_support.hpp"

#include <gtest/gtest.h>

#include "roles/grant_catalog.hpp"

namespace pelmar {
namespace {

using namespace grant_object;

// Four principals around the table s.t: owner owns it, clerk is a member of staff, and staff and
// ghost hold one grant each. Table takes the name before the schema, so Table{"t", "s"} is s.t,
// while the owners key puts the schema first.
GrantCatalog listing_catalog() {
  GrantCatalog catalog;
  catalog.public_role = "PUBLIC";
  catalog.implied_privileges = {{"pg_read_all_data", {"SELECT"}}};
  catalog.principals = {
      {"owner", "user", true, false, {}, {}},
      {"clerk", "user", true, false, {"staff"}, {}},
      {"staff", "role", false, false, {}, {}},
      {"ghost", "user", true, false, {}, {}},
  };
  catalog.owners = {{{"s", "t"}, "owner"}};
  catalog.grants = {{"staff", "SELECT", Table{"t", "s"}, true, false},
                    {"ghost", "INSERT", Table{"t", "s"}, false, false}};
  return catalog;
}

// The verdict map covers seven privileges. ALTER and CONTROL are listed privileges too, and
// ownership would explain both for owner, but a pair missing from the map gives no row, so owner
// ends up with seven.
TEST(GrantListings, PostgresShowsExactlyWhatTheServerConfirms) {
  const GrantCatalog catalog = listing_catalog();
  EffectivePrivileges effective;
  for (const char* privilege : {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"}) {
    effective[{"owner", privilege}] = true;
    effective[{"clerk", privilege}] = std::string(privilege) == "SELECT";
    effective[{"staff", privilege}] = std::string(privilege) == "SELECT";
    // ghost's recorded grant is INSERT but the server confirms only UPDATE, so reason and verdict
    // disagree in both directions.
    effective[{"ghost", privilege}] = std::string(privilege) == "UPDATE";
  }
  std::vector<GrantRow> expected;
  for (const char* privilege : {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"}) {
    expected.push_back({"owner", privilege, "s.t", "owner", true, false});
  }
  // clerk holds nothing by name; the reason comes from staff's grant and takes over its grant
  // option. The comparison checks order as well, which is the catalog's order of principals.
  expected.push_back({"clerk", "SELECT", "s.t", "granted on the table, via staff", true, false});
  expected.push_back({"staff", "SELECT", "s.t", "granted on the table", true, false});
  // The catalog's INSERT is not what the server says; its UPDATE has no recorded reason.
  expected.push_back({"ghost", "UPDATE", "s.t", "inherited (the server says so)", false, false});
  EXPECT_EQ(object_grant_rows(catalog, "s", "t", &effective), expected);
}

// A null `effective` leaves the reasons to decide. For u, SELECT is first explained by u's own
// CONTROL, yet the DENY on r, met later in the closure, replaces it. INSERT keeps the schema grant
// because that is recorded before CONTROL and the first reason stays. CONTROL itself matches
// exactly and so lacks the wider-grant suffix. Membership works one way: r gains nothing from what
// u holds.
TEST(GrantListings, OtherEnginesListWhatTheCatalogExplainsWithDenials) {
  GrantCatalog catalog;
  catalog.public_role = "public";
  catalog.database = "shop";
  catalog.principals = {{"u", "user", true, false, {"r"}, {}}, {"r", "role", false, false, {}, {}}};
  // The two flags that end each grant are the grant option and the denial, in that order.
  catalog.grants = {{"r", "SELECT", Database{"shop"}, false, true},
                    {"u", "INSERT", Schema{"dbo"}, true, false},
                    {"u", "CONTROL", Table{"missing", "dbo"}, true, false}};
  EXPECT_EQ(object_grant_rows(catalog, "dbo", "missing", nullptr),
            (std::vector<GrantRow>{
                {"u", "SELECT", "dbo.missing", "DENY SELECT on database shop, via r", false, true},
                {"u", "INSERT", "dbo.missing", "granted on schema dbo", true, false},
                {"u", "UPDATE", "dbo.missing", "granted on the table (as part of a wider grant)", true, false},
                {"u", "DELETE", "dbo.missing", "granted on the table (as part of a wider grant)", true, false},
                {"u", "TRUNCATE", "dbo.missing", "granted on the table (as part of a wider grant)", true, false},
                {"u", "REFERENCES", "dbo.missing", "granted on the table (as part of a wider grant)", true, false},
                {"u", "TRIGGER", "dbo.missing", "granted on the table (as part of a wider grant)", true, false},
                {"u", "ALTER", "dbo.missing", "granted on the table (as part of a wider grant)", true, false},
                {"u", "CONTROL", "dbo.missing", "granted on the table", true, false},
                {"r", "SELECT", "dbo.missing", "DENY SELECT on database shop", false, true},
            }));
}

// Asks for "boss" while the catalog has "Boss" and the owner "BOSS": matching ignores case, and
// the rows repeat the asked spelling. The closure is boss, db_datareader, r, public, which sets
// the order of the row groups. db_datareader is not among the principals, so it is reached but
// leads no further.
TEST(GrantListings, PrincipalRowsCoverSuperuserRolesOwnershipAndEveryGrant) {
  GrantCatalog catalog;
  catalog.public_role = "public";
  catalog.implied_privileges = {{"db_datareader", {"SELECT"}}};
  catalog.principals = {{"Boss", "user", true, true, {"db_datareader", "r"}, {}}, {"r", "role", false, false, {}, {}}};
  // The empty schema in the first key makes that object read "lone", with no dot.
  catalog.owners = {{{"", "lone"}, "r"}, {{"dbo", "t"}, "BOSS"}};
  catalog.grants = {{"r", "SELECT", Column{"t", "c", "dbo"}, false, false},
                    {"R", "DELETE", Schema{"s"}, false, true},
                    {"public", "SELECT", Global{}, false, false},
                    {"PUBLIC", "INSERT", Database{"d"}, false, false}};
  EXPECT_EQ(principal_grant_rows(catalog, "boss"),
            (std::vector<GrantRow>{
                {"boss", "ALL", "everything", "superuser", true, false},
                {"boss", "ALL", "dbo.t", "owner", true, false},
                {"boss", "SELECT", "every table", "member of db_datareader, via db_datareader", false, false},
                {"boss", "ALL", "lone", "owner, via r", true, false},
                {"boss", "SELECT", "dbo.t (c)", "granted, via r", false, false},
                {"boss", "DELETE", "schema s", "DENY, via r", false, true},
                {"boss", "SELECT", "all databases", "granted to PUBLIC, via public", false, false},
                {"boss", "INSERT", "database d", "granted to PUBLIC, via public", false, false},
            }));
}

// The two functions fed with `rows` take the same mix of allowed and denied entries and keep both;
// one writes a sentence, the other four cells.
TEST(GrantListings, DescribesRowsAndPrincipalsForTheAssistant) {
  const std::vector<GrantRow> rows{{"a", "SELECT", "t", "owner", true, false},
                                   {"b", "DELETE", "t", "DENY DELETE on the table", false, true}};
  EXPECT_EQ(describe_grant_row(rows),
            (std::vector<std::string>{"a can SELECT: owner", "b is DENIED DELETE: DENY DELETE on the table"}));
  EXPECT_EQ(describe_denied_grant(rows),
            (std::vector<std::vector<std::string>>{{"a", "SELECT", "t", "owner"},
                                                   {"b", "DELETE", "t", "DENIED (DENY DELETE on the table)"}}));
  // x has no roles, which shows as a dash in the sentence form and as an empty string in the cell
  // form.
  const std::vector<Principal> principals{{"x", "role", false, false, {}, {}},
                                          {"y", "user", true, true, {"r1", "r2"}, {}}};
  EXPECT_EQ(describe_principal_row(principals),
            (std::vector<std::string>{"x (role) member of: -", "y (user, can log in, superuser) member of: r1, r2"}));
  EXPECT_EQ(describe_grant_rows(principals),
            (std::vector<PrincipalCells>{{"x", "role", false, false, ""}, {"y", "user", true, true, "r1, r2"}}));
}

}  // namespace
}  // namespace pelmar

// Listings and single-table lookups against the fixture database.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_catalog_test_db.hpp"
#include "records/catalog_details.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "support/service_env.hpp"

namespace pelmar::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The kind defaults to an ordinary table, so an expectation spells it out only when the relation
// is something else. A null schema means the name is passed unqualified, as the tests below do for
// employees, cities and answers.
TableInfo table(std::optional<std::string> schema, std::string name, TableKind kind = TableKind::table) {
  return TableInfo{std::move(schema), std::move(name), kind};
}

// TEST_F takes the suite name from this class. It adds nothing to the base fixture, which supplies
// db(), the connection the tests share their lookups on.
class PgListingTest : public PgCatalogTest {};

TEST_F(PgListingTest, ListsRelationsWithTheirKindsButNoPartitions) {
  auto tables = pg_list_tables(db());
  ASSERT_TRUE(tables) << tables.error().message;
  // Vectors compare element by element, so this fixes the order as well as the content: by schema,
  // then by name. An ordinary table in public carries its schema here, unlike in
  // pg_schema_columns. A partition such as measurements_2024 showing up beside its parent would
  // break the equality.
  const std::vector<TableInfo> expected{
      table("crm", "customers"),
      table("crm", "reader_notes"),
      table("crm", "regions"),
      table("public", "answers", TableKind::view),
      table("public", "bookings"),
      table("public", "capitals"),
      table("public", "cities"),
      table("public", "employees"),
      table("public", "measurements", TableKind::partitionedTable),
      table("public", "remote_items", TableKind::foreignTable),
      table("sales", "audit"),
      table("sales", "customers"),
      table("sales", "order_counts", TableKind::materializedView),
      table("sales", "order_lines"),
      table("sales", "order_totals", TableKind::view),
      table("sales", "orders"),
      table("sales", "shipments"),
  };
  EXPECT_EQ(*tables, expected);
}

TEST_F(PgListingTest, ListsOnlyRelationsTheUserHasRightsOn) {
  // The role decides what is listed, so this test needs its own login; db() stays connected as it
  // was.
  std::unique_ptr<PostgresConnection> reader = pgcat_connect(pgcat_database(), pgcat_role("reader"));
  ASSERT_TRUE(reader);
  auto tables = pg_list_tables(*reader);
  ASSERT_TRUE(tables) << tables.error().message;
  // Owner of reader_notes, SELECT on customers, a column privilege on orders.
  EXPECT_EQ(*tables, (std::vector<TableInfo>{table("crm", "reader_notes"), table("sales", "customers"),
                                             table("sales", "orders")}));
}

// The fallback is coarser than the pg_class listing: measurements and remote_items come back as
// plain tables here, where the first test gets partitionedTable and foreignTable. The view keeps
// its kind.
TEST_F(PgListingTest, FallsBackToTheInformationSchemaWhenPgClassIsRefused) {
  std::unique_ptr<PostgresConnection> blind = pgcat_connect(pgcat_database(), pgcat_role("blind"));
  ASSERT_TRUE(blind);
  ::testing::internal::CaptureStderr();
  auto tables = pg_list_tables(*blind);
  // The capture has to end before the ASSERT below. A failed ASSERT returns from the test at once,
  // and a capture still running would make the next CaptureStderr abort the test program.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(*tables, (std::vector<TableInfo>{table("public", "measurements"), table("public", "remote_items"),
                                             table("sales", "order_totals", TableKind::view)}));
  // The whole line is compared, including the reason in parentheses, which is the server's own
  // message. A server set to another message language would fail here.
  EXPECT_EQ(diagnostics,
            "postgres list_tables: pg_class listing unavailable (permission denied for table pg_class); using "
            "information_schema\n");

  ::testing::internal::CaptureStderr();
  auto columns = pg_schema_columns(*blind);
  const std::string column_diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(columns) << columns.error().message;
  // Only the prefix is fixed; the reason after the parenthesis may vary.
  EXPECT_THAT(column_diagnostics, StartsWith("postgres columns_meta: pg_class listing unavailable ("));
  // Fatal on purpose: the lines below index elements 0 and 2, which must exist.
  ASSERT_EQ(columns->size(), 3u);
  // Column metadata reports the public schema as null, while the table listing above names it for
  // the same relation.
  EXPECT_EQ((*columns)[0].schema, std::nullopt);
  EXPECT_EQ((*columns)[0].table, "measurements");
  EXPECT_EQ((*columns)[0].columns, (std::vector<std::string>{"id", "taken", "value"}));
  EXPECT_EQ((*columns)[2].schema, "sales");
  EXPECT_EQ((*columns)[2].columns, (std::vector<std::string>{"customer_id", "total"}));
  EXPECT_TRUE((*columns)[2].column_comments.empty());
}

TEST_F(PgListingTest, GroupsColumnsWithTheirComments) {
  auto columns = pg_schema_columns(db());
  ASSERT_TRUE(columns) << columns.error().message;
  // Looks an entry up by schema and name. Two tables are called customers, so the name alone would
  // not be enough.
  auto entry = [&](const std::optional<std::string>& schema, std::string_view name) {
    auto found = std::find_if(columns->begin(), columns->end(), [&](const TableComments& comments) {
      return comments.schema == schema && comments.table == name;
    });
    // A missing entry becomes an empty TableComments, so the comparison fails with a readable
    // difference instead of dereferencing end().
    return found == columns->end() ? TableComments{} : *found;
  };
  // Four columns but one column comment: the map holds only columns that have one, so id, name and
  // note have no key in it.
  EXPECT_EQ(
      entry("sales", "customers"),
      (TableComments{
          "sales", "customers", {"id", "email", "name", "note"}, "People who buy", {{"email", "Contact address"}}}));
  EXPECT_EQ(entry(std::nullopt, "employees"),
            (TableComments{std::nullopt, "employees", {"id", "manager_id", "positive"}, std::nullopt, {}}));
  // The same 17 relations as in the full listing test; a relation added to the fixture database
  // changes both.
  EXPECT_EQ(columns->size(), 17u);
  EXPECT_THAT(*columns, Not(Contains(Field(&TableComments::schema, std::optional<std::string>("public")))));
  EXPECT_THAT(*columns, Not(Contains(Field(&TableComments::table, "measurements_2024"))));
}

TEST_F(PgListingTest, ListsOtherClientSessions) {
  std::unique_ptr<PostgresConnection> other = pgcat_connect(pgcat_database());
  ASSERT_TRUE(other);
  // An idle backend keeps showing its last statement, so this gives the query check below a known
  // text.
  run_sql(*other, "SELECT 1");
  auto sessions = pg_list_sessions(db());
  ASSERT_TRUE(sessions) << sessions.error().message;
  auto with_id = [&](std::int32_t pid) {
    return std::find_if(sessions->begin(), sessions->end(),
                        [&](const ServerSession& session) { return session.id == std::to_string(pid); });
  };
  // The listing leaves out the session that asks for it.
  EXPECT_EQ(with_id(db().backend_pid()), sessions->end());
  auto found = with_id(other->backend_pid());
  ASSERT_NE(found, sessions->end());
  EXPECT_EQ(found->user, "postgres");
  EXPECT_EQ(found->database, pgcat_database());
  // The host is the client address with its mask, so the test relies on a TCP connection over IPv4
  // loopback; a Unix socket has no such address.
  EXPECT_EQ(found->host, "127.0.0.1/32");
  EXPECT_EQ(found->state, "idle");
  // The duration varies from run to run, so only its presence can be checked.
  EXPECT_TRUE(found->duration_secs.has_value());
  EXPECT_EQ(found->query, "SELECT 1");
}

TEST_F(PgListingTest, ListsDatabasesWithSizesWhereTheUserMayConnect) {
  auto databases = pg_list_databases(db());
  ASSERT_TRUE(databases) << databases.error().message;
  // This compares bytes, so "B" must come before "a". An order following a language's collation
  // could fail here.
  EXPECT_TRUE(std::is_sorted(databases->begin(), databases->end(),
                             [](const DatabaseSize& a, const DatabaseSize& b) { return a.name < b.name; }));
  EXPECT_THAT(*databases, Not(Contains(Field(&DatabaseSize::name, "template1"))));
  auto own = std::find_if(databases->begin(), databases->end(),
                          [](const DatabaseSize& database) { return database.name == pgcat_database(); });
  ASSERT_NE(own, databases->end());
  // A missing size counts as 0 and so fails too, not just an empty one.
  EXPECT_GT(own->size_bytes.value_or(0), 0);

  // The outsider logs in to the postgres database, and the fixture database is looked up from
  // there. It must still be listed, but with a null size, rather than being dropped or failing the
  // whole listing.
  std::unique_ptr<PostgresConnection> outsider = pgcat_connect("postgres", pgcat_role("outsider"));
  ASSERT_TRUE(outsider);
  auto seen = pg_list_databases(*outsider);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_THAT(*seen, Contains(DatabaseSize{pgcat_database(), std::nullopt}));
}

TEST_F(PgListingTest, ListsAndDefinesRoutines) {
  auto functions = pg_list_functions(db());
  ASSERT_TRUE(functions) << functions.error().message;
  // Routines in public are listed without their schema, others with it. These signatures are also
  // the form pg_function_definition accepts below.
  EXPECT_THAT(*functions, Contains("add(integer,integer)"));
  EXPECT_THAT(*functions, Contains("sales.archive_orders(integer)"));
  EXPECT_THAT(*functions, Contains("sales.touch()"));
  EXPECT_THAT(*functions, Not(Contains("my_sum(integer)")));

  struct Case {
    std::string signature;
    std::string starts_with;
  };
  // Only the start of each definition is compared, leaving the body open. The last two rows expect
  // success with empty text: a routine kept out of the listing and one that does not exist look
  // the same to the caller.
  const Case cases[] = {
      {"add(integer,integer)",
       "CREATE OR REPLACE FUNCTION public.add(a integer, b integer)\n RETURNS integer\n LANGUAGE sql\n"},
      {"sales.archive_orders(integer)", "CREATE OR REPLACE PROCEDURE sales.archive_orders(IN days integer)\n"},
      {"my_sum(integer)", ""},
      {"no_such_routine(integer)", ""},
  };
  for (const Case& entry : cases) {
    auto definition = pg_function_definition(db(), entry.signature);
    ASSERT_TRUE(definition) << entry.signature << ": " << definition.error().message;
    EXPECT_THAT(*definition, StartsWith(entry.starts_with)) << entry.signature;
    // Every string starts with the empty string, so the check above proves nothing for these rows;
    // they need an exact comparison.
    if (entry.starts_with.empty()) {
      EXPECT_EQ(*definition, "") << entry.signature;
    }
  }
}

TEST_F(PgListingTest, WritesViewScripts) {
  struct Case {
    TableInfo view;
    std::optional<std::string> script;
  };
  // Materialized views get a plain CREATE because PostgreSQL has no OR REPLACE for them. A null
  // schema leaves the name unqualified, and the scripts end without a semicolon. An unknown view
  // is a success holding null, not an error.
  const Case cases[] = {
      {table("sales", "order_totals", TableKind::view),
       "CREATE OR REPLACE VIEW \"sales\".\"order_totals\" AS\n SELECT orders.customer_id,\n    sum(orders.total) AS "
       "total\n   FROM sales.orders\n  GROUP BY orders.customer_id"},
      {table("sales", "order_counts", TableKind::materializedView),
       "CREATE MATERIALIZED VIEW \"sales\".\"order_counts\" AS\n SELECT orders.status,\n    count(*) AS orders\n   "
       "FROM sales.orders\n  GROUP BY orders.status"},
      {table(std::nullopt, "answers", TableKind::view),
       "CREATE OR REPLACE VIEW \"answers\" AS\n SELECT answer() AS value"},
      {table("sales", "no_such_view", TableKind::view), std::nullopt},
  };
  for (const Case& entry : cases) {
    auto script = pg_view_definition(db(), entry.view);
    // This tests the outer Result only; whether a script was found is the optional inside it,
    // compared next.
    ASSERT_TRUE(script) << entry.view.name << ": " << script.error().message;
    EXPECT_EQ(*script, entry.script) << entry.view.name;
  }
}

TEST_F(PgListingTest, NamesTheServerProduct) {
  auto version = pg_server_version(db());
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->product, "PostgreSQL");
  // Ties the suite to a server of major version 15; only the minor part is free.
  EXPECT_THAT(version->version, StartsWith("15."));
  EXPECT_EQ(version->display, "PostgreSQL " + version->version);
}

TEST_F(PgListingTest, DescribesEmptyPagesAndEstimatesRows) {
  auto columns = pg_catalog_column_briefs(db(), table("sales", "customers"));
  ASSERT_TRUE(columns) << columns.error().message;
  EXPECT_EQ(*columns,
            (std::vector<ColumnBrief>{{"id", "integer"}, {"email", "text"}, {"name", "text"}, {"note", "text"}}));
  auto unqualified = pg_catalog_column_briefs(db(), table(std::nullopt, "employees"));
  ASSERT_TRUE(unqualified) << unqualified.error().message;
  EXPECT_EQ(unqualified->size(), 3u);

  struct Case {
    TableInfo table;
    std::optional<std::int64_t> estimate;
  };
  // Three outcomes to keep apart: a stored estimate (3), 0 when the server has none yet, and null
  // when the table does not exist. A 0 therefore does not prove that a table is empty.
  const Case cases[] = {
      {table("crm", "customers"), 3},
      {table("sales", "customers"), 0},  // never analysed: reltuples is -1
      {table("sales", "no_such_table"), std::nullopt},
  };
  for (const Case& entry : cases) {
    auto estimate = pg_row_estimate(db(), entry.table);
    ASSERT_TRUE(estimate) << entry.table.name << ": " << estimate.error().message;
    EXPECT_EQ(*estimate, entry.estimate) << entry.table.name;
  }
}

TEST_F(PgListingTest, ReadsPrimaryKeysInKeyOrder) {
  struct Case {
    TableInfo table;
    std::vector<std::string> key;
  };
  // Key order matters, so order_id must precede line. A table without a key and a table that does
  // not exist both give an empty list. The schema ending in a double quote checks that such a name
  // is handled as data and does not turn into an SQL error.
  const Case cases[] = {
      {table("sales", "order_lines"), {"order_id", "line"}},
      {table("crm", "regions"), {"code"}},  // INCLUDE (name) is not part of the key
      {table(std::nullopt, "employees"), {"id"}},
      {table(std::nullopt, "cities"), {}},
      {table("sales", "no_such_table"), {}},
      {table("sales\"", "x"), {}},
  };
  for (const Case& entry : cases) {
    auto key = pg_primary_key(db(), entry.table);
    ASSERT_TRUE(key) << entry.table.name << ": " << key.error().message;
    EXPECT_EQ(*key, entry.key) << entry.table.name;
  }
}

TEST_F(PgListingTest, ReadsEnumLabelsByColumn) {
  auto enums = pg_column_enums(db(), table("sales", "orders"));
  ASSERT_TRUE(enums) << enums.error().message;
  // Keyed by column name. The labels are not alphabetical ("low" comes before "high"), so sorting
  // them would break this.
  const std::map<std::string, EnumValues> expected{{"priority", EnumValues{{"low", "high"}, false}},
                                                   {"status", EnumValues{{"new", "paid", "shipped"}, false}}};
  EXPECT_EQ(*enums, expected);
  auto none = pg_column_enums(db(), table("sales", "customers"));
  ASSERT_TRUE(none);
  // Columns of other types get no entry, so a table without enum columns gives an empty map rather
  // than an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(PgListingTest, ListsForeignKeysPointingAtATable) {
  struct Case {
    TableInfo table;
    std::vector<IncomingForeignKey> keys;
  };
  // Each key lists its name, the referencing schema and table, then the referencing and the
  // referenced columns, paired by position. A table that references itself counts as incoming, as
  // employees shows, and its schema is filled in as public although the lookup gave none.
  const Case cases[] = {
      {table("sales", "customers"),
       {{"fk_a", "sales", "audit", {"customer_ref"}, {"id"}},
        {"orders_customer_id_fkey", "sales", "orders", {"customer_id"}, {"id"}}}},
      {table("sales", "order_lines"),
       {{"shipments_line_fk", "sales", "shipments", {"order_id", "line"}, {"order_id", "line"}}}},
      {table(std::nullopt, "employees"),
       {{"employees_manager_id_fkey", "public", "employees", {"manager_id"}, {"id"}}}},
      {table("sales", "shipments"), {}},
  };
  for (const Case& entry : cases) {
    auto keys = pg_incoming_foreign_keys(db(), entry.table);
    ASSERT_TRUE(keys) << entry.table.name << ": " << keys.error().message;
    EXPECT_EQ(*keys, entry.keys) << entry.table.name;
  }
}

}  // namespace
}  // namespace pelmar::test

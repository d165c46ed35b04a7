/*
 * Checks schema comparison against real SQLite files and table snapshots against a stub driver.
 * The round trip writes two schemas to separate files, and the shared helper migrates the first to
 * the second and back again. The row checks run the counting queries on tables which the helper
 * seeds itself. The snapshot test opens no database: its stub fails on chosen tables, which shows
 * what failure is tolerated, what failure ends the read and in which order tables are visited.
 */
#include <gtest/gtest.h>

#include <string>

#include "code_objects/code_objects_test_support.hpp"
#include "code_objects/object_script.hpp"
#include "code_objects/schema_round_trip_test_support.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar {
namespace schema_diff_sqlite_test {

// Read this together with kVariant: a name found in both with different text is a change, a name
// found here only is a drop. In t1 that covers a column type, a default, a generated expression, a
// foreign key action, a check and the column `gone`.
constexpr std::string_view kOriginal = R"(
  CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE);
  CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT DEFAULT 'x', c INTEGER NOT NULL,
    g INTEGER GENERATED ALWAYS AS (c * 2) STORED, p INTEGER REFERENCES parent (id), gone TEXT,
    CHECK (c > 0));
  CREATE UNIQUE INDEX t1_a_u ON t1 (a);
  CREATE INDEX t1_b ON t1 (b);
  CREATE INDEX t1_old ON t1 (c);
  CREATE TABLE selfref (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES selfref (id));
  CREATE TABLE "Weird ""Name""" (id INTEGER);
  CREATE TABLE only_original (id INTEGER);
  CREATE VIEW v1 AS SELECT id FROM t1;
  CREATE TRIGGER trg_old AFTER INSERT ON parent BEGIN SELECT 1; END;
)";

// The quoted names, one a keyword and others with a doubled quote inside, run only if the
// generated statements quote identifiers. The table parent is the same on both sides while its
// trigger differs, so a trigger has to be noticed without a change to its table.
constexpr std::string_view kVariant = R"(
  CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE);
  CREATE TABLE t1 (id INTEGER PRIMARY KEY, a TEXT, b TEXT DEFAULT 'y', c INTEGER NOT NULL,
    g INTEGER GENERATED ALWAYS AS (c * 3) STORED, p INTEGER REFERENCES parent (id) ON DELETE CASCADE,
    CHECK (c > 1));
  CREATE UNIQUE INDEX t1_a_u ON t1 (a) WHERE a IS NOT NULL;
  CREATE INDEX t1_b ON t1 (b DESC);
  CREATE INDEX t1_expr ON t1 (lower(b));
  CREATE TABLE selfref (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES selfref (id), note TEXT);
  CREATE TABLE "Weird ""Name""" (id INTEGER, "Sel""ect" INTEGER);
  CREATE TABLE new_t (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id));
  CREATE TABLE "select" (x INTEGER);
  CREATE VIEW v1 AS SELECT id, c FROM t1;
  CREATE VIEW v2 AS SELECT 1 AS x;
  CREATE TRIGGER trg_new AFTER INSERT ON parent BEGIN SELECT 2; END;
)";

using SchemaDiffOnSqlite = code_objects_test::CodeObjectsFixture;

// The folder is declared before the drivers and therefore outlives them. The last argument, 15, is
// the least number of items the first comparison must find, so a diff that overlooks most changes
// can't pass as an empty round trip.
TEST_F(SchemaDiffOnSqlite, RoundTrip) {
  conn_io_test::TestFolder data;
  const auto original_path = (data.path() / "original.db").string();
  const auto variant_path = (data.path() / "variant.db").string();
  sqlite_testing::write_fixture(original_path, std::string(kOriginal));
  sqlite_testing::write_fixture(variant_path, std::string(kVariant));
  auto original = sqlite_testing::connect_driver(original_path);
  auto variant = sqlite_testing::connect_driver(variant_path);
  ASSERT_TRUE(original && variant);
  round_trip_test::expect_round_trip(app.app().runtime(), *original, *variant, SqlEngine::sqlite, 15);
}

// The helper creates rc_parent and rc_child with a plain CREATE TABLE, so neither may exist in the
// file beforehand. Its orphan query, for example, sees the child keys 1, 2, 3, NULL and 7 against
// parents 1 and 2 and must count 2, as NULL is no orphan.
TEST_F(SchemaDiffOnSqlite, RowChecksCount) {
  conn_io_test::TestFolder data;
  const auto path = (data.path() / "checks.db").string();
  sqlite_testing::write_fixture(path, "");
  auto driver = sqlite_testing::connect_driver(path);
  ASSERT_TRUE(driver);
  round_trip_test::expect_row_checks(*driver, SqlEngine::sqlite);
}

}  // namespace schema_diff_sqlite_test
}  // namespace pelmar

namespace pelmar {
namespace schema_diff_sqlite_test {

// Tables a, view v, b (whose key can't be read) and, optionally, c (whose
// structure can't be read).
class ListedTables : public StubSqlDriver {
 public:
  // With `broken_structure` set, c is listed before d, which leaves a table behind the failing one
  // that must not be read any more.
  explicit ListedTables(bool broken_structure) : broken_structure_(broken_structure) {}
  Result<std::vector<TableInfo>> list_tables() override {
    std::vector<TableInfo> tables = {{"s", "a", TableKind::table},
                                     {"s", "v", TableKind::view},
                                     {"s", "m", TableKind::materializedView},
                                     {"s", "b", TableKind::partitionedTable},
                                     {std::nullopt, "f", TableKind::foreignTable}};
    if (broken_structure_) tables.push_back({"s", "c", TableKind::table});
    tables.push_back({"s", "d", TableKind::table});
    return tables;
  }
  Result<TableStructure> table_structure(const TableInfo& table) override {
    // Recorded before the failure below, so a table whose structure can't be read still appears in
    // `reads`.
    reads.push_back(table.name);
    if (table.name == "c") return fail(AppError::query("relation c is gone"));
    TableStructure structure;
    // Carries the table's name so that a test can tell whether a structure was paired with the
    // right table.
    structure.comment = table.name;
    return structure;
  }
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override {
    if (table.name == "b") return fail(AppError::query("no key for you"));
    return std::vector<std::string>{"id"};
  }
  std::vector<std::string> reads;

 private:
  bool broken_structure_;
};

// The two failures weigh differently. A key that can't be read leaves b in the snapshot with an
// empty key, hence "b:0", while a structure that can't be read fails the whole snapshot with the
// driver's message.
TEST(SnapshotTables, ReadsTablesInOrderAndFailsOnAStructure) {
  ListedTables driver(false);
  auto tables = snapshot_tables(driver);
  ASSERT_TRUE(tables) << tables.error().message;
  std::vector<std::string> names;
  for (const auto& table : *tables) names.push_back(table.table.name + ":" + std::to_string(table.pk.size()));
  // The view v and the materialized view m are left out, while the partitioned table b and the
  // foreign table f stay, in the order the driver listed them.
  EXPECT_EQ(names, (std::vector<std::string>{"a:1", "b:0", "f:1", "d:1"}));
  EXPECT_EQ((*tables)[0].structure.comment, "a");

  ListedTables broken(true);
  auto failed = snapshot_tables(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "relation c is gone");
  // The read stops at c: d is never asked for.
  EXPECT_EQ(broken.reads, (std::vector<std::string>{"a", "b", "f", "c"}));
}

}  // namespace schema_diff_sqlite_test
}  // namespace pelmar

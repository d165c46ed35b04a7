// The script_table command on a real SQLite file: the CREATE scripts of a
// fixture of varied tables recreate the same structures, and the other
// kinds of script and their refusals.
#include "code_objects/table_script_test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::code_objects_test {
namespace {

// Tables after the ones their foreign keys name.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE plain (a INTEGER, b TEXT, c REAL, d BLOB, e NUMERIC);
CREATE TABLE keyed (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT);
CREATE TABLE defaults (id INTEGER NOT NULL PRIMARY KEY, qty INTEGER DEFAULT 0, label TEXT DEFAULT 'none',
  made TEXT DEFAULT CURRENT_TIMESTAMP, neg INTEGER DEFAULT -1);
CREATE TABLE pair_key (a INTEGER NOT NULL, b TEXT NOT NULL, v TEXT, PRIMARY KEY (b, a));
CREATE TABLE named_key (k TEXT NOT NULL, CONSTRAINT pk_named PRIMARY KEY (k));
CREATE TABLE uniques (id INTEGER PRIMARY KEY, email TEXT UNIQUE, x INTEGER, y INTEGER, UNIQUE (x, y));
CREATE TABLE checks (id INTEGER PRIMARY KEY, price REAL CHECK (price > 0), qty INTEGER,
  CONSTRAINT qty_ok CHECK (qty BETWEEN 0 AND 100));
CREATE TABLE generated (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL,
  c TEXT AS (upper(CAST(a AS TEXT))) STORED NOT NULL);
CREATE TABLE collated (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, code TEXT COLLATE RTRIM NOT NULL);
CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT UNIQUE);
CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) ON DELETE CASCADE,
  parent_code TEXT, FOREIGN KEY (parent_code) REFERENCES parent (code) ON UPDATE SET NULL ON DELETE RESTRICT);
CREATE TABLE grandchild (id INTEGER PRIMARY KEY, child_id INTEGER NOT NULL,
  CONSTRAINT fk_child FOREIGN KEY (child_id) REFERENCES child (id) ON DELETE SET DEFAULT);
CREATE TABLE indexed (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT);
CREATE INDEX indexed_a ON indexed (a);
CREATE UNIQUE INDEX indexed_bc ON indexed (b, c DESC);
CREATE INDEX indexed_partial ON indexed (a) WHERE a > 10;
CREATE INDEX indexed_expr ON indexed (lower(b));
CREATE INDEX indexed_sum ON indexed ((a + 1));
CREATE TABLE "odd ""name""" ("col ""q""" INTEGER PRIMARY KEY, "with.dot" TEXT, "x;y" TEXT);
CREATE TABLE "dotted.table" (id INTEGER PRIMARY KEY, v TEXT);
CREATE TABLE "ünïcödé" ("名前" TEXT NOT NULL, "ß" INTEGER DEFAULT 2);
CREATE TABLE typed (a VARCHAR(40), b DECIMAL(10, 2) NOT NULL DEFAULT 0.00, c DOUBLE PRECISION, d DATETIME,
  e BOOLEAN DEFAULT 1);
CREATE TABLE dates (id INTEGER PRIMARY KEY, day DATE NOT NULL DEFAULT '2024-01-01', at TIMESTAMP, big BIGINT);
CREATE TABLE selfref (id INTEGER PRIMARY KEY, up INTEGER REFERENCES selfref (id) ON DELETE SET NULL);
CREATE TABLE strict_table (id INTEGER PRIMARY KEY, v TEXT NOT NULL DEFAULT 'it''s');
)sql";

// Kept in an order that creates each table after the ones its foreign keys name: parent, child,
// grandchild. The round trip drops the list backwards and recreates it forwards, so moving child
// ahead of parent would drop parent while child still refers to it.
const std::vector<std::string> kTables = {
    "plain",        "keyed",        "counted",  "defaults", "pair_key", "named_key",    "uniques",
    "checks",       "dates",        "collated", "parent",   "child",    "grandchild",   "indexed",
    "odd \"name\"", "dotted.table", "ünïcödé",  "typed",    "selfref",  "strict_table", "generated"};

// Gives each test a fresh SQLite file behind the connection "lite" and a Redis connection "kv",
// which is there for the refusal of connections that are not SQL.
class TableScriptsOnSqlite : public TableScriptsFixture {
 protected:
  TableScriptsOnSqlite() {
    // The view and the table oddly are added here and left out of kTables. The script of oddly is
    // a "-- manual" line, which the round trip counts as a failure, and the view is not a table to
    // drop and recreate.
    sqlite_testing::write_fixture(database, std::string(kFixture) + R"sql(
      CREATE VIEW stocked AS SELECT id FROM keyed;
      CREATE TABLE oddly (a "my type", b REAL DEFAULT (1.5 * 2));
    )sql");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite});
    // The connection is registered under the id of the profile saved above, and both point at the
    // same file.
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    connect_redis("kv");
  }

  // Must stay ahead of `database`, whose initializer calls data.path(); members are set up in the
  // order they are declared. Both are ready before the constructor's body writes the fixture.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

TEST_F(TableScriptsOnSqlite, CreateScriptsRecreateEveryFixtureTable) {
  std::vector<TableInfo> tables;
  for (const std::string& name : kTables) tables.push_back(TableInfo{std::nullopt, name, TableKind::table});
  // A second connection to the same file. The scripts come from the command over "lite", while
  // this one reads the structures, drops the tables and runs the scripts, so the command has to
  // work from what is in the file.
  auto driver = sqlite_testing::connect_driver(database.string());
  expect_scripts_recreate("lite", *driver, tables);
}

// Compares whole answers, errors included, so a change of wording or layout in a script shows up
// here.
TEST_F(TableScriptsOnSqlite, AnswersEachKindOrItsRefusal) {
  const TableInfo keyed{std::nullopt, "keyed", TableKind::table};
  const TableInfo view{std::nullopt, "stocked", TableKind::view};
  const TableInfo gone{std::nullopt, "gone", TableKind::table};
  struct Case {
    TableInfo table;
    std::string kind;
    std::string expected;
  };
  // Each case takes a different way through the command. Truncate on SQLite becomes a DELETE
  // without WHERE, since SQLite has no TRUNCATE. In the update of keyed, the key column id moves
  // to the WHERE clause and only name is set. "Select" shows that kinds are case-sensitive, and
  // "explain" that a view with an unknown kind falls through to the last error. The view "nothing"
  // doesn't exist, so the driver has no definition to give.
  const Case cases[] = {
      {keyed, "select", "SELECT \"id\", \"name\"\nFROM \"keyed\";"},
      {keyed, "update", "UPDATE \"keyed\"\nSET\n    \"name\" = <name>\nWHERE \"id\" = <id>;"},
      {keyed, "truncate", "DELETE FROM \"keyed\";"},
      {keyed, "Select", "error: unknown script kind: Select"},
      {keyed, "refresh", "error: only a materialized view can be refreshed (this is a table)"},
      {view, "select", "SELECT \"id\"\nFROM \"stocked\";"},
      {view, "drop", "DROP VIEW IF EXISTS \"stocked\";"},
      {view, "truncate", "error: a view can't be truncated"},
      {view, "create", "CREATE VIEW stocked AS SELECT id FROM keyed;"},
      {view, "explain", "error: unknown script kind: explain"},
      {TableInfo{std::nullopt, "nothing", TableKind::view}, "create",
       "error: the definition of view nothing is not available"},
  };
  // The kind is printed with a failure to tell which case it was.
  for (const Case& test : cases) EXPECT_EQ(script("lite", test.table, test.kind), test.expected) << test.kind;
  // A type the catalog reports oddly loses the table to one comment line.
  EXPECT_EQ(script("lite", TableInfo{std::nullopt, "oddly", TableKind::table}, "create"),
            "-- manual: table oddly definition needs review (unsafe text: column a: unsafe type (not a plain column "
            "type) \u2014 needs review)");
  // The first id has a live connection of the wrong sort and the second has none, and each gets
  // its own message.
  EXPECT_EQ(script("kv", keyed, "select"), "error: not a SQL connection");
  EXPECT_EQ(script("nobody", keyed, "select"), "error: not connected");
  // A table that vanished: the driver's own error, and no script.
  EXPECT_EQ(script("lite", gone, "create"), "error: table gone was not found");
  // Insert goes through the same structure read as create, so the missing table gives the same
  // words.
  EXPECT_EQ(script("lite", gone, "insert"), "error: table gone was not found");
}

}  // namespace
}  // namespace pelmar::code_objects_test

#include "drivers/sqlite/sqlite_structure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "drivers/sqlite/sqlite_definition_text.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "records/catalog_details.hpp"
#include "records/request_test_support.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
namespace {

using namespace sqlite_testing;

// The schema behind the fixture's tests, where each odd form has an expectation somewhere below.
// The key of pair is declared as (b, a) against the table order a, b; child refers to parent and
// keyless without naming columns; one check holds a closing parenthesis inside a string, and
// another stands in a comment and must not be reported. Indexes and triggers are created out of
// name order, so that sorting shows.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT UNIQUE);
CREATE TABLE keyless (a, b);
CREATE TABLE pair (a INTEGER, b TEXT, PRIMARY KEY (b, a)) WITHOUT ROWID;
CREATE TABLE "odd""name" (x INTEGER PRIMARY KEY);
CREATE TABLE child (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES parent ON DELETE CASCADE,
  keyless_a INTEGER REFERENCES keyless,
  pair_a INTEGER,
  pair_b TEXT,
  qty INTEGER NOT NULL DEFAULT 1 CONSTRAINT positive CHECK (qty > 0),
  price REAL CHECK (price >= 0),
  name TEXT COLLATE NOCASE,
  total REAL GENERATED ALWAYS AS (qty * price) VIRTUAL,
  note TEXT CHECK (note <> ')'),
  -- CHECK (commented > 0)
  UNIQUE (pair_a, pair_b),
  FOREIGN KEY (pair_a, pair_b) REFERENCES pair (a, b) ON DELETE NO ACTION ON UPDATE SET NULL
);
CREATE INDEX child_lower_name ON child (lower(name));
CREATE UNIQUE INDEX child_qty_desc ON child (qty DESC, id);
CREATE INDEX child_partial ON child (price) WHERE price > 10;
CREATE INDEX child_name ON child (name);
CREATE INDEX child_plain ON child (qty, price);
CREATE TRIGGER child_b AFTER INSERT ON child BEGIN SELECT 1; END;
CREATE TRIGGER child_a AFTER DELETE ON child BEGIN SELECT 1; END;
CREATE VIEW child_view AS SELECT id, name FROM child;
CREATE TRIGGER child_view_insert INSTEAD OF INSERT ON child_view BEGIN SELECT 1; END;
CREATE VIRTUAL TABLE docs USING fts5(title, body);
)sql";

// Gives each test a fresh driver on its own copy of kSchema. GoogleTest builds a new fixture
// object per test, so nothing a test does to the database reaches another.
class SqliteStructure : public ::testing::Test {
 protected:
  // The file has to be written before the driver connects to it. A fatal failure here makes
  // GoogleTest skip the test body, so the tests use driver_ without checking it again.
  void SetUp() override {
    write_fixture(folder_ / "schema.db", kSchema);
    driver_ = connect_driver((folder_ / "schema.db").string());
    ASSERT_TRUE(driver_);
  }

  // Asks for any name as a plain table, even a view or a name that does not exist, so the driver
  // has to find out for itself what the name is. The error is streamed only when the check fails.
  // A failed read returns an empty structure, which equals the one expected for a missing name,
  // but the failure has been recorded by then, so the test cannot pass on it.
  TableStructure structure_of(std::string name) {
    Result<TableStructure> structure =
        driver_->table_structure(TableInfo{std::nullopt, std::move(name), TableKind::table});
    EXPECT_TRUE(structure) << structure.error().message;
    return structure ? std::move(*structure) : TableStructure{};
  }

  // Declared before driver_ and therefore destroyed after it: the driver on schema.db is gone
  // before the folder object that provided the path.
  TestFolder folder_;
  std::unique_ptr<SqlDriver> driver_;
};

// The key of pair must come back as b, a although the table lists a first. The name odd"name is
// passed raw, with a single quote mark, so the quoting is left to the driver. A table without a
// key, a view and a missing name all give a successful empty list, not an error.
TEST_F(SqliteStructure, PrimaryKeysFollowTheKeyNotTheTable) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"pair", {"b", "a"}}, {"parent", {"id"}}, {"odd\"name", {"x"}},
      {"keyless", {}},      {"child_view", {}}, {"missing", {}},
  };
  for (const auto& [table, expected] : cases) {
    Result<std::vector<std::string>> key = driver_->primary_key(TableInfo{std::nullopt, table, TableKind::table});
    ASSERT_TRUE(key) << table << ": " << key.error().message;
    EXPECT_EQ(*key, expected) << table;
  }
}

// Compares every column of child in table order. A reference without columns takes the target's
// primary key, so REFERENCES parent reads as parent(id), while keyless has no key to offer and
// reads as keyless(). Each column of the two-column reference is paired with its own counterpart,
// pair(a) and pair(b).
TEST_F(SqliteStructure, ColumnsCarryKeysDefaultsAndForeignTargets) {
  const TableStructure child = structure_of("child");
  // Builds an expected column from the properties that vary across the table; extra, generated and
  // collation keep their defaults and are set afterwards on the two columns that need them.
  auto column = [](std::string name, std::string type, bool nullable, std::optional<std::string> default_value,
                   bool is_pk, bool is_computed, std::optional<std::string> foreign_key) {
    StructColumn entry;
    entry.name = std::move(name);
    entry.data_type = std::move(type);
    entry.nullable = nullable;
    entry.default_value = std::move(default_value);
    entry.is_pk = is_pk;
    entry.is_computed = is_computed;
    entry.foreign_key = std::move(foreign_key);
    return entry;
  };
  // The collation and the generated expression come from the table's text, as scripts need them.
  StructColumn total = column("total", "REAL", true, std::nullopt, false, true, std::nullopt);
  total.extra = "GENERATED ALWAYS AS (qty * price) VIRTUAL";
  total.generated = "qty * price";
  StructColumn name = column("name", "TEXT COLLATE NOCASE", true, std::nullopt, false, false, std::nullopt);
  name.collation = "NOCASE";
  // The id column is nullable here although it is the key: SQLite reports NOT NULL only where it
  // is declared. The default of qty is the text 1, not a number.
  EXPECT_EQ(child.columns, (std::vector<StructColumn>{
                               column("id", "INTEGER", true, std::nullopt, true, false, std::nullopt),
                               column("parent_id", "INTEGER", true, std::nullopt, false, false, "parent(id)"),
                               column("keyless_a", "INTEGER", true, std::nullopt, false, false, "keyless()"),
                               column("pair_a", "INTEGER", true, std::nullopt, false, false, "pair(a)"),
                               column("pair_b", "TEXT", true, std::nullopt, false, false, "pair(b)"),
                               column("qty", "INTEGER", false, "1", false, false, std::nullopt),
                               column("price", "REAL", true, std::nullopt, false, false, std::nullopt),
                               name,
                               total,
                               column("note", "TEXT", true, std::nullopt, false, false, std::nullopt),
                           }));
  EXPECT_EQ(child.comment, std::nullopt);
}

TEST_F(SqliteStructure, ForeignKeysComeInDeclarationOrderWithResolvedTargets) {
  const TableStructure child = structure_of("child");
  // In these initialisers the delete action comes before the update action. A NO ACTION that is
  // written out gives no value, the same as a missing clause, so only SET NULL is left on the last
  // key. The target columns of keyless are one empty string, which keeps that list as long as the
  // key's own column list.
  EXPECT_EQ(child.foreign_keys,
            (std::vector<StructForeignKey>{
                {"", {"parent_id"}, std::nullopt, "parent", {"id"}, "CASCADE", std::nullopt},
                {"", {"keyless_a"}, std::nullopt, "keyless", {""}, std::nullopt, std::nullopt},
                {"", {"pair_a", "pair_b"}, std::nullopt, "pair", {"a", "b"}, std::nullopt, "SET NULL"},
            }));
}

// The expected order is by index name, not by creation: child_partial was created before
// child_name but follows it. The index that SQLite makes for UNIQUE (pair_a, pair_b) must not
// appear. Only the indexes with an expression, a condition or a descending member carry their text
// as definition.
TEST_F(SqliteStructure, IndexesAreReadFromPragmasAndTheirText) {
  const TableStructure child = structure_of("child");
  // An index member holds either a column name or an expression; this builds the first kind, and
  // the one expression member below is written out.
  auto named = [](std::string column, bool descending = false) {
    return IndexMember{std::move(column), std::nullopt, descending};
  };
  // The flat column list repeats the expression's text, while the member keeps it apart from
  // column names, so lower(name) cannot be taken for a column.
  StructIndex lower_name{"child_lower_name", {"lower(name)"}, false};
  lower_name.members = {IndexMember{std::nullopt, "lower(name)", false}};
  lower_name.definition = "CREATE INDEX child_lower_name ON child (lower(name))";
  StructIndex by_name{"child_name", {"name"}, false};
  by_name.members = {named("name")};
  // The index text names no collation. The member inherits NOCASE from the column, which is what
  // marks the index, although its text looks as plain as that of child_plain.
  by_name.unscriptable = "per-member collation";
  StructIndex partial{"child_partial", {"price"}, false};
  partial.members = {named("price")};
  // The predicate is the condition alone, without the word WHERE; the full text stays in
  // definition.
  partial.predicate = "price > 10";
  partial.definition = "CREATE INDEX child_partial ON child (price) WHERE price > 10";
  StructIndex plain{"child_plain", {"qty", "price"}, false};
  plain.members = {named("qty"), named("price")};
  StructIndex descending{"child_qty_desc", {"qty", "id"}, true};
  // The direction lives only in the members: the flat list says qty, id and would look the same
  // for an ascending index.
  descending.members = {named("qty", true), named("id")};
  descending.definition = "CREATE UNIQUE INDEX child_qty_desc ON child (qty DESC, id)";
  EXPECT_EQ(child.indexes, (std::vector<StructIndex>{lower_name, by_name, partial, plain, descending}));
}

// The three checks follow the order of the table's text. The last flag is false for positive, the
// only constraint with a written name, and true for the unnamed ones. The text note <> ')' must
// survive whole, so a parenthesis within a string must not end the expression, and the check
// inside the comment must leave no entry.
TEST_F(SqliteStructure, ConstraintsComePrimaryUniqueCheck) {
  const TableStructure child = structure_of("child");
  EXPECT_EQ(child.constraints, (std::vector<StructConstraint>{
                                   {"", ConstraintKind::primary, {"id"}, std::nullopt, true},
                                   {"", ConstraintKind::unique, {"pair_a", "pair_b"}, std::nullopt, true},
                                   {"positive", ConstraintKind::check, {}, "qty > 0", false},
                                   {"", ConstraintKind::check, {}, "price >= 0", true},
                                   {"", ConstraintKind::check, {}, "note <> ')'", true},
                               }));
  // Triggers are sorted by name: child_b was created first but comes second.
  EXPECT_EQ(child.triggers,
            (std::vector<StructTrigger>{{"child_a", "AFTER", "DELETE"}, {"child_b", "AFTER", "INSERT"}}));

  // A unique column constraint is a constraint, not an index; the rowid key
  // is a constraint only.
  const TableStructure parent = structure_of("parent");
  EXPECT_TRUE(parent.indexes.empty());
  EXPECT_EQ(parent.constraints,
            (std::vector<StructConstraint>{{"", ConstraintKind::primary, {"id"}, std::nullopt, true},
                                           {"", ConstraintKind::unique, {"code"}, std::nullopt, true}}));
}

// The structures here are mostly defined by what is absent. The view shows the column id, which is
// the key of child, but is_pk stays false because a view has no key of its own.
TEST_F(SqliteStructure, ViewsVirtualTablesAndMissingNames) {
  const TableStructure view = structure_of("child_view");
  ASSERT_EQ(view.columns.size(), 2U);
  EXPECT_FALSE(view.columns[0].is_pk);
  EXPECT_EQ(view.triggers, (std::vector<StructTrigger>{{"child_view_insert", "INSTEAD OF", "INSERT"}}));
  EXPECT_TRUE(view.indexes.empty() && view.foreign_keys.empty() && view.constraints.empty());

  const TableStructure docs = structure_of("docs");
  // An fts5 table also has hidden columns, one of them named after the table and one named rank. A
  // size of two shows that they are left out.
  ASSERT_EQ(docs.columns.size(), 2U);
  EXPECT_EQ(docs.columns[0].name, "title");
  EXPECT_EQ(docs.columns[1].name, "body");

  // A missing name is a success with every list empty; an error would already have failed inside
  // structure_of.
  EXPECT_EQ(structure_of("missing"), TableStructure{});
  const TableStructure pair = structure_of("pair");
  EXPECT_EQ(pair.constraints,
            (std::vector<StructConstraint>{{"", ConstraintKind::primary, {"b", "a"}, std::nullopt, true}}));
  // The engine's own key index would read as a second, unique index of the key.
  EXPECT_TRUE(pair.indexes.empty());
}

// Read together, each table gets the structure and key it gets alone: in the listed order, and backwards with a
// table named twice, so a parent is read before the child whose key names it without columns.
TEST_F(SqliteStructure, ReadsManyTablesAsEachAlone) {
  auto listed = driver_->list_tables();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<TableInfo> forwards = *listed;
  // The missing name goes second rather than last, so an implementation that dropped it would
  // shift every later result and fail the comparison by position.
  forwards.insert(forwards.begin() + 1, TableInfo{std::nullopt, "missing", TableKind::table});
  std::vector<TableInfo> backwards(forwards.rbegin(), forwards.rend());
  // The first table of the reversed list is added again at its end, so results have to be given
  // per position and not per distinct name.
  backwards.push_back(backwards.front());
  for (const std::vector<TableInfo>& tables : {forwards, backwards}) {
    auto together = driver_->table_snapshots(tables);
    ASSERT_TRUE(together) << together.error().message;
    // Fatal, because the loop below indexes the results with positions from the request.
    ASSERT_EQ(together->size(), tables.size());
    for (std::size_t at = 0; at < tables.size(); ++at) {
      auto key = driver_->primary_key(tables[at]);
      ASSERT_TRUE(key) << tables[at].name;
      EXPECT_EQ((*together)[at].structure, structure_of(tables[at].name)) << tables[at].name;
      EXPECT_EQ((*together)[at].pk, *key) << tables[at].name;
    }
  }
}

// Indexes of every shape, each table with those of one kind: a table whose index texts are all plain is read from
// them, any other from the pragmas, and the two must give the same structure.
constexpr std::string_view kIndexShapes = R"sql(
CREATE TABLE plain (x INTEGER PRIMARY KEY, "Odd ""Name" TEXT, [br] INT, `bt` INT, y REAL,
  g INT GENERATED ALWAYS AS (y * 2) VIRTUAL, fk INT REFERENCES plain (x));
CREATE INDEX plain_many ON plain (X, "Odd ""Name", [br], `bt`);
create unique index if not exists "plain u" on plain(y asc);
CREATE INDEX plain_commented ON plain (/* c, */ y -- d
);
CREATE INDEX plain_generated ON plain (g);
CREATE INDEX plain_binary ON plain (bt COLLATE binary);
CREATE INDEX plain_nocase ON plain (br COLLATE NOCASE);
CREATE TABLE "we""ird t" ("a b" INT, c TEXT);
CREATE UNIQUE INDEX "we""ird i" ON "we""ird t" ("a b", c);
CREATE TABLE MixedCase (v INT);
CREATE INDEX mixed_v ON mixedcase (V);
CREATE TABLE collated (p TEXT COLLATE NOCASE, q TEXT);
CREATE INDEX collated_q ON collated (q);
CREATE TABLE descending (x INT, y INT);
CREATE INDEX descending_xy ON descending (x DESC, y);
CREATE TABLE expression (x TEXT);
CREATE INDEX expression_lower ON expression (lower(x));
CREATE TABLE partial (x INT);
CREATE INDEX partial_x ON partial (x) WHERE x > 0;
CREATE TABLE string_member (x INT);
CREATE INDEX string_member_x ON string_member ('x');
CREATE TABLE repeated (x INT, y INT);
CREATE INDEX repeated_x ON repeated (x, X, y);
CREATE TABLE auto (a TEXT UNIQUE, b TEXT PRIMARY KEY, c INT);
CREATE INDEX auto_c ON auto (c);
CREATE TABLE keyed (k TEXT PRIMARY KEY, v INT, UNIQUE (v, k)) WITHOUT ROWID;
CREATE INDEX keyed_v ON keyed (v);
CREATE TABLE bare_key (k TEXT PRIMARY KEY, v INT) WITHOUT ROWID;
CREATE INDEX bare_key_v ON bare_key (v, k);
CREATE TABLE mixed_shapes (x INT, y INT);
CREATE INDEX mixed_shapes_x ON mixed_shapes (x);
CREATE INDEX mixed_shapes_y ON mixed_shapes (y + 1);
CREATE TABLE unindexed (x INT);
CREATE TRIGGER plain_t AFTER UPDATE ON plain BEGIN SELECT 1; END;
CREATE VIEW plain_v AS SELECT x FROM plain;
ALTER TABLE unindexed ADD COLUMN z TEXT COLLATE NOCASE;
CREATE INDEX unindexed_z ON unindexed (z);
)sql";

// Each table's structure read with the others against the same read alone, which asks the pragmas; the number of
// indexes they hold.
std::size_t expect_snapshots_match_structures(SqlDriver& driver) {
  auto listed = driver.list_tables();
  EXPECT_TRUE(listed) << listed.error().message;
  // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
  // returns one, hence the EXPECT followed by an explicit return. The failure is already recorded
  // when 0 goes back to the caller.
  if (!listed) return 0;
  auto together = driver.table_snapshots(*listed);
  EXPECT_TRUE(together) << together.error().message;
  if (!together || together->size() != listed->size()) return 0;
  std::size_t indexes = 0;
  for (std::size_t at = 0; at < listed->size(); ++at) {
    const TableInfo& table = (*listed)[at];
    Result<TableStructure> alone = driver.table_structure(table);
    EXPECT_TRUE(alone) << table.name << ": " << alone.error().message;
    // One unreadable table has been reported and does not keep the remaining tables from being
    // compared.
    if (!alone) continue;
    // Compared by hand instead of with EXPECT_EQ so that a mismatch prints both structures in full
    // under the table's name, one below the other.
    if ((*together)[at].structure != *alone) {
      ADD_FAILURE() << table.name << "\nread together: " << request_test::compact((*together)[at].structure)
                    << "\nread alone:    " << request_test::compact(*alone);
    }
    // Counted from the single reads. An index lost by both routes alike would compare equal, but
    // the total would then miss the caller's expected number.
    indexes += alone->indexes.size();
  }
  return indexes;
}

TEST(SqliteIndexShapes, IndexesReadFromTheirTextsMatchThePragmas) {
  TestFolder folder;
  write_fixture(folder / "shapes.db", kIndexShapes);
  std::unique_ptr<SqlDriver> driver = connect_driver((folder / "shapes.db").string());
  ASSERT_TRUE(driver);
  // One for each CREATE INDEX in kIndexShapes, six of them on the table plain. The indexes that
  // SQLite adds for UNIQUE and PRIMARY KEY clauses do not count, since they are reported as
  // constraints.
  EXPECT_EQ(expect_snapshots_match_structures(*driver), 20u);
}

// Index texts made at random from spellings of the same columns, collations, orders, expressions and conditions, one
// table each; the engine refuses some, and each it takes reads the same either way.
TEST(SqliteIndexShapes, RandomIndexTextsMatchThePragmas) {
  // The first four rows are spellings of the columns a, B b, c"c and d in differing case and
  // quoting. The last row, number 4, holds members that are not plain stored columns, such as
  // expressions and the generated column e. The picking code relies on this position.
  const std::vector<std::vector<std::string>> spellings = {
      {"a", "A", "\"a\"", "[A]", "`a`"},
      {"\"B b\"", "\"b B\"", "[B b]", "`b b`"},
      {"[c\"c]", "\"c\"\"c\"", "`C\"c`"},
      {"d", "D", "[d]"},
      {"'a'", "a + 1", "lower(a)", "rowid", "\"missing\"", "e"},
  };
  const std::vector<std::string> suffixes = {"",     " COLLATE binary", " COLLATE NOCASE",      " collate \"BINARY\"",
                                             " ASC", " DESC",           " COLLATE nocase DESC", " /* x */ asc"};
  const std::vector<std::string> heads = {"CREATE INDEX", "create unique index", "CREATE INDEX IF NOT EXISTS"};
  TestFolder folder;
  const std::filesystem::path path = folder / "random.db";
  write_fixture(path, "");
  // Statements go through a raw handle because refusals are expected here: a refused text is only
  // a return code other than SQLITE_OK.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The seed is fixed, and the standard defines the output of mt19937 exactly, so the numbers
  // drawn repeat from run to run and a failure can be reproduced.
  std::mt19937 random(115);
  // Takes the remainder directly, as the results of the standard distributions differ between
  // libraries. The list must not be empty, or this divides by zero.
  const auto pick = [&random](const auto& among) { return among[random() % among.size()]; };
  int created = 0;
  for (int table = 0; table < 150; ++table) {
    const std::string name = "\"t" + std::to_string(table) + "\"";
    // Every third table brings a collation of its own to a column.
    std::string sql = "CREATE TABLE " + name + " (a INT, \"B b\" TEXT, [c\"c] TEXT, d TEXT" +
                      (table % 3 == 0 ? " COLLATE NOCASE" : "") + ", e INT AS (a * 2));";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    // Even tables get one index and odd ones two, 225 attempts over 150 tables. The names, such as
    // i7_1, never repeat. This matters for the IF NOT EXISTS head, which would report success for
    // a taken name without creating anything and make the count too high.
    for (int index = 0; index < 1 + table % 2; ++index) {
      std::string text =
          pick(heads) + " \"i" + std::to_string(table) + "_" + std::to_string(index) + "\" ON " + name + " (";
      const int members = 1 + static_cast<int>(random() % 3);
      for (int member = 0; member < members; ++member) {
        if (member > 0) text += ", ";
        // Mostly plain columns, so most tables take their indexes from the texts.
        text += pick(spellings[random() % 8 == 0 ? 4 : random() % 4]) + pick(suffixes);
      }
      text += random() % 10 == 0 ? ") WHERE a > 0" : ")";
      // The table is empty, so a unique index cannot fail on duplicate rows; a refusal here
      // concerns the text itself.
      if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++created;
    }
  }
  // Closed before the driver opens the same file, so the reading side starts with no other
  // connection from this test.
  sqlite3_close(db);
  // Guards against a run in which most texts are refused and little is left to compare.
  ASSERT_GT(created, 150);
  std::unique_ptr<SqlDriver> driver = connect_driver(path.string());
  ASSERT_TRUE(driver);
  // Every index the engine accepted must be found again, whichever route its table is read by.
  EXPECT_EQ(expect_snapshots_match_structures(*driver), static_cast<std::size_t>(created));
}

// Column definitions of every shape: a table whose text is of the plain shape takes its columns from it, any other
// from the pragma, and the two must give the same columns.
constexpr std::string_view kColumnShapes = R"sql(
CREATE TABLE typed (a int, b INTEGER, c Real, d text, e blob, f numeric(12, 2), g varchar( 20 ,  3 ),
  h unsigned   big int, i double precision, j boolean, k date, l, m BIGINT);
CREATE TABLE defaults (a DEFAULT 0, b DEFAULT -1, c DEFAULT - 1, d DEFAULT +3.5, e DEFAULT 'it''s',
  f DEFAULT ( 1 + 2 ), g DEFAULT CURRENT_TIMESTAMP, h DEFAULT current_date, i DEFAULT NULL, j DEFAULT TRUE,
  k DEFAULT (lower('X')));
CREATE TABLE odd_defaults (l DEFAULT x'00', m DEFAULT 1e5, n DEFAULT 0x1F);
CREATE TABLE keyed ("Odd ""Name" text NOT NULL, [br] int, `bt` int CHECK (bt > 0), u TEXT UNIQUE COLLATE nocase,
  CONSTRAINT pk PRIMARY KEY (BT, "Odd ""Name"), UNIQUE (br), CHECK (br <> bt));
CREATE TABLE auto (id INTEGER PRIMARY KEY AUTOINCREMENT, p INT REFERENCES keyed (br) ON DELETE CASCADE ON UPDATE
  SET NULL, q INT CONSTRAINT q_nn NOT NULL, r REFERENCES "we""ird t", s REFERENCES missing (x) ON DELETE SET DEFAULT
  ON UPDATE NO ACTION, FOREIGN KEY (q) REFERENCES typed, FOREIGN KEY (Q, P) REFERENCES keyed ([bt], "Odd ""Name")
  ON UPDATE RESTRICT);
CREATE TABLE "we""ird t" ("a b" INT, c TEXT);
CREATE TABLE generated (a INT, b INT GENERATED ALWAYS AS (a * 2) STORED);
CREATE TABLE without (k TEXT PRIMARY KEY, v INT) WITHOUT ROWID;
CREATE TABLE strict_t (a INTEGER, b TEXT) STRICT;
CREATE TABLE commented (a INT, -- a comment
  b INT /* another */);
CREATE TABLE conflicting (a INT NOT NULL ON CONFLICT REPLACE);
CREATE TABLE quoted_type (a "INT", b 'text');
CREATE TABLE from_select AS SELECT 1 AS a, 'x' AS b;
CREATE TABLE altered (a INT);
ALTER TABLE altered ADD COLUMN b TEXT DEFAULT 'z' NOT NULL;
ALTER TABLE altered RENAME COLUMN a TO "A a";
CREATE VIRTUAL TABLE docs USING fts5(title, body);
)sql";

// The columns and foreign keys of each table in `path` whose text reads as plain against the engine's table_xinfo
// and foreign_key_list; how many such tables there are.
int expect_plain_columns_match_pragma(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns all rows as text, with SQL NULL as an empty optional. Numbers are converted by SQLite,
  // so the expected rows below spell them as strings, "0" and "1".
  const auto rows = [db](const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> result;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto& row = result.emplace_back();
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // SQLite owns this text and may free it at the next step, so it is copied into the row at
        // once.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
      }
    }
    sqlite3_finalize(statement);
    return result;
  };
  int read = 0;
  for (const auto& table : rows("SELECT name, sql FROM sqlite_master WHERE type = 'table'")) {
    const std::optional<PlainTable> plain = read_plain_table(table[1].value_or(""));
    if (!plain) continue;
    ++read;
    std::vector<std::vector<std::optional<std::string>>> columns;
    for (const PlainColumn& column : plain->columns) {
      // Rebuilds a row of table_xinfo: position from 0, name, type, not-null flag, default, place
      // in the key, hidden flag. The position is the number of rows built so far. In the table
      // keyed, bt has key place 1 and Odd "Name place 2, although they stand third and first.
      // Hidden is 0 throughout, because a generated column would show another value there.
      columns.push_back({std::to_string(columns.size()), column.name, column.type, column.not_null ? "1" : "0",
                         column.default_value, std::to_string(column.key_position), "0"});
    }
    const std::string name = standard_string_literal(*table[0]);
    EXPECT_EQ(rows("SELECT * FROM pragma_table_xinfo(" + name + ")"), columns) << *table[1];
    std::vector<std::vector<std::optional<std::string>>> keys;
    for (std::size_t at = 0; at < plain->foreign_keys.size(); ++at) {
      const PlainForeignKey& key = plain->foreign_keys[plain->foreign_keys.size() - 1 - at];
      for (std::size_t seq = 0; seq < key.from.size(); ++seq) {
        keys.push_back({std::to_string(at), std::to_string(seq), key.table, key.from[seq], key.to[seq], key.on_update,
                        key.on_delete, "NONE"});
      }
    }
    EXPECT_EQ(rows("SELECT * FROM pragma_foreign_key_list(" + name + ")"), keys) << *table[1];
  }
  sqlite3_close(db);
  return read;
}

TEST(SqliteColumnShapes, ColumnsReadFromTheirTextsMatchThePragma) {
  TestFolder folder;
  write_fixture(folder / "columns.db", kColumnShapes);
  // typed, defaults, keyed, auto, sqlite_sequence, "we""ird t", from_select (the engine writes its text) and
  // altered; the others are the pragma's.
  EXPECT_EQ(expect_plain_columns_match_pragma(folder / "columns.db"), 8);
  std::unique_ptr<SqlDriver> driver = connect_driver((folder / "columns.db").string());
  ASSERT_TRUE(driver);
  // No CREATE INDEX occurs in kColumnShapes, so the total is zero even though several tables have
  // unique or primary keys; the comparison of the structures is what counts.
  EXPECT_EQ(expect_snapshots_match_structures(*driver), 0u);
}

// Column definitions made at random from spellings of names, types, defaults and constraints; the engine refuses
// some, and each table it takes reads the same either way.
TEST(SqliteColumnShapes, RandomTableTextsMatchThePragma) {
  // '#' stands for the column's number.
  const std::vector<std::string> names = {"a#", "\"B b#\"", "[c\"c#]", "`d#`", "\"e\"\"e#\"", "pr\u00e9nom#", "A#"};
  // The first of each pair is of the plain shape, the second not.
  const std::vector<std::string> types[2] = {
      {"", " int", " INTEGER", " Text", " real", " blob", " varchar(20)", " numeric( 12 , 2 )", " big  int",
       " double precision", " boolean", " date", " float(-3)"},
      {" int key", " \"int\"", " varchar2(8)", " text(x)"}};
  const std::vector<std::string> constraints[2] = {{"",
                                                    " NOT NULL",
                                                    " not null",
                                                    " PRIMARY KEY",
                                                    " primary key autoincrement",
                                                    " UNIQUE",
                                                    " CHECK (1 > 0)",
                                                    " COLLATE nocase",
                                                    " DEFAULT 0",
                                                    " DEFAULT -12.5",
                                                    " default + 1",
                                                    " DEFAULT 'x''y'",
                                                    " DEFAULT (  abs(-1) )",
                                                    " DEFAULT CURRENT_TIME",
                                                    " DEFAULT false",
                                                    " DEFAULT NULL",
                                                    " REFERENCES other (x) ON DELETE SET DEFAULT",
                                                    " REFERENCES other",
                                                    " references \"Other\" ([X]) on update cascade on delete restrict",
                                                    " CONSTRAINT named NOT NULL"},
                                                   {" NOT NULL ON CONFLICT FAIL", " GENERATED ALWAYS AS (1) VIRTUAL",
                                                    " /* c */ NOT NULL", " DEFAULT 1e3", " PRIMARY KEY DESC"}};
  // The empty tail stands twice to double its chance. The trailing -- in the last entry is only a
  // mark that the tail closes the column list itself, and it is cut off before the text is used.
  const std::vector<std::string> tails = {"",
                                          "",
                                          ", PRIMARY KEY (a)",
                                          ", UNIQUE (a)",
                                          ", CHECK (a <> 0)",
                                          ", FOREIGN KEY (a) REFERENCES other",
                                          ", FOREIGN KEY (A, a1) REFERENCES pair ON DELETE CASCADE",
                                          ") WITHOUT ROWID --"};
  TestFolder folder;
  const std::filesystem::path path = folder / "random.db";
  // Both tables serve as reference targets. Their keys are what a reference without columns
  // resolves to, and pair declares its key as (q, p), against its column order, to match the
  // two-column reference among the tails.
  write_fixture(path, "CREATE TABLE other (x INTEGER PRIMARY KEY); CREATE TABLE pair (p, q, PRIMARY KEY (q, p));");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::mt19937 random(115);
  const auto pick = [&random](const auto& among) { return among[random() % among.size()]; };
  // Mostly the plain shape, so most tables take their columns from the texts.
  const auto pick_of = [&](const auto& pair) { return pick(pair[random() % 20 == 0 ? 1 : 0]); };
  int created = 0;
  for (int table = 0; table < 300; ++table) {
    // The first column is always named a, so the tails that mention a have something to refer to.
    std::string sql = "CREATE TABLE t" + std::to_string(table) + " (a" + pick_of(types) + pick_of(constraints);
    // Between one and four further columns. The tail with (A, a1) is accepted only if the column
    // numbered 1 exists and drew the name a# or A#; otherwise the engine refuses the table.
    const int columns = 1 + static_cast<int>(random() % 4);
    for (int column = 0; column < columns; ++column) {
      std::string name = pick(names);
      // The number keeps names within a table distinct, so a refusal does not come from a repeated
      // column.
      name.replace(name.find('#'), 1, std::to_string(column));
      sql += ", " + name + pick_of(types) + pick_of(constraints) + pick_of(constraints);
    }
    std::string tail = pick(tails);
    // An ordinary tail still needs the closing parenthesis of the column list; the marked one
    // loses its last two characters and gets none.
    sql += tail.ends_with("--") ? tail.substr(0, tail.size() - 2) : tail + ")";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++created;
  }
  sqlite3_close(db);
  ASSERT_GT(created, 100);
  // More than a third of the accepted tables must read as plain, or the random texts would hardly
  // test that route. The count is taken over the whole file, including other and pair.
  EXPECT_GT(expect_plain_columns_match_pragma(path), created / 3);
  std::unique_ptr<SqlDriver> driver = connect_driver(path.string());
  ASSERT_TRUE(driver);
  // The returned number of indexes is of no interest here; mismatches are reported inside the
  // call.
  expect_snapshots_match_structures(*driver);
}

TEST(SqliteSchemaColumns, ListsEveryTableAndViewWithItsColumns) {
  std::unique_ptr<SqlDriver> empty = connect_driver(":memory:");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->schema_columns()->empty());

  ASSERT_TRUE(empty->execute("CREATE TABLE b (x, y AS (x + 1)); CREATE TABLE a (z); CREATE VIEW v AS SELECT z FROM a"));
  Result<std::vector<TableComments>> columns = empty->schema_columns();
  ASSERT_TRUE(columns);
  auto entry = [](std::string table, std::vector<std::string> names) {
    TableComments comments;
    comments.table = std::move(table);
    comments.columns = std::move(names);
    return comments;
  };
  EXPECT_EQ(*columns, (std::vector<TableComments>{entry("a", {"z"}), entry("b", {"x"}), entry("v", {"z"})}));
}

}  // namespace
}  // namespace pelmar

// Table structure and incoming foreign keys read from the test MariaDB on a
// small schema: a generated column, a two-column foreign key, comments,
// prefix, descending and fulltext indexes, a check, a trigger.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

// Builds the small schema through the admin connection and reads it back through a driver of its
// own, opened on the same database.
class MysqlStructureTest : public my_test::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the statements below would run with no admin connection.
    if (IsSkipped() || HasFatalFailure()) return;
    // The two-column primary key is what fk_person refers to, so this table has to exist before
    // the next one.
    exec("CREATE TABLE people (a INT, b INT, name VARCHAR(40), PRIMARY KEY (a, b)) COMMENT 'who'");
    // The backtick inside the table's name makes the test cover quoting: in generated SQL it must
    // come out doubled.
    exec(
        "CREATE TABLE `or``ders` (id INT AUTO_INCREMENT PRIMARY KEY, pa INT, pb INT, qty INT NOT NULL DEFAULT 1 "
        "COMMENT 'how many', total INT AS (qty * 2) STORED, note TEXT, label VARCHAR(20) DEFAULT 'x', "
        "CONSTRAINT fk_person FOREIGN KEY (pa, pb) REFERENCES people (a, b) ON DELETE CASCADE ON UPDATE NO ACTION, "
        "CONSTRAINT qty_positive CHECK (qty > 0), "
        "UNIQUE KEY plain_unique (label), KEY by_prefix (label(10), qty DESC), FULLTEXT KEY words (note))");
    // The trigger assigns a column to itself, so it exists for the catalog without altering any
    // row.
    exec("CREATE TRIGGER stamp BEFORE INSERT ON `or``ders` FOR EACH ROW SET NEW.qty = NEW.qty");
    auto driver = connect_mysql(my_test::server_params(database_));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
  }
  // Only the name is filled in; the other members keep their defaults.
  static TableInfo named(std::string name) {
    TableInfo info;
    info.name = std::move(name);
    return info;
  }
  std::unique_ptr<SqlDriver> driver_;
};

// Covers each part of a structure on the one table that has them all, using its name unquoted as a
// caller would give it.
TEST_F(MysqlStructureTest, ReadsColumnsKeysIndexesChecksAndTriggers) {
  auto structure = driver_->table_structure(named("or`ders"));
  ASSERT_TRUE(structure) << structure.error().message;

  ASSERT_EQ(structure->columns.size(), 7u);
  const StructColumn& id = structure->columns[0];
  EXPECT_TRUE(id.is_pk);
  EXPECT_EQ(id.extra, "AUTO_INCREMENT");
  // Each column of the composite key shows its own partner, pa with a and pb with b.
  EXPECT_EQ(structure->columns[1].foreign_key, "people(a)");
  EXPECT_EQ(structure->columns[2].foreign_key, "people(b)");
  const StructColumn& qty = structure->columns[3];
  EXPECT_FALSE(qty.nullable);
  EXPECT_EQ(qty.default_value, "1");
  EXPECT_EQ(qty.comment, "how many");
  const StructColumn& total = structure->columns[4];
  EXPECT_TRUE(total.is_computed);
  // The expression of a generated column is carried in extra, so it must not appear as a default
  // as well.
  EXPECT_EQ(total.default_value, std::nullopt);
  ASSERT_TRUE(total.extra);
  EXPECT_TRUE(total.extra->starts_with("GENERATED ALWAYS AS (")) << *total.extra;
  EXPECT_TRUE(total.extra->ends_with(") STORED")) << *total.extra;
  // The quotes belong to the expected value: a text default is kept as an SQL literal, while the
  // number above is bare.
  EXPECT_EQ(structure->columns[6].default_value, "'x'");

  ASSERT_EQ(structure->foreign_keys.size(), 1u);
  const StructForeignKey& key = structure->foreign_keys[0];
  EXPECT_EQ(key.name, "fk_person");
  EXPECT_EQ(key.columns, (std::vector<std::string>{"pa", "pb"}));
  // people lives in the same database, so no schema is recorded.
  EXPECT_EQ(key.ref_schema, std::nullopt);
  EXPECT_EQ(key.ref_table, "people");
  EXPECT_EQ(key.ref_columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(key.on_delete, "CASCADE");
  // NO ACTION was written in the CREATE TABLE and is reported as no rule at all.
  EXPECT_EQ(key.on_update, std::nullopt);

  // The server adds the foreign key's own index, fk_person.
  ASSERT_EQ(structure->indexes.size(), 4u);
  // Indexes arrive sorted by name: by_prefix, fk_person, plain_unique, words. The primary key is
  // not among them.
  const StructIndex& prefix = structure->indexes[0];
  EXPECT_EQ(prefix.name, "by_prefix");
  // The display form shows the prefix length but no direction; that is found in the members and
  // the definition.
  EXPECT_EQ(prefix.columns, (std::vector<std::string>{"label(10)", "qty"}));
  EXPECT_EQ(prefix.members.at(0).prefix, 10);
  EXPECT_EQ(prefix.members.at(0).column, "label");
  EXPECT_FALSE(prefix.unique);
  // MariaDB before 10.8 records no descending key parts; accept either.
  const std::string tail = prefix.members.at(1).descending ? "`qty` DESC)" : "`qty`)";
  EXPECT_EQ(prefix.definition, "CREATE INDEX `by_prefix` ON `or``ders` (`label`(10), " + tail);
  EXPECT_EQ(structure->indexes[1].columns, (std::vector<std::string>{"pa", "pb"}));
  const StructIndex& unique = structure->indexes[2];
  EXPECT_EQ(unique.name, "plain_unique");
  EXPECT_TRUE(unique.unique);
  // A unique index over whole columns needs no definition, as its name, columns and unique flag
  // say everything.
  EXPECT_EQ(unique.definition, std::nullopt);
  const StructIndex& words = structure->indexes[3];
  EXPECT_EQ(words.kind, "FULLTEXT");
  EXPECT_EQ(words.definition, "CREATE FULLTEXT INDEX `words` ON `or``ders` (`note`)");

  ASSERT_EQ(structure->constraints.size(), 2u);
  // The primary key comes before the checks because the driver appends it first.
  EXPECT_EQ(structure->constraints[0].name, "PRIMARY");
  EXPECT_EQ(structure->constraints[0].columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(structure->constraints[0].system_named);
  EXPECT_EQ(structure->constraints[1].name, "qty_positive");
  EXPECT_EQ(structure->constraints[1].kind, ConstraintKind::check);
  EXPECT_TRUE(structure->constraints[1].expression);
  EXPECT_EQ(structure->constraints[1].unscriptable, std::nullopt);

  ASSERT_EQ(structure->triggers.size(), 1u);
  EXPECT_EQ(structure->triggers[0].name, "stamp");
  EXPECT_EQ(structure->triggers[0].timing, "BEFORE");
  EXPECT_EQ(structure->triggers[0].event, "INSERT");
  // This table was created without a comment, which must read as none and not as an empty text.
  EXPECT_EQ(structure->comment, std::nullopt);
}

// The two-column key must come back in key order, and a table that doesn't exist is a success with
// nothing in it.
TEST_F(MysqlStructureTest, CommentAndMissingTable) {
  auto people = driver_->table_structure(named("people"));
  ASSERT_TRUE(people) << people.error().message;
  EXPECT_EQ(people->comment, "who");
  EXPECT_EQ(people->constraints.at(0).columns, (std::vector<std::string>{"a", "b"}));

  auto missing = driver_->table_structure(named("absent"));
  ASSERT_TRUE(missing) << missing.error().message;
  // Comparing with a default-built structure catches any part that would be filled in for an
  // unknown name.
  EXPECT_EQ(*missing, TableStructure{});
}

// MariaDB names checks per table: every table's first unnamed check is
// CONSTRAINT_1, and two tables may name one alike.
TEST_F(MysqlStructureTest, ChecksAreTheTablesOwnWhereOthersAreNamedAlike) {
  // Both unnamed checks are called CONSTRAINT_1. Joined by name alone, each table would get both
  // clauses and the size check below would see 2 instead of 1.
  exec("CREATE TABLE low (n INT, CHECK (n > 0))");
  exec("CREATE TABLE high (n INT, CHECK (n < 100))");
  exec("CREATE TABLE small (n INT, CONSTRAINT bound CHECK (n < 10))");
  exec("CREATE TABLE large (n INT, CONSTRAINT bound CHECK (n > 1000))");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"low", "> 0"}, {"high", "< 100"}, {"small", "< 10"}, {"large", "> 1000"}};
  for (const auto& [table, clause] : cases) {
    auto structure = driver_->table_structure(named(table));
    ASSERT_TRUE(structure) << structure.error().message;
    ASSERT_EQ(structure->constraints.size(), 1u) << table;
    const StructConstraint& check = structure->constraints[0];
    EXPECT_EQ(check.kind, ConstraintKind::check) << table;
    ASSERT_TRUE(check.expression) << table;
    // Only the end of the clause is compared, because the server may write the column's name in
    // its own way, with quotes for example.
    EXPECT_TRUE(check.expression->ends_with(clause)) << table << ": " << *check.expression;
  }
}

// Read with the statements of the whole database, each table gets what it
// gets alone: checks named alike in two tables, a column collated apart
// from its table, an unknown name.
TEST_F(MysqlStructureTest, ReadsManyTablesAsEachAlone) {
  exec("CREATE TABLE low (n INT, CHECK (n > 0))");
  exec("CREATE TABLE high (n INT, CHECK (n < 100))");
  exec(
      "CREATE TABLE words (w VARCHAR(10) COLLATE utf8mb4_bin, v VARCHAR(10)) DEFAULT CHARSET utf8mb4 COLLATE "
      "utf8mb4_general_ci");
  auto listed = driver_->list_tables();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<TableInfo> tables = *listed;
  // Reversing the list and placing an unknown name second makes the requested order differ from
  // the listed one, so rows given to the wrong position would show up.
  std::reverse(tables.begin(), tables.end());
  tables.insert(tables.begin() + 1, named("absent"));
  // Two tables from SetUp, three created here and the absent one make six.
  ASSERT_EQ(tables.size(), 6u);
  auto together = driver_->table_snapshots(tables);
  ASSERT_TRUE(together) << together.error().message;
  ASSERT_EQ(together->size(), tables.size());
  for (std::size_t at = 0; at < tables.size(); ++at) {
    auto structure = driver_->table_structure(tables[at]);
    // The key is also read through primary_key, a separate driver call, to check the snapshot's
    // own copy of it.
    auto key = driver_->primary_key(tables[at]);
    ASSERT_TRUE(structure && key) << tables[at].name;
    EXPECT_EQ((*together)[at].structure, *structure) << tables[at].name;
    EXPECT_EQ((*together)[at].pk, *key) << tables[at].name;
  }
  auto words = driver_->table_structure(named("words"));
  ASSERT_TRUE(words);
  // Only the column whose collation differs from the table's default names it; the other stays
  // plain.
  EXPECT_EQ(words->columns.at(0).data_type, "varchar(10) COLLATE utf8mb4_bin");
  EXPECT_EQ(words->columns.at(1).data_type, "varchar(10)");
}

// Two tables refer to people with two columns each, so four catalog rows must fold into two keys.
TEST_F(MysqlStructureTest, IncomingForeignKeysGroupByConstraint) {
  exec("CREATE TABLE visits (x INT, y INT, CONSTRAINT fk_visit FOREIGN KEY (x, y) REFERENCES people (a, b))");
  auto incoming = driver_->incoming_foreign_keys(named("people"));
  ASSERT_TRUE(incoming) << incoming.error().message;
  // The order is fixed by the query's sort on table name, which puts or`ders before visits.
  const std::vector<IncomingForeignKey> expected = {
      {"fk_person", std::nullopt, "or`ders", {"pa", "pb"}, {"a", "b"}},
      {"fk_visit", std::nullopt, "visits", {"x", "y"}, {"a", "b"}},
  };
  EXPECT_EQ(*incoming, expected);
  // visits refers to another table but nothing refers to it, so the direction of the lookup
  // matters here.
  auto none = driver_->incoming_foreign_keys(named("visits"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace pelmar

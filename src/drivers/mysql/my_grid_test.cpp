// The grid against the test MariaDB: listing, pages with filters and sort,
// changesets applied whole or not at all, execute and explain.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_driver.hpp"
#include "drivers/mysql/my_session.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/catalog_details.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Gives the tests a database with a three-row table and a view over it, and a driver connected to
// that database. The table's name holds a backtick, so a statement that fails to double it when
// quoting breaks here. Tests change data through exec and driver_ alike, and check the outcome
// with value.
class MysqlGridTest : public my_test::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A skip or fatal failure in the base class only leaves the base's own SetUp, so it has to be
    // asked about here, before statements are run.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE `we``ird` (id INT PRIMARY KEY, name VARCHAR(20), kind ENUM('a','b') NOT NULL DEFAULT 'a')");
    exec("INSERT INTO `we``ird` VALUES (1, 'one', 'a'), (2, 'two', 'b'), (3, 'three', 'a')");
    exec("CREATE VIEW names AS SELECT name FROM `we``ird`");
    auto driver = connect_mysql(my_test::server_params(database_));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
  }
  TableInfo table() const {
    TableInfo info;
    // The name as the catalog has it, with one backtick; doubling it is left to the driver.
    info.name = "we`ird";
    return info;
  }
  std::unique_ptr<SqlDriver> driver_;
};

TEST_F(MysqlGridTest, ListsTablesAndReadsFilteredSortedPages) {
  auto tables = driver_->list_tables();
  ASSERT_TRUE(tables) << tables.error().message;
  ASSERT_EQ(tables->size(), 2u);
  // The listing comes by name, so the view "names" stands before the table "we`ird", and tables
  // and views share one list.
  EXPECT_EQ((*tables)[0].name, "names");
  EXPECT_EQ((*tables)[0].kind, TableKind::view);
  EXPECT_EQ((*tables)[1].kind, TableKind::table);

  FetchOptions options;
  options.limit = 10;
  // The flag asks for descending order: of the names with a "t", "two" comes before "three", which
  // ascending order would turn round. "one" is filtered out.
  options.sort = Sort{"name", true};
  options.filters = {RowFilter{"name", FilterOp::contains, "t"}};
  auto page = driver_->fetch_rows(table(), options);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows, (std::vector<std::vector<Json>>{{2, "two", "b"}, {3, "three", "a"}}));
  EXPECT_EQ(page->columns.at(2).data_type, "ENUM");
  EXPECT_EQ(page->query.find('\n'), std::string::npos);
  EXPECT_NE(page->query.find("`we``ird`"), std::string::npos) << page->query;

  // The filter text has to arrive as a value. If its quote ended the literal, OR 1=1 would let all
  // three rows through instead of none.
  options.filters = {RowFilter{"name", FilterOp::contains, "' OR 1=1 -- "}};
  auto none = driver_->fetch_rows(table(), options);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->rows.empty());
  // A page without rows still describes its three columns. The type then reads as the full column
  // type with its width, where the page with rows gave the bare type name.
  ASSERT_EQ(none->columns.size(), 3u);
  EXPECT_EQ(none->columns.at(0).data_type, "int(11)");

  auto key = driver_->primary_key(table());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, std::vector<std::string>{"id"});
  auto enums = driver_->column_enums(table());
  ASSERT_TRUE(enums);
  ASSERT_EQ(enums->count("kind"), 1u);
  EXPECT_EQ(enums->at("kind").values, (std::vector<std::string>{"a", "b"}));
}

// One changeset with an update of row 1, a delete and an insert without values. The old name is
// the value the caller believes the row holds, and a delete_id of 99 matches no row, which makes
// the changeset conflict.
Changeset edit(Json update_old_name, Json delete_id) {
  Changeset changeset;
  changeset.updates.push_back(RowUpdate{{{"id", 1}}, {CellChange{"name", std::move(update_old_name), "it's \\ new"}}});
  changeset.deletes.push_back(RowDelete{{{"id", std::move(delete_id)}}});
  changeset.inserts.push_back({});
  return changeset;
}

TEST_F(MysqlGridTest, ChangesetsApplyWholeOrRollBack) {
  // The insert in edit gives no values, so the id has to come from the server; the fixture's plain
  // primary key has no default to offer.
  exec("ALTER TABLE `we``ird` MODIFY id INT AUTO_INCREMENT");
  const auto texts = driver_->changeset_sql(table(), edit("one", 2));
  // One text for each change, in the order update, delete, insert, whatever order the changeset
  // was filled in.
  ASSERT_EQ(texts.size(), 3u);
  // A text with a backslash goes as its bytes, which read the same whatever NO_BACKSLASH_ESCAPES says.
  EXPECT_TRUE(texts[0].starts_with("UPDATE `we``ird` SET `name` = _utf8mb4 X'69742773205c206e6577'")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("DELETE FROM `we``ird`")) << texts[1];
  EXPECT_EQ(texts[2], "INSERT INTO `we``ird` () VALUES ()");

  // A delete that finds no row rolls back the update before it.
  auto conflict = driver_->apply_changeset(table(), edit("one", 99));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_TRUE(conflict.error().message.starts_with("row changed externally (")) << conflict.error().message;
  // The update on its own would have succeeded, so finding the old name here shows that it was
  // undone along with the failed delete.
  EXPECT_EQ(value("SELECT name FROM `we``ird` WHERE id = 1"), "one");

  auto applied = driver_->apply_changeset(table(), edit("one", 2));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->updated, 1u);
  EXPECT_EQ(applied->deleted, 1u);
  EXPECT_EQ(applied->inserted, 1u);
  EXPECT_EQ(value("SELECT name FROM `we``ird` WHERE id = 1"), "it's \\ new");
  // Three rows, less the deleted one, plus the inserted one.
  EXPECT_EQ(value("SELECT COUNT(*) FROM `we``ird`"), "3");

  // Writing the values a row already holds still counts as hitting it.
  Changeset same;
  same.updates.push_back(RowUpdate{{{"id", 3}}, {CellChange{"name", "three", "three"}}});
  auto unchanged = driver_->apply_changeset(table(), same);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  EXPECT_EQ(unchanged->updated, 1u);

  // The same changeset has just been applied, so only the flag can be the reason for this refusal.
  driver_->set_read_only(true);
  auto refused = driver_->apply_changeset(table(), same);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kWritesBlocked);
}

TEST_F(MysqlGridTest, ExecuteAndExplain) {
  // The procedure both updates and selects, so CALL answers with a result set followed by a final
  // status. The driver has to get through both for the call to succeed and the connection to stay
  // usable.
  ASSERT_TRUE(driver_->execute("CREATE PROCEDURE bump() BEGIN UPDATE `we``ird` SET id = id + 10; SELECT 1; END"));
  ASSERT_TRUE(driver_->execute("CALL bump()"));
  // The ids 1, 2 and 3 became 11, 12 and 13, so the procedure ran exactly once.
  EXPECT_EQ(value("SELECT MIN(id) FROM `we``ird`"), "11");
  auto bad = driver_->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  // 1146 is the server's number for a table that doesn't exist; it has to survive the conversion
  // to an AppError.
  EXPECT_EQ(mysql_error_number(bad.error()), 1146);

  // The statement already starts with a lower-case explain. The query that comes back has a single
  // EXPLAIN in upper case, not a second one put before the first.
  auto plan = driver_->explain("explain SELECT * FROM `we``ird` WHERE id = 11");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->query, "EXPLAIN SELECT * FROM `we``ird` WHERE id = 11");
  EXPECT_FALSE(plan->rows.empty());
  // The rows of a plan aren't rows of a table, so no total is given for them.
  EXPECT_FALSE(plan->total_estimate.has_value());
}

TEST_F(MysqlGridTest, ListingsOfTheServerAndItsDatabase) {
  // Only id gets a comment, so the comment map checked below has one entry, while the column list
  // still names body.
  exec("CREATE TABLE notes (id INT COMMENT 'the key', body TEXT) COMMENT 'kept notes'");
  exec("CREATE FUNCTION twice(x INT) RETURNS INT RETURN x * 2");
  auto comments = driver_->schema_columns();
  ASSERT_TRUE(comments) << comments.error().message;
  const auto notes = std::ranges::find(*comments, std::string("notes"), &TableComments::table);
  ASSERT_NE(notes, comments->end());
  EXPECT_EQ(notes->columns, (std::vector<std::string>{"id", "body"}));
  EXPECT_EQ(notes->table_comment, "kept notes");
  EXPECT_EQ(notes->column_comments, (std::map<std::string, std::string>{{"id", "the key"}}));

  auto functions = driver_->list_functions();
  ASSERT_TRUE(functions);
  EXPECT_EQ(*functions, std::vector<std::string>{"twice"});
  auto definition = driver_->function_definition("twice");
  ASSERT_TRUE(definition);
  EXPECT_NE(definition->find("RETURN x * 2"), std::string::npos) << *definition;
  // An unknown function is a successful read with an empty text, not an error, so callers have to
  // check for the empty text.
  auto missing = driver_->function_definition("nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  TableInfo view;
  view.name = "names";
  auto view_text = driver_->view_definition(view);
  ASSERT_TRUE(view_text) << view_text.error().message;
  EXPECT_TRUE(view_text->value_or("").starts_with("CREATE")) << view_text->value_or("");

  auto databases = driver_->list_databases();
  ASSERT_TRUE(databases);
  EXPECT_NE(std::ranges::find(*databases, database_, &DatabaseSize::name), databases->end());
  auto sessions = driver_->list_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_FALSE(sessions->empty());
  EXPECT_FALSE(sessions->front().id.empty());

  // An empty name, an inner blank, a backtick and a semicolon are each refused with the driver's
  // own message rather than a server error.
  for (std::string_view bad : {"", "a b", "x`y", "name;drop"}) {
    auto refused = driver_->create_database(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "invalid database name");
  }
  const std::string extra = database_ + "_x";
  // Blanks around a name are trimmed, unlike the inner one refused above: the database created is
  // the bare name that the next line looks up.
  ASSERT_TRUE(driver_->create_database("  " + extra + " "));
  EXPECT_EQ(value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + extra + "'"), "1");
  // The extra database isn't the fixture's own, so the test drops it itself, which also covers
  // drop_database.
  ASSERT_TRUE(driver_->drop_database(extra));
  EXPECT_EQ(value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + extra + "'"), "0");
}

}  // namespace
}  // namespace pelmar

// apply_changeset through the command against a real SQLite database file:
// a good changeset lands whole, a bad one changes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/grid_edit_commands.hpp"
#include "commands/test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

// The rows of `sql` as "a|b|c" lines, read with the plain SQLite API.
std::vector<std::string> rows_of(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A second, read-only connection sees what has been committed to the file, so an edit left in an
  // open transaction of the driver would not show up in these rows.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (column > 0) row += "|";
      const unsigned char* text = sqlite3_column_text(statement, column);
      // SQLite gives a null pointer for a NULL column. Spelling it out keeps NULL apart from an
      // empty text, which leaves nothing between the bars.
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// gtest builds a new object for each test, so every test starts with its own folder, database
// file, saved profile and live connection, and edits made by one test cannot reach another.
class GridEditOnSqlite : public ::testing::Test {
 protected:
  GridEditOnSqlite() {
    app.states().manage(store);
    app.states().manage(registry);
    // STRICT makes SQLite refuse a text in the INTEGER column instead of storing it as it is,
    // which the wrong-type case below depends on. The doubled quote is SQL escaping, so row 3
    // holds it's.
    sqlite_testing::write_fixture(database, R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, data BLOB) STRICT;
      INSERT INTO items VALUES (1, 'bolt', 10, X'00ff'), (2, 'nut', 20, NULL), (3, 'it''s', 30, NULL);)");
    EXPECT_TRUE(save_connections_file(store->connections_file(), {profile("lite", "File", Engine::sqlite)}));
    auto driver = sqlite_testing::connect_driver(database.string());
    // The connection is registered for the owner "main" and the profile id "lite". The id sent by
    // apply() and the one in the saved profile have to be the same "lite".
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"), LiveConnection(std::move(driver)));
  }

  // The changeset has to be well-formed JSON, since Json::parse throws otherwise and the command
  // is never called.
  Reply apply(const std::string& changeset) {
    const Json arguments = {{"id", "lite"},
                            {"table", {{"schema", nullptr}, {"name", "items"}, {"kind", "table"}}},
                            {"changeset", Json::parse(changeset)}};
    return app.call("apply_changeset", arguments.dump());
  }
  // hex() turns the blob into comparable text, 00ff becoming 00FF, and gives an empty text for a
  // NULL blob. That is why row 2 ends in a bare bar, while a NULL qty reads as NULL.
  std::vector<std::string> items() {
    return rows_of(database, "SELECT id, name, qty, hex(data) FROM items ORDER BY id");
  }

  // Members are initialised in the order of declaration, so folder has to stay first: the database
  // path and the store are both built from its path.
  conn_io_test::TestFolder folder;
  std::filesystem::path database = folder.path() / "shop.db";
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  TestApp app{grid_edit_commands()};
  const std::vector<std::string> original = {"1|bolt|10|00FF", "2|nut|20|", "3|it's|30|"};
};

TEST_F(GridEditOnSqlite, AppliesAGoodChangesetWhole) {
  const Reply reply = apply(R"({
    "updates": [{"pk": {"id": 1}, "changes": [{"column": "qty", "old": 10, "new": 11},
                                             {"column": "data", "old": "AP8=", "new": "0x0A1B"}]},
                {"pk": {"id": 3}, "changes": [{"column": "name", "old": "it's", "new": "it''s \\ ok"}]}],
    "deletes": [{"pk": {"id": 2}}],
    "inserts": [{"name": "washer", "qty": 5}, {"id": 9, "name": "x"}],
    "binaryColumns": ["data"]})");
  EXPECT_EQ(reply.json, R"({"updated":2,"inserted":2,"deleted":1})");
  // The old value AP8= is base64 for the bytes 00 FF, so it matches the stored blob although the
  // new one is written as hex. The name keeps both quotes and a single backslash, since a value is
  // stored literally. The washer has no id and gets 4, one above the highest id 3; it would get 10
  // if the row with id 9 went in first.
  EXPECT_EQ(items(), (std::vector<std::string>{"1|bolt|11|0A1B", "3|it''s \\ ok|30|", "4|washer|5|", "9|x|NULL|"}));
}

// Each case joins a valid change of row 1, qty 10 to 12, with one statement that fails, so
// unchanged rows mean that the valid part was undone too.
TEST_F(GridEditOnSqlite, RollsBackEverythingWhenOneStatementFails) {
  struct Case {
    std::string name;
    std::string changeset;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a row that vanished",
       R"({"updates": [{"pk": {"id": 1}, "changes": [{"column": "qty", "old": 10, "new": 12}]},
                       {"pk": {"id": 99}, "changes": [{"column": "qty", "old": 1, "new": 2}]}],
           "deletes": [], "inserts": [{"name": "new"}]})",
       ErrorKind::conflictOnCommit, "row changed externally (id=99)"},
      {"an unknown column",
       R"({"updates": [{"pk": {"id": 1}, "changes": [{"column": "qty", "old": 10, "new": 12}]}],
           "deletes": [{"pk": {"id": 3}}], "inserts": [{"name": "new", "nope": 1}]})",
       ErrorKind::queryError, "table items has no column named nope"},
      {"a value of the wrong type",
       R"({"updates": [{"pk": {"id": 1}, "changes": [{"column": "qty", "old": 10, "new": 12}]},
                       {"pk": {"id": 2}, "changes": [{"column": "qty", "old": 20, "new": "lots"}]}],
           "deletes": [], "inserts": []})",
       ErrorKind::queryError, "cannot store TEXT value in INTEGER column items.qty"},
  };
  // The cases share one database. A change that survived one of them would fail its own check of
  // the rows and also upset the next, which again expects the old qty of 10.
  for (const Case& test : cases) {
    const Reply reply = apply(test.changeset);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << test.name;
    const Json error = Json::parse(reply.json);
    EXPECT_EQ(error["kind"], error_kind_name(test.kind)) << test.name << ": " << reply.json;
    EXPECT_EQ(error["message"], test.message) << test.name;
    EXPECT_EQ(items(), original) << test.name;
  }
}

TEST_F(GridEditOnSqlite, RefusesAnEditOfAValueChangedBehindTheGridsBack) {
  // Writes past the command, so the grid's idea of the row (qty 20) is out of date while the row
  // itself still exists.
  sqlite_testing::write_fixture(database, "UPDATE items SET qty = 21 WHERE id = 2;");
  const Reply reply = apply(R"({"updates": [{"pk": {"id": 2}, "changes": [{"column": "qty", "old": 20, "new": 25}]}],
                                "deletes": [{"pk": {"id": 1}}], "inserts": []})");
  const Json error = Json::parse(reply.json);
  EXPECT_EQ(error["kind"], "conflictOnCommit");
  EXPECT_EQ(error["message"], "row changed externally (id=2)");
  // The old value is part of the WHERE clause. With qty now 21 the statement matches no row, and
  // that is how the outside change is noticed.
  EXPECT_EQ(error["detail"], R"(UPDATE "items" SET "qty" = 25 WHERE "id" = 2 AND "qty" = 20)");
  // Row 2 keeps the outside value 21, and row 1 is still there although its delete was valid by
  // itself.
  EXPECT_EQ(items(), (std::vector<std::string>{"1|bolt|10|00FF", "2|nut|21|", "3|it's|30|"}));
}

TEST_F(GridEditOnSqlite, RefusesBadBinaryValuesAndReadOnlyProfilesBeforeTouchingTheFile) {
  // One hex digit is only half a byte, and the three characters are not padded base64 either, so
  // neither accepted notation fits.
  const Reply binary = apply(R"({"updates": [], "deletes": [], "inserts": [{"name": "x", "data": "0x1"}],
                                 "binaryColumns": ["data"]})");
  EXPECT_EQ(Json::parse(binary.json)["message"],
            "“data” is a binary column: write its value as hex (0x0A1B…) or base64.");

  auto read_only = profile("lite", "File", Engine::sqlite);
  // The profile turns read-only after the connection was registered, so the refusal has to come
  // from the file as saved now and not from the state at connecting.
  read_only.read_only = true;
  // ASSERT ends the test here if saving fails; otherwise the insert below would run under the old
  // writable profile.
  ASSERT_TRUE(save_connections_file(store->connections_file(), {read_only}));
  const Reply refused = apply(R"({"updates": [], "deletes": [], "inserts": [{"name": "x"}]})");
  EXPECT_EQ(Json::parse(refused.json)["message"],
            "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to "
            "allow changes.");
  EXPECT_EQ(items(), original);
}

}  // namespace
}  // namespace pelmar::commands_test

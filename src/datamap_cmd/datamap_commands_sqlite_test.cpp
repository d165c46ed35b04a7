// The data-map commands against a real SQLite file: the frame's refusals,
// the window's own map, columns, sample rows under the gate and the
// redaction, notes, declared links and their row counts, domains and their
// event, and what uses a table.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "datamap/ids.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

// The rows and names are picked for the tests below: orders holds seven rows, so a five-row sample
// has something to cut, and its note is NULL throughout; secrets has no column left once the
// redaction patterns apply; refs starts empty and has no foreign key, so a link from it exists
// only when a test declares one. Changing a row or column here shifts exact counts further down.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, password_hash TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), note TEXT, code TEXT);
CREATE TABLE order_items (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id), qty INTEGER);
CREATE TABLE secrets (password TEXT, user_ssn TEXT);
CREATE TABLE refs (id INTEGER PRIMARY KEY, code TEXT, kind TEXT);
CREATE VIEW v_orders AS SELECT id, customer_id FROM orders;
CREATE TRIGGER orders_touch AFTER INSERT ON orders BEGIN UPDATE customers SET name = name WHERE id = NEW.customer_id; END;
INSERT INTO customers VALUES (1, 'Ada', 'x1'), (2, 'Bo', 'x2');
INSERT INTO orders VALUES (1, 1, NULL, 'a'), (2, 1, NULL, 'b'), (3, 2, NULL, 'c'), (4, 2, NULL, 'd'),
  (5, 1, NULL, 'e'), (6, 1, NULL, 'f'), (7, 2, NULL, 'g');
INSERT INTO secrets VALUES ('p', 's');
)sql";

// The tables here carry no schema, so the id is built from the name alone; the lookups in the map
// compare against this exact text.
std::string table_id(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }
std::string column_id(std::string_view table, std::string_view column) {
  return node_id(NodeKind::column, std::nullopt, table, std::string(column));
}

// An empty id asks for a new link. The note is passed as Json rather than text so that a test can
// send null, blanks or a string.
Json link_json(std::string child, std::vector<std::string> child_columns, std::string parent,
               std::vector<std::string> parent_columns, Json note = nullptr, std::string id = "") {
  return Json{{"id", id},
              {"child", child},
              {"childColumns", child_columns},
              {"parent", parent},
              {"parentColumns", parent_columns},
              {"note", note},
              {"createdAt", ""}};
}

// Leaves out owner, description and the acceptance fields; tests that need them set them on the
// returned object.
Json domain_json(std::string name, std::vector<std::string> tables, std::string id = "") {
  return Json{{"id", id}, {"name", name}, {"tables", tables}};
}

// The real database, until the catalog is made unreadable; counts the sessions opened since.
class BreakableDriver : public StubSqlDriver {
 public:
  explicit BreakableDriver(std::unique_ptr<SqlDriver> real)
      : StubSqlDriver(SqlEngine::sqlite), real_(std::move(real)) {}

  // Starts the session count again, so what was opened while the map was being built is not held
  // against the read under test. Of the catalog calls only list_tables() fails afterwards; the
  // others still reach the real driver.
  void break_catalog() {
    broken_ = true;
    sessions_ = 0;
  }
  int sessions_since() const { return sessions_; }
  // Catalog calls are still forwarded after this; only open_session() fails.
  void refuse_sessions() { refusing_ = true; }
  // Runs at each catalog read, while a map is being built.
  std::function<void()> during_catalog;

  // The failure is tested before the hook, so a broken catalog never runs it. The error text names
  // a hidden column on purpose: a command that passed it on would not match the fixed message the
  // test expects.
  Result<std::vector<TableInfo>> list_tables() override {
    if (broken_) return fail(AppError::query("disk I/O error reading customers.password_hash"));
    if (during_catalog) during_catalog();
    return real_->list_tables();
  }
  Result<std::vector<TableComments>> schema_columns() override { return real_->schema_columns(); }
  Result<std::vector<std::string>> list_functions() override { return real_->list_functions(); }
  // Counts the attempt before refusing it, so sessions_since() includes refused sessions too.
  Result<std::unique_ptr<SqlSession>> open_session() override {
    ++sessions_;
    if (refusing_) return fail(AppError::connection_failed("server closed the connection"));
    return real_->open_session();
  }
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override {
    return real_->view_definition(view);
  }
  Result<TableStructure> table_structure(const TableInfo& table) override { return real_->table_structure(table); }
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override { return real_->primary_key(table); }
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) override {
    return real_->incoming_foreign_keys(table);
  }

 private:
  std::unique_ptr<SqlDriver> real_;
  // Atomic because the test body changes these while the commands may be calling the driver from
  // another thread.
  std::atomic<bool> broken_ = false;
  std::atomic<bool> refusing_ = false;
  std::atomic<int> sessions_ = 0;
};

// One SQLite file behind two connected profiles, with "lite" open in two main windows through
// separate drivers. "gone" and "kv" are saved but not connected, which is what the refusal tests
// rely on.
class DatamapOnSqlite : public DatamapCommandsFixture {
 protected:
  DatamapOnSqlite() {
    // The file is filled before a driver is connected, so the windows start from the same tables.
    sqlite_testing::write_fixture(database, kFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    lite.assistant.redact = {"*password*", "*ssn*"};
    // Copied only after the path and the patterns are set, so "names" hides the same columns of
    // the same file and differs just in its id and data mode.
    auto names = lite;
    names.id = "names";
    names.assistant.data_mode = DataMode::schema_and_numbers;
    save_profiles({lite, names, profile("gone", "Closed", Engine::sqlite), profile("kv", "Cache", Engine::redis)});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    connect_driver("names", sqlite_testing::connect_driver(database.string()));
    // The same connection id in a second main window, with its own driver; this is what lets a
    // test tell one window's map from another's.
    connect_driver("lite", sqlite_testing::connect_driver(database.string()), "other");
  }

  // Works through a driver of its own, so the connected windows are not told of the change and a
  // map they keep goes stale until it is refreshed.
  void run_sql(std::string_view sql) {
    auto driver = sqlite_testing::connect_driver(database.string());
    auto session = sqlite_testing::open_session(*driver);
    sqlite_testing::must_run(*session, sql);
  }
  // The table name goes into the statement unquoted, so pass only plain names from the fixture.
  std::int64_t count_rows(std::string_view table) {
    auto driver = sqlite_testing::connect_driver(database.string());
    auto session = sqlite_testing::open_session(*driver);
    const RowsPage page = sqlite_testing::must_query(*session, fmt::format("SELECT COUNT(*) FROM {}", table));
    return page.rows.at(0).at(0).get<std::int64_t>();
  }
  // Asking is not free of effects: the first call for a window builds its map and later calls
  // without refresh answer from that kept map. Tests use this to fix the moment a map was taken.
  bool graph_has_table(std::string_view name, bool refresh = false, std::string_view label = "main") {
    const Json map = body("datamap_graph", {{"id", "lite"}, {"refresh", refresh}}, label);
    for (const Json& node : map["nodes"]) {
      if (node["id"] == table_id(name)) return true;
    }
    return false;
  }

  // Must stay above `database`, whose initializer reads data.path(); members are initialized in
  // the order they are declared.
  sqlite_testing::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

// Each case fails at a different check, and the exact message shows which check came first. "kv"
// fails two of them, being neither SQL nor connected, and must get the answer about its kind.
TEST_F(DatamapOnSqlite, FrameRefusesInItsOrder) {
  struct Case {
    std::string id;
    std::string label;
    std::string expected;
  };
  const Case cases[] = {
      {"nobody", "main", "error: unknown connection"},
      {"kv", "main", "error: Data maps are for SQL connections."},  // saved Redis, not even connected
      {"gone", "main", "error: not connected"},
      {"lite", "third", "error: not connected"},  // open only in other main windows
  };
  for (const Case& c : cases) {
    for (std::string_view command : {"datamap_graph", "datamap_domain_suggest"})
      EXPECT_EQ(answer(command, {{"id", c.id}}, c.label), c.expected) << command << " " << c.id << " " << c.label;
  }
  // Connected now, the same profile gets the same answer, so the refusal comes from the engine and
  // not from the missing connection.
  connect_redis("kv");
  EXPECT_EQ(answer("datamap_graph", {{"id", "kv"}}), "error: Data maps are for SQL connections.");
  // Only the prefix is compared, as the test does not fix the wording for a malformed argument.
  EXPECT_TRUE(answer("datamap_graph", {{"id", 7}}).starts_with("error: ")) << "an id that is not text";
}

TEST_F(DatamapOnSqlite, EachMainWindowKeepsItsOwnMapAndTabsShareTheirOwners) {
  // Both windows must build their maps before the table is added; a map first built afterwards
  // would already hold it and the checks below would prove nothing.
  ASSERT_TRUE(graph_has_table("orders"));
  ASSERT_TRUE(graph_has_table("orders", false, "other"));
  run_sql("CREATE TABLE added (id INTEGER PRIMARY KEY)");
  EXPECT_FALSE(graph_has_table("added")) << "kept map, refresh omitted";
  // The label carries the owner's name in the middle: "tab__main__t1" and "smap__main__s1" both
  // answer from the map kept for "main".
  EXPECT_FALSE(graph_has_table("added", false, "tab__main__t1"));
  EXPECT_FALSE(graph_has_table("added", false, "smap__main__s1"));
  EXPECT_TRUE(graph_has_table("added", true, "tab__main__t1"));
  EXPECT_TRUE(graph_has_table("added")) << "the tab refreshed its owner's map";
  EXPECT_FALSE(graph_has_table("added", false, "other")) << "another main window keeps its own";
  const Json map = body("datamap_graph", {{"id", "lite"}});
  for (const char* key : {"builtAt", "nodes", "edges", "notes", "truncated", "columns"})
    EXPECT_TRUE(map.contains(key)) << key;
  EXPECT_TRUE(map["truncated"].is_null());
  // customers has three columns, and password_hash matches "*password*", so two are left.
  EXPECT_EQ(map["columns"][table_id("customers")], Json({"id", "name"})) << "hidden columns never reach the map";
}

TEST_F(DatamapOnSqlite, ColumnsComeInTheDatabaseOrderForTablesAndViewsOnly) {
  const Json columns = body("datamap_columns", {{"id", "lite"}, {"node", table_id("orders")}});
  ASSERT_EQ(columns.size(), 4U);
  // Index 1 is the second column of the CREATE TABLE, so this checks the order as well as the
  // fields. An INTEGER column without NOT NULL is nullable, and the reference is given as table
  // and column in one text.
  EXPECT_EQ(columns[1], (Json{{"name", "customer_id"},
                              {"dataType", "INTEGER"},
                              {"nullable", true},
                              {"primaryKey", false},
                              {"foreignKey", "customers(id)"},
                              {"comment", nullptr}}));
  EXPECT_EQ(body("datamap_columns", {{"id", "lite"}, {"node", table_id("customers")}}).size(), 2U);
  EXPECT_EQ(
      body("datamap_columns", {{"id", "lite"}, {"node", node_id(NodeKind::view, std::nullopt, "v_orders")}}).size(),
      2U);
  // A column of a real table, a table that does not exist and a text that is no id share one
  // message.
  for (const std::string& node : {column_id("orders", "code"), std::string("t|nowhere"), std::string("%%")})
    EXPECT_EQ(answer("datamap_columns", {{"id", "lite"}, {"node", node}}),
              "error: That table isn't in this database's map.")
        << node;
}

TEST_F(DatamapOnSqlite, SampleReadsFiveRowsOfTheVisibleColumns) {
  const Json sample = body("datamap_sample", {{"id", "lite"}, {"node", table_id("customers")}});
  EXPECT_EQ(sample["columns"], Json({"id", "name"}));
  // Exact rows, so a hidden value such as 'x1' slipping in would fail here, as would a shift
  // between columns and cells.
  EXPECT_EQ(sample["rows"], Json({{1, "Ada"}, {2, "Bo"}}));
  EXPECT_EQ(sample["masked"], Json::array());
  // The fixture has seven orders; five come back.
  EXPECT_EQ(body("datamap_sample", {{"id", "lite"}, {"node", table_id("orders")}})["rows"].size(), 5U);
  // Both columns of secrets match a pattern, "*password*" and "*ssn*". With nothing left to select
  // the answer is empty lists, not an error.
  EXPECT_EQ(body("datamap_sample", {{"id", "lite"}, {"node", table_id("secrets")}}),
            (Json{{"columns", Json::array()}, {"rows", Json::array()}, {"masked", Json::array()}}));
  EXPECT_EQ(answer("datamap_sample", {{"id", "lite"}, {"node", column_id("orders", "code")}}),
            "error: That table isn't in this database's map.");
}

TEST_F(DatamapOnSqlite, SampleNamesTheColumnsItsRedactionChanged) {
  // Names and numbers only: text is masked, numbers and nulls are not.
  const Json sample = body("datamap_sample", {{"id", "names"}, {"node", table_id("orders")}});
  EXPECT_EQ(sample["columns"], Json({"id", "customer_id", "note", "code"}));
  // note is NULL in the sampled rows, so masking text leaves it as it was and it is not named;
  // code holds 'a', 'b' and so on and is.
  EXPECT_EQ(sample["masked"], Json({"code"}));
  EXPECT_EQ(sample["rows"][0], Json({1, 1, nullptr, "‹redacted›"}));
}

TEST_F(DatamapOnSqlite, AnUnreadableCatalogStopsEveryDataReadBeforeItStarts) {
  auto owned = std::make_unique<BreakableDriver>(sqlite_testing::connect_driver(database.string()));
  // Ownership moves into the connection below, so this reference is the test's only way to reach
  // the driver; it is valid as long as the connection keeps it.
  BreakableDriver& breakable = *owned;
  connect_driver("lite", std::move(owned), "third");
  // Without a declared link the referencing command would have nothing to count, and its lack of
  // sessions would prove nothing. The link is saved from the main window, whose driver stays
  // whole.
  body("datamap_vfk_save",
       {{"id", "lite"}, {"vfk", link_json(table_id("refs"), {"code"}, table_id("orders"), {"code"})}});
  // The map must be built while the catalog can still be read, so that the commands below find
  // their node in a kept map and fail at the hidden-column check instead.
  ASSERT_TRUE(body("datamap_graph", {{"id", "lite"}}, "third").contains("nodes"));
  breakable.break_catalog();
  const Json table{{"schema", nullptr}, {"name", "orders"}, {"kind", "table"}};
  const Json reads[] = {
      {"datamap_sample", {{"id", "lite"}, {"node", table_id("customers")}}},
      {"datamap_vfk_referencing", {{"id", "lite"}, {"table", table}, {"row", {{"code", "a"}}}}},
  };
  // Both commands must answer with the fixed message, which holds nothing of the driver's own
  // error and so does not repeat the column it names.
  for (const Json& read : reads) {
    EXPECT_EQ(answer(read[0].get<std::string>(), read[1], "third"),
              "error: The hidden-column settings of this connection couldn't be read, so nothing was read.");
  }
  EXPECT_EQ(breakable.sessions_since(), 0) << "no statement ran";
}

TEST_F(DatamapOnSqlite, ImpactAnswersWithoutTheDatabasesDefinitions) {
  auto owned = std::make_unique<BreakableDriver>(sqlite_testing::connect_driver(database.string()));
  BreakableDriver& breakable = *owned;
  connect_driver("lite", std::move(owned), "third");
  // One saved query and one history entry give the two sources that need no database session
  // something to find.
  conn_io_test::write_file(folder.path() / "queries" / "a.sql", "SELECT * FROM customers");
  HistoryEntry entry{"lite", "SELECT name FROM customers", 1, 1, "ok", {}, {}, {}};
  ASSERT_TRUE(history->add_entry(entry));
  // Builds the map while sessions still open; the objects expected below come from this kept map.
  ASSERT_TRUE(body("datamap_graph", {{"id", "lite"}}, "third").contains("nodes"));
  breakable.refuse_sessions();
  const Json impact = body("datamap_impact", {{"id", "lite"}, {"node", table_id("customers")}}, "third");
  // v_orders reads only orders, so it is not counted as a user of customers.
  EXPECT_EQ(impact["objects"].size(), 2U) << impact.dump();  // orders and the trigger, from the map's links
  EXPECT_EQ(impact["savedQueries"], Json({"a.sql"}));
  EXPECT_EQ(impact["historyCount"], 1);
}

// A closing quote inside a name is doubled: b`c becomes `b``c` and x]y becomes [x]]y]. SQL Server
// takes its limit at the front as TOP (5), the others at the end as LIMIT 5, and a table without a
// schema is written as its bare name.
TEST(SampleStatement, QuotesEveryNameByTheEngine) {
  struct Case {
    Engine engine;
    TableInfo table;
    std::vector<std::string> columns;
    std::string expected;
  };
  const Case cases[] = {
      {Engine::mssql, {"dbo", "t"}, {"a", "b"}, "SELECT TOP (5) [a], [b] FROM [dbo].[t]"},
      {Engine::mysql, {"shop", "t"}, {"a", "b`c"}, "SELECT `a`, `b``c` FROM `shop`.`t` LIMIT 5"},
      {Engine::postgres, {"s", "t"}, {"a\"b"}, "SELECT \"a\"\"b\" FROM \"s\".\"t\" LIMIT 5"},
      {Engine::sqlite, {std::nullopt, "t"}, {"a"}, "SELECT \"a\" FROM \"t\" LIMIT 5"},
      {Engine::mssql, {std::nullopt, "x]y"}, {"c]d"}, "SELECT TOP (5) [c]]d] FROM [x]]y]"},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_sql(c.engine, c.table, c.columns), c.expected);
}

TEST(SampleMasked, NamesEachChangedColumnOnceInColumnOrder) {
  using Rows = std::vector<std::vector<Json>>;
  const std::vector<std::string> columns{"a", "b", "c", "d"};
  const Rows before{{1, nullptr, "x", 1.5}, {2, nullptr, "y", 2}};
  // c differs in both rows yet is expected once. The last cell goes from 2 to 2.0, which compare
  // equal as JSON numbers, so d must not be named.
  const Rows after{{1, nullptr, "‹redacted›", 1.5}, {2, nullptr, "‹redacted›", 2.0}};
  EXPECT_EQ(changed_columns(columns, before, after), std::vector<std::string>({"c"}));
  // The second row has lost its fourth cell, so d counts as changed although the first row still
  // agrees.
  const Rows shorter{{1, nullptr, "x", 1.5}, {2, nullptr, "y"}};
  EXPECT_EQ(changed_columns(columns, before, shorter), std::vector<std::string>({"d"})) << "a cell on one side only";
  // NaN is unequal to itself, so d is named even though both sides are the same rows.
  const Rows nan{{1, nullptr, "x", std::nan("")}};
  EXPECT_EQ(changed_columns(columns, nan, nan), std::vector<std::string>({"d"})) << "NaN never equals";
}

TEST_F(DatamapOnSqlite, NotesKeepTheirMessagesInOrder) {
  const std::string orders = table_id("orders");
  struct Case {
    std::string node;
    std::string text;
    std::string expected;
  };
  const std::string over(8001, 'n');
  // The order of checks shows in the cases: the first has both an unknown node and a blank text
  // and gets the answer about the node. A hidden column such as password_hash is refused with the
  // same words as one that does not exist, so the answer does not tell them apart.
  const Case cases[] = {
      {"t|nowhere", "   ", "error: Notes go on a table, view or column of this database."},  // map check first
      {"%zz", "x", "error: Notes go on a table, view or column of this database."},
      {column_id("orders", "gone"), "x", "error: Notes go on a table, view or column of this database."},
      {column_id("customers", "password_hash"), "x", "error: Notes go on a table, view or column of this database."},
      {orders, " \n ", "error: the note is empty"},
      {orders, over, "error: a note holds at most 8000 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer("datamap_note_save", {{"id", "lite"}, {"note", {{"id", ""}, {"node", c.node}, {"text", c.text}}}}),
              c.expected)
        << c.node;
  }
  EXPECT_EQ(body("datamap_notes", {{"id", "lite"}}), Json::array()) << "nothing written";

  // "é" takes two bytes in UTF-8, so this is 16000 bytes but exactly 8000 characters. It must be
  // accepted, which shows that the limit counts characters.
  std::string exact;
  for (int i = 0; i < 8000; ++i) exact += "é";
  const Json saved =
      body("datamap_note_save",
           {{"id", "lite"}, {"note", {{"id", "mine"}, {"node", column_id("orders", "code")}, {"text", exact}}}});
  // An id sent with a new note is not kept; the note gets one of its own.
  EXPECT_NE(saved["id"], "mine");
  EXPECT_EQ(saved["createdAt"], saved["updatedAt"]);
  // The saved note is sent back with its real id but another node: an edit may change the text,
  // not what the note is attached to.
  Json moved = saved;
  moved["node"] = orders;
  EXPECT_EQ(answer("datamap_note_save", {{"id", "lite"}, {"note", moved}}),
            "error: a note can't move to another object");
  Json edited = saved;
  // Blanks around the text are trimmed before it is stored.
  edited["text"] = "  short  ";
  EXPECT_EQ(body("datamap_note_save", {{"id", "lite"}, {"note", edited}})["text"], "short");
  // "gone" is a saved profile without a connection: saving needs one to check the node against a
  // map, while listing does not.
  EXPECT_EQ(answer("datamap_note_save", {{"id", "gone"}, {"note", edited}}), "error: not connected");
  EXPECT_EQ(body("datamap_notes", {{"id", "gone"}}), Json::array()) << "listing needs no live connection";
  // Deleting an unknown note answers null like a real delete, and the size check shows that the
  // existing note stayed.
  EXPECT_EQ(answer("datamap_note_delete", {{"id", "lite"}, {"note", "unknown"}}), "null");
  EXPECT_EQ(body("datamap_notes", {{"id", "lite"}}).size(), 1U);
  EXPECT_EQ(answer("datamap_note_delete", {{"id", "lite"}, {"note", saved["id"]}}), "null");
  EXPECT_EQ(body("datamap_notes", {{"id", "lite"}}), Json::array());
  // The id names a folder in the store of maps, so an empty one, one with a space and one with a
  // path in it are refused even by a command that needs no connection.
  for (std::string_view id : {"", "a b", "../x"})
    EXPECT_EQ(answer("datamap_notes", {{"id", id}}), "error: invalid connection id") << id;
}

// A declared link saved while a note's map is built changes no setting: the
// note is saved on a map built again; only a connection that keeps changing
// gives up, with the message that says so.
TEST_F(DatamapOnSqlite, ANoteSavedWhileALinkIsSavedIsSaved) {
  struct Case {
    int changes;  // builds overlapped by a change
    std::string expected;
  };
  const Case cases[] = {
      {1, "saved"},
      {2, "saved"},
      {100, "error: " + std::string(kMapChangedMessage)},
  };
  int window = 0;
  for (const Case& c : cases) {
    auto owned = std::make_unique<BreakableDriver>(sqlite_testing::connect_driver(database.string()));
    // Counts down once per catalog read. With 2, the first two reads are overlapped by a change
    // and the third is left alone, so the note is saved on that one; 100 outlasts the attempts the
    // command makes.
    int left = c.changes;
    owned->during_catalog = [&] {
      if (left-- <= 0) return;
      ASSERT_TRUE(upsert_vfk(
          *maps, "lite", VirtualFk{"", table_id("refs"), {"code"}, table_id("orders"), {"code"}, std::nullopt, ""}));
      // Comes after the link is stored and while the catalog is being read, so the map under
      // construction is out of date before it is finished.
      invalidate_maps(*cache, "lite");
    };
    // A new label per case means no kept map, so the save has to build one and the hook is sure to
    // run.
    const std::string label = "w" + std::to_string(++window);
    connect_driver("lite", std::move(owned), label);
    const std::string saved =
        answer("datamap_note_save",
               {{"id", "lite"}, {"note", {{"id", ""}, {"node", table_id("orders")}, {"text", "kept"}}}}, label);
    // A successful answer is the note itself, with a generated id, so it is reduced to "saved"; an
    // error stays whole so that its message is compared.
    EXPECT_EQ(saved.starts_with("error") ? saved : "saved", c.expected) << c.changes;
  }
  // The cases with 1 and 2 changes each left a note and the one that gave up wrote none. They are
  // read from the main window because notes belong to the connection, not to a window.
  EXPECT_EQ(body("datamap_notes", {{"id", "lite"}}).size(), 2U);
}

TEST_F(DatamapOnSqlite, DeclaredLinksAreCheckedAndRebuildTheMap) {
  const std::string refs = table_id("refs");
  const std::string orders = table_id("orders");
  // Asks for the graph without refresh, so a link that appears here shows that the save itself
  // made the kept map give way.
  const auto has_user_link = [&] {
    const Json map = body("datamap_graph", {{"id", "lite"}});
    for (const Json& edge : map["edges"]) {
      for (const Json& item : edge["evidence"]) {
        if (item["kind"] == "user_vfk") return true;
      }
    }
    return false;
  };
  EXPECT_EQ(body("datamap_vfks", {{"id", "gone"}}), Json::array()) << "no links: no connection needed";
  struct Case {
    Json link;
    std::string expected;
  };
  // The last case is one blank, 1999 letters and two blanks: 2002 characters as sent, 1999 once
  // trimmed. It is refused, so the length of a link's note is measured before trimming.
  const Case cases[] = {
      {link_json(refs, {}, orders, {}), "error: a declared link pairs 1 to 8 columns"},
      {link_json(refs, {"code", "kind", "id"}, orders, {"code", "id"}),
       "error: both sides must name the same number of columns"},
      {link_json(refs, {"code"}, refs, {"code"}), "error: a column can't point at itself"},
      {link_json(node_id(NodeKind::view, std::nullopt, "v_orders"), {"id"}, orders, {"id"}),
       "error: v_orders isn't a table"},
      {link_json(refs, {"code", "code"}, orders, {"code", "id"}), "error: refs.code is named twice"},
      {link_json(refs, {"code"}, table_id("gone"), {"code"}), "error: the table gone isn't in this database"},
      {link_json(refs, {"code"}, orders, {"code"}, std::string(" ") + std::string(1999, 'x') + "  "),
       "error: a note holds at most 2000 characters"},
  };
  // Also puts a map in the cache, which the check after the refused saves then reads.
  ASSERT_FALSE(has_user_link());
  for (const Case& c : cases) EXPECT_EQ(answer("datamap_vfk_save", {{"id", "lite"}, {"vfk", c.link}}), c.expected);
  EXPECT_FALSE(has_user_link()) << "a refused save keeps the cached map";

  // The note is only blanks and is stored as null, not as an empty text.
  const Json saved =
      body("datamap_vfk_save", {{"id", "lite"}, {"vfk", link_json(refs, {"code"}, orders, {"code"}, "  ")}});
  EXPECT_TRUE(saved["note"].is_null());
  EXPECT_TRUE(has_user_link()) << "a save rebuilds the map";
  // The listing pairs each link with a status worked out against the map, so the expected value is
  // a list of two-element lists.
  EXPECT_EQ(body("datamap_vfks", {{"id", "lite"}}), Json::array({Json::array({saved, {{"status", "ok"}}})}));
  // The rest of the answer holds a generated id, so only the seven characters that open a saved
  // link, and no error, are compared.
  EXPECT_EQ(answer("datamap_vfk_save", {{"id", "lite"}, {"vfk", link_json(refs, {"id"}, refs, {"kind"})}}).substr(0, 7),
            "{\"id\":\"")
      << "a table may point at itself through other columns";

  // The view and the trigger that use orders go along with it. The file is changed from outside,
  // so the refresh that follows is needed before the status can turn to missing.
  run_sql("DROP VIEW v_orders; DROP TRIGGER orders_touch; DROP TABLE orders");
  body("datamap_graph", {{"id", "lite"}, {"refresh", true}});
  // Entry 0 is the first link saved and element 1 its status. The link is still listed although
  // its parent table is gone.
  EXPECT_EQ(body("datamap_vfks", {{"id", "lite"}})[0][1],
            (Json{{"status", "missing"}, {"what", "the table orders isn't in this database"}}));
  // A link whose table is missing can still be deleted; the one left is the link from refs to
  // itself.
  EXPECT_EQ(answer("datamap_vfk_delete", {{"id", "lite"}, {"vfk", saved["id"]}}), "null");
  EXPECT_EQ(body("datamap_vfks", {{"id", "lite"}}).size(), 1U);
}

TEST_F(DatamapOnSqlite, ReferencingCountsStopAtOneThousand) {
  // The recursive query yields 1 to 1500, and its filters give refs exactly 999, 1000, 1001 and
  // 1500 rows for the four codes, two on each side of the cap. The single rows after them hold
  // quotes, a backslash, a comment mark and non-ASCII text, which must each match only themselves.
  // SQLite does not treat the backslash as an escape.
  run_sql(R"sql(
    INSERT INTO orders (id, customer_id, code) VALUES (10, 1, 'k999'), (11, 1, 'k1000'), (12, 1, 'k1001'),
      (13, 1, 'k1500');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
    INSERT INTO refs (code, kind)
      SELECT 'k999', 'x' FROM n WHERE i <= 999 UNION ALL SELECT 'k1000', 'x' FROM n WHERE i <= 1000
      UNION ALL SELECT 'k1001', 'x' FROM n WHERE i <= 1001 UNION ALL SELECT 'k1500', 'x' FROM n;
    INSERT INTO refs (code, kind) VALUES ('it''s', 'x'), ('back\slash', 'x'), ('\''', 'x'), ('--', 'x'),
      ('naïve', 'x'), ('''; DROP TABLE refs; --', 'x'), ('42', 'x'), ('true', 'x');
  )sql");
  const Json table{{"schema", nullptr}, {"name", "orders"}, {"kind", "table"}};
  EXPECT_EQ(body("datamap_vfk_referencing", {{"id", "lite"}, {"table", table}, {"row", {{"code", "k999"}}}}),
            Json::array())
      << "no declared links";
  body("datamap_vfk_save",
       {{"id", "lite"}, {"vfk", link_json(table_id("refs"), {"code"}, table_id("orders"), {"code"})}});
  // A second link with another parent, customers, which must not show up when an orders row is
  // asked about.
  body("datamap_vfk_save",
       {{"id", "lite"}, {"vfk", link_json(table_id("order_items"), {"qty"}, table_id("customers"), {"id"})}});
  const std::int64_t rows_before = count_rows("refs");
  struct Case {
    Json value;
    std::uint64_t count;
    bool capped;
  };
  // 1000 rows are reported as 1000 and not capped, 1001 as 1000 and capped, so the count has to
  // look past the limit to tell them apart. The number 42 and the value true must match the texts
  // '42' and 'true' in a TEXT column. Null refers to nothing and counts 0.
  const Case cases[] = {
      {"k999", 999, false},  {"k1000", 1000, false},
      {"k1001", 1000, true}, {"k1500", 1000, true},
      {"it's", 1, false},    {"back\\slash", 1, false},
      {"\\'", 1, false},     {"--", 1, false},
      {"naïve", 1, false},   {"'; DROP TABLE refs; --", 1, false},
      {42, 1, false},        {true, 1, false},
      {nullptr, 0, false},   {"nothing", 0, false},
  };
  for (const Case& c : cases) {
    // The row carries id as well, as a real one would; only the link's parent column, code,
    // decides the count.
    const Json counts =
        body("datamap_vfk_referencing", {{"id", "lite"}, {"table", table}, {"row", {{"code", c.value}, {"id", 1}}}});
    ASSERT_EQ(counts.size(), 1U) << c.value << ": only links whose parent is orders";
    EXPECT_EQ(counts[0]["table"], "refs");
    EXPECT_EQ(counts[0]["count"], c.count) << c.value;
    EXPECT_EQ(counts[0]["capped"], c.capped) << c.value;
  }
  // The link is still listed, with a count of 0, when the row lacks the column it needs.
  const Json missing = body("datamap_vfk_referencing", {{"id", "lite"}, {"table", table}, {"row", {{"id", 1}}}});
  EXPECT_EQ(missing[0]["count"], 0) << "a parent column missing from the row";
  EXPECT_EQ(count_rows("refs"), rows_before) << "the values changed nothing";
  // The row must be an object. Only the name of the field is looked for, not the whole message.
  const std::string refused =
      answer("datamap_vfk_referencing", {{"id", "lite"}, {"table", table}, {"row", Json::array()}});
  EXPECT_NE(refused.find("`row`"), std::string::npos) << refused;
}

TEST_F(DatamapOnSqlite, ReferencingLeavesOutLinksTheGateRefuses) {
  body("datamap_vfk_save",
       {{"id", "lite"}, {"vfk", link_json(table_id("refs"), {"code"}, table_id("orders"), {"code"})}});
  // The user hides the child column after declaring the link.
  auto lite = profile("lite", "File", Engine::sqlite);
  lite.database = database.string();
  // The pattern "code" matches the column on both ends of the link. The connection stays open, so
  // the new setting has to take effect without connecting again.
  lite.assistant.redact = {"*password*", "code"};
  save_profiles({lite});
  const Json table{{"schema", nullptr}, {"name", "orders"}, {"kind", "table"}};
  // The link is left out entirely rather than listed with a count of 0, and there is no error.
  EXPECT_EQ(body("datamap_vfk_referencing", {{"id", "lite"}, {"table", table}, {"row", {{"code", "a"}}}}),
            Json::array());
}

TEST_F(DatamapOnSqlite, DomainsKeepTheirMessagesAndTables) {
  const std::string orders = table_id("orders");
  const std::string customers = table_id("customers");
  struct Case {
    Json domain;
    std::string expected;
  };
  // 5001 times the same table. Repeats are dropped on saving, which would leave one, so the
  // refusal shows that the limit is applied to the list as sent.
  std::vector<std::string> repeats(5001, orders);
  Json long_owner = domain_json("Sales", {orders});
  long_owner["owner"] = std::string(121, 'o');
  Json long_description = domain_json("Sales", {orders});
  long_description["description"] = std::string(2001, 'd');
  // "ä" is two bytes in UTF-8: 240 bytes but 120 characters, the longest name allowed. One more
  // letter makes the refused case below.
  std::string name_120;
  for (int i = 0; i < 120; ++i) name_120 += "ä";
  // A column id is refused under its table's name, orders, while a text that is no id is shown as
  // it came, cut from 100 characters to 80.
  const Case cases[] = {
      {domain_json(" \t", {orders}), "error: a domain needs a name"},
      {domain_json(name_120 + "x", {orders}), "error: a domain name holds at most 120 characters"},
      {domain_json("Sales", repeats), "error: too many tables in one domain"},
      {domain_json("Sales", {column_id("orders", "code")}), "error: orders isn't a table of this database"},
      {domain_json("Sales", {std::string(100, '%')}),
       "error: " + std::string(80, '%') + " isn't a table of this database"},
      {long_owner, "error: a field holds at most 120 characters"},
      {long_description, "error: a field holds at most 2000 characters"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer("datamap_domain_save", {{"id", "lite"}, {"domain", c.domain}}), c.expected);
  EXPECT_EQ(body("datamap_domains", {{"id", "lite"}}), Json::array()) << "nothing written";
  // A refused save must not tell the windows that something changed.
  EXPECT_TRUE(app.shell().events_named("datamap:domains").empty());

  // Sends what the store must not take as it is: a table listed twice, an id of the caller's
  // making, a blank owner and an acceptance time of its own.
  Json billing = domain_json(name_120, {orders, customers, orders}, "suggested-3");
  billing["owner"] = "  ";
  billing["acceptedAt"] = "1999-01-01T00:00:00Z";
  const Json saved = body("datamap_domain_save", {{"id", "lite"}, {"domain", billing}});
  EXPECT_EQ(saved["id"].get<std::string>().size(), 36U);
  // The repeat is dropped and the first appearance sets the order.
  EXPECT_EQ(saved["tables"], Json({orders, customers}));
  EXPECT_TRUE(saved["owner"].is_null());
  EXPECT_NE(saved["acceptedAt"], "1999-01-01T00:00:00Z");
  EXPECT_FALSE(saved["acceptedBy"].get<std::string>().empty());
  const auto events = app.shell().events_named("datamap:domains");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_FALSE(events[0].label.has_value()) << "to every window";
  EXPECT_EQ(events[0].payload, (Json{{"connectionId", "lite"}}));

  // A domain without tables is allowed.
  const Json billing_lower = body("datamap_domain_save", {{"id", "lite"}, {"domain", domain_json("billing", {})}});
  // Names are compared without regard to case, and the message repeats the name as it was typed.
  EXPECT_EQ(answer("datamap_domain_save", {{"id", "lite"}, {"domain", domain_json("BILLING", {})}}),
            "error: there is already a domain named BILLING");
  EXPECT_EQ(body("datamap_domain_save", {{"id", "lite"}, {"domain", domain_json("Ärger", {})}})["name"], "Ärger");
  EXPECT_EQ(body("datamap_domain_save", {{"id", "lite"}, {"domain", domain_json("ärger", {})}})["name"], "ärger")
      << "only A to Z fold";
  // Changing only the case of a domain's own name must not clash with itself. The same save takes
  // customers from the first domain, since a table belongs to one domain at a time, and tries to
  // replace who accepted it, which must stay as it was.
  Json renamed = billing_lower;
  renamed["name"] = "Billing";
  renamed["tables"] = Json({customers});  // taken from the first domain
  renamed["acceptedBy"] = "someone else";
  const Json moved = body("datamap_domain_save", {{"id", "lite"}, {"domain", renamed}});
  EXPECT_EQ(moved["acceptedBy"], billing_lower["acceptedBy"]);
  // Four domains in the order they were first saved; the edited one keeps its place at index 1,
  // and the first is left with orders alone.
  const Json listed = body("datamap_domains", {{"id", "lite"}});
  ASSERT_EQ(listed.size(), 4U);
  EXPECT_EQ(listed[0]["tables"], Json({orders}));
  EXPECT_EQ(listed[1]["tables"], Json({customers}));

  EXPECT_EQ(answer("datamap_domain_save", {{"id", "gone"}, {"domain", domain_json("x", {})}}), "error: not connected");
  EXPECT_EQ(answer("datamap_domain_delete", {{"id", "lite"}, {"domain", "unknown"}}), "null");
  EXPECT_EQ(answer("datamap_domain_delete", {{"id", "lite"}, {"domain", saved["id"]}}), "null");
  // Another window's save of the domain just deleted would bring it back under a new id.
  Json stale = saved;
  stale["name"] = "Billing again";
  // An unknown id alone is not the reason: "suggested-3" above was also unknown and was saved
  // under a new id.
  EXPECT_EQ(answer("datamap_domain_save", {{"id", "lite"}, {"domain", stale}}), "error: This domain was deleted.");
  EXPECT_EQ(body("datamap_domains", {{"id", "gone"}}), Json::array());
  EXPECT_EQ(body("datamap_domains", {{"id", "lite"}}).size(), 3U);
  // Five successful saves and two deletes, the delete of an unknown id included; the refused saves
  // add none.
  EXPECT_EQ(app.shell().events_named("datamap:domains").size(), 7U);
}

TEST_F(DatamapOnSqlite, DomainsFileEntriesWithoutAcceptanceAreNotSaved) {
  // Entry "a" lacks the acceptance fields and is skipped without an error; "b" has both and is the
  // one listed.
  conn_io_test::write_file(folder.path() / "maps" / "lite" / "domains.json",
                           R"([{"id":"a","name":"A","tables":[]},{"id":"b","name":"B","tables":[],)"
                           R"("acceptedAt":"2026-01-01T00:00:00Z","acceptedBy":"me"}])");
  EXPECT_EQ(body("datamap_domains", {{"id", "lite"}}).size(), 1U);
  EXPECT_EQ(body("datamap_contracts", {{"id", "gone"}}), Json::array()) << "fewer than two: nothing is loaded";
  // A file that cannot be parsed is reported, not read as an empty list, which would look as if
  // there were no domains. The parser's own text follows the prefix and is not compared.
  conn_io_test::write_file(folder.path() / "maps" / "lite" / "domains.json", "[{]");
  EXPECT_TRUE(answer("datamap_domains", {{"id", "lite"}}).starts_with("error: domains.json is damaged: "));
}

TEST_F(DatamapOnSqlite, DomainLimitCountsOnlyNewDomains) {
  std::vector<Domain> many;
  // Fills the connection to its limit with d0 to d499, written directly to the store rather than
  // through 500 commands.
  for (int i = 0; i < 500; ++i)
    many.push_back(
        Domain{"d" + std::to_string(i), "D" + std::to_string(i), {}, {}, {}, {}, "2026-01-01T00:00:00Z", "me"});
  {
    // The direct write takes the store's lock itself. The block ends before the commands run, so
    // the lock is free again if they need it.
    std::lock_guard lock(*maps->lock);
    ASSERT_TRUE(save_domains(*maps, "lite", many));
  }
  EXPECT_EQ(answer("datamap_domain_save", {{"id", "lite"}, {"domain", domain_json("New", {})}}),
            "error: too many domains on this connection");
  // "d7" is already stored, so this is an edit and passes although the connection is full.
  EXPECT_EQ(body("datamap_domain_save", {{"id", "lite"}, {"domain", domain_json("Renamed", {}, "d7")}})["name"],
            "Renamed");
}

TEST_F(DatamapOnSqlite, ImpactGathersLinksDefinitionsSavedQueriesAndHistory) {
  const std::filesystem::path queries = folder.path() / "queries";
  std::filesystem::create_directories(queries);
  const auto write = [&](std::string name, std::string text) { conn_io_test::write_file(queries / name, text); };
  write("a.sql", "SELECT * FROM orders");
  // Begins with the same letters as orders but is another table, so it must not be found: names
  // are matched whole.
  write("archive.sql", "SELECT * FROM orders_archive");
  // Padded with blanks to exactly 262144 bytes, which is still searched; the file one byte longer
  // is skipped although it names the table too.
  std::string at_limit = "SELECT * FROM orders ";
  at_limit.resize(262144, ' ');
  write("at_limit.sql", at_limit);
  write("over_limit.sql", at_limit + " ");
  // Eight runs at rising times, and only the last, started at 1007, mentions note, so it can be
  // recognized as the newest.
  for (int i = 0; i < 8; ++i) {
    HistoryEntry entry;
    entry.connection_id = "lite";
    entry.sql = i == 7 ? "SELECT note FROM orders" : "SELECT id FROM orders";
    entry.started_at_ms = 1000 + i;
    entry.status = "ok";
    ASSERT_TRUE(history->add_entry(entry));
  }
  // The latest entry of all, but it names only customers, so it must change neither the count nor
  // the recent list for orders.
  HistoryEntry other{"lite", "SELECT * FROM customers", 5000, 1, "ok", {}, {}, {}};
  ASSERT_TRUE(history->add_entry(other));

  const Json impact = body("datamap_impact", {{"id", "lite"}, {"node", table_id("orders")}});
  EXPECT_EQ(impact["node"], table_id("orders"));
  std::vector<std::string> users;
  for (const Json& user : impact["objects"])
    users.push_back(user["name"].get<std::string>() + ":" + user["strength"].get<std::string>());
  // order_items comes from its foreign key, the trigger and the view from their use of orders. The
  // list is compared unsorted, so its order is checked too.
  EXPECT_EQ(users, (std::vector<std::string>{"order_items:proven", "orders_touch:proven", "v_orders:proven"}))
      << "definitions found again through the search are not listed twice";
  std::vector<std::string> saved = impact["savedQueries"];
  // Sorted first because this test does not depend on the order in which the saved queries are
  // found.
  std::ranges::sort(saved);
  EXPECT_EQ(saved, (std::vector<std::string>{"a.sql", "at_limit.sql"}));
  EXPECT_EQ(impact["historyCount"], 8);
  // All eight runs are counted, but only five are returned.
  ASSERT_EQ(impact["historyRecent"].size(), 5U);
  EXPECT_NE(impact["historyRecent"][0].get<std::string>().find("note"), std::string::npos) << "newest first";

  struct Case {
    std::string node;
    std::string expected;
  };
  // Unlike the columns command, impact has a separate message for each reason: a text that is no
  // id, an absent object, a kind it does not cover and an absent column. The trigger exists in the
  // fixture, so it is refused for its kind.
  const Case refused[] = {
      {"%%", "error: not an object of this database"},
      {table_id("gone"), "error: That object isn't in this database's map."},
      {node_id(NodeKind::trigger, std::nullopt, "orders_touch"),
       "error: Impact is shown for tables, views and columns."},
      {column_id("orders", "gone"), "error: That column isn't in this database's map."},
  };
  for (const Case& c : refused) EXPECT_EQ(answer("datamap_impact", {{"id", "lite"}, {"node", c.node}}), c.expected);
  const Json column = body("datamap_impact", {{"id", "lite"}, {"node", column_id("orders", "customer_id")}});
  EXPECT_EQ(column["node"], column_id("orders", "customer_id"));
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test

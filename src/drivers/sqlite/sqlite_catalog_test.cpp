#include "drivers/sqlite/sqlite_catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/sqlite/sqlite_test_support.hpp"
#include "records/definition_match.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

using namespace sqlite_testing;

constexpr std::string_view kCatalog = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT, total REAL);
CREATE TABLE orders_archive (id INTEGER PRIMARY KEY, total REAL);
CREATE TABLE lines (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders (id), alt_order INTEGER REFERENCES orders,
  parent_line INTEGER REFERENCES lines (id));
CREATE TABLE keyless (a);
CREATE TABLE to_keyless (k REFERENCES keyless);
CREATE TABLE tags (name TEXT PRIMARY KEY, note TEXT UNIQUE);
CREATE TABLE SQLiteX1 (a);
CREATE INDEX orders_customer ON orders (customer);
CREATE VIEW v_big AS SELECT * FROM "orders" WHERE total > 100;
CREATE VIEW v_archive AS
  SELECT id,
         total FROM orders_archive;
CREATE VIEW v_nested AS SELECT * FROM v_big;
CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN INSERT INTO customers (name) VALUES (new.customer); END;
CREATE TRIGGER v_big_insert INSTEAD OF INSERT ON v_big BEGIN SELECT 1; END;
WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000)
  INSERT INTO orders (customer, total) SELECT printf('customer %d', n % 50), n FROM c;
INSERT INTO tags VALUES ('red', 'warm'), ('blue', 'cold');
PRAGMA writable_schema = ON;
UPDATE sqlite_master SET sql = sql || ';;' || char(10) WHERE name = 'v_nested';
PRAGMA writable_schema = OFF;
)sql";

class SqliteCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fixture(folder_ / "catalog.db", kCatalog);
    driver_ = connect_driver((folder_ / "catalog.db").string());
    ASSERT_TRUE(driver_);
    session_ = open_session(*driver_);
    ASSERT_TRUE(session_);
  }

  TestFolder folder_;
  std::unique_ptr<SqlDriver> driver_;
  std::unique_ptr<SqlSession> session_;
};

DbObject object(std::string name, ObjectKind kind, std::optional<std::string> signature = std::nullopt) {
  return DbObject{std::nullopt, std::move(name), kind, std::move(signature), std::nullopt};
}

DependencyRef link(std::string name, ObjectKind kind, std::string via) {
  return DependencyRef{object(std::move(name), kind), std::move(via)};
}

// ------------------------------------------------------ server overview --

TEST_F(SqliteCatalog, ServerInfoDescribesTheFile) {
  write_fixture(folder_ / "other.db", "CREATE TABLE x (a);");
  must_run(*session_, "ATTACH '" + (folder_ / "other.db").string() + "' AS other; CREATE TEMP TABLE scratch (a)");
  Result<ServerInfo> info = session_->server_info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, std::string("SQLite ") + sqlite3_libversion());
  EXPECT_EQ(info->uptime_secs, std::nullopt);
  EXPECT_EQ(info->started_at, std::nullopt);

  const auto file_size = static_cast<std::int64_t>(std::filesystem::file_size(folder_ / "catalog.db"));
  EXPECT_EQ(info->databases,
            (std::vector<DatabaseSize>{{"main", file_size}, {"temp", std::nullopt}, {"other", std::nullopt}}));
  auto setting = [](std::string name, std::string value, std::string default_value, bool changed) {
    return ServerSetting{std::move(name), std::move(value), std::move(default_value),
                         changed ? std::optional<std::string>("changed") : std::nullopt};
  };
  EXPECT_EQ(info->settings, (std::vector<ServerSetting>{
                                setting("journal_mode", "delete", "delete", false),
                                setting("synchronous", "2", "2", false),
                                setting("foreign_keys", "1", "0", true),
                                setting("auto_vacuum", "0", "0", false),
                                setting("cache_size", "-2000", "-2000", false),
                                setting("page_size", "4096", "4096", false),
                                setting("encoding", "UTF-8", "UTF-8", false),
                                setting("user_version", "0", "0", false),
                                setting("application_id", "0", "0", false),
                                setting("busy_timeout", "5000", "0", true),
                            }));
  EXPECT_EQ(info->notes,
            (std::vector<std::string>{
                "SQLite is a file, not a server: there are no sessions, uptime or statement statistics."}));

  must_run(*session_, "DELETE FROM orders");
  info = session_->server_info();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->notes.size(), 2U);
  EXPECT_TRUE(info->notes[0].ends_with(" bytes are free pages inside the file (VACUUM would return them)."))
      << info->notes[0];
}

// ---------------------------------------------------------- statistics --

TEST_F(SqliteCatalog, TableStatsMeasureEveryTableLargestFirst) {
  Result<std::vector<TableStats>> stats = session_->table_stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().message;
  ASSERT_EQ(stats->size(), 7U);  // SQLiteX1 is taken for an internal name
  EXPECT_EQ(stats->front().name, "orders");
  EXPECT_EQ(stats->front().rows, 3000);
  for (std::size_t index = 0; index < stats->size(); ++index) {
    const TableStats& table = (*stats)[index];
    EXPECT_EQ(table.schema, std::nullopt);
    EXPECT_TRUE(table.indexes.empty());
    ASSERT_TRUE(table.total_bytes && table.table_bytes && table.index_bytes) << table.name;
    EXPECT_EQ(*table.total_bytes, *table.table_bytes + *table.index_bytes);
    if (index > 0) {
      EXPECT_GE(*(*stats)[index - 1].total_bytes, *table.total_bytes);
    }
  }
  EXPECT_GT(*stats->front().index_bytes, 0);
}

TEST_F(SqliteCatalog, TableStatsOfOneTableListItsIndexes) {
  Result<std::vector<TableStats>> orders = session_->table_stats("ORDERS");
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->size(), 1U);
  EXPECT_EQ(orders->front().name, "orders");
  ASSERT_EQ(orders->front().indexes.size(), 1U);
  const IndexUsage& customer = orders->front().indexes[0];
  EXPECT_EQ(customer.name, "orders_customer");
  EXPECT_EQ(customer.definition, "CREATE INDEX orders_customer ON orders (customer)");
  EXPECT_FALSE(customer.unique || customer.primary);
  EXPECT_GT(customer.bytes.value_or(0), 0);
  EXPECT_EQ(customer.scans, std::nullopt);

  // Automatic indexes are not in the listing but show among the indexes.
  Result<std::vector<TableStats>> tags = session_->table_stats("tags");
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 1U);
  EXPECT_EQ(tags->front().index_bytes, 0);
  ASSERT_EQ(tags->front().indexes.size(), 2U);
  for (const IndexUsage& index : tags->front().indexes) {
    EXPECT_TRUE(index.name.starts_with("sqlite_autoindex_tags_")) << index.name;
    EXPECT_EQ(index.definition, std::nullopt);
    EXPECT_TRUE(index.unique);
    EXPECT_TRUE(index.bytes.has_value());
  }
  EXPECT_NE(tags->front().indexes[0].primary, tags->front().indexes[1].primary);

  EXPECT_TRUE(session_->table_stats("v_big")->empty());
  EXPECT_TRUE(session_->table_stats("missing")->empty());
}

// ------------------------------------------------------------ objects --

TEST_F(SqliteCatalog, ListsTablesTriggersAndViews) {
  Result<std::vector<DbObject>> objects = session_->list_objects();
  ASSERT_TRUE(objects) << objects.error().message;
  EXPECT_EQ(*objects,
            (std::vector<DbObject>{
                object("customers", ObjectKind::table), object("keyless", ObjectKind::table),
                object("lines", ObjectKind::table), object("orders", ObjectKind::table),
                object("orders_archive", ObjectKind::table), object("tags", ObjectKind::table),
                object("to_keyless", ObjectKind::table), object("orders_audit", ObjectKind::trigger, "orders"),
                object("v_big_insert", ObjectKind::trigger, "v_big"), object("v_archive", ObjectKind::view),
                object("v_big", ObjectKind::view), object("v_nested", ObjectKind::view)}));
}

TEST_F(SqliteCatalog, DefinitionsEndInOneSemicolon) {
  EXPECT_EQ(*session_->object_definition(object("ORDERS", ObjectKind::table)),
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT, total REAL);");
  EXPECT_EQ(*session_->object_definition(object("v_nested", ObjectKind::view)),
            "CREATE VIEW v_nested AS SELECT * FROM v_big;");
  EXPECT_EQ(*session_->object_definition(object("orders", ObjectKind::view)), std::nullopt);
  EXPECT_EQ(*session_->object_definition(object("orders", ObjectKind::function)), std::nullopt);
  EXPECT_EQ(*session_->object_definition(object("missing", ObjectKind::trigger)), std::nullopt);
}

// Read together, each object gets the text it gets alone, names matched in
// either case as there.
TEST_F(SqliteCatalog, ReadsManyDefinitionsAsEachAlone) {
  auto listed = session_->list_objects();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<DbObject> objects = *listed;
  for (const DbObject& extra : {object("ORDERS", ObjectKind::table), object("orders", ObjectKind::view),
                                object("orders", ObjectKind::function), object("missing", ObjectKind::trigger)}) {
    objects.push_back(extra);
  }
  auto together = session_->object_definitions(objects);
  ASSERT_TRUE(together) << together.error().message;
  ASSERT_EQ(together->size(), objects.size());
  for (std::size_t at = 0; at < objects.size(); ++at) {
    auto alone = session_->object_definition(objects[at]);
    ASSERT_TRUE(alone) << objects[at].name;
    EXPECT_EQ((*together)[at], *alone) << objects[at].name;
  }
}

TEST_F(SqliteCatalog, SearchFindsDefinitionsIgnoringCase) {
  Result<std::vector<DefinitionMatch>> matches = session_->search_definitions("ORDERS_ARCHIVE", 10);
  ASSERT_TRUE(matches) << matches.error().message;
  ASSERT_EQ(matches->size(), 2U);
  EXPECT_EQ(matches->at(0), (DefinitionMatch{object("orders_archive", ObjectKind::table),
                                             {"1: CREATE TABLE orders_archive (id INTEGER PRIMARY KEY, total REAL)"}}));
  EXPECT_EQ(matches->at(1), (DefinitionMatch{object("v_archive", ObjectKind::view), {"3: total FROM orders_archive"}}));

  Result<std::vector<DefinitionMatch>> one = session_->search_definitions("orders", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1U);
  Result<std::vector<DefinitionMatch>> capped = session_->search_definitions("orders", 10000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 6U);
}

TEST_F(SqliteCatalog, SearchShowsDefinitionsWithTheirSecretsMasked) {
  must_run(*session_, "CREATE VIEW v_link AS SELECT 'postgres://app:hunter2@db.local/x' AS link_url");
  Result<std::vector<DefinitionMatch>> matches = session_->search_definitions("link_url", 10);
  ASSERT_TRUE(matches) << matches.error().message;
  ASSERT_EQ(matches->size(), 1U);
  ASSERT_EQ(matches->at(0).lines.size(), 1U);
  EXPECT_EQ(matches->at(0).lines[0].find("hunter2"), std::string::npos) << matches->at(0).lines[0];
  EXPECT_NE(matches->at(0).lines[0].find("postgres://app:\u2039secret hidden\u203a@db.local"), std::string::npos);
}

// -------------------------------------------------------- dependencies --

TEST_F(SqliteCatalog, DependenciesOfEachKindOfObject) {
  const std::string note =
      "SQLite keeps no dependency records: views and triggers are matched by the names their definitions mention.";
  struct Case {
    DbObject asked;
    std::vector<DependencyRef> depends_on;
    std::vector<DependencyRef> referenced_by;
  };
  const std::vector<Case> cases = {
      {object("Orders", ObjectKind::table),
       {},
       {link("lines", ObjectKind::table, "foreign key"), link("orders_audit", ObjectKind::trigger, "trigger on it"),
        link("v_big", ObjectKind::view, "names it in its definition")}},
      {object("lines", ObjectKind::table), {link("orders", ObjectKind::table, "foreign key")}, {}},
      {object("v_big", ObjectKind::view),
       {link("orders", ObjectKind::table, "named in its definition")},
       {link("v_big_insert", ObjectKind::trigger, "trigger on it"),
        link("v_nested", ObjectKind::view, "names it in its definition")}},
      {object("orders_audit", ObjectKind::trigger),
       {link("orders", ObjectKind::table, "fires on it"),
        link("customers", ObjectKind::table, "named in its definition")},
       {}},
      {object("v_big_insert", ObjectKind::trigger), {link("v_big", ObjectKind::view, "fires on it")}, {}},
      {object("keyless", ObjectKind::table), {}, {link("to_keyless", ObjectKind::table, "foreign key")}},
      {object("tags", ObjectKind::table), {}, {}},
  };
  for (const Case& dependency_case : cases) {
    Result<ObjectDependencies> found = session_->object_dependencies(dependency_case.asked);
    ASSERT_TRUE(found) << dependency_case.asked.name << ": " << found.error().message;
    EXPECT_EQ(found->depends_on, dependency_case.depends_on) << dependency_case.asked.name;
    EXPECT_EQ(found->referenced_by, dependency_case.referenced_by) << dependency_case.asked.name;
    EXPECT_EQ(found->note, note);
  }

  Result<ObjectDependencies> missing = session_->object_dependencies(object("v_sales", ObjectKind::view));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::queryError);
  EXPECT_EQ(missing.error().message, "view v_sales wasn't found.");
  EXPECT_EQ(session_->object_dependencies(object("m", ObjectKind::materializedView)).error().message,
            "materialized view m wasn't found.");
}

TEST_F(SqliteCatalog, IncomingForeignKeysListEveryKeyOfEveryChild) {
  auto incoming = [this](std::string table) {
    Result<std::vector<IncomingForeignKey>> keys =
        driver_->incoming_foreign_keys(TableInfo{std::nullopt, std::move(table), TableKind::table});
    EXPECT_TRUE(keys) << keys.error().message;
    return keys ? *keys : std::vector<IncomingForeignKey>{};
  };
  EXPECT_EQ(incoming("ORDERS"),
            (std::vector<IncomingForeignKey>{{"lines_fk1", std::nullopt, "lines", {"alt_order"}, {"id"}},
                                             {"lines_fk2", std::nullopt, "lines", {"order_id"}, {"id"}}}));
  EXPECT_EQ(incoming("lines"),
            (std::vector<IncomingForeignKey>{{"lines_fk0", std::nullopt, "lines", {"parent_line"}, {"id"}}}));
  EXPECT_EQ(incoming("keyless"),
            (std::vector<IncomingForeignKey>{{"to_keyless_fk0", std::nullopt, "to_keyless", {"k"}, {""}}}));
  EXPECT_TRUE(incoming("customers").empty());
}

}  // namespace
}  // namespace pelmar

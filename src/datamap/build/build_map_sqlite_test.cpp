// The data map of a SQLite fixture through load_map: declared keys (a
// composite one resolved from a bare reference, a self-reference, a cycle,
// a junction table), names that need quoting, hidden columns including one
// hidden only through the catalog, stored, rejected and declared links.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "atomic_file/test_folder.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap/build/datamap_golden_support.hpp"
#include "datamap/build/load_map.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"

namespace pelmar {
namespace {

using datamap_testing::expect_golden_map;
using datamap_testing::expect_names_absent;
using sqlite_testing::connect_driver;
using sqlite_testing::TestFolder;
using sqlite_testing::write_fixture;

// Each table sets up one case. `customer_id REFERENCES customers` names no column, so the key has
// to come from the primary key of `customers`, and `REFERENCES SHOPS` does the same for a
// two-column key while also differing in case from `shops`. `gone` is never created, so
// `lost.gone_id` points nowhere. `tail4` and `cards.holder` match neither redact pattern, yet one
// is computed from `customer_SSN` and the other references `password_hash`. Renaming anything here
// changes ids used in the tests below.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE categories (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, customer_SSN TEXT, password_hash TEXT,
  tail4 TEXT GENERATED ALWAYS AS (substr(customer_SSN, -4)) VIRTUAL);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers, status_code TEXT,
  "orderLineId" INTEGER, category_id INTEGER);
CREATE TABLE shops (shop_id INTEGER, region INTEGER, PRIMARY KEY (shop_id, region));
CREATE TABLE lines (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id), shop_id INTEGER, region INTEGER,
  FOREIGN KEY (shop_id, region) REFERENCES SHOPS);
CREATE TABLE employees (id INTEGER PRIMARY KEY, manager_id INTEGER REFERENCES employees(id));
CREATE TABLE a (id INTEGER PRIMARY KEY, b_id INTEGER REFERENCES b(id));
CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id));
CREATE TABLE order_categories (order_id INTEGER REFERENCES orders(id), category_id INTEGER REFERENCES categories(id),
  PRIMARY KEY (order_id, category_id));
CREATE TABLE "order.items" ("a,b" INTEGER REFERENCES orders(id), "x]y" TEXT, "a""b" TEXT, "tab	col" TEXT);
CREATE TABLE cards (id INTEGER PRIMARY KEY, holder TEXT REFERENCES customers(password_hash));
CREATE TABLE lost (id INTEGER PRIMARY KEY, gone_id INTEGER REFERENCES gone(id));
CREATE TABLE statuses (code TEXT PRIMARY KEY, label TEXT);
CREATE TABLE order_lines (id INTEGER PRIMARY KEY);
CREATE TABLE comments (id INTEGER PRIMARY KEY, owner_id INTEGER, owner_type TEXT);
CREATE VIEW v_orders AS SELECT id, customer_id FROM orders;
CREATE VIEW v_big AS SELECT o.id FROM v_orders o JOIN customers c ON c.id = o.customer_id;
CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN INSERT INTO categories (name) VALUES ('new'); END;
)sql";

constexpr std::string_view kConnection = "c1";

// The observation time is a constant so that a map carrying this evidence comes out the same on
// every run and can be compared with a golden file.
Evidence item(EvidenceKind kind, std::string detail, std::vector<std::string> from, std::vector<std::string> to) {
  return Evidence{kind, std::move(detail), std::move(from), std::move(to), "2026-01-02T03:04:05Z"};
}

// The id is computed first because it reads both node ids and the evidence columns, which the next
// statement moves away. Ids follow the form checked further down: orders to customers on
// customer_id and id gives `e:t:.orders>t:.customers|customer_id>id`.
StoredEvidence stored(std::string from, std::string to, Evidence evidence) {
  std::string id = edge_id(from, to, evidence.from_columns, evidence.to_columns);
  return StoredEvidence{Edge{std::move(id), std::move(from), std::move(to), {std::move(evidence)}}};
}

class MapOnSqlite : public ::testing::Test {
 protected:
  // `config_.id` has to equal `kConnection`, since the stored files are saved under that name and
  // a load has to find them. The redact patterns are set before any load because they take part in
  // deciding whether a cached map still applies.
  void SetUp() override {
    write_fixture(folder_ / "shop.db", kFixture);
    driver_ = connect_driver((folder_ / "shop.db").string());
    ASSERT_TRUE(driver_);
    config_.id = std::string(kConnection);
    config_.engine = Engine::sqlite;
    config_.assistant.redact = {"*ssn*", "*password*"};
  }

  // The policy slot is new on each call, so `cache_` and the files behind `store_` are what one
  // load can leave for the next. History is handed over as a callback, which lets the tests see
  // whether a load really built a map or took a kept one.
  Result<SharedDataMap> load(std::string_view key = "main:c1", bool refresh = false) {
    PolicyCache slot;
    return load_map(runtime_, cache_, store_,
                    MapLoad{key, driver_, [this] { return history(); }, &config_, &slot, refresh});
  }
  // Runs only when a load builds, which makes the counter a count of builds. The hook fires before
  // the entries are returned, so whatever it does happens in the middle of the build.
  std::vector<HistoryEntry> history() {
    ++history_reads_;
    if (during_build_) during_build_();
    return history_;
  }

  // Has to run before the first load, as it only writes files. The set mixes links that fit the
  // fixture with ones that must not surface.
  void store_fixture_files() {
    const std::string orders = node_id(NodeKind::table, std::nullopt, "orders");
    const std::string customers = node_id(NodeKind::table, std::nullopt, "customers");
    const std::string categories = node_id(NodeKind::table, std::nullopt, "categories");
    // Covers the same column pair as the declared key on `orders.customer_id`, and its id is also
    // put on the rejected list below, so a declared link and a rejection meet on one edge.
    const StoredEvidence joined =
        stored(orders, customers, item(EvidenceKind::observed_history, "joined 3 times", {"customer_id"}, {"id"}));
    // Rejected too, while the golden test's history joins on this very pair, `category_id` to
    // `id`.
    const StoredEvidence guessed =
        stored(orders, categories, item(EvidenceKind::inferred_name, "named like a key", {"category_id"}, {"id"}));
    // The target table is not in the catalog, so its id must not appear in the finished map.
    const StoredEvidence dropped =
        stored(orders, "t:.gone", item(EvidenceKind::verified_values, "checked 5", {"id"}, {"id"}));
    // Both tables exist, but the target column is a hidden one: stored evidence must not bring
    // `tail4` back into the map.
    const StoredEvidence hidden =
        stored(orders, customers, item(EvidenceKind::verified_values, "checked 5", {"id"}, {"tail4"}));
    ASSERT_TRUE(save_evidence(store_, kConnection, {joined, guessed, dropped, hidden}));
    ASSERT_TRUE(save_rejected(store_, kConnection, {guessed.edge.id, joined.edge.id}));
    // One declared link ends at a table and carries a note, the other ends at a view and has none.
    const VirtualFk fits{"v1",   orders, {"orderLineId"},       node_id(NodeKind::table, std::nullopt, "lines"),
                         {"id"}, "kept", "2026-01-01T00:00:00Z"};
    const VirtualFk to_view{"v2",   orders,       {"id"}, node_id(NodeKind::view, std::nullopt, "v_orders"),
                            {"id"}, std::nullopt, ""};
    ASSERT_TRUE(save_vfks(store_, kConnection, {fits, to_view}));
  }

  // Declared first on purpose: `store_` is initialised from it, and members are destroyed in
  // reverse order, so the driver and the store are gone before the folder.
  TestFolder folder_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> driver_;
  ConnectionConfig config_;
  MapCache cache_;
  MapStore store_ = new_map_store(folder_ / "maps");
  int history_reads_ = 0;
  // Empty by default and called only when set. A test that captures its own locals here has to
  // clear it before they go out of scope.
  std::function<void()> during_build_;
  std::vector<HistoryEntry> history_;
};

TEST_F(MapOnSqlite, MapEqualsItsGoldenAndHidesTheHiddenColumns) {
  store_fixture_files();
  const auto entry = [](std::string sql, std::string status, std::int64_t at) {
    HistoryEntry made;
    made.connection_id = std::string(kConnection);
    made.sql = std::move(sql);
    made.status = std::move(status);
    made.started_at_ms = at;
    return made;
  };
  // The first two entries state the same join in two ways, once with JOIN and once with a comma
  // list, swapped sides and an extra `o.id = 5` that is no link. The third has status `error`, the
  // fourth joins on hidden columns at both ends, and the fifth joins two tables that each
  // reference `orders(id)`.
  history_ = {entry("SELECT * FROM orders o JOIN categories c ON o.category_id = c.id", "ok", 1),
              entry("SELECT * FROM categories c, orders o WHERE c.id = o.category_id AND o.id = 5", "ok", 2),
              entry("SELECT * FROM employees e JOIN shops s ON s.region = e.id", "error", 3),
              entry("SELECT * FROM customers c JOIN cards k ON k.holder = c.tail4", "ok", 4),
              entry("SELECT * FROM lines l JOIN order_categories oc ON oc.order_id = l.order_id", "ok", 5)};
  const auto map = load();
  ASSERT_TRUE(map) << map.error().message;
  expect_golden_map("sqlite", **map);
  // `lines.order_id` and `order_categories.order_id` are equal only because both point at the same
  // order, so the joined query must not produce an edge between the two tables in either
  // direction.
  for (const Edge& edge : (*map)->edges) {
    EXPECT_FALSE(edge.from == "t:.lines" && edge.to == "t:.order_categories") << "siblings on their order: " << edge.id;
    EXPECT_FALSE(edge.from == "t:.order_categories" && edge.to == "t:.lines") << "siblings on their order: " << edge.id;
  }
  expect_names_absent(**map, {"ssn", "password", "tail4", "t:.gone", "cards.holder"});
}

TEST_F(MapOnSqlite, ASecondLoadIsServedFromTheCache) {
  const auto first = load();
  ASSERT_TRUE(first) << first.error().message;
  const auto second = load();
  ASSERT_TRUE(second);
  // Compares shared pointers, so equality means the same map object, not merely equal content.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(history_reads_, 1);

  // The key is part of what the cache looks up: another key gets a map of its own, and the two
  // loads after it show that neither pushes the other out.
  const auto other_window = load("win-2:c1");
  ASSERT_TRUE(other_window);
  EXPECT_NE(*other_window, *first);
  EXPECT_EQ(*load(), *first);
  EXPECT_EQ(*load("win-2:c1"), *other_window);

  // `first` still holds the old map, so its address cannot be reused and the inequality really
  // proves a new build.
  const auto refreshed = load("main:c1", true);
  ASSERT_TRUE(refreshed);
  EXPECT_NE(*refreshed, *first);
  // Hiding `*name*` changes the columns of `categories`, so the check below shows the new settings
  // reached the content and not just the pointer.
  config_.assistant.redact.push_back("*name*");
  const auto rebuilt = load();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(*rebuilt, *refreshed);
  EXPECT_FALSE((*rebuilt)->columns.at("t:.categories") == (*refreshed)->columns.at("t:.categories"));
}

// A window holds one map of a connection: a wide catalog's map held twice would double what the window needs.
TEST_F(MapOnSqlite, AMapBuiltAgainLetsGoOfTheOneBefore) {
  struct Case {
    std::string what;
    std::function<void()> change;
    bool refresh;
    bool gone_during_build;
  };
  const std::vector<Case> cases = {
      {"a refresh drops the kept map before it builds", [] {}, true, true},
      // A settings change misses without dropping: the stale map goes when the new one takes its place.
      {"new settings", [this] { config_.assistant.redact.push_back("*name*"); }, false, false},
  };
  for (const Case& c : cases) {
    // A weak pointer watches the old map without keeping it alive. The inner block matters: if
    // `kept` lived on, the map could never expire and both checks would fail.
    std::weak_ptr<const DataMap> before;
    {
      const auto kept = load();
      ASSERT_TRUE(kept) << c.what;
      before = *kept;
    }
    c.change();
    bool gone_during_build = false;
    // Samples the old map's state mid-build: already gone for a refresh, still held by the cache
    // after a settings change.
    during_build_ = [&] { gone_during_build = before.expired(); };
    const auto built = load("main:c1", c.refresh);
    during_build_ = nullptr;
    ASSERT_TRUE(built) << c.what;
    EXPECT_EQ(gone_during_build, c.gone_during_build) << c.what;
    EXPECT_TRUE(before.expired()) << c.what;
    EXPECT_EQ(*load(), *built) << c.what;
  }
}

TEST_F(MapOnSqlite, AChangeDuringTheBuildKeepsNothingAndTheNextLoadSeesIt) {
  // The link is saved and the cache invalidated while the build is under way, so the build may
  // have read the older state. The load has to report an error instead of returning or keeping
  // that map.
  during_build_ = [this] {
    ASSERT_TRUE(upsert_vfk(store_, kConnection,
                           VirtualFk{"", "t:.orders", {"status_code"}, "t:.categories", {"name"}, std::nullopt, ""}));
    invalidate_maps(cache_, kConnection);
  };
  const auto refused = load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused.error().message, kMapChangedMessage);

  // Without this the next build would invalidate itself again and be refused as well.
  during_build_ = nullptr;
  const auto next = load();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(std::ranges::any_of(
      (*next)->edges, [](const Edge& edge) { return edge.id == "e:t:.orders>t:.categories|status_code>name"; }));
}

TEST_F(MapOnSqlite, DamagedFilesBuildAsIfEmptyAndStayUntouched) {
  const std::filesystem::path folder = folder_ / "maps" / kConnection;
  std::filesystem::create_directories(folder);
  // An empty JSON list behind a byte order mark, five bytes in all, compared byte for byte after
  // the load.
  const std::string damaged = std::string("\xEF\xBB\xBF") + "[]";
  for (const char* name : {"vfks.json", "evidence.json", "rejected.json"}) {
    atomic_file::testing_support::write_bytes(folder / name, damaged);
  }
  // A folder stands where a file name is expected, so it cannot be read as a file.
  std::filesystem::create_directories(folder / "notes.json");
  const auto map = load();
  ASSERT_TRUE(map) << map.error().message;
  // Edges remain because the declared keys come from the database, not from these files.
  EXPECT_FALSE((*map)->edges.empty());
  for (const char* name : {"vfks.json", "evidence.json", "rejected.json"}) {
    EXPECT_EQ(atomic_file::testing_support::read_bytes(folder / name), damaged) << name;
  }
}

TEST_F(MapOnSqlite, BadFilesAndBadIdsStillEndWithAMapAndWriteNothing) {
  const std::filesystem::path folder = folder_ / "maps" / kConnection;
  std::filesystem::create_directories(folder / "rejected.json");
  // Valid JSON apart from its size: the two brackets around `kMapFileCap` spaces make it two bytes
  // too long. The size check after the load shows it was not rewritten.
  atomic_file::testing_support::write_bytes(folder / "evidence.json", "[" + std::string(kMapFileCap, ' ') + "]");
  // The same key appears twice in one object.
  atomic_file::testing_support::write_bytes(folder / "vfks.json", R"([{"child":"t:.a","child":"t:.a"}])");
  const auto map = load();
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_FALSE((*map)->edges.empty());
  EXPECT_EQ(std::filesystem::file_size(folder / "evidence.json"), kMapFileCap + 2);

  // Used as folder names, the first id would lead out of `maps` and the second would create a
  // nested folder. The load must still give a map, and neither path may exist afterwards. `..`
  // names a folder that already exists, so only its load is checked.
  for (const char* id : {"../escape", "a/b", ".."}) {
    config_.id = id;
    const auto other = load(std::string("main:") + id);
    ASSERT_TRUE(other) << id << ": " << other.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "escape"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "maps" / "a"));
}

TEST_F(MapOnSqlite, AFailedBuildLeavesTheCacheAsItWas) {
  const auto first = load();
  ASSERT_TRUE(first);
  config_.assistant.redact = {"*secret*"};  // a new fingerprint forces a build; the gate's read now fails
  driver_ = std::make_shared<StubSqlDriver>(SqlEngine::sqlite);
  EXPECT_FALSE(load());
  // The stub driver stays in place, so a build would fail here too. Getting `first` back therefore
  // proves that the failed load left the kept map alone.
  config_.assistant.redact = {"*ssn*", "*password*"};
  EXPECT_EQ(*load(), *first);
}

}  // namespace
}  // namespace pelmar

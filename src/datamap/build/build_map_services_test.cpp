// The data map of a PostgreSQL and a MariaDB fixture against their golden
// maps: declared keys (composite, across schemas, into another database),
// a self-reference, a cycle, a junction table, views, names that need
// quoting, letter-case twins, hidden columns (one only through the catalog).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "datamap/build/build_map.hpp"
#include "datamap/build/catalog_sources.hpp"
#include "datamap/build/datamap_golden_support.hpp"
#include "datamap/build/load_map.hpp"
#include "datamap/build/observed_links.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/catalog/code/dependency_sets.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "support/own_server.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using datamap_testing::expect_golden_map;
using datamap_testing::expect_names_absent;

// The statements run one at a time in this order, so a table comes before the keys, views and
// triggers that name it. The cycle between shop.a and shop.b can't be declared that way: a starts
// with a plain b_id, b references a, and the ALTER TABLE then closes the loop. In shop.customers,
// tail4 matches neither hidden-name pattern of the tests. It is generated from customer_ssn, and
// the catalog is what ties it to a hidden column.
constexpr std::string_view kPostgresFixture[] = {
    "CREATE SCHEMA shop",
    "CREATE SCHEMA billing",
    "CREATE SCHEMA \"sch:ema\"",
    "CREATE TABLE shop.categories (id int PRIMARY KEY, name text)",
    "CREATE TABLE shop.customers (id int PRIMARY KEY, name text, customer_ssn text, password_hash text, "
    "tail4 text GENERATED ALWAYS AS (right(customer_ssn, 4)) STORED)",
    "CREATE TABLE shop.orders (id int PRIMARY KEY, customer_id int REFERENCES shop.customers, status_code text, "
    "\"orderLineId\" int, category_id int)",
    "CREATE TABLE shop.shops (shop_id int, region int, PRIMARY KEY (shop_id, region))",
    "CREATE TABLE shop.lines (id int PRIMARY KEY, order_id int REFERENCES shop.orders, shop_id int, region int, "
    "FOREIGN KEY (shop_id, region) REFERENCES shop.shops)",
    "CREATE TABLE shop.employees (id int PRIMARY KEY, manager_id int REFERENCES shop.employees)",
    "CREATE TABLE shop.a (id int PRIMARY KEY, b_id int)",
    "CREATE TABLE shop.b (id int PRIMARY KEY, a_id int REFERENCES shop.a)",
    "ALTER TABLE shop.a ADD CONSTRAINT a_b FOREIGN KEY (b_id) REFERENCES shop.b",
    "CREATE TABLE shop.order_categories (order_id int REFERENCES shop.orders, category_id int REFERENCES "
    "shop.categories, PRIMARY KEY (order_id, category_id))",
    "CREATE TABLE billing.invoices (id int PRIMARY KEY, order_id int CONSTRAINT invoice_order REFERENCES shop.orders)",
    "CREATE TABLE billing.cards (id int PRIMARY KEY, holder text REFERENCES shop.customers (customer_ssn))",
    "CREATE UNIQUE INDEX ON shop.customers (customer_ssn)",
    "CREATE TABLE \"sch:ema\".\"order.items\" (\"a,b\" int REFERENCES shop.orders, \"x]y\" text, \"a\"\"b\" text, "
    "\"back`q\" text, \"tab\tcol\" text, \"line\u2028sep\" text, \"naïve\" text)",
    "CREATE TABLE shop.\"Orders\" (id int PRIMARY KEY)",
    "CREATE TABLE shop.\"orders_twin\" (\"Id\" int, id int)",
    "CREATE TABLE shop.statuses (code text PRIMARY KEY, label text)",
    "CREATE TABLE shop.order_lines (id bigint PRIMARY KEY)",
    "CREATE TABLE shop.comments (id int PRIMARY KEY, owner_id int, owner_type text)",
    "CREATE VIEW shop.v_orders AS SELECT id, customer_id FROM shop.orders",
    "CREATE MATERIALIZED VIEW shop.mv_counts AS SELECT customer_id, count(*) AS n FROM shop.orders GROUP BY 1",
    "CREATE FUNCTION shop.touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO shop.categories "
    "VALUES (NEW.id, 'x') ON CONFLICT DO NOTHING; RETURN NEW; END$$",
    "CREATE TRIGGER orders_touch AFTER INSERT ON shop.orders FOR EACH ROW EXECUTE FUNCTION shop.touch()",
};

// billing.cards' key into a hidden column must be created after its unique index.
std::vector<std::string_view> postgres_fixture() {
  // The array is constexpr and can't be reordered, so the statements are copied into a vector
  // first. The copies are views of string literals, which live as long as the program, so
  // returning them by value leaves nothing dangling.
  std::vector<std::string_view> statements(std::begin(kPostgresFixture), std::end(kPostgresFixture));
  // Both searches match by prefix and take the first hit. Rewording either statement in the array
  // must keep its opening words, because the swap below dereferences both iterators without
  // comparing them to end().
  const auto cards =
      std::ranges::find_if(statements, [](std::string_view s) { return s.starts_with("CREATE TABLE billing.cards"); });
  const auto index =
      std::ranges::find_if(statements, [](std::string_view s) { return s.starts_with("CREATE UNIQUE INDEX"); });
  // The two statements are neighbours in the array, so the swap changes nothing else: the index on
  // shop.customers (customer_ssn) now comes first, still after its table, and billing.cards
  // follows. PostgreSQL refuses a foreign key to columns without a unique constraint or index.
  std::iter_swap(cards, index);
  return statements;
}

// The MariaDB counterpart of the shop schema lives in one database, so it has no schema prefixes
// and no case twins. customer_ssn is UNIQUE from the start, which lets cards reference it in array
// order without any swap. The constraints have explicit names, so the names the server reports
// don't depend on what it would generate.
constexpr std::string_view kMariaFixture[] = {
    "CREATE TABLE categories (id INT PRIMARY KEY, name TEXT)",
    "CREATE TABLE customers (id INT PRIMARY KEY, name TEXT, customer_ssn VARCHAR(20) UNIQUE, password_hash TEXT, "
    "tail4 VARCHAR(4) AS (RIGHT(customer_ssn, 4)) STORED)",
    "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, status_code TEXT, orderLineId INT, category_id INT, "
    "CONSTRAINT orders_customer FOREIGN KEY (customer_id) REFERENCES customers (id))",
    "CREATE TABLE shops (shop_id INT, region INT, PRIMARY KEY (shop_id, region))",
    "CREATE TABLE `lines` (id INT PRIMARY KEY, order_id INT, shop_id INT, region INT, "
    "CONSTRAINT lines_order FOREIGN KEY (order_id) REFERENCES orders (id), "
    "CONSTRAINT lines_shop FOREIGN KEY (shop_id, region) REFERENCES shops (shop_id, region))",
    "CREATE TABLE employees (id INT PRIMARY KEY, manager_id INT, "
    "CONSTRAINT employees_manager FOREIGN KEY (manager_id) REFERENCES employees (id))",
    "CREATE TABLE a (id INT PRIMARY KEY, b_id INT)",
    "CREATE TABLE b (id INT PRIMARY KEY, a_id INT, CONSTRAINT b_a FOREIGN KEY (a_id) REFERENCES a (id))",
    "ALTER TABLE a ADD CONSTRAINT a_b FOREIGN KEY (b_id) REFERENCES b (id)",
    "CREATE TABLE order_categories (order_id INT, category_id INT, PRIMARY KEY (order_id, category_id), "
    "CONSTRAINT oc_order FOREIGN KEY (order_id) REFERENCES orders (id), "
    "CONSTRAINT oc_category FOREIGN KEY (category_id) REFERENCES categories (id))",
    "CREATE TABLE cards (id INT PRIMARY KEY, holder VARCHAR(20), "
    "CONSTRAINT cards_holder FOREIGN KEY (holder) REFERENCES customers (customer_ssn))",
    "CREATE TABLE `order.items` (`a,b` INT, `x]y` TEXT, `a\"b` TEXT, `back``q` TEXT, `naïve` TEXT, "
    "CONSTRAINT items_order FOREIGN KEY (`a,b`) REFERENCES orders (id))",
    "CREATE TABLE statuses (code VARCHAR(10) PRIMARY KEY, label TEXT)",
    "CREATE TABLE order_lines (id BIGINT PRIMARY KEY)",
    "CREATE TABLE comments (id INT PRIMARY KEY, owner_id INT, owner_type TEXT)",
    "CREATE VIEW v_orders AS SELECT id, customer_id FROM orders",
    "CREATE TRIGGER orders_audit AFTER INSERT ON orders FOR EACH ROW INSERT INTO categories (id, name) "
    "VALUES (NEW.id, 'x')",
};

// Holds what the builds of one test share: the task runtime, the connection's config and a
// database name of this process. GoogleTest makes a new instance for each test, so a config
// changed by one test doesn't reach the next.
class MapOnServers : public ::testing::Test {
 protected:
  // Runs one build with the hidden-column patterns set and with no history entries, stored links
  // or rejected ids, so the map can draw on nothing but the database and the options. BuildInputs
  // points at locals of this function; that holds because build_map is done with them when it
  // returns and the map comes back by value.
  Result<DataMap> build(std::shared_ptr<SqlDriver> driver, Engine engine, BuildOptions options = {}) {
    config_.engine = engine;
    // These patterns have to be in place before the policy is derived from the same profile on the
    // next line. They cover customer_ssn and password_hash by name; tail4 matches neither.
    config_.assistant.redact = {"*ssn*", "*password*"};
    const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
    // A new slot for each call means a second build in the same test starts without whatever the
    // first one cached about the catalog, even though both use the same driver.
    PolicyCache slot;
    BuildInputs inputs;
    inputs.driver = std::move(driver);
    inputs.config = &config_;
    inputs.policy = &policy;
    inputs.catalog_slot = &slot;
    inputs.engine = engine;
    inputs.options = options;
    return build_map(runtime_, inputs);
  }

  TaskRuntime runtime_{2, 2};
  ConnectionConfig config_;
  // The process id keeps test processes that share one server apart. Tests add a suffix such as
  // "_capped" for a database of their own. The name goes into SQL unquoted, so it has to stay
  // lower-case letters, digits and underscores.
  const std::string database_ = "pelmar_datamap_" + std::to_string(::getpid());
};

// Turns a connect result into a shared driver. A failed connect is recorded as a test failure and
// gives a null pointer, since ASSERT_ macros work only in functions returning void. Callers
// therefore check the pointer before they use it.
std::shared_ptr<SqlDriver> shared(Result<std::unique_ptr<SqlDriver>> driver) {
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

// A failing statement is reported with its SQL, but ASSERT_TRUE returns from this helper alone:
// the calling test goes on with its next statement, so one broken fixture line can bring further
// failures after it.
void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// A PostgreSQL database of its own, dropped when the handle goes.
struct FreshPostgres {
  // Works through a second connection to the "postgres" database, because PostgreSQL can't drop or
  // create a database from inside that same database. The DROP clears what an interrupted run
  // under the same name left behind.
  explicit FreshPostgres(std::string database) : name(std::move(database)) {
    admin = shared(connect_postgres(test::service_connect_params(Engine::postgres, "postgres")));
    // Without the admin connection, driver stays null too. The tests assert on driver right after
    // construction, which stops them before any statement runs.
    if (!admin) return;
    must_execute(*admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    must_execute(*admin, "CREATE DATABASE " + name);
    driver = shared(connect_postgres(test::service_connect_params(Engine::postgres, name)));
  }
  // The handle's own driver is released before the DROP, which PostgreSQL refuses while sessions
  // are connected. FORCE ends those still open, for example through another copy of the shared
  // driver. The result is ignored: by now the test has its verdict.
  ~FreshPostgres() {
    driver.reset();
    if (admin) (void)admin->execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
  std::string name;
  std::shared_ptr<SqlDriver> admin;
  std::shared_ptr<SqlDriver> driver;
};

TEST_F(MapOnServers, PostgresMapEqualsItsGolden) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const FreshPostgres fresh(database_);
  ASSERT_TRUE(fresh.driver);
  {
    const auto& driver = fresh.driver;
    for (std::string_view statement : postgres_fixture()) must_execute(*driver, statement);
    const auto map = build(driver, Engine::postgres);
    ASSERT_TRUE(map) << map.error().message;
    expect_golden_map("postgres", *map);
    // The first three are the hidden columns' names or parts of them. "cards>" is how the id of a
    // link starting at billing.cards would read, as link ids have the form e:from>to|columns. That
    // table's one key points at the hidden customer_ssn, so the link itself would give the column
    // away.
    expect_names_absent(*map, {"ssn", "password", "tail4", "cards>"});
  }
}

// A capped map reads the kept tables' columns and keys only: what it shows of them is what the whole map shows.
TEST_F(MapOnServers, PostgresCappedMapKeepsItsTablesColumnsAndKeys) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const FreshPostgres fresh(database_ + "_capped");
  ASSERT_TRUE(fresh.driver);
  for (std::string_view statement : postgres_fixture()) must_execute(*fresh.driver, statement);
  BuildOptions options;
  // Statement statistics belong to the whole server and can change between two builds. With them
  // off, the two maps compared here differ by the table cap alone.
  options.statistics = false;
  const auto whole = build(fresh.driver, Engine::postgres, options);
  ASSERT_TRUE(whole) << whole.error().message;
  // The same options object is reused with just the cap changed, after the uncapped map has been
  // built.
  options.max_tables = 8;
  const auto capped = build(fresh.driver, Engine::postgres, options);
  ASSERT_TRUE(capped) << capped.error().message;
  ASSERT_TRUE(capped->truncated);
  // The ids of the tables that survived the cap. The checks below cut the whole map down to these
  // ids and then expect equality, so a missing entry and an extra one both fail.
  std::set<std::string> kept;
  for (const MapNode& node : capped->nodes)
    if (node.kind == NodeKind::table) kept.insert(node.id);
  ASSERT_EQ(kept.size(), 8U);  // billing.cards, billing.invoices, then six of shop
  // Taken from the whole map instead of being written out, so the expectation follows the fixture.
  // Comparing the full containers also shows that no column list of a cut table is left in the
  // capped map.
  std::map<std::string, std::vector<std::string>> expected_columns;
  for (const auto& [id, names] : whole->columns)
    if (kept.contains(id)) expected_columns.emplace(id, names);
  EXPECT_EQ(capped->columns, expected_columns);
  // Collects the ids of links that have declared-key evidence and both ends among the kept tables.
  // The whole map also links kept tables to cut ones, and without the second condition those would
  // make the two sets differ.
  const auto declared = [&](const DataMap& map) {
    std::set<std::string> ids;
    for (const Edge& edge : map.edges) {
      const bool fk =
          std::ranges::any_of(edge.evidence, [](const Evidence& e) { return e.kind == EvidenceKind::declared_fk; });
      if (fk && kept.contains(edge.from) && kept.contains(edge.to)) ids.insert(edge.id);
    }
    return ids;
  };
  EXPECT_EQ(declared(*capped), declared(*whole));
  // Two empty sets would be equal as well, so this makes sure the comparison above covered at
  // least one declared key.
  EXPECT_FALSE(declared(*capped).empty());
}

// Two tables kept, one cut: a_shops ← b_orders → c_lines, and c_lines → a_shops.
// The SQLite key into a_shops names no parent columns (resolved from its key).
constexpr std::string_view kCappedMaria[] = {
    "CREATE TABLE a_shops (shop_id INT, region INT, label TEXT, PRIMARY KEY (shop_id, region))",
    "CREATE TABLE c_lines (id INT PRIMARY KEY, shop_id INT, region INT, note TEXT, CONSTRAINT lines_shop FOREIGN KEY "
    "(shop_id, region) REFERENCES a_shops (shop_id, region))",
    "CREATE TABLE b_orders (id INT PRIMARY KEY, shop_id INT, region INT, line_id INT, CONSTRAINT orders_shop FOREIGN "
    "KEY (shop_id, region) REFERENCES a_shops (shop_id, region), CONSTRAINT orders_line FOREIGN KEY (line_id) "
    "REFERENCES c_lines (id))",
};
// The same three tables as for MariaDB, with the parent spelled A_SHOPS although it was created as
// a_shops. SQLite matches table names without regard to case, so a reader that compared the two
// spellings byte for byte would miss the parent and could not fill in its key columns.
constexpr std::string_view kCappedSqlite = R"sql(
CREATE TABLE a_shops (shop_id INT, region INT, label TEXT, PRIMARY KEY (shop_id, region));
CREATE TABLE c_lines (id INT PRIMARY KEY, shop_id INT, region INT, note TEXT,
  FOREIGN KEY (shop_id, region) REFERENCES A_SHOPS);
CREATE TABLE b_orders (id INT PRIMARY KEY, shop_id INT, region INT, line_id INT,
  FOREIGN KEY (shop_id, region) REFERENCES A_SHOPS, FOREIGN KEY (line_id) REFERENCES c_lines (id));
)sql";

// What a capped MariaDB or SQLite map reads is its kept tables' columns and
// keys, and nothing of the table it cut; what it shows of them is what the
// whole map shows.
TEST_F(MapOnServers, MariaDbAndSqliteCappedMapsReadTheirKeptTablesOnly) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  // Connects without naming a database, since the one this test uses doesn't exist yet. The second
  // connection below names it once it has been created.
  auto admin = shared(connect_mysql(test::service_connect_params(Engine::mysql, "")));
  ASSERT_TRUE(admin);
  const std::string name = database_ + "_capped";
  must_execute(*admin, "DROP DATABASE IF EXISTS " + name);
  must_execute(*admin, "CREATE DATABASE " + name);
  auto maria = shared(connect_mysql(test::service_connect_params(Engine::mysql, name)));
  ASSERT_TRUE(maria);
  for (std::string_view statement : kCappedMaria) must_execute(*maria, statement);
  const sqlite_testing::TestFolder folder;
  const std::string file = (folder.path() / "capped.db").string();
  sqlite_testing::write_fixture(file, kCappedSqlite);
  const std::shared_ptr<SqlDriver> sqlite(sqlite_testing::connect_driver(file));
  ASSERT_TRUE(sqlite);

  // The kept tables are given by hand here to test the catalog readers directly, apart from the
  // build that normally picks them. They are the first two of the three names in order, the same
  // pair that max_tables = 2 keeps further down. Neither engine's tables have a schema here, hence
  // nullopt.
  const std::vector<TableInfo> kept = {TableInfo{std::nullopt, "a_shops", TableKind::table},
                                       TableInfo{std::nullopt, "b_orders", TableKind::table}};
  // Both engines go through the same steps against the same expected values, so a difference
  // between their catalog queries shows up as a failure of one trace and not the other.
  for (const auto& [engine, driver] : {std::pair{Engine::mysql, maria}, std::pair{Engine::sqlite, sqlite}}) {
    SCOPED_TRACE(engine == Engine::mysql ? "MariaDB" : "SQLite");
    auto session = driver->open_session();
    ASSERT_TRUE(session) << session.error().message;
    const auto columns = read_catalog_columns(**session, engine, &kept);
    ASSERT_TRUE(columns) << columns.error().message;
    std::vector<std::string> read;
    for (const CatalogColumn& column : *columns) read.push_back(column.table + "." + column.column);
    // A vector is compared, so the order counts as well: tables by name, and in each table the
    // columns as declared. Nothing of c_lines may appear, not even its columns that share a name
    // with a kept table's.
    EXPECT_EQ(read, (std::vector<std::string>{"a_shops.shop_id", "a_shops.region", "a_shops.label", "b_orders.id",
                                              "b_orders.shop_id", "b_orders.region", "b_orders.line_id"}));
    const auto keys = read_foreign_keys(**session, engine, kept, true);
    ASSERT_TRUE(keys) << keys.error().message;
    // A multiset keeps repeats, so a key that was read twice fails the comparison, where a set
    // would hide it.
    std::multiset<std::string> key_texts;
    for (const CatalogForeignKey& key : *keys) {
      // Writes a key as child(columns)>parent(columns), for example
      // b_orders(shop_id,region)>a_shops(shop_id,region). Lower-casing the parent makes one
      // expected text fit both engines, as the SQLite script spells it A_SHOPS. The column lists
      // keep their order, since the pairing of a composite key depends on it.
      key_texts.insert(fmt::format("{}({})>{}({})", key.table, fmt::join(key.columns, ","),
                                   unicode_lower(key.ref_table), fmt::join(key.ref_columns, ",")));
    }
    // The child side decides which keys are read. b_orders is kept, so its key into the cut
    // c_lines is still returned; c_lines is cut, so its key into a_shops is not, although a_shops
    // is kept.
    EXPECT_EQ(key_texts, (std::multiset<std::string>{"b_orders(line_id)>c_lines(id)",
                                                     "b_orders(shop_id,region)>a_shops(shop_id,region)"}));

    BuildOptions options;
    options.statistics = false;
    const auto whole = build(driver, engine, options);
    ASSERT_TRUE(whole) << whole.error().message;
    options.max_tables = 2;
    const auto capped = build(driver, engine, options);
    ASSERT_TRUE(capped) << capped.error().message;
    EXPECT_EQ(capped->truncated, std::optional<std::string>("showing 2 of 3 tables"));
    // A capped build isn't a failed one: the cap is told by truncated, and the list of failed
    // steps has to stay empty.
    EXPECT_EQ(failed_step_notes(*capped), std::vector<std::string>{});
    auto expected_columns = whole->columns;
    // A table's id contains its name, so a substring search finds the cut table's entry. What
    // remains is what the capped map has to show, column for column.
    std::erase_if(expected_columns, [](const auto& entry) { return entry.first.find("c_lines") != std::string::npos; });
    EXPECT_EQ(capped->columns, expected_columns);
    std::vector<std::string> links;
    for (const Edge& edge : capped->edges) links.push_back(edge.id);
    // Of the fixture's three keys one link is left. b_orders to c_lines was read but has no node
    // at its far end, and c_lines to a_shops was not read at all. The composite key makes a single
    // link with two column pairs, not two links.
    EXPECT_EQ(links, (std::vector<std::string>{edge_id(node_id(NodeKind::table, std::nullopt, "b_orders"),
                                                       node_id(NodeKind::table, std::nullopt, "a_shops"),
                                                       {"shop_id", "region"}, {"shop_id", "region"})}));
    // Shows that the size estimates of the kept tables were really read in a capped MariaDB build.
    // SQLite is left out of this check.
    if (engine == Engine::mysql) {
      for (const MapNode& node : capped->nodes) {
        if (node.kind == NodeKind::table) {
          EXPECT_TRUE(node.size_bytes) << node.name;
        }
      }
    }
  }
  // Releases this function's handle on the test database before the admin connection drops it. The
  // copies held by the loop's list are already gone at this point.
  maria.reset();
  (void)admin->execute("DROP DATABASE IF EXISTS " + name);
}

// A login may read a partition but not its partitioned table, which the map
// then lacks: the partition's key links nothing (not the visible "Payment"
// spelled alike), and a note says why the keys are missing.
TEST_F(MapOnServers, PostgresPartitionWhoseParentTheLoginCantSeeLeavesANoteAndNoLink) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const FreshPostgres fresh(database_ + "_unseen");
  ASSERT_TRUE(fresh.driver);
  // The key sits on the partition payment_p1 itself, not on payment. The unquoted payment and the
  // quoted "Payment" are two tables to PostgreSQL, and the GRANT leaves out payment alone. Roles
  // belong to the server and not to a database, so the role may already exist from an earlier run;
  // PostgreSQL has no IF NOT EXISTS for CREATE ROLE, hence the DO block.
  for (std::string_view statement : {
           "CREATE TABLE customer (customer_id int PRIMARY KEY, name text)",
           "CREATE TABLE \"Payment\" (id int PRIMARY KEY, customer_id int)",
           "CREATE TABLE payment (payment_id int, customer_id int, paid date NOT NULL) PARTITION BY RANGE (paid)",
           "CREATE TABLE payment_p1 PARTITION OF payment FOR VALUES FROM ('2022-01-01') TO ('2023-01-01')",
           "ALTER TABLE payment_p1 ADD CONSTRAINT p1_customer FOREIGN KEY (customer_id) REFERENCES customer",
           "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'pelmar_partition_reader') THEN CREATE "
           "ROLE pelmar_partition_reader LOGIN PASSWORD 'reader-pw'; END IF; END$$",
           "GRANT SELECT ON customer, \"Payment\", payment_p1 TO pelmar_partition_reader",
       }) {
    must_execute(*fresh.driver, statement);
  }
  // Takes over the service's connection settings with the new database and replaces only the
  // login. The fixture was created through fresh.driver; the build below has to use the restricted
  // login, or it would see payment as well.
  ConnectParams reader = test::service_connect_params(Engine::postgres, fresh.name);
  reader.user_name = "pelmar_partition_reader";
  reader.password = "reader-pw";
  auto driver = shared(connect_postgres(reader));
  ASSERT_TRUE(driver);
  BuildOptions options;
  options.statistics = false;
  const auto map = build(driver, Engine::postgres, options);
  ASSERT_TRUE(map) << map.error().message;
  std::set<std::string> tables;
  for (const MapNode& node : map->nodes)
    if (node.kind == NodeKind::table) tables.insert(node.name);
  // The partition doesn't become a node of its own either, even though the login may read it. What
  // is left are the two ordinary tables.
  EXPECT_EQ(tables, (std::set<std::string>{"Payment", "customer"}));
  // The edges are checked by their evidence and not for being absent altogether: "Payment" has a
  // customer_id column, so a link inferred from names would be legitimate here. A declared key
  // would not be, as none exists between visible tables outside the partition.
  for (const Edge& edge : map->edges) {
    EXPECT_FALSE(std::ranges::any_of(edge.evidence, [](const Evidence& e) {
      return e.kind == EvidenceKind::declared_fk;
    })) << edge.id;
  }
  // The whole list is compared, so this note has to appear exactly once and no step may have left
  // another.
  EXPECT_EQ(map->notes, (std::vector<std::string>{
                            "public.payment is partitioned, and this connection can't see it: the foreign keys of its "
                            "partitions and those referencing them are left out of the map"}));
}

// A relation's size waits for a lock on it: the estimates are asked for the
// kept tables only, so a locked table the cap cut costs the build nothing,
// and a locked kept one leaves a note naming the lock and the rest of the map.
TEST_F(MapOnServers, PostgresLockedTableCostsTheEstimatesOnlyWhenTheMapKeepsIt) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const FreshPostgres fresh(database_ + "_locked");
  ASSERT_TRUE(fresh.driver);
  must_execute(*fresh.driver, "CREATE TABLE a_kept (id int PRIMARY KEY, note text)");
  must_execute(*fresh.driver, "CREATE TABLE b_kept (id int PRIMARY KEY, a_kept_id int REFERENCES a_kept)");
  must_execute(*fresh.driver, "CREATE TABLE z_cut (id int PRIMARY KEY)");
  must_execute(*fresh.driver, "ANALYZE");
  BuildOptions options;
  options.statistics = false;
  options.max_tables = 2;
  struct Case {
    std::string_view locked;
    std::vector<std::string> notes;
  };
  // The same build runs once with the cut table locked and once with a kept one. max_tables = 2
  // keeps a_kept and b_kept, which come before z_cut by name.
  for (const Case& c : {Case{"z_cut", {}},
                        Case{"a_kept", {"row and size estimates unavailable: a table is locked by another session"}}}) {
    // The lock is held by a session of its own for as long as its transaction is open, so the
    // build has to run between BEGIN and ROLLBACK. ACCESS EXCLUSIVE conflicts with every other
    // lock mode, including the ACCESS SHARE that reading a relation's size takes.
    auto holder = fresh.driver->open_session();
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(run_for_effect(**holder, "BEGIN"));
    ASSERT_TRUE(run_for_effect(**holder, "LOCK TABLE " + std::string(c.locked) + " IN ACCESS EXCLUSIVE MODE"));
    auto map = build(fresh.driver, Engine::postgres, options);
    // The lock is released before the map is checked, so a failed assertion below doesn't leave
    // the table locked while the test unwinds.
    ASSERT_TRUE(run_for_effect(**holder, "ROLLBACK"));
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(failed_step_notes(*map), c.notes) << c.locked;
    // Gives an empty id when the table has no node. The lookups below then find an empty column
    // list or no link and fail as ordinary expectations, with no end iterator dereferenced.
    const auto id_of = [&](std::string_view name) {
      const auto node = std::ranges::find_if(
          map->nodes, [&](const MapNode& n) { return n.kind == NodeKind::table && n.name == name; });
      return node == map->nodes.end() ? std::string() : node->id;
    };
    EXPECT_EQ(map->columns[id_of("b_kept")], (std::vector<std::string>{"id", "a_kept_id"}));
    const bool linked = std::ranges::any_of(
        map->edges, [&](const Edge& edge) { return edge.from == id_of("b_kept") && edge.to == id_of("a_kept"); });
    EXPECT_TRUE(linked) << c.locked;
    for (const MapNode& node : map->nodes) {
      if (node.kind == NodeKind::table) {
        // The estimates come or go as one: with a_kept locked, b_kept has no size either, although
        // nobody holds a lock on it. With z_cut locked, both kept tables have theirs.
        EXPECT_EQ(node.size_bytes.has_value(), c.notes.empty()) << node.name;
      }
    }
  }
}

TEST_F(MapOnServers, PostgresJoinsInStatementStatisticsBecomeObservedEvidence) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const FreshPostgres fresh(database_ + "_stats");
  ASSERT_TRUE(fresh.driver);
  {
    const auto& driver = fresh.driver;
    must_execute(*driver, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    must_execute(*driver, "CREATE TABLE stat_parents (id int PRIMARY KEY)");
    // parent_ref doesn't follow the <table>_id pattern and no foreign key is declared, so the join
    // run further down is what can link the two tables.
    must_execute(*driver, "CREATE TABLE stat_children (id int PRIMARY KEY, parent_ref int)");
    must_execute(*driver, "INSERT INTO stat_parents VALUES (1)");
    must_execute(*driver, "INSERT INTO stat_children VALUES (1, 1)");
    // Keys named <table>_id on both sides: the key decides which side is referenced.
    must_execute(*driver, "CREATE TABLE stat_film (stat_film_id int PRIMARY KEY)");
    // The composite key makes stat_film_id alone not unique here, while it is the whole key of
    // stat_film. That makes stat_film the referenced side, even though the join below names it
    // first.
    must_execute(*driver,
                 "CREATE TABLE stat_film_actor (actor_id int, stat_film_id int, PRIMARY KEY (actor_id, "
                 "stat_film_id))");
    // The same tables in another database of the server, joined only there.
    const FreshPostgres other(database_ + "_stats_other");
    ASSERT_TRUE(other.driver);
    // stat_elsewhere is created in both databases and stat_parents is added to the second, where
    // it is still lacking. The join run over there thus names tables that exist here too, and
    // matching by name alone would wrongly count it for this map.
    for (SqlDriver* in : {driver.get(), other.driver.get()}) {
      must_execute(*in, "CREATE TABLE stat_elsewhere (id int PRIMARY KEY, stat_film_id int)");
      if (in == other.driver.get()) must_execute(*in, "CREATE TABLE stat_parents (id int PRIMARY KEY)");
    }
    // Slow enough to stay among the server's 100 most expensive statements.
    must_execute(*driver,
                 "SELECT count(*) FROM stat_children c JOIN stat_parents p ON c.parent_ref = p.id "
                 "WHERE pg_sleep(0.5) IS NOT NULL");
    must_execute(*driver,
                 "SELECT count(*) FROM stat_film f JOIN stat_film_actor fa ON f.stat_film_id = fa.stat_film_id "
                 "WHERE pg_sleep(0.5) IS NOT NULL");
    // Runs through the other database's driver. pg_stat_statements records statements for the
    // whole server, so the build has to tell by database which of them are its own.
    must_execute(*other.driver,
                 "SELECT count(*) FROM stat_elsewhere e JOIN stat_parents p ON e.stat_film_id = p.id "
                 "WHERE pg_sleep(0.5) IS NOT NULL");
    const auto map = build(driver, Engine::postgres);
    ASSERT_TRUE(map) << map.error().message;
    std::set<std::string> ids;
    for (const Edge& edge : map->edges) ids.insert(edge.id);
    EXPECT_TRUE(ids.contains("e:t:public.stat_film_actor>t:public.stat_film|stat_film_id>stat_film_id"))
        << testing::PrintToString(ids);
    EXPECT_FALSE(ids.contains("e:t:public.stat_film>t:public.stat_film_actor|stat_film_id>stat_film_id"));
    // A link from stat_elsewhere may still exist, since its stat_film_id column fits the name of
    // stat_film. What must not appear is evidence from statement statistics, because that join ran
    // in the other database.
    for (const Edge& edge : map->edges) {
      if (edge.id.find("stat_elsewhere") == std::string::npos) continue;
      for (const Evidence& item : edge.evidence) EXPECT_NE(item.kind, EvidenceKind::observed_stats) << edge.id;
    }
    // Evidence is sorted strongest first, so looking at the first item also checks that the
    // observed join leads. Only the start of the detail is compared; the counts that follow it are
    // left open.
    const auto link = std::ranges::find_if(map->edges, [](const Edge& edge) {
      return edge.id == "e:t:public.stat_children>t:public.stat_parents|parent_ref>id";
    });
    ASSERT_NE(link, map->edges.end()) << testing::PrintToString(map->notes);
    EXPECT_EQ(link->evidence.at(0).kind, EvidenceKind::observed_stats);
    EXPECT_TRUE(link->evidence.at(0).detail.starts_with("joined in ")) << link->evidence.at(0).detail;
  }
}

// A legacy schema whose keys are <table>_id and whose foreign keys were all dropped.
constexpr std::string_view kKeylessFixture[] = {
    "CREATE TABLE language (language_id INT PRIMARY KEY, name VARCHAR(20))",
    "CREATE TABLE film (film_id INT PRIMARY KEY, title VARCHAR(50), language_id INT)",
    "CREATE TABLE actor (actor_id INT PRIMARY KEY, first_name VARCHAR(20))",
    "CREATE TABLE film_actor (actor_id INT, film_id INT, PRIMARY KEY (actor_id, film_id))",
    "CREATE TABLE city (city_id INT PRIMARY KEY, city VARCHAR(20))",
    "CREATE TABLE address (address_id INT PRIMARY KEY, city_id INT)",
    "CREATE TABLE store (store_id INT PRIMARY KEY, address_id INT)",
    "CREATE TABLE customer (customer_id INT PRIMARY KEY, store_id INT, address_id INT)",
    "CREATE TABLE inventory (inventory_id INT PRIMARY KEY, film_id INT, store_id INT)",
    "CREATE TABLE rental (rental_id INT PRIMARY KEY, customer_id INT, inventory_id INT)",
};

// child.column>parent.column of every link inferred from names, whatever the engine's schemas.
std::set<std::string> named_links(const DataMap& map) {
  // The schema is dropped from both ends, so public.film on PostgreSQL and the schemaless film
  // elsewhere give the same text, for example film.language_id>language.language_id. Only the
  // first column pair is written, which is enough because the parents in this fixture have
  // single-column keys.
  std::set<std::string> links;
  for (const Edge& edge : map.edges) {
    for (const Evidence& item : edge.evidence) {
      if (item.kind != EvidenceKind::inferred_name) continue;
      const auto from = parse_node_id(edge.from);
      const auto to = parse_node_id(edge.to);
      if (!from || !to) continue;
      links.insert(from->name + "." + item.from_columns.at(0) + ">" + to->name + "." + item.to_columns.at(0));
    }
  }
  return links;
}

TEST_F(MapOnServers, NamesInferTheSameLinksOnPostgresMariaDbAndSqlite) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  // Each parent is the table whose one-column primary key has the child column's name. film_actor
  // shows both directions of that rule: its two columns point at actor and film, but nothing
  // points at film_actor, since neither column is its key by itself.
  const std::set<std::string> expected = {
      "address.city_id>city.city_id",
      "customer.address_id>address.address_id",
      "customer.store_id>store.store_id",
      "film.language_id>language.language_id",
      "film_actor.actor_id>actor.actor_id",
      "film_actor.film_id>film.film_id",
      "inventory.film_id>film.film_id",
      "inventory.store_id>store.store_id",
      "rental.customer_id>customer.customer_id",
      "rental.inventory_id>inventory.inventory_id",
      "store.address_id>address.address_id",
  };
  // Statistics are switched off so that joins recorded on the servers add nothing. SQLite,
  // PostgreSQL and MariaDB then start from the same schema alone.
  BuildOptions options;
  options.statistics = false;

  const FreshPostgres fresh(database_ + "_keyless");
  ASSERT_TRUE(fresh.driver);
  for (std::string_view statement : kKeylessFixture) must_execute(*fresh.driver, statement);
  must_execute(*fresh.driver, "ANALYZE language");
  const auto postgres = build(fresh.driver, Engine::postgres, options);
  ASSERT_TRUE(postgres) << postgres.error().message;
  EXPECT_EQ(named_links(*postgres), expected);
  // Never analysed, a table's rows are unknown; analysed and empty, there are none.
  for (const MapNode& node : postgres->nodes) {
    if (node.kind != NodeKind::table) continue;
    EXPECT_EQ(node.row_estimate, node.name == "language" ? std::optional<std::int64_t>(0) : std::nullopt) << node.name;
  }

  auto admin = shared(connect_mysql(test::service_connect_params(Engine::mysql, "")));
  ASSERT_TRUE(admin);
  const std::string name = database_ + "_keyless";
  must_execute(*admin, "DROP DATABASE IF EXISTS " + name);
  must_execute(*admin, "CREATE DATABASE " + name);
  {
    // The driver lives in a block of its own, so it is gone before the admin connection drops the
    // database below.
    auto driver = shared(connect_mysql(test::service_connect_params(Engine::mysql, name)));
    ASSERT_TRUE(driver);
    for (std::string_view statement : kKeylessFixture) must_execute(*driver, statement);
    const auto maria = build(driver, Engine::mysql, options);
    ASSERT_TRUE(maria) << maria.error().message;
    EXPECT_EQ(named_links(*maria), expected);
  }
  (void)admin->execute("DROP DATABASE IF EXISTS " + name);

  const sqlite_testing::TestFolder folder;
  const std::string file = (folder.path() / "keyless.db").string();
  std::string script;
  // The SQLite helper takes one script, while the servers get the statements one by one. Each
  // statement therefore needs its own semicolon here.
  for (std::string_view statement : kKeylessFixture) script += std::string(statement) + ";\n";
  sqlite_testing::write_fixture(file, script);
  const auto sqlite = build(std::shared_ptr<SqlDriver>(sqlite_testing::connect_driver(file)), Engine::sqlite, options);
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  EXPECT_EQ(named_links(*sqlite), expected);
}

// The two ways of reading return the same references in no agreed order, so both sides are sorted
// by schema, name and via before they are compared. Repeats are kept, so a reference that one side
// lists twice still shows as a difference.
std::vector<DependencyRef> sorted_refs(std::vector<DependencyRef> refs) {
  std::ranges::sort(refs, [](const DependencyRef& a, const DependencyRef& b) {
    return std::tie(a.object.schema, a.object.name, a.via) < std::tie(b.object.schema, b.object.name, b.via);
  });
  return refs;
}

// Names that need quoting, a view over a view and a sequence, bodies whose reads the server records.
constexpr std::string_view kDependencyFixture[] = {
    "CREATE SCHEMA \"we,ird\"",
    "CREATE TABLE \"we,ird\".parents (id serial PRIMARY KEY, name text)",
    "CREATE TABLE \"we,ird\".kids (id int PRIMARY KEY, parent_id int REFERENCES \"we,ird\".parents)",
    "CREATE VIEW \"we,ird\".v_kids AS SELECT k.id, p.name FROM \"we,ird\".kids k JOIN \"we,ird\".parents p ON "
    "p.id = k.parent_id",
    "CREATE VIEW \"we,ird\".\"v\"\"on\" AS SELECT id, nextval('\"we,ird\".parents_id_seq') FROM \"we,ird\".v_kids",
    "CREATE MATERIALIZED VIEW \"we,ird\".mv AS SELECT count(*) FROM \"we,ird\".v_kids",
    "CREATE FUNCTION \"we,ird\".\"count kids\"(parent integer) RETURNS bigint LANGUAGE sql BEGIN ATOMIC SELECT "
    "count(*) FROM \"we,ird\".kids WHERE parent_id = parent; END",
    "CREATE FUNCTION \"we,ird\".touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$",
    "CREATE TRIGGER kids_touch BEFORE INSERT ON \"we,ird\".kids FOR EACH ROW EXECUTE FUNCTION \"we,ird\".touch()",
    "CREATE PROCEDURE \"we,ird\".add_parent() LANGUAGE sql BEGIN ATOMIC INSERT INTO \"we,ird\".parents (name) "
    "VALUES ('x'); END",
};

// Reads the dependencies of every view, routine and trigger of the session's database both ways.
void expect_set_wise_reads_equal_one_by_one(SqlSession& session, Engine engine, std::vector<DbObject>& objects,
                                            std::size_t& links) {
  auto listed = session.list_objects();
  ASSERT_TRUE(listed) << listed.error().message;
  // Drops the kinds that are not views, routines or triggers. The rest is appended to the caller's
  // vector, which has to be empty on entry: the sets are compared with it by size and position.
  std::ranges::copy_if(*listed, std::back_inserter(objects), [](const DbObject& object) {
    return object.kind != ObjectKind::table && object.kind != ObjectKind::sequence && object.kind != ObjectKind::type &&
           object.kind != ObjectKind::event;
  });
  // The result has two layers. An error means the read failed; a success holding no value means no
  // set-wise read applies and the caller has to go object by object. Here a value is required.
  const auto sets = read_dependency_sets(session, engine, objects);
  ASSERT_TRUE(sets) << sets.error().message;
  ASSERT_TRUE(sets->has_value());
  // The answers are matched to the objects by position alone, so the size has to agree before the
  // loop indexes into both.
  ASSERT_EQ((*sets)->size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The slower read of a single object is the reference: the set-wise answer has to give the
    // same references and the same note for it.
    const auto one = session.object_dependencies(objects[i]);
    ASSERT_TRUE(one) << one.error().message;
    const ObjectDependencies& set_wise = (**sets)[i];
    EXPECT_EQ(sorted_refs(set_wise.depends_on), sorted_refs(one->depends_on)) << objects[i].name;
    EXPECT_EQ(set_wise.note, one->note) << objects[i].name;
    // Adds up how many references were compared. The callers require a minimum, since two reads
    // that both found nothing would agree as well.
    links += set_wise.depends_on.size();
  }
}

TEST_F(MapOnServers, PostgresDependenciesReadSetWiseEqualThoseReadOneByOne) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const FreshPostgres fresh(database_ + "_deps");
  ASSERT_TRUE(fresh.driver);
  for (std::string_view statement : postgres_fixture()) must_execute(*fresh.driver, statement);
  for (std::string_view statement : kDependencyFixture) must_execute(*fresh.driver, statement);
  auto session = fresh.driver->open_session();
  ASSERT_TRUE(session) << session.error().message;
  std::vector<DbObject> objects;
  std::size_t links = 0;
  expect_set_wise_reads_equal_one_by_one(**session, Engine::postgres, objects, links);
  // Four objects come from the shop fixture (a view, a materialized view, a function and its
  // trigger) and seven from the dependency fixture (three views, two functions, a trigger and a
  // procedure). Adding such an object to either fixture changes this count.
  EXPECT_EQ(objects.size(), 11U);
  EXPECT_GE(links, 10U);
  // Without the listing's ids, or on an engine without a set-wise read, the caller reads one object at a time.
  std::vector<DbObject> without_ids = objects;
  // One object without an id, the last of the batch, is enough: the whole batch is answered with
  // no value instead of a set with a gap in it.
  without_ids.back().id.reset();
  // The second case passes the engine as SQL Server over the same PostgreSQL session, with ids
  // intact, so the engine argument is what makes the difference. In both cases the answer is a
  // success without a value, not an error.
  for (const auto& [engine, batch] : {std::pair{Engine::postgres, without_ids}, std::pair{Engine::mssql, objects}}) {
    const auto none = read_dependency_sets(**session, engine, batch);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(MapOnServers, MariaDbDependenciesReadSetWiseEqualThoseReadOneByOne) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  auto admin = shared(connect_mysql(test::service_connect_params(Engine::mysql, "")));
  ASSERT_TRUE(admin);
  const std::string name = database_ + "_deps";
  must_execute(*admin, "DROP DATABASE IF EXISTS " + name);
  must_execute(*admin, "CREATE DATABASE " + name);
  {
    auto driver = shared(connect_mysql(test::service_connect_params(Engine::mysql, name)));
    ASSERT_TRUE(driver);
    for (std::string_view statement : kMariaFixture) must_execute(*driver, statement);
    for (std::string_view statement :
         {"CREATE VIEW `v on` AS SELECT id FROM v_orders", "CREATE FUNCTION order_count() RETURNS INT RETURN 1",
          "CREATE PROCEDURE touch() SELECT 1",
          "CREATE TRIGGER lines_audit BEFORE INSERT ON `lines` FOR EACH ROW SET NEW.region = 1"}) {
      must_execute(*driver, statement);
    }
    auto session = driver->open_session();
    ASSERT_TRUE(session) << session.error().message;
    std::vector<DbObject> objects;
    std::size_t links = 0;
    expect_set_wise_reads_equal_one_by_one(**session, Engine::mysql, objects, links);
    // Two views, two triggers, a function and a procedure: v_orders and orders_audit come from the
    // fixture, the other four from the statements above.
    EXPECT_EQ(objects.size(), 6U);
    EXPECT_GE(links, 2U);  // the triggers' tables; views' reads only where VIEW_TABLE_USAGE exists
  }
  (void)admin->execute("DROP DATABASE IF EXISTS " + name);
}

TEST_F(MapOnServers, MariaDbMapEqualsItsGoldenWithoutKeysIntoOtherDatabases) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  auto admin = shared(connect_mysql(test::service_connect_params(Engine::mysql, "")));
  ASSERT_TRUE(admin);
  const std::string other = database_ + "_other";
  // The order of the list matters when an earlier run was interrupted. database_ holds stores,
  // whose key references regions in the other database, and MariaDB refuses to drop a table that a
  // foreign key still references. The referencing side therefore goes first.
  for (const std::string& name : {database_, other}) {
    must_execute(*admin, "DROP DATABASE IF EXISTS " + name);
    must_execute(*admin, "CREATE DATABASE " + name);
  }
  must_execute(*admin, "CREATE TABLE " + other + ".regions (id INT PRIMARY KEY)");
  {
    auto driver = shared(connect_mysql(test::service_connect_params(Engine::mysql, database_)));
    ASSERT_TRUE(driver);
    for (std::string_view statement : kMariaFixture) must_execute(*driver, statement);
    // This table can't be part of the constant fixture because the other database's name holds the
    // process id. It comes after regions, which its key needs to find.
    must_execute(*driver,
                 "CREATE TABLE stores (id INT PRIMARY KEY, region_id INT, CONSTRAINT stores_region "
                 "FOREIGN KEY (region_id) REFERENCES " +
                     other + ".regions (id))");
    // The digests span every database of the server, so other tests' statements would enter the golden map.
    BuildOptions options;
    options.statistics = false;
    const auto map = build(driver, Engine::mysql, options);
    ASSERT_TRUE(map) << map.error().message;
    expect_golden_map("mariadb", *map);
    // Neither the other database's table nor the name of the constraint pointing at it may appear.
    // The columns region and region_id may stay in the map, as neither contains "regions".
    expect_names_absent(*map, {"ssn", "password", "tail4", "regions", "stores_region"});
  }
  // Again the database with the referencing table is dropped before the one it references.
  for (const std::string& name : {database_, other}) (void)admin->execute("DROP DATABASE IF EXISTS " + name);
}

// MariaDB ends a map read's statement at the read's limit itself (a read
// stalled on a lock is not left running when the client gives up), keeps a
// smaller limit of the session's and puts the session's own back afterwards.
TEST(MapReadSessions, MariaDbLimitsEveryStatementOfAReadAndRestoresTheSession) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  auto driver = shared(connect_mysql(test::service_connect_params(Engine::mysql, "")));
  ASSERT_TRUE(driver);
  struct Case {
    double session_limit;
    double during_read;
  };
  // The read's limit is 7 seconds. A session limit of 0 means none in MariaDB, so 7 applies; 2.5
  // is stricter and stays; 20 is looser and is lowered to 7. A plain minimum of the two would get
  // the first case wrong, as it would keep 0.
  for (const Case& c : {Case{0, 7}, Case{2.5, 2.5}, Case{20, 7}}) {
    auto session = driver->open_session();
    ASSERT_TRUE(session) << session.error().message;
    // Asks the same session that runs the read, as the limit is a session variable. A failed read
    // gives -1, which matches none of the cases, so it can't pass for a limit.
    const auto limit_now = [&]() -> double {
      auto value = read_one_value(**session, "SELECT @@SESSION.max_statement_time");
      EXPECT_TRUE(value && value->has_value());
      return value && value->has_value() ? std::stod(**value) : -1;
    };
    ASSERT_TRUE(run_for_effect(**session, "SET SESSION max_statement_time = " + std::to_string(c.session_limit)));
    // begin_read_only fills this with the statement that puts the session's own limit back. The
    // caller has to run it after the transaction has ended, as the lines below do.
    ResetStatement reset;
    ASSERT_TRUE(begin_read_only(**session, Engine::mysql, std::chrono::seconds(7), reset, {}, {}, true));
    EXPECT_DOUBLE_EQ(limit_now(), c.during_read) << c.session_limit;
    ASSERT_TRUE(run_for_effect(**session, "ROLLBACK"));
    // The reset statement is expected in all three cases, also where the session's 2.5 seconds
    // stayed in force. After it, the limit has to be the value set at the start and not the
    // server's default.
    ASSERT_TRUE(reset.has_value());
    ASSERT_TRUE(run_for_effect(**session, *reset));
    EXPECT_DOUBLE_EQ(limit_now(), c.session_limit);
  }
}

// The shared server runs with performance_schema off, so this test starts one of its own.
TEST_F(MapOnServers, MariaDbJoinsInStatementStatisticsBecomeObservedEvidence) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  std::string why;
  const auto server = test::OwnServer::start("mariadb-pfs", why);
  ASSERT_TRUE(server) << why;
  // Uses the login of the shared service and changes only the port, which leads to the server
  // started above.
  ConnectParams params = test::service_connect_params(Engine::mysql, "");
  params.port = server->port();
  auto admin = shared(connect_mysql(params));
  ASSERT_TRUE(admin);
  must_execute(*admin, "CREATE DATABASE shop");
  must_execute(*admin, "CREATE TABLE shop.stat_parents (id INT PRIMARY KEY)");
  must_execute(*admin, "CREATE TABLE shop.stat_children (id INT PRIMARY KEY, parent_ref INT)");
  // From another client, in the text protocol: MariaDB keeps no digest of prepared statements (this program's).
  // The same join twice, its tables named with and without their database.
  for (const std::string_view join :
       {"SELECT count(*) FROM stat_children c JOIN stat_parents p ON c.parent_ref = p.id WHERE c.id > 7",
        "SELECT c.id FROM shop.stat_parents p JOIN shop.stat_children c ON p.id = c.parent_ref"}) {
    // The join is put between single quotes for the shell, so the statements in the list must not
    // contain one themselves. The client's output is thrown away, and its exit status tells
    // whether the join ran.
    const std::string client = "mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(server->port()) +
                               " -u root -D shop -e '" + std::string(join) + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(client.c_str()), 0) << join;
  }
  params.database = "shop";
  auto driver = shared(connect_mysql(params));
  ASSERT_TRUE(driver);
  // The map's own join and the plan its read check asks for, sent as the map sends its statements: a digest drops
  // the mark's comment, but MariaDB keeps no digest of a prepared statement, so none of them is there to read back.
  must_execute(*admin, "CREATE TABLE shop.own_parents (id INT PRIMARY KEY)");
  must_execute(*admin, "CREATE TABLE shop.own_children (id INT PRIMARY KEY, parent_ref INT)");
  {
    auto session = driver->open_session();
    ASSERT_TRUE(session) << session.error().message;
    const std::string join = "SELECT count(*) FROM own_children c JOIN own_parents p ON c.parent_ref = p.id";
    // Each round sends both the join and its EXPLAIN, six statements in all, so a digest would
    // have had several chances to appear.
    for (int round = 0; round < 3; ++round) {
      for (const std::string& sql : {join, "EXPLAIN " + join}) {
        const auto rows = catalog_rows(**session, map_statement(sql));
        ASSERT_TRUE(rows) << sql << ": " << rows.error().message;
      }
    }
  }
  {
    auto session = admin->open_session();
    ASSERT_TRUE(session) << session.error().message;
    // Looks from the admin connection, across all schemas of the server. A digest text has its
    // literals replaced by question marks, so this query can't match itself through the name in
    // its LIKE pattern.
    const auto kept = read_one_value(**session,
                                     "SELECT count(*) FROM performance_schema.events_statements_summary_by_digest "
                                     "WHERE DIGEST_TEXT LIKE '%own_parents%'");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, std::optional<std::string>("0"));
  }
  const auto map = build(driver, Engine::mysql);
  ASSERT_TRUE(map) << map.error().message;
  // The same requirement on the map itself: the program's own statements must not come back as
  // joins that somebody else ran.
  EXPECT_FALSE(std::ranges::any_of(map->edges,
                                   [](const Edge& edge) { return edge.id.find("own_children") != std::string::npos; }));
  const auto link = std::ranges::find_if(
      map->edges, [](const Edge& edge) { return edge.id == "e:t:.stat_children>t:.stat_parents|parent_ref>id"; });
  ASSERT_NE(link, map->edges.end()) << testing::PrintToString(map->notes);
  ASSERT_EQ(link->evidence.size(), 1U);
  EXPECT_EQ(link->evidence[0].kind, EvidenceKind::observed_stats);
  // The two joins have different digests, as they differ in table names, order and WHERE clause,
  // and each ran once. They still count towards one link from child to parent, which gives 2
  // statements and 2 calls. The size check above makes sure they were merged into a single piece
  // of evidence.
  EXPECT_EQ(link->evidence[0].detail, "joined in 2 statements (2 calls)");
  EXPECT_EQ(link->evidence[0].from_columns, std::vector<std::string>{"parent_ref"});
}

TEST_F(MapOnServers, SqlServerMapEqualsItsGoldenThroughTheTdsTestServer) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  auto driver = shared(connect_mssql(test::tds_params()));
  ASSERT_TRUE(driver);
  const auto map = build(driver, Engine::mssql);
  ASSERT_TRUE(map) << map.error().message;
  expect_golden_map("mssql", *map);
  expect_names_absent(*map, {"ssn", "gone"});
}

// Requests on the connections this process logged in with: another test process's connection that has not
// logged in yet would count as a request sent by this one.
std::size_t requests_logged_in_here() {
  // Works in two passes over one copy of the log: first the connections that have a login entry,
  // then every entry on those connections, the logins included. An entry that comes before its
  // connection's login is therefore counted too.
  const std::vector<nlohmann::json> requests = test::tds_logged_requests();
  std::set<std::string> own;
  for (const nlohmann::json& entry : requests) {
    if (entry.value("kind", "") == "login") own.insert(entry.value("connection", ""));
  }
  return static_cast<std::size_t>(std::ranges::count_if(
      requests, [&own](const nlohmann::json& entry) { return own.contains(entry.value("connection", "")); }));
}

TEST_F(MapOnServers, ACachedSqlServerMapSendsNothingToTheServer) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  auto driver = shared(connect_mssql(test::tds_params()));
  ASSERT_TRUE(driver);
  // This test calls load_map directly and not the fixture's build, so it sets the engine itself.
  // The id has to be the one given to invalidate_maps further down.
  config_.id = "tds";
  config_.engine = Engine::mssql;
  MapCache cache;
  const MapStore store = new_map_store(std::filesystem::temp_directory_path() / ("pelmar-maps-" + database_));
  PolicyCache slot;
  const MapLoad load{"main:tds", driver, {}, &config_, &slot, false};
  // The log may already hold requests from earlier tests of this process or from the connect
  // above, so the counts are compared with each other and not with zero.
  const std::size_t before = requests_logged_in_here();
  // The build's last read is rolled back on a detached task that may outlast its answer: the shutdown of a runtime
  // of its own waits for that rollback to be sent, so the count after it holds the whole build.
  TaskRuntime first_build{2, 2};
  const auto first = load_map(first_build, cache, store, load);
  ASSERT_TRUE(first) << first.error().message;
  first_build.shutdown();
  const std::size_t after_build = requests_logged_in_here();
  EXPECT_GT(after_build, before);
  // The same cache and the same load, but on the fixture's runtime, as the first one has been shut
  // down. An equal map alone wouldn't prove a cache hit; the unchanged request count below does.
  const auto second = load_map(runtime_, cache, store, load);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(requests_logged_in_here(), after_build);
  // Afterwards the same load has to reach the server again. The last check asks only for more
  // requests than before, so it doesn't depend on whether this build's final rollback has already
  // been sent.
  invalidate_maps(cache, "tds");
  EXPECT_TRUE(load_map(runtime_, cache, store, load));
  EXPECT_GT(requests_logged_in_here(), after_build);
}

// The scripted column list answers a row every 150 ms.
TEST_F(MapOnServers, ASlowSqlServerStepLeavesItsTimeoutNoteAndTheRestOfTheMap) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  auto driver = shared(connect_mssql(test::tds_params()));
  ASSERT_TRUE(driver);
  BuildOptions options;
  // At one row every 150 ms, about two rows arrive before 400 ms are over, so the column list is
  // cut off while it is still being read.
  options.step_limit = std::chrono::milliseconds(400);
  const auto map = build(driver, Engine::mssql, options);
  ASSERT_TRUE(map) << map.error().message;
  // The note says 30 s although this test waited 400 ms: its wording is fixed and doesn't follow
  // the step limit in the options.
  EXPECT_NE(std::ranges::find(map->notes, "column list timed out after 30 s"), map->notes.end())
      << testing::PrintToString(map->notes);
  // The rows that arrived before the limit are not kept. A table shown with part of its columns
  // would look complete, so the step gives all of them or none.
  EXPECT_TRUE(map->columns.empty());
  // The foreign keys are read in a step of their own, so the self-reference of dbo.items is linked
  // even though the map lists no columns for that table.
  EXPECT_TRUE(std::ranges::any_of(
      map->edges, [](const Edge& edge) { return edge.id == "e:t:dbo.items>t:dbo.items|parent_id>id"; }));
}

}  // namespace
}  // namespace pelmar

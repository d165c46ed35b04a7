// Following one row on a SQLite file: the key checks in their order, the
// walk's parents and children, self-links, cycles, the depth, row, table and
// time bounds, which links are followed, masking and the offered query.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/follow.hpp"
#include "datamap_cmd/logged_driver_test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "records/record_codec.hpp"

namespace pelmar::datamap_cmd_test::follow_sqlite {

// The rows give each walk a known shape. Order 1 points at customers 77001 and 77002 and has items
// 1 and 2, which lead to products 10 and 11; vault's one row hangs off customer 77001; employees
// form the chain 3 to 2 to 1. audits declares no foreign key, so a link from it exists only where
// a test adds one. slow_orders must count a three-million-step recursion before it yields a row.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, code TEXT UNIQUE);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),
  referrer_id INTEGER REFERENCES customers(id), note TEXT);
CREATE TABLE products (id INTEGER PRIMARY KEY, label TEXT);
CREATE TABLE items (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id),
  product_id INTEGER REFERENCES products(id));
CREATE TABLE vault (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), secret_pin TEXT);
CREATE TABLE employees (id INTEGER PRIMARY KEY, manager_id INTEGER REFERENCES employees(id), name TEXT);
CREATE TABLE audits (id INTEGER PRIMARY KEY, x_thing INTEGER);
CREATE TABLE no_key (a INTEGER, b INTEGER);
CREATE VIEW v_customers AS SELECT id, name FROM customers;
CREATE VIEW slow_orders AS SELECT o.id, o.customer_id FROM orders o
  WHERE (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000000)
         SELECT COUNT(*) FROM n) > 0;
INSERT INTO customers VALUES (77001, 'Ada', 'K-1'), (77002, 'Bo', 'K-2'), (77003, 'Cy', 'K-3');
INSERT INTO orders VALUES (1, 77001, 77002, 'first'), (2, 77001, NULL, 'second'), (3, 77003, 77001, 'third');
INSERT INTO products VALUES (10, 'pen'), (11, 'ink');
INSERT INTO items VALUES (1, 1, 10), (2, 1, 11), (3, 2, 10);
INSERT INTO vault VALUES (1, 77001, 'planted-pin-4242');
INSERT INTO employees VALUES (1, NULL, 'boss'), (2, 1, 'mid'), (3, 2, 'new');
INSERT INTO audits VALUES (1, 1), (2, 1);
)sql";

// Must stay equal to the secret_pin value in kFixture's vault row: the leak checks search for this
// text, and with different text they would pass without checking anything.
constexpr std::string_view kPlanted = "planted-pin-4242";

// The id carries no schema and has the table kind even when the name is a view's, as with
// slow_orders.
std::string table_id(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

Json start(std::string_view table, const KeyPairs& key) { return start_json(table_id(table), key); }

std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

// Compares whole elements, not substrings, so the tests pin the exact wording of each stop reason.
bool has_text(const Json& list, std::string_view text) {
  return std::ranges::any_of(list, [&](const Json& item) { return item == text; });
}

// The entries of one table, in reading order.
std::vector<Json> entries_of(const Json& result, std::string_view table) {
  std::vector<Json> found;
  // A table can have several entries, one for each link and direction it was reached by, so all
  // matches are collected rather than the first.
  for (const Json& entry : result["tables"])
    if (entry["node"] == table_id(table)) found.push_back(entry);
  return found;
}

// Offers two ways into the walk. follow() sends the command and reads its JSON reply, under a
// profile's own redaction; follow_directly() calls follow_row with a map, limits and gate the test
// controls, for cases the command's options don't reach, such as a short budget or an edited map.
class FollowOnSqlite : public DatamapCommandsFixture {
 protected:
  FollowOnSqlite() {
    sqlite_testing::write_fixture(database, kFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    lite.assistant.redact = {"secret_*"};
    // Copied after the path and the redact pattern are set, so "numbers" differs from "lite" only
    // in its id and data mode.
    auto numbers = lite;
    numbers.id = "numbers";
    numbers.assistant.data_mode = DataMode::schema_and_numbers;
    save_profiles({lite, numbers});
  }
  // Uses the logged driver, which is what lets statements() show the SQL a command sent. Tests
  // call this before follow() or current_map().
  void connect(std::string_view id = "lite") { connect_driver(id, file.logged()); }
  void run_sql(std::string_view sql) { file.run(sql); }
  Json follow(const Json& from, const Json& options = nullptr, std::string_view id = "lite") {
    Json arguments{{"id", id}, {"start", from}};
    // Options left null are omitted from the request altogether, so the command applies its own
    // defaults.
    if (!options.is_null()) arguments["options"] = options;
    const Reply reply = call("datamap_follow", arguments);
    // Searches the raw reply before parsing, so every test that goes through follow() also checks
    // that the hidden value appears in no field.
    EXPECT_EQ(reply.json.find(kPlanted), std::string::npos) << reply.json;
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return Json::parse(reply.json, nullptr, false);
  }
  // Rebuilds the map from the datamap_graph reply, so tests can edit it and hand it to
  // follow_directly(). A reply that can't be read fails the test and yields an empty map instead
  // of dereferencing an error.
  DataMap current_map() {
    auto map = record::read_value<DataMap>(body("datamap_graph", {{"id", "lite"}}));
    EXPECT_TRUE(map) << (map ? "" : map.error());
    return map ? std::move(*map) : DataMap{};
  }
  // Opens a connection of its own rather than the logged one, and builds the gate by hand with
  // secret_* and vault instead of taking it from the profile. The planted-value check in follow()
  // doesn't run here, so a test that needs it makes it itself.
  Result<FollowResult> follow_directly(const DataMap& map, const Json& from, const FollowLimits& limits) {
    auto driver = std::shared_ptr<SqlDriver>(sqlite_testing::connect_driver(database.string()));
    const HiddenColumns gate{{"secret_*"}, {}, DataMode::full, {}, {"vault"}, {}, {}};
    auto read = record::read_value<FollowStart>(from);
    EXPECT_TRUE(read);
    return follow_row({app.app().runtime(), driver, Engine::sqlite, reads_as_user()}, gate, map, *read, limits);
  }
  std::vector<std::string> statements() { return file.statements(); }

  // Declared before database because that reference binds to file.path, and members are
  // initialised in declaration order.
  LoggedSqliteFile file{"follow.db"};
  const std::filesystem::path& database = file.path;
};

TEST_F(FollowOnSqlite, KeysAreCheckedInOrderBeforeAnyRowIsRead) {
  connect();
  struct Case {
    Json start;
    std::string message;
  };
  // Several cases break two rules at once, and the expected message shows which check comes first:
  // secret_pin is both hidden and null but is reported as hidden, and nope is reported before
  // secret_x. A view is refused with the same message as an unknown name.
  const std::vector<Case> cases = {
      {start("v_customers", {{"id", Json(1)}}), "That table isn't in this database's map."},
      {start("nowhere", {{"id", Json(1)}}), "That table isn't in this database's map."},
      {start("customers", {}), "Give the row's key: every column of its primary (or a unique) key."},
      {start("vault", {{"secret_pin", Json(nullptr)}}),
       "secret_pin is a hidden column: a row can't be followed by it."},
      {start("customers", {{"nope", Json(1)}, {"secret_x", Json(1)}}),
       "nope isn't a column of customers that can be used here."},
      {start("customers", {{"id", Json(nullptr)}}), "id is NULL: a NULL key identifies no row."},
      {start("customers", {{"id", Json(1)}, {"id", Json(2)}}), "A key column is given twice."},
      {start("customers", {{"name", Json("Ada")}}), "Give every column of a key of customers: id."},
      {start("no_key", {{"a", Json(1)}}), "no_key has no primary or unique key, so a row can't be identified."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer("datamap_follow", {{"id", "lite"}, {"start", c.start}}), "error: " + c.message) << c.start;
  // Has to run before the successful follow below, which does read a customers row and would add
  // its own statement to the log.
  for (const std::string& sql : statements())
    EXPECT_EQ(sql.find("FROM \"customers\" WHERE"), std::string::npos) << "a refused start reads no row: " << sql;

  const Json by_code = follow(start("customers", {{"code", Json("K-2")}}));
  EXPECT_EQ(by_code["tables"][0]["rows"], Json::parse(R"([[77002, "Bo", "K-2"]])")) << "a unique key is a key too";
}

// From order 1 the default depth reaches hop 2: customers twice and items at hop 1, then products
// through the items. The way back from customers to orders is reported as a cycle, and vault, a
// child of customer 77001, is named but not entered.
TEST_F(FollowOnSqlite, WalksToParentsAndChildrenAndOffersEachReadAsAQuery) {
  connect();
  const Json result = follow(start("orders", {{"id", Json(1)}}));
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(result["start"], table_id("orders"));
  const Json& first = result["tables"][0];
  EXPECT_EQ(first["hop"], 0);
  EXPECT_EQ(first["via"], "");
  EXPECT_EQ(first["direction"], "start");
  EXPECT_EQ(first["rows"], Json::parse(R"([[1, 77001, 77002, "first"]])"));
  EXPECT_EQ(first["total"], 1);
  EXPECT_EQ(first["more"], false);
  // The raw string needs the j delimiter because the SQL contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early. Parameter values are text, so the key 1
  // appears as "1".
  EXPECT_EQ(
      first["query"],
      Json::parse(
          R"j({"sql": "SELECT \"id\", \"customer_id\", \"referrer_id\", \"note\" FROM \"orders\" WHERE (\"id\" = :p1)",
                                              "params": [["p1", "1"]]})j"));

  const std::vector<Json> customers = entries_of(result, "customers");
  ASSERT_EQ(customers.size(), 2U) << "two links to customers, one entry each: " << result.dump();
  // customer_id leads to 77001 and referrer_id to 77002, so the two entries differ in the link
  // they came by, not just in their rows.
  EXPECT_NE(customers[0]["via"], customers[1]["via"]);
  for (const Json& entry : customers) {
    EXPECT_EQ(entry["hop"], 1);
    EXPECT_EQ(entry["direction"], "parent");
  }
  const std::vector<Json> items = entries_of(result, "items");
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["direction"], "child");
  EXPECT_EQ(items[0]["rows"].size(), 2U);
  const std::vector<Json> products = entries_of(result, "products");
  ASSERT_EQ(products.size(), 1U);
  EXPECT_EQ(products[0]["hop"], 2);
  // Items 1 and 2 carry product_id 10 and 11, so one read with two parameters covers both parents.
  EXPECT_EQ(products[0]["query"]["params"], Json::parse(R"([["p1", "10"], ["p2", "11"]])"));
  // The four are customer_id, referrer_id, order_id and product_id; the refused link to vault
  // isn't among them.
  EXPECT_EQ(result["edges"].size(), 4U) << "each link used once";

  EXPECT_TRUE(has_text(result["stopped"], "cycle at orders")) << result["stopped"];
  EXPECT_TRUE(has_text(result["stopped"],
                       "not followed into vault: it has hidden columns (the link to it is a declared foreign key)"))
      << result["stopped"];
  EXPECT_TRUE(entries_of(result, "vault").empty());

  for (const std::string& sql : statements()) {
    // 77001 isn't in the request: the walk finds it in order 1's customer_id, so this covers
    // values taken from rows as well as the start key.
    EXPECT_EQ(sql.find("77001"), std::string::npos) << "key values are bound: " << sql;
    EXPECT_EQ(sql.find(":p1"), std::string::npos) << "the offered query is never run: " << sql;
    EXPECT_EQ(sql.find("secret_pin"), std::string::npos) << sql;
  }
}

// Employee 2 has manager 1 and is the manager of employee 3, so the one link gives a parent and a
// child entry. Depth 3 leaves room for more hops, so it is the self-link rule and not the depth
// that ends the walk.
TEST_F(FollowOnSqlite, ASelfLinkIsFollowedBothWaysAndNotFurther) {
  connect();
  const Json result = follow(start("employees", {{"id", Json(2)}}), {{"depth", 3}});
  const std::vector<Json> employees = entries_of(result, "employees");
  ASSERT_EQ(employees.size(), 3U) << result.dump();
  EXPECT_EQ(employees[1]["direction"], "parent");
  EXPECT_EQ(employees[1]["rows"], Json::parse(R"([[1, null, "boss"]])"));
  EXPECT_EQ(employees[2]["direction"], "child");
  EXPECT_EQ(employees[2]["rows"], Json::parse(R"([[3, 2, "new"]])"));
  EXPECT_EQ(employees[1]["via"], employees[2]["via"]);
  EXPECT_EQ(result["stopped"], Json::array()) << "the self-linked entries are not expanded";
}

TEST_F(FollowOnSqlite, DepthAndRowsPerTableAreBounded) {
  // Adds orders 1001 to 151000, clear of the fixture's ids 1 to 3 and all for customer 77002,
  // which puts that customer's count above kFollowCountCap (100,000).
  run_sql(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000)
INSERT INTO orders SELECT 1000 + i, 77002, NULL, 'bulk' FROM n;
)sql");
  connect();
  // A depth of 0 is raised to 1, as the stop text shows; products, two hops away, stay out of
  // reach.
  const Json shallow = follow(start("orders", {{"id", Json(1)}}), {{"depth", 0}});
  EXPECT_TRUE(has_text(shallow["stopped"], "depth 1 reached")) << shallow["stopped"];
  EXPECT_TRUE(entries_of(shallow, "products").empty());
  // A perTable of 0 is likewise raised to 1: order 1 has two items, so one row is shown, the total
  // is 2 and more is true.
  const Json one_row = follow(start("orders", {{"id", Json(1)}}), {{"depth", 1}, {"perTable", 0}});
  EXPECT_EQ(entries_of(one_row, "items")[0]["rows"].size(), 1U);
  EXPECT_EQ(entries_of(one_row, "items")[0]["total"], 2);
  EXPECT_EQ(entries_of(one_row, "items")[0]["more"], true);

  struct Case {
    std::int64_t customer;
    int per_table;
    // Held as Json so that it can be null, the answer when there are too many rows to count.
    Json total;
    bool more;
    std::size_t rows;
  };
  // The last case asks for 500 rows but gets 50, because kFollowTupleCap limits perTable.
  const std::vector<Case> cases = {
      {77001, 2, 2, false, 2},         // exactly perTable rows: counted, nothing more
      {77001, 20, 2, false, 2},        // fewer rows than perTable
      {77002, 500, nullptr, true, 50}  // 150,000 rows: more than the count's cap
  };
  for (const Case& c : cases) {
    const Json result =
        follow(start("customers", {{"id", Json(c.customer)}}), {{"depth", 1}, {"perTable", c.per_table}});
    const std::vector<Json> orders = entries_of(result, "orders");
    // Both links from orders to customers give an entry, and their counts differ: 77001 is the
    // customer of two orders but the referrer of only one. The link's text picks the right entry.
    const auto by_customer = std::ranges::find_if(orders, [](const Json& entry) {
      return entry["via"].get<std::string>().find("customer_id") != std::string::npos;
    });
    ASSERT_NE(by_customer, orders.end()) << result.dump();
    const Json& entry = *by_customer;
    EXPECT_EQ(entry["total"], c.total) << c.customer << " " << c.per_table;
    EXPECT_EQ(entry["more"], c.more) << c.customer << " " << c.per_table;
    EXPECT_EQ(entry["rows"].size(), c.rows) << c.customer << " " << c.per_table;
  }
}

// Text given for an integer key is not an error: the reply resolves and still lists the start
// table's columns, with a total of 0 and no query to offer.
TEST_F(FollowOnSqlite, ARefusedKeyValueListsTheTableWithNoRows) {
  connect();
  const Json result = follow(start("orders", {{"id", Json("x")}}));
  // Comparing the whole object also pins what must stay empty: no edges, no stop reason, and a
  // null query instead of one with a useless key.
  Json expected = Json::parse(R"({"start": "", "tables": [{"node": "", "hop": 0, "via": "",
      "direction": "start", "columns": ["id", "customer_id", "referrer_id", "note"], "rows": [], "total": 0,
      "more": false, "masked": [], "query": null}], "edges": [], "stopped": []})");
  expected["start"] = expected["tables"][0]["node"] = table_id("orders");
  EXPECT_EQ(result, expected);
}

// This profile masks the text columns name and code. The row can still be found by its code, but
// an offered query would carry K-1 back in its parameters, so it is withheld. The orders entry is
// keyed by the numeric customer id and keeps its query.
TEST_F(FollowOnSqlite, MaskedKeyColumnsWithholdTheQuery) {
  connect("numbers");
  const Json result = follow(start("customers", {{"code", Json("K-1")}}), {{"depth", 1}}, "numbers");
  const Json& first = result["tables"][0];
  EXPECT_EQ(first["masked"], Json::parse(R"(["name", "code"])"));
  EXPECT_EQ(first["query"], nullptr) << "its key column is masked";
  EXPECT_EQ(result.dump().find("K-1"), std::string::npos) << result.dump();
  const std::vector<Json> orders = entries_of(result, "orders");
  ASSERT_FALSE(orders.empty()) << result.dump();
  EXPECT_NE(orders[0]["query"], nullptr) << "numeric keys are shown: " << orders[0];
}

// Three links are added from audits.x_thing to orders.id, and both audits rows hold 1, so each
// would find rows from order 1 if followed. What decides is the kind of evidence alone.
TEST_F(FollowOnSqlite, OnlyTrustedLinksAreFollowedAndGuessesAreCounted) {
  connect();
  DataMap map = current_map();
  const auto link = [](std::string id, std::string_view from, EvidenceKind kind) {
    return Edge{std::move(id), table_id(from), table_id("orders"), {Evidence{kind, "", {"x_thing"}, {"id"}, ""}}};
  };
  map.edges.push_back(link("observed", "audits", EvidenceKind::observed_history));
  map.edges.push_back(link("guess1", "audits", EvidenceKind::inferred_name));
  // Added last because the final check takes map.edges.back() and expects this kind.
  map.edges.push_back(link("guess2", "audits", EvidenceKind::cross_engine));
  const Json from = start("orders", {{"id", Json(1)}});
  // The count of guesses is 2 in both runs, so an observed link that is switched off isn't counted
  // among them.
  for (const bool include_observed : {false, true}) {
    FollowLimits limits;
    limits.options.depth = 1;
    limits.options.include_observed = include_observed;
    auto result = follow_directly(map, from, limits);
    ASSERT_TRUE(result) << result.error().message;
    const Json answer = record::to_json_value(*result);
    EXPECT_EQ(entries_of(answer, "audits").size(), include_observed ? 1U : 0U) << answer.dump();
    EXPECT_TRUE(has_text(answer["stopped"],
                         "2 link(s) only named like references weren't followed: verify or declare them first"))
        << answer["stopped"];
  }
  // Even with observed links allowed, cross-engine evidence gives nothing to follow.
  EXPECT_EQ(best_follow_evidence(map.edges.back(), true), nullptr);
}

TEST_F(FollowOnSqlite, TheTableCapEndsTheWalkWithAnAnswer) {
  std::string kids;
  // Makes kid00 to kid30, each with one row pointing at customer 77003, so that a single hop
  // already offers more tables than the cap.
  for (int i = 0; i < 31; ++i)
    kids += fmt::format(
        "CREATE TABLE kid{0:02} (id INTEGER PRIMARY KEY, up INTEGER REFERENCES customers(id));"
        "INSERT INTO kid{0:02} VALUES (1, 77003);",
        i);
  run_sql(kids);
  connect();
  const Json result = follow(start("customers", {{"id", Json(77003)}}), {{"depth", 1}});
  // The start table counts towards the cap, which leaves room for 29 others.
  EXPECT_EQ(result["tables"].size(), kFollowTableCap);
  EXPECT_TRUE(has_text(result["stopped"], "30-table cap")) << result["stopped"];
}

TEST_F(FollowOnSqlite, TheTimeBudgetEndsTheWalkWithAnAnswer) {
  connect();
  DataMap map = current_map();
  // Checks the set-up: the view's columns have to be in the map for the walk to have something to
  // read there.
  ASSERT_FALSE(visible_columns_of(HiddenColumns{}, map, table_id("slow_orders")).empty());
  // First in map order, so the slow read comes before the other children.
  map.edges.insert(map.edges.begin(), Edge{"slow",
                                           table_id("slow_orders"),
                                           table_id("customers"),
                                           {Evidence{EvidenceKind::user_vfk, "", {"customer_id"}, {"id"}, ""}}});
  FollowLimits limits;
  // Far shorter than the view's recursion takes, so the budget is used up during that first child
  // read.
  limits.budget = std::chrono::milliseconds(250);
  auto result = follow_directly(map, start("customers", {{"id", Json(77001)}}), limits);
  ASSERT_TRUE(result) << result.error().message;
  // Only the start and slow_orders are listed. The table being read when time ran out keeps its
  // entry, and the customer's other children are not begun.
  ASSERT_EQ(result->tables.size(), 2U) << record::to_json_value(*result).dump();
  EXPECT_EQ(result->tables[1].node, table_id("slow_orders"));
  EXPECT_NE(std::ranges::find(result->stopped, "time limit"), result->stopped.end());
}

// The counterpart of the default walk, which refuses vault: entering it drops secret_pin from the
// column list entirely instead of showing it masked.
TEST_F(FollowOnSqlite, TablesWithHiddenColumnsAreEnteredOnlyWhenAskedAndShowNoHiddenValue) {
  connect();
  const DataMap map = current_map();
  FollowLimits limits;
  limits.options.depth = 1;
  limits.enter_hidden_tables = true;
  auto result = follow_directly(map, start("customers", {{"id", Json(77001)}}), limits);
  ASSERT_TRUE(result) << result.error().message;
  const Json answer = record::to_json_value(*result);
  const std::vector<Json> vault = entries_of(answer, "vault");
  ASSERT_EQ(vault.size(), 1U) << answer.dump();
  EXPECT_EQ(vault[0]["columns"], Json::parse(R"(["id", "customer_id"])"));
  EXPECT_EQ(answer.dump().find(kPlanted), std::string::npos);
}

}  // namespace pelmar::datamap_cmd_test::follow_sqlite

// Checking and measuring links as commands over a real SQLite file: the
// outcomes and what is stored of them, the reasons a check can't decide,
// and the figures of a measurement on seeded shapes.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

// 1,234 orders of 617 customers (two each); buyers point at customers by a
// column no key declares.
constexpr std::string_view kCheckFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, secret_code TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), label TEXT);
CREATE TABLE buyers (id INTEGER PRIMARY KEY, customer_ref INTEGER, code TEXT);
CREATE TABLE empty_kids (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));
CREATE TABLE tags (id INTEGER PRIMARY KEY);
CREATE TABLE order_tags (order_id INTEGER REFERENCES orders(id), tag_id INTEGER REFERENCES tags(id),
  created_at TIMESTAMP, PRIMARY KEY (order_id, tag_id));
CREATE VIEW v_orders AS SELECT id, customer_id FROM orders;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234)
  INSERT INTO orders (id, customer_id, label) SELECT i, (i + 1) / 2, 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 617)
  INSERT INTO customers (id, name, secret_code) SELECT i, 'c', 'planted-secret' FROM n;
INSERT INTO tags VALUES (1), (2);
INSERT INTO order_tags VALUES (1, 1, NULL), (1, 2, NULL), (2, 1, NULL);
INSERT INTO buyers VALUES (1, 1, 'a'), (2, 2, 'b');
)sql";

// SQLite tables have no schema here, so the id is built from the kind and the name alone.
std::string check_table(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

// Runs the data-map commands against a real file that each test gets afresh. The tests change the
// file through connections of their own and then look at the command replies and at the files
// stored under maps/lite.
class LinkChecksOnSqlite : public DatamapCommandsFixture {
 protected:
  LinkChecksOnSqlite() {
    // The file has to exist with its tables before the profile points at it and the driver opens
    // it.
    sqlite_testing::write_fixture(database, kCheckFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    // The pattern covers customers.secret_code, whose rows all hold "planted-secret", so a leak of
    // a hidden value can be recognised.
    lite.assistant.redact = {"*secret*"};
    save_profiles({lite});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
  }
  // Opens a second connection for the one script, so the file changes without the app's commands
  // being told of it.
  void run_sql(std::string_view sql) {
    auto driver = sqlite_testing::connect_driver(database.string());
    auto session = sqlite_testing::open_session(*driver);
    sqlite_testing::must_run(*session, sql);
  }
  // Asks the graph command for the map and returns the first link from child to parent that has
  // evidence of the wanted kind; an empty kind takes any evidence.
  std::string link_between(std::string_view child, std::string_view parent, std::string_view evidence_kind = "") {
    const Json map = body("datamap_graph", {{"id", "lite"}});
    for (const Json& edge : map["edges"]) {
      if (edge["from"] != check_table(child) || edge["to"] != check_table(parent)) continue;
      for (const Json& item : edge["evidence"]) {
        if (evidence_kind.empty() || item["kind"] == evidence_kind) return edge["id"];
      }
    }
    // ADD_FAILURE marks the test as failed but doesn't stop it, so an empty id is still returned
    // to the caller.
    ADD_FAILURE() << "no link " << child << " -> " << parent;
    return "";
  }
  // Saves a link by command with empty id and createdAt, then reads the map again to learn the id
  // of the resulting link.
  std::string declare(std::string_view child, std::string child_column, std::string_view parent,
                      std::string parent_column) {
    body("datamap_vfk_save", {{"id", "lite"},
                              {"vfk",
                               {{"id", ""},
                                {"child", check_table(child)},
                                {"childColumns", {child_column}},
                                {"parent", check_table(parent)},
                                {"parentColumns", {parent_column}},
                                {"note", nullptr},
                                {"createdAt", ""}}}});
    // Asking for user_vfk evidence makes sure the link found is one that carries the declaration
    // just saved.
    return link_between(child, parent, "user_vfk");
  }
  // A file that doesn't exist also reads as an empty string, so comparing with "" covers a store
  // that was never written.
  std::string stored(std::string_view file) {
    std::ifstream in(folder.path() / "maps" / "lite" / file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay above database, whose initial value uses this folder's path.
  sqlite_testing::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

TEST_F(LinkChecksOnSqlite, AConfirmedCheckIsStoredAndShownByTheNextMap) {
  const std::string link = link_between("orders", "customers");
  // The raw text is checked first because it shows the order of the keys, which the comparison of
  // parsed JSON ignores.
  const Reply reply = call("datamap_verify", {{"id", "lite"}, {"edge", link}});
  EXPECT_TRUE(reply.json.starts_with(R"({"outcome":"confirmed","checked":1234,"evidence":{)")) << reply.json;
  const Json outcome = Json::parse(reply.json);
  // Each of the 1,234 orders has a customer: (i + 1) / 2 runs from 1 for the first two orders to
  // 617 for the last two.
  EXPECT_EQ(outcome["checked"], 1234);
  EXPECT_EQ(outcome["evidence"]["kind"], "verified_values");
  EXPECT_EQ(outcome["evidence"]["detail"], "checked 1,234 values: every one has a row in customers");
  EXPECT_NE(stored("evidence.json").find("verified_values"), std::string::npos);
  bool shown = false;
  // This call doesn't ask for a refresh, so the new evidence can only show if the check itself
  // made the kept map out of date.
  const Json rebuilt = body("datamap_graph", {{"id", "lite"}});
  for (const Json& edge : rebuilt["edges"]) {
    for (const Json& item : edge["evidence"]) shown = shown || item["kind"] == "verified_values";
  }
  EXPECT_TRUE(shown) << "the kept map was dropped and rebuilt with the evidence";
}

TEST_F(LinkChecksOnSqlite, ThreeOrphansContradictTheLinkAndRejectIt) {
  // The link is looked up while the data is still sound; the rows are changed behind the map
  // afterwards.
  const std::string link = link_between("orders", "customers");
  // Key enforcement is switched off in this session so that the update can create orphans. Orders
  // 5, 6 and 7 get customers 90005 to 90007, far above the highest id, 617.
  run_sql("PRAGMA foreign_keys = OFF; UPDATE orders SET customer_id = 90000 + id WHERE id IN (5, 6, 7)");
  const Json outcome = body("datamap_verify", {{"id", "lite"}, {"edge", link}});
  // The orphans are part of the values checked, so the total stays at 1,234.
  EXPECT_EQ(outcome, Json::parse(R"({"outcome":"contradicted","checked":1234,"orphans":3,
                                     "detail":"3 of 1,234 values have no row in customers"})"));
  // A contradiction is stored as a rejection under the link's id, not as evidence.
  EXPECT_NE(stored("rejected.json").find(link), std::string::npos);
}

TEST_F(LinkChecksOnSqlite, ChecksThatCantDecideStoreNothing) {
  // Each link below fails for a reason of its own: TEXT against INTEGER, a child table without
  // rows, and a column that is dropped before the check.
  const std::string typed = declare("buyers", "code", "customers", "id");
  const std::string empty = link_between("empty_kids", "customers");
  const std::string dropped = declare("buyers", "customer_ref", "orders", "id");
  std::string lineage;
  const Json map = body("datamap_graph", {{"id", "lite"}});
  for (const Json& edge : map["edges"]) {
    // A link whose first evidence names no columns comes from a definition, here the view v_orders
    // reading orders.
    if (edge["evidence"][0]["fromColumns"].empty()) lineage = edge["id"];
  }
  // The column goes only after its link is declared and on the map, so the check meets a column
  // that the map lists and the database no longer has.
  run_sql("ALTER TABLE buyers DROP COLUMN customer_ref");
  struct Case {
    std::string link;
    std::string reason;
  };
  const Case cases[] = {
      {typed, "types differ: code is TEXT, id is INTEGER"},
      {empty, "no rows with a value to check"},
      {dropped, "customer_ref or id isn't a column any more"},
      {lineage, "this link has no columns to compare (it comes from a view, routine or trigger)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.link.empty()) << c.reason;
    EXPECT_EQ(body("datamap_verify", {{"id", "lite"}, {"edge", c.link}}),
              (Json{{"outcome", "inconclusive"}, {"reason", c.reason}}));
  }
  // After all four undecided checks neither store has been written: an inconclusive answer counts
  // neither for the link nor against it.
  EXPECT_EQ(stored("evidence.json"), "");
  EXPECT_EQ(stored("rejected.json"), "");
  EXPECT_EQ(answer("datamap_verify", {{"id", "lite"}, {"edge", "nonsense"}}),
            "error: That link isn't in this database's map.");
  // The connection is looked up before the link, so the same nonsense link gives a different error
  // here.
  EXPECT_EQ(answer("datamap_verify", {{"id", "nobody"}, {"edge", "nonsense"}}), "error: unknown connection");
}

TEST_F(LinkChecksOnSqlite, ChecksDecidedBeforeAnyReadCarryNoLink) {
  // The fixture file has no tables a and b. The reasons below can therefore only come from this
  // map, without reading any rows.
  DataMap map;
  map.nodes.push_back({check_table("a"), NodeKind::table, {}, "a", {}, {}, {}, {}});
  // A column node, used below as a link end to show that anything but a table is turned down.
  map.nodes.push_back({node_id(NodeKind::column, std::nullopt, "a", std::string("x")),
                       NodeKind::column,
                       {},
                       "a",
                       std::string("x"),
                       {},
                       {},
                       {}});
  map.nodes.push_back({check_table("b"), NodeKind::table, {}, "b", {}, {}, {}, {}});
  map.columns[check_table("a")] = {"x", "y"};
  map.columns[check_table("b")] = {"id"};
  const LinkReads reads{app.app().runtime(), sqlite_testing::connect_driver(database.string()), Engine::sqlite,
                        reads_as_user()};
  struct Case {
    std::string from;
    std::string to;
    std::vector<std::string> from_columns;
    std::vector<std::string> to_columns;
    std::string reason;
    bool with_link;
  };
  // The first three cases stop before a link can be formed: an unknown table, a column node, and
  // the column z that table a doesn't list. In the last, x and y face the single column id, and
  // the result does carry the link along with its reason.
  const Case cases[] = {
      {check_table("gone"), check_table("b"), {"x"}, {"id"}, "one of the tables is no longer in the database", false},
      {map.nodes[1].id, check_table("b"), {"x"}, {"id"}, "only tables can be checked", false},
      {check_table("a"), check_table("b"), {"z"}, {"id"}, "those columns can't be checked", false},
      {check_table("a"), check_table("b"), {"x", "y"}, {"id"}, "the two sides name different numbers of columns", true},
  };
  for (const Case& c : cases) {
    auto checked =
        value_check(reads, "2025-01-31T09:30:00Z", c.from_columns, c.to_columns, HiddenColumns{}, map, c.from, c.to);
    ASSERT_TRUE(checked) << c.reason;
    EXPECT_EQ(checked->outcome, VerifyOutcome{VerifyOutcome::Inconclusive{c.reason}});
    EXPECT_EQ(checked->edge.has_value(), c.with_link) << c.reason;
  }
}

TEST_F(LinkChecksOnSqlite, AStoreThatCantBeWrittenFailsTheCheck) {
  const std::string link = link_between("orders", "customers");
  // A directory in the place of evidence.json makes writing the file fail. It is created after the
  // link is looked up, so only the check is affected.
  std::filesystem::create_directories(folder.path() / "maps" / "lite" / "evidence.json");
  const std::string reply = answer("datamap_verify", {{"id", "lite"}, {"edge", link}});
  EXPECT_TRUE(reply.starts_with("error: ")) << reply;
  // A result that couldn't be stored must not be reported as if it had been, so the reply is the
  // error alone.
  EXPECT_EQ(reply.find("confirmed"), std::string::npos);
}

TEST_F(LinkChecksOnSqlite, MeasuresDescribeTheShapeOfTheData) {
  // 1,234 orders over 617 customers make exactly two each, so min, avg and max agree and no
  // customer is childless. Orphans are null because a declared key covers this link.
  const Json declared = body("datamap_measure", {{"id", "lite"}, {"edge", link_between("orders", "customers")}});
  EXPECT_EQ(declared, Json::parse(R"({"edge":")" + link_between("orders", "customers") + R"(","shape":"1:N",
      "parents":617,"childrenChecked":1234,"min":2,"avg":2.0,"max":2,"childless":0.0,"orphans":null,
      "sampled":false,"fanOut":false})"));

  // Two buyers point at customers 1 and 2. That leaves 615 of 617 customers without a child, a
  // minimum of 0 and at most one child per parent, hence 1:1.
  const Json claimed =
      body("datamap_measure", {{"id", "lite"}, {"edge", declare("buyers", "customer_ref", "customers", "id")}});
  EXPECT_EQ(claimed["orphans"], 0) << "counted when no key declares the link";
  EXPECT_EQ(claimed["shape"], "1:1");
  EXPECT_EQ(claimed["min"], 0);
  EXPECT_DOUBLE_EQ(claimed["childless"].get<double>(), 615.0 / 617.0);

  // With no child rows every parent is childless and the average is a plain 0.0, so an empty table
  // still gives usable numbers.
  const Json empty = body("datamap_measure", {{"id", "lite"}, {"edge", link_between("empty_kids", "customers")}});
  EXPECT_EQ(empty["childrenChecked"], 0);
  EXPECT_EQ(empty["shape"], "1:1");
  EXPECT_EQ(empty["childless"], 1.0);
  EXPECT_EQ(empty["avg"], 0.0);

  // The primary key of order_tags is made up of its two foreign keys, to orders and to tags. That
  // makes it a junction, and the shape names it instead of reporting 1:N.
  const Json junction = body("datamap_measure", {{"id", "lite"}, {"edge", link_between("order_tags", "orders")}});
  EXPECT_EQ(junction["shape"], "N:M (via order_tags)");

  EXPECT_EQ(answer("datamap_measure", {{"id", "lite"}, {"edge", "nonsense"}}),
            "error: That link isn't in this database's map.");
  EXPECT_EQ(stored("evidence.json"), "") << "a measurement records nothing";
}

TEST_F(LinkChecksOnSqlite, LargeTablesAreReadOnlyToTheirCaps) {
  // hits has 250,000 children, about 405 per customer, to pass the cap on child rows. many has
  // 150,000 parents, to pass the cap on parents, while few has only three children.
  run_sql(R"sql(
CREATE TABLE hits (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000)
  INSERT INTO hits (id, customer_id) SELECT i, 1 + i % 617 FROM n;
CREATE TABLE many (id INTEGER PRIMARY KEY);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) INSERT INTO many SELECT i FROM n;
CREATE TABLE few (id INTEGER PRIMARY KEY, many_id INTEGER REFERENCES many(id));
INSERT INTO few VALUES (1, 1), (2, 1), (3, 2);
)sql");
  // The tables were added behind the app's back, so the map is rebuilt before their links are
  // looked up.
  body("datamap_graph", {{"id", "lite"}, {"refresh", true}});
  // The check stops at 100,000 of the 250,000 values and reports the number it really looked at.
  EXPECT_EQ(body("datamap_verify", {{"id", "lite"}, {"edge", link_between("hits", "customers")}})["checked"], 100000);
  const Json hits = body("datamap_measure", {{"id", "lite"}, {"edge", link_between("hits", "customers")}});
  EXPECT_EQ(hits["childrenChecked"], 100000);
  EXPECT_EQ(hits["sampled"], true);
  EXPECT_EQ(hits["fanOut"], true) << hits.dump();
  // Here the parents are what is cut, to 100,000 of 150,000. The three children belong to two
  // parents, which gives the 1.5 children per parent seen in the average below.
  const Json few = body("datamap_measure", {{"id", "lite"}, {"edge", link_between("few", "many")}});
  EXPECT_EQ(few["parents"], 100000);
  EXPECT_EQ(few["sampled"], true);
  // Sampled: the childless share times the children per parent seen.
  EXPECT_DOUBLE_EQ(few["avg"].get<double>(), (1.0 - few["childless"].get<double>()) * 1.5);
}

TEST_F(LinkChecksOnSqlite, PromotionDraftsTheKeyAndTheOrphanSelectListsTheOrphans) {
  const std::string claimed = declare("buyers", "customer_ref", "customers", "id");
  // Compared as raw text, so the order of the draft's keys is fixed too. The drafted name is built
  // from the child and parent tables.
  const Reply draft = call("datamap_promotion_draft", {{"id", "lite"}, {"edge", claimed}});
  EXPECT_EQ(draft.json, R"({"table":{"schema":null,"name":"buyers","kind":"table"},"name":"fk_buyers_customers",)"
                        R"("columns":["customer_ref"],"refTable":{"schema":null,"name":"customers","kind":"table"},)"
                        R"("refColumns":["id"]})");
  // orders to customers is declared in the database, so there is nothing left to promote.
  EXPECT_EQ(answer("datamap_promotion_draft", {{"id", "lite"}, {"edge", link_between("orders", "customers")}}),
            "error: This link is already a foreign key.");

  // Customers 7001 and 7002 don't exist, which makes two orphans. The row with a NULL reference
  // has no parent to miss and isn't counted, so the message says 2 rows and not 3.
  run_sql("INSERT INTO buyers VALUES (3, 7001, 'c'), (4, NULL, 'd'), (5, 7002, 'e')");
  EXPECT_EQ(answer("datamap_promotion_draft", {{"id", "lite"}, {"edge", claimed}}),
            "error: 2 rows have no parent \u2014 fix them first.");
  // The command only returns the SELECT. The test runs it on its own connection to show that it
  // works and finds the same two rows, buyers 3 and 5, again without the NULL row.
  const std::string orphans = body("datamap_orphans_sql", {{"id", "lite"}, {"edge", claimed}});
  auto driver = sqlite_testing::connect_driver(database.string());
  auto session = sqlite_testing::open_session(*driver);
  const RowsPage page = sqlite_testing::must_query(*session, orphans);
  std::vector<std::int64_t> ids;
  for (const auto& row : page.rows) ids.push_back(row.at(0).get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5})) << orphans;
  // This command answers an unknown link as one without columns, where checking and measuring say
  // that it isn't on the map.
  EXPECT_EQ(answer("datamap_orphans_sql", {{"id", "lite"}, {"edge", "nonsense"}}),
            "error: This link has no columns to compare.");
}

// The map leaves hidden columns out, so no command can name one; a map
// that still lists it (built before the pattern) must not get it read.
TEST_F(LinkChecksOnSqlite, HiddenLinkColumnsAreRefusedBeforeAnythingIsRead) {
  DataMap map;
  map.nodes.push_back({check_table("buyers"), NodeKind::table, {}, "buyers", {}, {}, {}, {}});
  map.nodes.push_back({check_table("customers"), NodeKind::table, {}, "customers", {}, {}, {}, {}});
  map.columns[check_table("buyers")] = {"code"};
  // The map is made by hand because a map built by the commands would already leave secret_code
  // out.
  map.columns[check_table("customers")] = {"secret_code"};
  HiddenColumns hidden;
  hidden.redact = {"*secret*"};
  const LinkReads reads{app.app().runtime(), sqlite_testing::connect_driver(database.string()), Engine::sqlite,
                        reads_as_user()};
  // Both columns are TEXT and both tables exist, so neither a type difference nor a missing table
  // can be what stops the check.
  auto checked = value_check(reads, "2025-01-31T09:30:00Z", {"code"}, {"secret_code"}, hidden, map,
                             check_table("buyers"), check_table("customers"));
  // A hidden column gives an error, not an inconclusive outcome as the other undecided checks do.
  ASSERT_FALSE(checked);
  // Every customer row holds this value, so it would be the one to turn up if the error quoted
  // anything read from the column.
  EXPECT_EQ(checked.error().message.find("planted-secret"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test

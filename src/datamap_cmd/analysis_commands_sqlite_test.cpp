// Join paths and the duplicate-row explanation as commands over a real
// SQLite file: the drafted JOINs run as written behind SELECT 1.
#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

// The doubled quote and the bracket are part of the names: the last joined table is order"items
// and its column is order]id, so a drafted JOIN has to quote both correctly to run. Customer 1 has
// orders 1 and 2 with one item each, and lonely has no foreign key in either direction.
constexpr std::string_view kJoinFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));
CREATE TABLE "order""items" (id INTEGER PRIMARY KEY, "order]id" INTEGER REFERENCES orders(id));
CREATE TABLE lonely (id INTEGER PRIMARY KEY);
INSERT INTO customers VALUES (1, 'Ada');
INSERT INTO orders VALUES (1, 1), (2, 1);
INSERT INTO "order""items" VALUES (1, 1), (2, 2);
)sql";

// The ids carry no schema, and a name is passed raw: the quote in order"items is not doubled here.
std::string shop_table(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

class AnalysisOnSqlite : public DatamapCommandsFixture {
 protected:
  // The tables are written before a driver opens the file. The saved profile and the live
  // connection share the id "lite" and the same path, so a command given that id works on this
  // fixture.
  AnalysisOnSqlite() {
    sqlite_testing::write_fixture(database, kJoinFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
  }
  // Runs the drafted text through a driver and session of its own. The text is put straight after
  // SELECT COUNT(*), so it must begin with FROM.
  std::int64_t count_with(std::string_view join) {
    auto driver = sqlite_testing::connect_driver(database.string());
    auto session = sqlite_testing::open_session(*driver);
    const RowsPage page = sqlite_testing::must_query(*session, "SELECT COUNT(*) " + std::string(join));
    return page.rows.at(0).at(0).get<std::int64_t>();
  }

  // Members are initialised in declaration order, and database is derived from data.path(), so the
  // folder has to stay declared first.
  sqlite_testing::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

TEST_F(AnalysisOnSqlite, PathsCarryAJoinTheDatabaseAccepts) {
  const Json paths =
      body("datamap_paths", {{"id", "lite"}, {"from", shop_table("customers")}, {"to", shop_table("order\"items")}});
  ASSERT_EQ(paths.size(), 1U) << paths.dump();
  const std::string join = paths[0]["sql"];
  // The whole text is compared, aliases and line breaks included. The quote inside order"items is
  // doubled, while the bracket in order]id stays as it is within double quotes.
  EXPECT_EQ(join,
            "FROM \"customers\" \"c\"\n"
            "JOIN \"orders\" \"o\" ON \"o\".\"customer_id\" = \"c\".\"id\"\n"
            "JOIN \"order\"\"items\" \"oi\" ON \"oi\".\"order]id\" = \"o\".\"id\"");
  // Ada's one row meets orders 1 and 2, and each of these meets one item: 1 x 2 x 1 = 2 rows.
  EXPECT_EQ(count_with(join), 2);
  EXPECT_EQ(paths[0]["hops"].size(), 2U);

  // Two tables without a connecting link give an empty list, not an error, and so does a table
  // paired with itself below.
  EXPECT_EQ(body("datamap_paths", {{"id", "lite"}, {"from", shop_table("lonely")}, {"to", shop_table("orders")}}),
            Json::array());
  EXPECT_EQ(body("datamap_paths", {{"id", "lite"}, {"from", shop_table("orders")}, {"to", shop_table("orders")}}),
            Json::array());
  // Asking for 9 paths where one exists gives that one, and a null includeAssumed is accepted.
  // This pair also runs against the direction of the first one, from the referencing table to the
  // referenced one.
  EXPECT_EQ(body("datamap_paths", {{"id", "lite"},
                                   {"from", shop_table("orders")},
                                   {"to", shop_table("customers")},
                                   {"k", 9},
                                   {"includeAssumed", nullptr}})
                .size(),
            1U);
}

TEST_F(AnalysisOnSqlite, PathEndsMustBeTablesOfTheMapFromFirst) {
  struct Case {
    Json from;
    Json to;
    std::string expected;
  };
  const std::string not_in_map = "error: That table isn't in this database's map.";
  // Both ends unknown, one end unknown, and a column's id where a table's is needed all get the
  // same message, so a column of a known table doesn't pass as a table.
  const Case cases[] = {
      {shop_table("nowhere"), shop_table("elsewhere"), not_in_map},
      {shop_table("orders"), shop_table("elsewhere"), not_in_map},
      {node_id(NodeKind::column, std::nullopt, "orders", std::string("id")), shop_table("orders"), not_in_map},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer("datamap_paths", {{"id", "lite"}, {"from", c.from}, {"to", c.to}}), c.expected) << c.from;
  // A negative k is refused even though both tables exist; the check is on the prefix and leaves
  // the message's wording open.
  EXPECT_TRUE(answer("datamap_paths",
                     {{"id", "lite"}, {"from", shop_table("orders")}, {"to", shop_table("customers")}, {"k", -1}})
                  .starts_with("error: "));
  EXPECT_EQ(answer("datamap_paths", {{"id", "nobody"}, {"from", shop_table("orders")}, {"to", shop_table("orders")}}),
            "error: unknown connection");
}

TEST_F(AnalysisOnSqlite, WhyDuplicatesReadsTheStatementAgainstTheMap) {
  const Json sentences =
      body("datamap_why_duplicates",
           {{"id", "lite"}, {"sql", "SELECT c.name FROM customers c JOIN orders o ON o.customer_id = c.id"}});
  ASSERT_EQ(sentences.size(), 1U);
  // The join matches one customer to many orders, so the sentence names customers as the repeated
  // side. A statement with a single table has nothing to repeat and gives an empty list.
  EXPECT_TRUE(sentences[0].get<std::string>().starts_with("customers \u2192 orders: one customers row"));
  EXPECT_EQ(body("datamap_why_duplicates", {{"id", "lite"}, {"sql", "SELECT * FROM orders"}}), Json::array());
  // The unknown connection is what gets reported, although the statement is empty too.
  EXPECT_EQ(answer("datamap_why_duplicates", {{"id", "nobody"}, {"sql", ""}}), "error: unknown connection");
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test

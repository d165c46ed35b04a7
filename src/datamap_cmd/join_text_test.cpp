// JOIN texts of join paths: aliases, quoting per engine, the side each
// table's columns sit on, names that can't be written, and the local check
// of generated SQL.
#include "datamap_cmd/join_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "datamap/ids.hpp"

namespace pelmar {
namespace {

// Builds the same id for nodes, links and path ends, so tests can name tables by plain text.
std::string join_table(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

// Tables without schema and one-column links child → parent.
struct Shop {
  DataMap map;
  Shop& table(const std::string& name, NodeKind kind = NodeKind::table) {
    map.nodes.push_back({join_table(name), kind, {}, name, {}, {}, {}, {}});
    return *this;
  }
  // The id is taken from the number of links so far (e0, e1 and so on), which keeps ids unique
  // because links are only ever added.
  Shop& link(const std::string& child, const std::string& child_column, const std::string& parent,
             const std::string& parent_column, EvidenceKind kind = EvidenceKind::declared_fk) {
    const std::string id = "e" + std::to_string(map.edges.size());
    map.edges.push_back({id,
                         join_table(child),
                         join_table(parent),
                         {{kind, "", {child_column}, {parent_column}, "2024-01-01T00:00:00Z"}}});
    return *this;
  }
};

TEST(JoinText, AliasesAreInitialsNumberedOnRepeats) {
  Shop shop;
  // The literal of the fourth name is split after \x9C because the following "be" would otherwise
  // be read as more hex digits.
  shop.table("order_items")
      .table("order_info")
      .table("2023")
      .table(
          "\xC3\x9C"
          "bersicht")
      .table("_sales_");
  // One count serves all the cases, so their order matters: order_items gets "oi", order_info
  // "oi2", and order_items again "oi3". The name missing from the map falls back to "t", which
  // 2023 has already used, and gets "t2".
  AliasUses uses;
  const std::pair<std::string, std::string> cases[] = {
      {"order_items", "oi"},
      {"order_info", "oi2"},
      {"2023", "t"},
      {"\xC3\x9C"
       "bersicht",
       "b"},
      {"_sales_", "s"},
      {"order_items", "oi3"},
      {"missing", "t2"},
  };
  for (const auto& [name, alias] : cases) EXPECT_EQ(table_alias(shop.map, uses, join_table(name)), alias) << name;
}

TEST(JoinText, ParentAliasSitsRightWhateverTheWalkingDirection) {
  Shop shop;
  shop.table("customers").table("orders").table("order_items");
  // Both links run from child to parent, so the first walk below goes against them and the second
  // along them.
  shop.link("orders", "customer_id", "customers", "id").link("order_items", "order_id", "orders", "id");
  const std::vector<JoinPath> paths =
      paths_with_joins(Engine::postgres, shop.map, join_table("customers"), join_table("order_items"), 3, false);
  ASSERT_EQ(paths.size(), 1U);
  EXPECT_EQ(paths[0].sql,
            "FROM \"customers\" \"c\"\n"
            "JOIN \"orders\" \"o\" ON \"o\".\"customer_id\" = \"c\".\"id\"\n"
            "JOIN \"order_items\" \"oi\" ON \"oi\".\"order_id\" = \"o\".\"id\"");
  // The reversed walk changes which table opens the text, but each condition still has the child's
  // column on the left and the parent's on the right.
  const std::vector<JoinPath> back =
      paths_with_joins(Engine::postgres, shop.map, join_table("order_items"), join_table("customers"), 3, false);
  ASSERT_EQ(back.size(), 1U);
  EXPECT_EQ(back[0].sql,
            "FROM \"order_items\" \"oi\"\n"
            "JOIN \"orders\" \"o\" ON \"oi\".\"order_id\" = \"o\".\"id\"\n"
            "JOIN \"customers\" \"c\" ON \"o\".\"customer_id\" = \"c\".\"id\"");
}

TEST(JoinText, EachEngineDoublesItsOwnClosingQuote) {
  Shop shop;
  // The name holds the closing quote of every dialect. Those characters also split it into the
  // pieces a, b, c and d, hence the alias "abcd".
  shop.table("a\"b]c`d").table("parent");
  shop.link("a\"b]c`d", "p\"]`id", "parent", "id");
  struct Case {
    Engine engine;
    std::string sql;
  };
  // Only the engine's own closing quote is doubled: the double quote for Postgres and SQLite, the
  // backtick for MySQL, and "]" for SQL Server. The other quote characters stay as they are.
  const Case cases[] = {
      {Engine::postgres,
       "FROM \"a\"\"b]c`d\" \"abcd\"\nJOIN \"parent\" \"p\" ON \"abcd\".\"p\"\"]`id\" = \"p\".\"id\""},
      {Engine::sqlite, "FROM \"a\"\"b]c`d\" \"abcd\"\nJOIN \"parent\" \"p\" ON \"abcd\".\"p\"\"]`id\" = \"p\".\"id\""},
      {Engine::mysql, "FROM `a\"b]c``d` `abcd`\nJOIN `parent` `p` ON `abcd`.`p\"]``id` = `p`.`id`"},
      {Engine::mssql, "FROM [a\"b]]c`d] [abcd]\nJOIN [parent] [p] ON [abcd].[p\"]]`id] = [p].[id]"},
  };
  for (const Case& c : cases) {
    const std::vector<JoinPath> paths =
        paths_with_joins(c.engine, shop.map, join_table("a\"b]c`d"), join_table("parent"), 1, false);
    ASSERT_EQ(paths.size(), 1U);
    EXPECT_EQ(paths[0].sql, c.sql) << static_cast<int>(c.engine);
    // Quote characters in a name can be escaped, so they bring no warning, unlike the control and
    // line-break characters tested next.
    EXPECT_TRUE(paths[0].warnings.empty());
  }
}

TEST(JoinText, AnUnwritableNameBlanksOnlyThePathsThroughIt) {
  // A tab, the Unicode line separator U+2028 and a line feed. The last is refused in a name even
  // though the finished text may contain line feeds.
  const std::string bad_names[] = {"bad\ttable", "bad\xE2\x80\xA8table", "bad\ntable"};
  for (const std::string& bad : bad_names) {
    Shop shop;
    shop.table("orders").table("customers").table(bad);
    // This gives two routes from orders to customers: the direct link, and one through the bad
    // table.
    shop.link("orders", "customer_id", "customers", "id")
        .link("orders", "customer_id", bad, "id")
        .link(bad, "customer_id", "customers", "id");
    const std::vector<JoinPath> paths =
        paths_with_joins(Engine::sqlite, shop.map, join_table("orders"), join_table("customers"), 3, false);
    // The unwritable path is still returned, with empty SQL and a warning, and the direct path
    // before it is untouched.
    ASSERT_EQ(paths.size(), 2U);
    EXPECT_FALSE(paths[0].sql.empty());
    EXPECT_EQ(paths[0].warnings, std::vector<std::string>{});
    EXPECT_EQ(paths[1].sql, "");
    ASSERT_FALSE(paths[1].warnings.empty());
    EXPECT_EQ(paths[1].warnings.back(), kNoJoinWritten);
  }
  Shop empty_column;
  // An empty column name can't be written either, and gets the same warning as an unsafe
  // character.
  empty_column.table("orders").table("customers").link("orders", "", "customers", "id");
  const std::vector<JoinPath> paths =
      paths_with_joins(Engine::sqlite, empty_column.map, join_table("orders"), join_table("customers"), 3, false);
  ASSERT_EQ(paths.size(), 1U);
  EXPECT_EQ(paths[0].sql, "");
  EXPECT_EQ(paths[0].warnings.back(), kNoJoinWritten);
}

TEST(JoinText, GeneratedSqlIsVettedLocally) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // A carriage return fails where a line feed passes, and so does the invisible U+200B. The second
  // statement after the semicolon and the DELETE fail because the text is no longer a plain read.
  // Leading blanks and a lower-case "from" are still recognised as a fragment.
  const Case cases[] = {
      {"FROM \"a\" \"a\"\nJOIN \"b\" \"b\" ON \"a\".\"x\" = \"b\".\"y\"", true},
      {"   from \"a\" \"a\"", true},
      {"FROM \"a\" \"a\"\r\nJOIN \"b\" \"b\" ON 1 = 1", false},
      {"SELECT * FROM \"a\" WHERE \"x\" = $1", true},
      {"FROM \"a\" \"a\"; DROP TABLE \"a\"", false},
      {"DELETE FROM \"a\"", false},
      {"SELECT 1\xE2\x80\x8B", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> vetted = vet_generated_sql(Engine::postgres, c.text);
    EXPECT_EQ(vetted.has_value(), c.accepted) << c.text;
    if (vetted) {
      EXPECT_EQ(*vetted, c.text) << "handed back without the probe's prefix";
    }
  }
}

}  // namespace
}  // namespace pelmar

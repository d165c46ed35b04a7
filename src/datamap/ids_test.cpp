/*
 * Checks the text form of data map ids in both directions: building node and link ids, parsing
 * node ids back, and refusing malformed ones. The first three tests compare against values spelled
 * out by hand, so a change of format shows up there. The round-trip test feeds the builder's
 * output to the parser and so catches a disagreement between the two. The last test holds the
 * builder to a JSON fixture.
 */
#include "datamap/ids.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelmar {
namespace {

using std::nullopt;

TEST(NodeIds, BuildsEachKindWithItsLetterAndEncodedParts) {
  struct Case {
    NodeKind kind;
    std::optional<std::string> schema;
    std::string name;
    std::optional<std::string> column;
    std::optional<std::string> arguments;
    std::string id;
  };
  // A missing schema still writes its dot, as in "t:.orders", so the parts keep their positions. A
  // dot inside a part is encoded, so schema "s.x" gives "s%2Ex" and cannot be taken for two parts.
  // U+0085 is a control character and becomes its two UTF-8 bytes, %C2%85, while U+2028 and
  // Cyrillic letters pass through as they are.
  const std::vector<Case> cases = {
      {NodeKind::table, "public", "orders", nullopt, nullopt, "t:public.orders"},
      {NodeKind::view, "public", "v", nullopt, nullopt, "t:public.v"},
      {NodeKind::materialized_view, "public", "mv", nullopt, nullopt, "t:public.mv"},
      {NodeKind::table, nullopt, "orders", nullopt, nullopt, "t:.orders"},
      {NodeKind::column, "s", "t", "id", nullopt, "c:s.t.id"},
      {NodeKind::column, "s.x", "t:1", "c%", nullopt, "c:s%2Ex.t%3A1.c%25"},
      {NodeKind::routine, "public", "f", nullopt, "integer, text", "r:public.f(integer%2C text)"},
      {NodeKind::routine, "public", "f", nullopt, "", "r:public.f()"},
      {NodeKind::trigger, nullopt, "audit", nullopt, nullopt, "g:.audit"},
      {NodeKind::sequence, "public", "seq", nullopt, nullopt, "s:public.seq"},
      {NodeKind::redis_pattern, nullopt, "user:*", nullopt, nullopt, "k:.user%3A*"},
      {NodeKind::table, "public", "order.items", nullopt, nullopt, "t:public.order%2Eitems"},
      {NodeKind::table, "a:b", "c", nullopt, nullopt, "t:a%3Ab.c"},
      {NodeKind::table, "s", "#%()/>|", nullopt, nullopt, "t:s.%23%25%28%29%2F%3E%7C"},
      {NodeKind::column, "s", "t", "a\tb\n", nullopt, "c:s.t.a%09b%0A"},
      {NodeKind::column, "s", "t", "x\u0085y\x7f", nullopt, "c:s.t.x%C2%85y%7F"},
      {NodeKind::table, "s", "a\"b x]y `q` ;<-_~?&=[]", nullopt, nullopt, "t:s.a\"b x]y `q` ;<-_~?&=[]"},
      {NodeKind::table, "s", "заказы\u2028", nullopt, nullopt, "t:s.заказы\u2028"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_id(c.kind, c.schema, c.name, c.column, c.arguments), c.id) << c.name;
  }
}

TEST(NodeIds, LinkIdsKeepSeparatorsOutOfColumns) {
  EXPECT_EQ(edge_id("t:public.orders", "t:public.customers", {"customer_id"}, {"id"}),
            "e:t:public.orders>t:public.customers|customer_id>id");
  EXPECT_EQ(edge_id("t:shop.lines", "t:shop.orders", {"order_id", "shop_id"}, {"id", "shop_id"}),
            "e:t:shop.lines>t:shop.orders|order_id,shop_id>id,shop_id");
  // A comma or ">" inside a column name is encoded, so the raw ones left in the id are separators.
  EXPECT_EQ(edge_id("t:s.a", "t:s.b", {"a,b"}, {"x>y"}), "e:t:s.a>t:s.b|a%2Cb>x%3Ey");
  // With no columns on either side, the "|" and ">" are still written.
  EXPECT_EQ(edge_id("r:s.f()", "t:s.b", {}, {}), "e:r:s.f()>t:s.b|>");
}

TEST(NodeIds, ParsesWellFormedIdsAndRefusesTheRest) {
  struct Case {
    std::string id;
    std::optional<ParsedNodeId> parsed;
  };
  const auto table = [](std::optional<std::string> schema, std::string name) {
    return ParsedNodeId{'t', std::move(schema), std::move(name), nullopt, nullopt};
  };
  // Parsing accepts more than building writes: a raw colon in a part, lower-case hex and a
  // trailing dot on a table. Different texts can therefore parse to equal values. A column id
  // needs a non-empty third part, so "c:public.orders." is refused while "t:public.orders."
  // passes. "r:public.f()" gives empty arguments, "r:public.f" gives none. %FF has two hex digits
  // but is not UTF-8 by itself.
  const std::vector<Case> cases = {
      {"t:public.orders", table("public", "orders")},
      {"t:public.order%2Eitems", table("public", "order.items")},
      {"t:a:b.c", table("a:b", "c")},
      {"t:pub%2elic.orders", table("pub.lic", "orders")},
      {"t:.orders", table(nullopt, "orders")},
      {"t:public.orders.", table("public", "orders")},
      {"c:public.orders.id", ParsedNodeId{'c', "public", "orders", "id", nullopt}},
      {"r:public.f(integer%2C text)", ParsedNodeId{'r', "public", "f", nullopt, "integer, text"}},
      {"r:public.f()", ParsedNodeId{'r', "public", "f", nullopt, ""}},
      {"r:public.f", ParsedNodeId{'r', "public", "f", nullopt, nullopt}},
      {"c:public.orders", nullopt},
      {"c:public.orders.", nullopt},
      {"t:public.orders.id", nullopt},
      {"t:orders", nullopt},
      {"t:a.b.c.d", nullopt},
      {"x:public.orders", nullopt},
      {"tt:public.orders", nullopt},
      {"\u00e9:public.orders", nullopt},
      {"public.orders", nullopt},
      {"t:public.", nullopt},
      {"r:public.f(a(b))", nullopt},
      {"r:public.f(x", nullopt},
      {"r:public.f(", nullopt},
      {"t:public.f)", nullopt},
      {"t:public.or%2", nullopt},
      {"t:public.%ZZ", nullopt},
      {"t:public.%FF", nullopt},
      {"r:public.f(%FF)", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_node_id(c.id), c.parsed) << c.id;
}

// Names that need quoting in SQL come back unchanged from their ids.
TEST(NodeIds, NamesNeedingQuotesRoundTrip) {
  // If the percent sign of "%41" were left unencoded, decoding would turn the name into "A".
  const std::vector<std::string> names = {
      "order.items", "a,b",    "a\"b", "x]y", "back`quote", "sch:ema", "line\u2028sep", "tab\there", "naïve café",
      "Orders",      "orders", "(x)",  "%41", "a>b|c",      "e:t:x>y", "\u0085",        "#",
  };
  for (const std::string& name : names) {
    // The name fills both schema and table, so a separator leaking out of either part would shift
    // the other.
    const auto table = parse_node_id(node_id(NodeKind::table, name, name));
    ASSERT_TRUE(table) << name;
    EXPECT_EQ(table->schema, name);
    EXPECT_EQ(table->name, name);
    const auto column = parse_node_id(node_id(NodeKind::column, std::nullopt, name, name));
    ASSERT_TRUE(column) << name;
    EXPECT_EQ(column->schema, std::nullopt);
    EXPECT_EQ(column->column, name);
    const auto routine = parse_node_id(node_id(NodeKind::routine, "s", name, std::nullopt, name));
    ASSERT_TRUE(routine) << name;
    EXPECT_EQ(routine->arguments, name);
    EXPECT_EQ(decode_id_part(encode_id_part(name)), name);
  }
  EXPECT_NE(node_id(NodeKind::table, "s", "Orders"), node_id(NodeKind::table, "s", "orders"));
}

// The page forms ids itself and finds the map's nodes by them: its fixture must be what this code writes.
TEST(NodeIds, PageFixtureMatchesTheIdsWritten) {
  std::ifstream in(PELMAR_NODE_ID_FIXTURE);
  ASSERT_TRUE(in) << PELMAR_NODE_ID_FIXTURE;
  const auto cases = nlohmann::json::parse(in);
  // An empty fixture would pass the loop below without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // A kind other than "column" is built as a table, and "column" is read just for column cases.
    const bool column = c.at("kind") == "column";
    const std::optional<std::string> schema =
        c.at("schema").is_null() ? nullopt : std::optional(c.at("schema").get<std::string>());
    const std::optional<std::string> col = column ? std::optional(c.at("column").get<std::string>()) : nullopt;
    EXPECT_EQ(node_id(column ? NodeKind::column : NodeKind::table, schema, c.at("name").get<std::string>(), col),
              c.at("id").get<std::string>());
  }
}

}  // namespace
}  // namespace pelmar

/*
 * Checks link ratings and costs, the name check for SQL and the node lookups, using small
 * hand-made edges and nodes. The rating test feeds join_strength into link_cost, so each row of
 * its table covers both steps.
 */
#include "datamap/map_links.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// The "d" and "at" values are filler: join_strength looks at the kind and the two column lists.
Evidence item(EvidenceKind kind, std::vector<std::string> from, std::vector<std::string> to) {
  return Evidence{kind, "d", std::move(from), std::move(to), "at"};
}

TEST(MapLinks, JoinStrengthCountsOnlyItemsThatPairColumns) {
  struct Case {
    std::vector<Evidence> evidence;
    std::optional<LinkStrength> strength;
    double cost;
  };
  // The first two rows have no item that pairs columns, one for lack of columns and one for
  // unequal counts, so there is no strength and the cost is 3.0. In the third row the stronger
  // item comes second, which shows that the order of items does not decide.
  const std::vector<Case> cases = {
      {{item(EvidenceKind::code, {}, {})}, std::nullopt, 3.0},
      {{item(EvidenceKind::user_vfk, {"a", "b"}, {"x"})}, std::nullopt, 3.0},
      {{item(EvidenceKind::inferred_name, {"a"}, {"x"}), item(EvidenceKind::observed_history, {"a"}, {"x"})},
       LinkStrength::observed,
       1.5},
      {{item(EvidenceKind::declared_fk, {"a"}, {"x"})}, LinkStrength::proven, 1.0},
      {{item(EvidenceKind::imported_claim, {"a"}, {"x"})}, LinkStrength::claim, 1.2},
      {{item(EvidenceKind::cross_engine, {"a"}, {"x"})}, LinkStrength::assumed, 3.0},
  };
  for (const Case& c : cases) {
    const Edge edge{"e", "t:.a", "t:.b", c.evidence};
    EXPECT_EQ(join_strength(edge), c.strength);
    // Exact comparison of doubles works here because link_cost returns literals without any
    // arithmetic.
    EXPECT_EQ(link_cost(join_strength(edge), true), c.cost);
  }
  // The same item without columns that gives no join strength above still rates proven as a link.
  EXPECT_EQ(link_strength({item(EvidenceKind::code, {}, {})}), LinkStrength::proven);
}

TEST(MapLinks, NamesWithInvisibleOrControlCharactersAreNotQuotedIntoSql) {
  // Spaces, double quotes and Cyrillic letters pass: the check concerns control and invisible
  // characters, not escaping. U+0085 is 133, inside the range 127 to 159.
  const std::vector<std::pair<std::string, bool>> names = {
      {"orders", true},     {"order items", true},    {"a\"b", true},       {"заказы", true},
      {"tab\tname", false}, {"line\u2028sep", false}, {"\uFEFFbom", false}, {"zero\u200Bwidth", false},
      {"c1\u0085", false},  {"iso\u2066late", false}, {"", false},
  };
  for (const auto& [name, safe] : names) EXPECT_EQ(sql_names_safe({name}), safe) << name;
  // One bad name is enough to reject the whole list.
  EXPECT_FALSE(sql_names_safe({"ok", ""}));
}

TEST(MapLinks, NodeLookups) {
  const MapNode view{"t:s.v", NodeKind::view, "s", "v", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const MapNode routine{"r:s.f", NodeKind::routine, "s", "f", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(table_ref_of_node(view), (TableInfo{"s", "v", TableKind::view}));
  EXPECT_EQ(table_ref_of_node(routine), std::nullopt);
  EXPECT_TRUE(has_node_id({view, routine}, "r:s.f"));
  // Ids are compared exactly, so a difference in case is a miss.
  EXPECT_FALSE(has_node_id({view}, "t:s.V"));
}

}  // namespace
}  // namespace pelmar

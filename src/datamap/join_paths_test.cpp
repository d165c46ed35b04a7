/*
 * Checks the order, description and bounds of join paths on small maps put together by MapBuilder.
 * Links are added from child to parent, so a walk from parent to child is a backward hop and is
 * expected to warn that rows multiply. The expected orders follow from the link costs: 1.0 for a
 * declared key, 1.2 for a claim, 1.5 for an observed link and 3.0 for a guess.
 */
#include "datamap/join_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelmar {
namespace {

// A map of named tables ("t:<name>") and links child → parent of one kind,
// with one column each side unless `columns` is false.
struct MapBuilder {
  DataMap map;
  MapBuilder& tables(std::initializer_list<std::string> names) {
    for (const std::string& name : names) map.nodes.push_back({"t:" + name, NodeKind::table, {}, name, {}, {}, {}, {}});
    return *this;
  }
  MapBuilder& link(const std::string& child, const std::string& parent, EvidenceKind kind, bool columns = true) {
    Evidence evidence{kind, "", {}, {}, "2024-01-01T00:00:00Z"};
    if (columns) evidence = {kind, "", {parent + "_id"}, {"id"}, "2024-01-01T00:00:00Z"};
    // The number of edges so far ends the id, so parallel links between the same tables get
    // different ids. The measurements and the parallel-link test depend on that.
    map.edges.push_back(
        {"e:" + child + ">" + parent + std::to_string(map.edges.size()), "t:" + child, "t:" + parent, {evidence}});
    return *this;
  }
};

std::vector<std::string> explanations(const std::vector<JoinPath>& paths) {
  std::vector<std::string> texts;
  for (const JoinPath& path : paths) texts.push_back(path.explanation);
  return texts;
}

TEST(JoinPaths, TheCheapestWaysComeFirstDescribed) {
  MapBuilder shop;
  shop.tables({"customers", "orders", "order_items", "products", "payments"})
      .link("orders", "customers", EvidenceKind::declared_fk)
      .link("order_items", "orders", EvidenceKind::declared_fk)
      .link("order_items", "products", EvidenceKind::declared_fk)
      .link("payments", "orders", EvidenceKind::user_vfk)
      .link("payments", "customers", EvidenceKind::observed_history);
  // Three paths are asked for but the map has two. The direct way costs 1.0 + 1.0 + 1.0 = 3.0.
  // Barring customers–orders at the start leads through payments at 1.5 + 1.2 + 1.0 + 1.0 = 4.7.
  // After that each branch runs into a barred link or a table already used, so the search ends
  // early.
  const std::vector<JoinPath> paths = k_shortest_paths(shop.map, "t:customers", "t:products", 3, false);
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(explanations(paths),
            (std::vector<std::string>{"through orders, order_items (declared) \u2014 3 hops",
                                      "through payments, orders, order_items (observed, declared by you, declared) "
                                      "\u2014 4 hops"}));
  EXPECT_DOUBLE_EQ(paths[0].cost, 3.0);
  EXPECT_EQ(paths[0].weakest, LinkStrength::proven);
  // The third hop, order_items to products, runs from child to parent and gives no warning.
  EXPECT_EQ(paths[0].warnings, (std::vector<std::string>{"1:N at customers \u2192 orders: rows multiply",
                                                         "1:N at orders \u2192 order_items: rows multiply"}));
  EXPECT_FALSE(paths[0].hops[0].forward);
  EXPECT_TRUE(paths[0].hops[2].forward);
  EXPECT_EQ(paths[1].weakest, LinkStrength::claim);  // weaker than observed

  // A person's claim costs less than what was only observed.
  const std::vector<JoinPath> direct = k_shortest_paths(shop.map, "t:payments", "t:orders", 5, false);
  // The direct claim costs 1.2, against 1.5 + 1.0 = 2.5 for the way through customers.
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct[0].explanation, "direct (declared by you) \u2014 1 hop");
}

TEST(JoinPaths, MeasuredLinksSayHowRowsMultiply) {
  MapBuilder shop;
  shop.tables({"orders", "order_items", "products"})
      .link("order_items", "orders", EvidenceKind::declared_fk)
      .link("order_items", "products", EvidenceKind::declared_fk);
  const std::string items_orders = shop.map.edges[0].id;
  const std::string items_products = shop.map.edges[1].id;
  struct Case {
    double average;
    std::string warning;
  };
  // The averages cover rounding down (32.4 tenths to 32), rounding up with a carry (29.6 to 30),
  // and a small value that rounds to zero but is still reported as measured.
  for (const Case& c : {Case{3.24, "1:N at orders \u2192 order_items: \u00d73.2 on average (measured)"},
                        Case{2.96, "1:N at orders \u2192 order_items: \u00d73.0 on average (measured)"},
                        Case{0.04, "1:N at orders \u2192 order_items: \u00d70.0 on average (measured)"}}) {
    LinkMeasures measures;
    // Of the measurement's values, the path record uses the shape and the average. The other
    // numbers have no effect on these expectations.
    measures[items_orders] = LinkMeasure{items_orders, "1:N", 10, 32, 0, c.average, 9, 0.1, {}, false, true};
    measures[items_products] = LinkMeasure{items_products, "1:1", 4, 4, 1, 1.0, 1, 0, {}, false, false};
    const std::vector<JoinPath> paths = k_shortest_paths(shop.map, "t:orders", "t:products", 1, false, measures);
    ASSERT_EQ(paths.size(), 1U);
    // There is one warning although both links are measured, because the second hop walks its link
    // forward.
    EXPECT_EQ(paths[0].warnings, std::vector<std::string>{c.warning});
    ASSERT_EQ(paths[0].hops.size(), 2U);
    EXPECT_EQ(paths[0].hops[0].cardinality, std::optional<std::string>("1:N"));
    EXPECT_EQ(paths[0].hops[1].cardinality, std::optional<std::string>("1:1"));  // forward hops carry it too
  }
  // Without a measurement of a link its hop has no cardinality and rows just multiply.
  const std::vector<JoinPath> plain = k_shortest_paths(shop.map, "t:orders", "t:products", 1, false);
  ASSERT_EQ(plain.size(), 1U);
  EXPECT_EQ(plain[0].warnings, std::vector<std::string>{"1:N at orders \u2192 order_items: rows multiply"});
  EXPECT_EQ(plain[0].hops[0].cardinality, std::nullopt);
}

TEST(JoinPaths, BoundsAndLinksNeverWalked) {
  MapBuilder chain;
  chain.tables({"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"});
  for (int at = 0; at < 7; ++at) {
    chain.link("t" + std::to_string(at), "t" + std::to_string(at + 1), EvidenceKind::declared_fk);
  }
  // Six links are exactly the limit, so the target must be accepted before the limit stops the
  // walk. The seventh link goes past it.
  EXPECT_EQ(k_shortest_paths(chain.map, "t:t0", "t:t6", 1, false).size(), 1U);  // six links
  EXPECT_TRUE(k_shortest_paths(chain.map, "t:t0", "t:t7", 1, false).empty());   // seven
  EXPECT_TRUE(k_shortest_paths(chain.map, "t:t0", "t:t0", 1, false).empty());
  EXPECT_TRUE(k_shortest_paths(chain.map, "t:t0", "t:nowhere", 1, false).empty());
  // How far the tables are, past the limit too, so that an empty answer can say why.
  EXPECT_EQ(fewest_join_links(chain.map, "t:t0", "t:t7", false), 7U);
  // This walks the chain against the direction of its links, which counts the same as walking
  // along it.
  EXPECT_EQ(fewest_join_links(chain.map, "t:t7", "t:t1", false), 6U);
  EXPECT_EQ(fewest_join_links(chain.map, "t:t0", "t:t0", false), std::nullopt);
  EXPECT_EQ(fewest_join_links(chain.map, "t:t0", "t:nowhere", false), std::nullopt);

  MapBuilder guesses;
  guesses.tables({"a", "b", "c"})
      .link("a", "b", EvidenceKind::inferred_name)
      .link("b", "c", EvidenceKind::declared_fk, false);  // names no columns: never walked
  EXPECT_TRUE(k_shortest_paths(guesses.map, "t:a", "t:b", 1, false).empty());
  const std::vector<JoinPath> guessed = k_shortest_paths(guesses.map, "t:a", "t:b", 1, true);
  ASSERT_EQ(guessed.size(), 1U);
  EXPECT_EQ(guessed[0].weakest, LinkStrength::assumed);
  EXPECT_EQ(guessed[0].warnings, (std::vector<std::string>{"a \u2192 b is only a naming guess: verify it"}));
  EXPECT_EQ(guessed[0].explanation, "direct (assumed) \u2014 1 hop");
  // Allowing guesses does not help here: b–c is a declared key, but its evidence has no columns to
  // join on.
  EXPECT_TRUE(k_shortest_paths(guesses.map, "t:a", "t:c", 1, true).empty());
  EXPECT_EQ(fewest_join_links(guesses.map, "t:a", "t:b", false), std::nullopt);
  EXPECT_EQ(fewest_join_links(guesses.map, "t:a", "t:b", true), 1U);
  EXPECT_EQ(fewest_join_links(guesses.map, "t:a", "t:c", true), std::nullopt);

  // Eight parallel links between two tables: k is clamped to five, and to one at 0.
  MapBuilder parallel;
  parallel.tables({"x", "y"});
  for (int at = 0; at < 8; ++at) parallel.link("x", "y", EvidenceKind::declared_fk);
  EXPECT_EQ(k_shortest_paths(parallel.map, "t:x", "t:y", 9, false).size(), kMostJoinPaths);
  EXPECT_EQ(k_shortest_paths(parallel.map, "t:x", "t:y", 0, false).size(), 1U);
  // All eight paths cost 1.0 with one hop, so nothing but the link index tells them apart. Each
  // round bars the links already accepted and finds one more.
  const std::vector<JoinPath> five = k_shortest_paths(parallel.map, "t:x", "t:y", 5, false);
  for (std::size_t at = 1; at < five.size(); ++at) EXPECT_NE(five[at].hops[0].edge, five[0].hops[0].edge);
}

TEST(JoinPaths, NoTableTwiceAndFewerHopsOnEqualCost) {
  MapBuilder ties;
  ties.tables({"a", "b", "c", "d"})
      .link("a", "d", EvidenceKind::imported_claim)  // 1.2, one hop
      .link("a", "b", EvidenceKind::declared_fk)     // 1.0
      .link("b", "c", EvidenceKind::declared_fk)     // 1.0, then c–d 1.0: three hops cost 3.0
      .link("c", "d", EvidenceKind::declared_fk)
      .link("c", "a", EvidenceKind::declared_fk);  // a cycle a–b–c–a that no path may walk twice
  // The three possible paths are a–d at 1.2, a–c–d at 2.0 and a–b–c–d at 3.0. The second starts by
  // walking the link from c to a backward.
  const std::vector<JoinPath> paths = k_shortest_paths(ties.map, "t:a", "t:d", 5, false);
  ASSERT_GE(paths.size(), 3U);
  EXPECT_EQ(paths[0].explanation, "direct (imported claim) \u2014 1 hop");
  EXPECT_EQ(paths[1].hops.size(), 2U);  // a–c–d, 2.0
  for (const JoinPath& path : paths) {
    // The set starts with the first table, so a path that came back to its start would fail as
    // well.
    std::set<std::string> seen{path.hops.front().from};  // no table twice
    for (const PathHop& hop : path.hops) EXPECT_TRUE(seen.insert(hop.to).second) << path.explanation;
  }

  // A guess (3.0) against three declared keys (3.0): the one hop comes first.
  MapBuilder equal;
  equal.tables({"x", "m1", "m2", "y"})
      .link("m1", "x", EvidenceKind::declared_fk)
      .link("m2", "m1", EvidenceKind::declared_fk)
      .link("y", "m2", EvidenceKind::declared_fk)
      .link("x", "y", EvidenceKind::inferred_name);
  // Guesses must be allowed here, or the direct link would not be in the graph. Both costs are
  // exactly 3.0, so the order rests on the number of links alone.
  const std::vector<JoinPath> tied = k_shortest_paths(equal.map, "t:x", "t:y", 2, true);
  ASSERT_EQ(tied.size(), 2U);
  EXPECT_EQ(tied[0].hops.size(), 1U);
  EXPECT_EQ(tied[1].hops.size(), 3U);
}

}  // namespace
}  // namespace pelmar

// Domain proposals and contracts over small hand-made maps: naming, stop
// words and plurals, which links count, the 40-record cap with "Other" and
// "Unlinked", the same answer on every run; the links that cross domains.
#include <gtest/gtest.h>

#include "datamap/ids.hpp"
#include "datamap_cmd/suggest.hpp"

namespace pelmar {
namespace {

// Gives the same id as table_node does for its default kind, so links can be written by table
// name. Nodes of another kind need node_id with that kind.
std::string t(std::string_view name) { return node_id(NodeKind::table, std::string("app"), name); }

MapNode table_node(std::string_view name, NodeKind kind = NodeKind::table) {
  MapNode node;
  node.id = node_id(kind, std::string("app"), name);
  node.kind = kind;
  node.schema = "app";
  node.name = std::string(name);
  return node;
}

Edge link(std::string from, std::string to, EvidenceKind kind, std::vector<std::string> from_columns = {"x"},
          std::vector<std::string> to_columns = {"id"}) {
  // The id is built from the columns, so this must come before they are moved into the evidence
  // below.
  Edge edge{edge_id(from, to, from_columns, to_columns), from, to, {}};
  edge.evidence.push_back(
      Evidence{kind, "because", std::move(from_columns), std::move(to_columns), "2026-01-01T00:00:00Z"});
  return edge;
}

std::vector<std::string> names_of(const std::vector<Domain>& domains) {
  std::vector<std::string> names;
  for (const Domain& domain : domains) names.push_back(domain.name);
  return names;
}

// The words are compared after the plural is removed: "statuses" and "status" both count for
// "Status", and "addresses" joins "address_book" under "Address". The list of "tmp_x", "data" and
// "tbl_id" has only stop words and a single letter, so its name is empty.
TEST(NameGroup, CommonestWordAfterPluralsAndStopWords) {
  struct Case {
    std::vector<std::string> tables;
    std::string expected;
  };
  const Case cases[] = {
      {{t("orders"), t("order_items"), t("customers")}, "Order"},
      {{t("categories"), t("category_map")}, "Category"},
      {{t("addresses"), t("boxes"), t("address_book")}, "Address"},
      {{t("status"), t("statuses")}, "Status"},
      {{t("OrderItems"), t("items")}, "Item"},
      {{t("SKUList"), t("sku")}, "Sku"},  // a run of capitals stays one word
      {{t("tmp_x"), t("data"), t("tbl_id")}, ""},
      {{t("zeta"), t("alpha")}, "Alpha"},  // a tie goes to the smaller word
      {{t("änderungen"), t("ändern_log")}, "Ändern"},
      {{"%%", t("users")}, "User"},
  };
  // The first table of a failing case is printed, since the cases have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(name_group(c.tables), c.expected) << c.tables.front();
}

DataMap chain_map(int groups, int unlinked) {
  DataMap map;
  for (int g = 0; g < groups; ++g) {
    // Numbers start at 100 so that they all have three digits and sort as text in the order they
    // were made. The lone "g" is too short to be a word, so "left" and "right" tie and "left"
    // names every pair, with a number added from the second on.
    const std::string a = "g" + std::to_string(100 + g) + "_left";
    const std::string b = "g" + std::to_string(100 + g) + "_right";
    map.nodes.push_back(table_node(a));
    map.nodes.push_back(table_node(b));
    map.edges.push_back(link(t(a), t(b), EvidenceKind::declared_fk));
  }
  // These have nodes but no edges, which is what sends them to "Unlinked".
  for (int u = 0; u < unlinked; ++u) map.nodes.push_back(table_node("lonely" + std::to_string(u)));
  return map;
}

TEST(ClusterTables, CapsAtFortyWithOtherAndUnlinked) {
  struct Case {
    int groups;
    int unlinked;
    std::size_t records;
    std::size_t other_tables;  // 0: no "Other"
  };
  // The cases sit on both sides of the cap. 40 pairs alone fit exactly, and 41 leave 39 pairs plus
  // 2 merged into "Other", hence 4 tables. One unlinked table takes a place, so 39 pairs still fit
  // but 40 leave 38 pairs, "Other" with 4 tables, and "Unlinked". With 45 pairs, 7 are merged into
  // 14 tables.
  const Case cases[] = {{45, 2, 40, 14}, {40, 0, 40, 0}, {41, 0, 40, 4}, {39, 1, 40, 0}, {40, 1, 40, 4}};
  for (const Case& c : cases) {
    const std::vector<Domain> suggested = cluster_tables(chain_map(c.groups, c.unlinked));
    ASSERT_EQ(suggested.size(), c.records) << c.groups << "/" << c.unlinked;
    for (std::size_t i = 0; i < suggested.size(); ++i) EXPECT_EQ(suggested[i].id, "suggested-" + std::to_string(i + 1));
    const auto other = std::ranges::find(suggested, std::string("Other"), &Domain::name);
    EXPECT_EQ(other == suggested.end() ? 0 : other->tables.size(), c.other_tables) << c.groups << "/" << c.unlinked;
    // "Unlinked" comes last, after "Other" if both are there.
    EXPECT_EQ(suggested.back().name == "Unlinked", c.unlinked > 0);
    // A proposal must not look accepted, or find_contracts would take it into account.
    EXPECT_FALSE(suggested.front().accepted_at.has_value());
  }
}

TEST(ClusterTables, OnlyClaimsAndStrongerLinkTables) {
  DataMap map;
  for (const char* name : {"orders", "order_lines", "users", "user_roles", "guess_a", "guess_b", "self"})
    map.nodes.push_back(table_node(name));
  // Shares its name with a table but is a column, so it must not show up in any group.
  map.nodes.push_back(table_node("orders", NodeKind::column));
  // The first two links join the same tables in opposite directions and count as one pair. The
  // guessed link, the link from a table to itself and the link to a table without a node must all
  // add nothing.
  map.edges = {link(t("order_lines"), t("orders"), EvidenceKind::declared_fk),
               link(t("orders"), t("order_lines"), EvidenceKind::observed_history),
               link(t("user_roles"), t("users"), EvidenceKind::user_vfk),
               link(t("guess_a"), t("guess_b"), EvidenceKind::inferred_name),
               link(t("self"), t("self"), EvidenceKind::declared_fk),
               link(t("orders"), t("missing"), EvidenceKind::declared_fk)};
  const std::vector<Domain> suggested = cluster_tables(map);
  // Both groups have two tables, so the order comes from their smallest ids, order_lines before
  // user_roles.
  EXPECT_EQ(names_of(suggested), (std::vector<std::string>{"Order", "User", "Unlinked"}));
  EXPECT_EQ(suggested[0].tables, (std::vector<std::string>{t("order_lines"), t("orders")}));
  EXPECT_EQ(suggested[2].tables, (std::vector<std::string>{t("guess_a"), t("guess_b"), t("self")}));
  EXPECT_EQ(cluster_tables(map), suggested) << "the same map, the same answer";
  EXPECT_TRUE(cluster_tables(DataMap{}).empty());
}

TEST(ClusterTables, NamesAreMadeUniqueAndKeepOtherAndUnlinkedFree) {
  DataMap map;
  // Five pairs of equal size, so they are named in the order of their smallest ids, and the pair
  // with data_2 comes first. Its words are all stop words or digits, which gives "Domain 1".
  for (const char* name : {"order_a", "order_b", "orders_c", "orders_d", "other_x", "other_y", "unlinked_p",
                           "unlinked_q", "tmp_1", "data_2", "alone"})
    map.nodes.push_back(table_node(name));
  const std::pair<const char*, const char*> pairs[] = {{"order_a", "order_b"},
                                                       {"orders_c", "orders_d"},
                                                       {"other_x", "other_y"},
                                                       {"unlinked_p", "unlinked_q"},
                                                       {"tmp_1", "data_2"}};
  for (const auto& [a, b] : pairs) map.edges.push_back(link(t(a), t(b), EvidenceKind::code));
  // The second order pair gets a number because the name is used, while "Other 2" and "Unlinked 2"
  // get one because the plain names are reserved, even though no "Other" record is made here.
  EXPECT_EQ(names_of(cluster_tables(map)),
            (std::vector<std::string>{"Domain 1", "Order", "Order 2", "Other 2", "Unlinked 2", "Unlinked"}));
}

TEST(ClusterTables, LouvainJoinsDenseGroupsAcrossAWeakBridge) {
  DataMap map;
  for (const char* name : {"a1", "a2", "a3", "b1", "b2", "b3"}) map.nodes.push_back(table_node(name));
  for (const auto& [x, y] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "a2"}, {"a2", "a3"}, {"a1", "a3"}, {"b1", "b2"}, {"b2", "b3"}, {"b1", "b3"}})
    map.edges.push_back(link(t(x), t(y), EvidenceKind::declared_fk));
  // The bridge raises a3 and b1 to degree 3. With 1.0 for a triangle link and 0.6 for the bridge,
  // damping gives 1 / ln 4 = 0.721 and 0.6 / ln 5 = 0.373. Merging the two triangles would then
  // score 0.373 - 4.701 * 4.701 / 9.402, about -1.98, so they stay apart.
  map.edges.push_back(link(t("a3"), t("b1"), EvidenceKind::observed_stats));
  const std::vector<Domain> suggested = cluster_tables(map);
  ASSERT_EQ(suggested.size(), 2U);
  EXPECT_EQ(suggested[0].tables, (std::vector<std::string>{t("a1"), t("a2"), t("a3")}));
  EXPECT_EQ(suggested[1].tables, (std::vector<std::string>{t("b1"), t("b2"), t("b3")}));
}

TEST(SuggestDomains, LeavesOutWhatSavedDomainsHold) {
  DataMap map;
  for (const char* name : {"orders", "order_lines", "users"}) map.nodes.push_back(table_node(name));
  map.edges = {link(t("order_lines"), t("orders"), EvidenceKind::declared_fk),
               link(t("users"), t("orders"), EvidenceKind::declared_fk)};
  // Holding orders takes away the one table that both links lead to, so the two left over have no
  // link between them.
  Domain held{"d1", "Sales", {}, {}, {}, {t("orders")}, "2026-01-01T00:00:00Z", "me"};
  const std::vector<Domain> suggested = suggest_domains(map, {held});
  ASSERT_EQ(suggested.size(), 1U);
  EXPECT_EQ(suggested[0].name, "Unlinked") << "links to held tables add nothing";
  EXPECT_EQ(suggested[0].tables, (std::vector<std::string>{t("order_lines"), t("users")}));
  // With no saved domains the whole map is grouped, and orders draws the other two tables into one
  // group.
  EXPECT_EQ(suggest_domains(map, {}).size(), 1U);
}

TEST(FindContracts, CrossingLinksBetweenAcceptedDomains) {
  DataMap map;
  for (const char* name : {"orders", "lines", "users", "loose"}) map.nodes.push_back(table_node(name));
  map.nodes.push_back(table_node("v_sales", NodeKind::view));
  map.nodes.push_back(table_node("report", NodeKind::routine));
  // Only the first link should become a contract. The second stays within Sales, the third rests
  // on a guessed name, the fourth starts in a domain that is not accepted, and the rest start at
  // code that no domain lists.
  map.edges = {link(t("orders"), t("users"), EvidenceKind::declared_fk, {"user_id"}, {"id"}),
               link(t("lines"), t("orders"), EvidenceKind::declared_fk, {"order_id"}, {"id"}),
               link(t("lines"), t("users"), EvidenceKind::inferred_name, {"user_id"}, {"id"}),
               link(t("loose"), t("users"), EvidenceKind::declared_fk),
               link(node_id(NodeKind::view, std::string("app"), "v_sales"), t("users"), EvidenceKind::code, {}, {}),
               link(node_id(NodeKind::view, std::string("app"), "v_sales"), t("orders"), EvidenceKind::code, {}, {}),
               link(node_id(NodeKind::routine, std::string("app"), "report"), t("users"), EvidenceKind::code, {}, {})};
  const Domain sales{"d1", "Sales", {}, {}, {}, {t("orders"), t("lines")}, "2026-01-01T00:00:00Z", "me"};
  // orders is listed here as well, but Sales is passed first and so holds it. If People held it,
  // the link from orders to users would not cross.
  const Domain people{"d2", "People", {}, {}, {}, {t("users"), t("orders")}, "2026-01-01T00:00:00Z", "me"};
  const Domain draft{"d3", "Draft", {}, {}, {}, {t("loose")}, std::nullopt, std::nullopt};
  const std::vector<ContractLink> contracts = find_contracts(map, {sales, people, draft});
  ASSERT_EQ(contracts.size(), 1U);
  EXPECT_EQ(contracts[0].from_domain, "Sales");
  EXPECT_EQ(contracts[0].to_domain, "People");
  EXPECT_EQ(contracts[0].columns, (std::vector<std::string>{"orders.user_id", "users.id"}));
  // v_sales reads both users and orders, so it spans the two domains. The routine reads only users
  // and is left out.
  EXPECT_EQ(contracts[0].used_by, (std::vector<std::string>{node_id(NodeKind::view, std::string("app"), "v_sales")}));
  // One accepted domain and a draft are not enough for a crossing.
  EXPECT_TRUE(find_contracts(map, {sales, draft}).empty());
}

}  // namespace
}  // namespace pelmar

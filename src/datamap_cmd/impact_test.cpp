// What uses an object, from hand-made maps and definition hits: which links
// and evidence count for a table and for a column, which definitions are
// users (whole words, no repeats, not the object itself), the order, and
// the statements that touch it.
#include <gtest/gtest.h>

#include "datamap/ids.hpp"
#include "datamap_cmd/impact.hpp"

namespace pelmar {
namespace {

const std::optional<std::string> kApp = std::string("app");

MapNode node(NodeKind kind, std::string_view name) {
  return MapNode{node_id(kind, kApp, name), kind, kApp, std::string(name), {}, {}, {}, {}};
}

Evidence piece(EvidenceKind kind, std::string detail, std::vector<std::string> from = {},
               std::vector<std::string> to = {}) {
  return Evidence{kind, std::move(detail), std::move(from), std::move(to), "2026-01-01T00:00:00Z"};
}

Edge edge(const MapNode& from, const MapNode& to, std::vector<Evidence> evidence) {
  return Edge{from.id + ">" + to.id + std::to_string(evidence.size()), from.id, to.id, std::move(evidence)};
}

DefinitionMatch hit(ObjectKind kind, std::string name, std::string line, std::optional<std::string> signature = {}) {
  return DefinitionMatch{DbObject{kApp, std::move(name), kind, std::move(signature), {}}, {"1: " + std::move(line)}};
}

struct ImpactMap : ::testing::Test {
  ImpactMap() {
    map.nodes = {orders, lines, v_sales, node(NodeKind::routine, "report")};
    map.columns[orders.id] = {"id", "user_id"};
    map.edges = {edge(lines, orders,
                      {piece(EvidenceKind::inferred_name, "named like it", {"order_id"}, {"id"}),
                       piece(EvidenceKind::declared_fk, "foreign key", {"order_id"}, {"id"})}),
                 edge(v_sales, orders, {piece(EvidenceKind::code, "view v_sales: named in its definition")}),
                 edge(orders, lines, {piece(EvidenceKind::observed_history, "joined", {"user_id"}, {"id"})}),
                 edge(orders, orders, {piece(EvidenceKind::user_vfk, "password=hunter2", {"id"}, {"user_id"})})};
  }
  std::vector<std::string> users(const ImpactTarget& target, const DefinitionHits& hits,
                                 Engine engine = Engine::postgres) {
    std::vector<std::string> listed;
    for (const Neighbor& user : impact_users(map, target, engine, hits))
      listed.push_back(user.node + " " + std::string(user.strength == LinkStrength::proven ? "proven" : "other") + " " +
                       user.via);
    return listed;
  }

  MapNode orders = node(NodeKind::table, "orders");
  MapNode lines = node(NodeKind::table, "lines");
  MapNode v_sales = node(NodeKind::view, "v_sales");
  DataMap map;
};

TEST_F(ImpactMap, TableUsersFromLinksAndWholeWordDefinitions) {
  const DefinitionHits hits{
      {hit(ObjectKind::view, "v_sales", "FROM orders"), hit(ObjectKind::view, "v_old", "FROM orders o"),
       hit(ObjectKind::view, "v_old", "JOIN orders"), hit(ObjectKind::view, "v_archive", "FROM orders_archive"),
       hit(ObjectKind::trigger, "ORDERS", "ON orders"), hit(ObjectKind::table, "audit", "orders"),
       hit(ObjectKind::function, "report", "SELECT * FROM orders", "(int)")},
      {}};
  const auto target = impact_of_object(map, orders.id);
  ASSERT_TRUE(target);
  EXPECT_EQ(users(*target, hits),
            (std::vector<std::string>{
                lines.id + " proven named like it; foreign key",
                v_sales.id + " proven view v_sales: named in its definition",
                orders.id + " other password=‹secret hidden›",
                node_id(NodeKind::routine, kApp, "report", std::nullopt, std::string("(int)")) +
                    " other function report: its definition names orders",
                node_id(NodeKind::view, kApp, "v_old") + " other view v_old: its definition names orders",
            }));
  const std::vector<Neighbor> on_mysql = impact_users(map, *target, Engine::mysql, hits);
  EXPECT_EQ(on_mysql.back().node, node_id(NodeKind::view, std::nullopt, "v_old")) << "no schema on MySQL";
}

TEST_F(ImpactMap, ColumnUsersKeepOnlyTheEvidenceNamingTheColumn) {
  const auto target = impact_of_object(map, node_id(NodeKind::column, kApp, "orders", std::string("user_id")));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->id, orders.id);
  const DefinitionHits hits{
      {hit(ObjectKind::view, "v_names", "FROM orders"), hit(ObjectKind::view, "v_sales", "FROM orders")},
      {hit(ObjectKind::view, "v_sales", "SELECT user_id")}};
  EXPECT_EQ(users(*target, hits), (std::vector<std::string>{
                                      v_sales.id + " proven view v_sales: named in its definition",
                                      lines.id + " other joined",
                                      orders.id + " other password=‹secret hidden›",
                                  }));
}

TEST(ImpactTouches, TablesBySchemaAndColumnsWithoutCase) {
  const ImpactTarget table{"t:app.orders", "orders", kApp, std::nullopt};
  const ImpactTarget column{"t:app.orders", "orders", kApp, std::string("User_Id")};
  SqlRefs refs;
  refs.reads = {TableRef{std::nullopt, "orders"}};
  EXPECT_FALSE(touches_target("", refs, table)) << "a reference without schema never matches one with";
  refs.writes = {TableRef{kApp, "orders"}};
  EXPECT_TRUE(touches_target("", refs, table));
  EXPECT_FALSE(touches_target("", refs, column));
  refs.columns = {ColumnRef{kApp, "orders", "user_id"}};
  EXPECT_TRUE(touches_target("", refs, column));
}

// A statement of one table: its bare column names are that table's.
TEST(ImpactTouches, UnqualifiedColumnsOfASingleTableStatement) {
  const ImpactTarget column{"t:app.orders", "orders", kApp, std::string("User_Id")};
  SqlRefs one;
  one.reads = {TableRef{kApp, "orders"}};
  SqlRefs two = one;
  two.reads.push_back(TableRef{kApp, "users"});
  struct Case {
    std::string sql;
    const SqlRefs* refs;
    bool touches;
  };
  const Case cases[] = {
      {"SELECT user_id FROM app.orders", &one, true},
      {"SELECT count(USER_ID) FROM app.orders WHERE total > 1", &one, true},
      {"UPDATE app.orders SET \"user_id\" = 1", &one, true},
      {"SELECT user_ids FROM app.orders", &one, false},
      {"SELECT user_id() FROM app.orders", &one, false},
      {"SELECT user_id.x FROM app.orders", &one, false},
      {"SELECT user_id FROM app.orders JOIN app.users ON true", &two, false},  // whose, the text doesn't say
  };
  for (const Case& c : cases) EXPECT_EQ(touches_target(c.sql, *c.refs, column), c.touches) << c.sql;
}

}  // namespace
}  // namespace pelmar

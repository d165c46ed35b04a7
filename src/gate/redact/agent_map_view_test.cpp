#include "gate/redact/agent_map_view.hpp"

#include <gtest/gtest.h>

#include "datamap/ids.hpp"
#include "gate/redact/hidden_columns.hpp"

namespace pelmar {
namespace {

MapNode table_node(std::string name, NodeKind kind = NodeKind::table) {
  MapNode node;
  node.kind = kind;
  node.schema = "public";
  node.name = std::move(name);
  node.id = node_id(kind, node.schema, node.name);
  return node;
}

MapNode column_node(std::string table, std::string column) {
  MapNode node;
  node.kind = NodeKind::column;
  node.schema = "public";
  node.name = std::move(table);
  node.column = std::move(column);
  node.id = node_id(NodeKind::column, node.schema, node.name, node.column);
  return node;
}

Edge link(const MapNode& from, const MapNode& to, std::vector<std::string> from_columns,
          std::vector<std::string> to_columns) {
  Edge edge;
  edge.id = from.id + "->" + to.id;
  edge.from = from.id;
  edge.to = to.id;
  if (!from_columns.empty() || !to_columns.empty()) {
    edge.evidence.push_back(Evidence{EvidenceKind::declared_fk, "fk", std::move(from_columns), std::move(to_columns),
                                     "2026-01-01T00:00:00Z"});
  }
  return edge;
}

// people(id, ssn, name), orders(id, person_id, ssn_copy), vault(ssn), v_people (a view).
class AgentMapViewTest : public ::testing::Test {
 protected:
  AgentMapViewTest() {
    map_.built_at = "2026-01-01T00:00:00Z";
    map_.notes = {"a step failed: secret detail"};
    map_.nodes = {people_,
                  orders_,
                  vault_,
                  view_,
                  column_node("people", "id"),
                  column_node("people", "ssn"),
                  column_node("orders", "person_id"),
                  column_node("orders", "note"),
                  column_node("v_people", "id")};
    map_.edges = {link(orders_, people_, {"person_id"}, {"id"}), link(orders_, people_, {"ssn_copy"}, {"ssn"}),
                  link(orders_, vault_, {"id"}, {"ssn"}), link(view_, people_, {"id"}, {"id"}),
                  link(orders_, people_, {}, {})};
    map_.columns = {{people_.id, {"id", "ssn", "name"}},
                    {orders_.id, {"id", "person_id", "ssn_copy"}},
                    {vault_.id, {"ssn"}},
                    {view_.id, {"id"}}};
  }

  HiddenColumns hidden(std::vector<std::string> redact, NameSet unreadable = {}) {
    HiddenColumns hc;
    hc.redact = std::move(redact);
    hc.unreadable_objects = std::move(unreadable);
    return hc;
  }

  MapNode people_ = table_node("people");
  MapNode orders_ = table_node("orders");
  MapNode vault_ = table_node("vault");
  MapNode view_ = table_node("v_people", NodeKind::view);
  DataMap map_;
};

std::vector<std::string> ids_of(const std::vector<MapNode>& nodes) {
  std::vector<std::string> ids;
  for (const MapNode& node : nodes) ids.push_back(node.id);
  return ids;
}

TEST_F(AgentMapViewTest, NothingHiddenKeepsLinkedColumnsAndDropsNotes) {
  const AgentMapView view = agent_map_view(hidden({}), map_);
  EXPECT_EQ(view.edges.size(), map_.edges.size());
  EXPECT_TRUE(view.notes.empty());
  EXPECT_EQ(view.truncated, std::nullopt);
  EXPECT_EQ(ids_of(view.nodes),
            (std::vector<std::string>{people_.id, orders_.id, vault_.id, view_.id, column_node("people", "id").id,
                                      column_node("people", "ssn").id, column_node("orders", "person_id").id,
                                      column_node("v_people", "id").id}));
  EXPECT_EQ(view.columns, map_.columns);
}

TEST_F(AgentMapViewTest, HiddenColumnsTakeTheirLinksAndWhollyHiddenTables) {
  map_.truncated = "cap";
  const AgentMapView view = agent_map_view(hidden({"*ssn*"}, {"v_people"}), map_);
  EXPECT_EQ(ids_of(view.nodes), (std::vector<std::string>{people_.id, orders_.id, column_node("people", "id").id,
                                                          column_node("orders", "person_id").id}));
  ASSERT_EQ(view.edges.size(), 2U);
  EXPECT_EQ(view.edges[0].id, map_.edges[0].id);
  EXPECT_EQ(view.edges[1].id, map_.edges[4].id);
  EXPECT_EQ(view.columns.at(people_.id), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(view.columns.at(orders_.id), (std::vector<std::string>{"id", "person_id"}));
  EXPECT_FALSE(view.columns.contains(vault_.id));
  EXPECT_EQ(view.truncated, std::string(kMapCutNote));
}

// A view whose rows aren't read while columns are hidden is still listed
// when its dependencies name visible columns only; its hidden columns not.
TEST_F(AgentMapViewTest, AViewReadingVisibleColumnsOnlyStaysListed) {
  map_.columns[view_.id] = {"id", "ssn"};
  HiddenColumns hc = hidden({"*ssn*"}, {"v_people"});
  hc.views_shown_in_map = {"v_people"};
  const AgentMapView view = agent_map_view(hc, map_);
  EXPECT_EQ(ids_of(view.nodes),
            (std::vector<std::string>{people_.id, orders_.id, view_.id, column_node("people", "id").id,
                                      column_node("orders", "person_id").id, column_node("v_people", "id").id}));
  EXPECT_EQ(view.columns.at(view_.id), (std::vector<std::string>{"id"}));
  EXPECT_EQ(view.edges.size(), 3U);
  EXPECT_FALSE(is_readable_object(hc, "v_people"));
}

}  // namespace
}  // namespace pelmar

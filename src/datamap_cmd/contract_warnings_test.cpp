// The warnings a schema change plan gets for the contracts between accepted
// domains it would drop or alter, over a small hand-made map.
#include "datamap_cmd/contract_warnings.hpp"

#include <gtest/gtest.h>

#include "datamap/ids.hpp"

namespace pelmar {
namespace {

// The id is computed from the same schema and name that the node carries, so edges and domains can
// refer to the node by made.id.
MapNode node(NodeKind kind, std::string name) {
  MapNode made;
  made.kind = kind;
  made.schema = "public";
  made.name = std::move(name);
  made.id = node_id(kind, made.schema, made.name);
  return made;
}

Edge link(const MapNode& from, const MapNode& to, EvidenceKind kind, std::vector<std::string> from_columns = {},
          std::vector<std::string> to_columns = {}) {
  // The edge id is computed from the column lists before they are moved into the evidence; the
  // other way round it would be built from moved-from vectors.
  Edge edge{edge_id(from.id, to.id, from_columns, to_columns), from.id, to.id, {}};
  edge.evidence.push_back(
      Evidence{kind, "because", std::move(from_columns), std::move(to_columns), "2026-01-01T00:00:00Z"});
  return edge;
}

Domain accepted(std::string id, std::string name, std::vector<std::string> tables) {
  Domain domain;
  domain.id = std::move(id);
  domain.name = std::move(name);
  domain.tables = std::move(tables);
  // The acceptance time makes the domain count for contracts; the end of the test clears it to
  // show the difference.
  domain.accepted_at = "2026-01-01T00:00:00Z";
  return domain;
}

PlanItem item(std::string table, std::string kind, std::string action, std::string summary) {
  PlanItem made;
  made.table = std::move(table);
  made.kind = std::move(kind);
  made.action = std::move(action);
  made.summary = std::move(summary);
  return made;
}

// The map has one declared foreign key, from orders in Sales to users in Customers, which is the
// single contract. The view belongs to neither domain and reaches both tables through code links,
// so it appears as the user of the contract and not as a party to it.
TEST(ContractWarnings, EachDropOrAlterOfAContractPieceWarnsOnce) {
  const MapNode users = node(NodeKind::table, "users");
  const MapNode orders = node(NodeKind::table, "orders");
  const MapNode summary = node(NodeKind::view, "order_summary");
  DataMap map;
  map.nodes = {users, orders, summary};
  map.edges = {link(orders, users, EvidenceKind::declared_fk, {"user_id"}, {"id"}),
               link(summary, users, EvidenceKind::code), link(summary, orders, EvidenceKind::code)};
  const std::vector<Domain> domains = {accepted("d1", "Sales", {orders.id}), accepted("d2", "Customers", {users.id})};
  const std::string between = " is a contract between Sales and Customers (used by public.order_summary)";
  struct Case {
    PlanItem item;
    std::vector<std::string> warnings;
  };
  // A warning repeats the item's own spelling: the contract's column is user_id, yet an item that
  // says USER_ID is answered with orders.USER_ID, and a dropped USERS stays in capitals. The
  // column cases also cover both ends of the link, orders.user_id and users.id.
  const std::vector<Case> cases = {
      {item("orders", "column", "drop", "- orders.user_id integer"), {"orders.user_id" + between}},
      {item("orders", "column", "alter", "~ orders.USER_ID: integer → bigint"), {"orders.USER_ID" + between}},
      {item("users", "column", "alter", "users.id: int → bigint"), {"users.id" + between}},
      {item("USERS", "table", "drop", "drop table users"), {"USERS (dropped)" + between}},
      {item("orders", "foreignKey", "drop", "drop fk_orders_user (orders.user_id) → users"),
       {"the foreign key on orders.user_id" + between}},
      // The foreign key's other side, other columns, other tables and new things are no contract change.
      {item("users", "foreignKey", "drop", "drop fk (orders.user_id)"), {}},
      {item("orders", "column", "drop", "- orders.total numeric"), {}},
      {item("orders", "column", "drop", "- Orders.user_id integer"), {}},
      {item("items", "table", "drop", "drop table items"), {}},
      {item("orders", "column", "create", "+ orders.user_id integer"), {}},
      {item("orders", "table", "alter", "alter table orders"), {}},
  };
  // Each item is run as a plan of its own, so its expected list can't be affected by the duplicate
  // check across items.
  for (const Case& test : cases) {
    EXPECT_EQ(domain_contract_warnings(domains, map, {test.item}), test.warnings) << test.item.summary;
  }
  // The same warning from two items is given once; one accepted domain makes no contract.
  const PlanItem dropped = item("orders", "column", "drop", "- orders.user_id integer");
  EXPECT_EQ(domain_contract_warnings(domains, map, {dropped, dropped}).size(), 1U);
  std::vector<Domain> one = domains;
  // Without its acceptance time Customers no longer counts, which leaves Sales alone and the same
  // dropped column without a warning.
  one[1].accepted_at.reset();
  EXPECT_TRUE(domain_contract_warnings(one, map, {dropped}).empty());
}

}  // namespace
}  // namespace pelmar

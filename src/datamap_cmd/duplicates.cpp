/*
 * Matches the column equalities found in a statement against the map's links and writes a sentence
 * for those that repeat parent rows. For a pair, link_of picks the strongest one-column link in
 * either direction, and parent_comes_first then compares where its two tables stand in the
 * statement. The child is the link's `from` end, the parent its `to` end.
 */
#include "datamap_cmd/duplicates.hpp"

#include <algorithm>
#include <optional>

#include "datamap/build/sql_refs.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_links.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

std::string table_id(const std::optional<std::string>& schema, std::string_view name) {
  return node_id(NodeKind::table, schema, name);
}

// Tests one direction, so link_of calls it twice with the sides swapped. Table ids must match
// exactly, column names apart from ASCII case.
bool follows(const Edge& edge, const ColumnRef& child, const ColumnRef& parent) {
  const Evidence* evidence = paired_column_evidence(edge);
  if (evidence == nullptr || evidence->from_columns.size() != 1) return false;
  return edge.from == table_id(child.schema, child.table) && edge.to == table_id(parent.schema, parent.table) &&
         equals_ignoring_ascii_case(child.column, evidence->from_columns[0]) &&
         equals_ignoring_ascii_case(parent.column, evidence->to_columns[0]);
}

// Uses the numeric order of LinkStrength, so reordering that enum changes which link wins; -1
// stands for no evidence.
int strength_rank(const Edge& edge) {
  const std::optional<LinkStrength> strength = strongest_evidence(edge);
  return strength ? static_cast<int>(*strength) : -1;
}

// A declared or proven link says which way the rows fan out before a link
// only seen in statements, whichever way that one was learned.
const Edge* link_of(const DataMap& map, const ColumnPair& pair) {
  const Edge* best = nullptr;
  for (const Edge& edge : map.edges) {
    if (!follows(edge, pair.left, pair.right) && !follows(edge, pair.right, pair.left)) continue;
    // Strictly greater, so among equals the first edge in the map stays.
    if (best == nullptr || strength_rank(edge) > strength_rank(*best)) best = &edge;
  }
  return best;
}

// Reads come before writes. A table may appear twice; the search below stops at its first place.
std::vector<std::string> table_order(const SqlRefs& refs) {
  std::vector<std::string> order;
  for (const TableRef& table : refs.reads) order.push_back(table_id(table.schema, table.name));
  for (const TableRef& table : refs.writes) order.push_back(table_id(table.schema, table.name));
  return order;
}

// The statement multiplies parent rows only when it reaches the parent first.
bool parent_comes_first(const std::vector<std::string>& order, const Edge& edge) {
  const auto parent = std::ranges::find(order, edge.to);
  if (parent == order.end()) return false;
  const auto child = std::ranges::find(order, edge.from);
  // For customers, orders the parent customers is at 0 and the child at 1: true. A child missing
  // from the list also counts as coming later.
  return child == order.end() || parent < child;
}

std::string node_name(const DataMap& map, std::string_view id) {
  const MapNode* node = find_node(map, id);
  return node == nullptr ? std::string{} : node->name;
}

}  // namespace

std::vector<std::string> explain_duplicates(std::string_view sql, Engine engine, const DataMap& map) {
  const SqlRefs refs = extract_table_refs(sql, engine, build_name_index(map.nodes));
  const std::vector<std::string> order = table_order(refs);
  std::vector<std::string> sentences;
  for (const ColumnPair& pair : refs.pairs) {
    const Edge* edge = link_of(map, pair);
    if (edge == nullptr || !parent_comes_first(order, *edge)) continue;
    const std::string parent = node_name(map, edge->to);
    const std::string child = node_name(map, edge->from);
    sentences.push_back(parent + " \u2192 " + child + ": one " + parent + " row can have many " + child +
                        " rows, so rows of " + parent + " repeat once per " + child + " row. Aggregate " + child +
                        " first, or use EXISTS.");
  }
  return sentences;
}

}  // namespace pelmar

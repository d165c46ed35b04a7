#include "gate/redact/agent_map_view.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "datamap/ids.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using IdSet = std::unordered_set<std::string>;

bool keeps_node(const HiddenColumns& hc, const DataMap& map, const MapNode& node,
                const std::set<std::pair<std::optional<std::string>, std::string>>& hidden_objects) {
  if (is_node_hidden(hc, map, node)) return false;
  if (node.kind != NodeKind::column) return true;
  if (node.column && is_hidden_column(hc, *node.column)) return false;
  const std::string table = unicode_lower(node.name);
  return !hidden_objects.contains({node.schema, table}) && is_shown_in_map(hc, table);
}

bool keeps_edge(const HiddenColumns& hc, const Edge& edge, const IdSet& kept_ids) {
  if (!kept_ids.contains(edge.from) || !kept_ids.contains(edge.to)) return false;
  for (const Evidence& evidence : edge.evidence) {
    for (const auto* columns : {&evidence.from_columns, &evidence.to_columns}) {
      for (const std::string& column : *columns) {
        if (is_hidden_column(hc, column)) return false;
      }
    }
  }
  return true;
}

// The first node of each id: a scan per link made large maps quadratic.
// Each kept node with the start its column ids share ("c:schema.table."),
// made once: a large map names the same tables in thousands of links.
using FirstNodes = std::unordered_map<std::string_view, std::pair<const MapNode*, std::string>>;

void add_linked_columns(FirstNodes& nodes, const std::string& end, const std::vector<std::string>& columns,
                        IdSet& linked) {
  const auto found = nodes.find(end);
  if (found == nodes.end()) return;
  auto& [node, prefix] = found->second;
  if (prefix.empty()) prefix = node_id(NodeKind::column, node->schema, node->name, std::string());
  for (const std::string& column : columns) linked.insert(prefix + encode_id_part(column));
}

}  // namespace

AgentMapView agent_map_view(const HiddenColumns& hc, const DataMap& map) {
  std::set<std::pair<std::optional<std::string>, std::string>> hidden_objects;
  for (const MapNode& node : map.nodes) {
    if (is_node_hidden(hc, map, node)) hidden_objects.emplace(node.schema, unicode_lower(node.name));
  }
  std::vector<MapNode> first_pass;
  IdSet first_ids;
  for (const MapNode& node : map.nodes) {
    if (!keeps_node(hc, map, node, hidden_objects)) continue;
    first_pass.push_back(node);
    first_ids.insert(node.id);
  }
  AgentMapView view;
  view.built_at = map.built_at;
  FirstNodes first_nodes;
  for (const MapNode& node : first_pass) first_nodes.emplace(node.id, std::pair{&node, std::string()});
  IdSet linked;
  for (const Edge& edge : map.edges) {
    if (!keeps_edge(hc, edge, first_ids)) continue;
    view.edges.push_back(edge);
    for (const Evidence& evidence : edge.evidence) {
      add_linked_columns(first_nodes, edge.from, evidence.from_columns, linked);
      add_linked_columns(first_nodes, edge.to, evidence.to_columns, linked);
    }
  }
  IdSet kept_ids;
  for (MapNode& node : first_pass) {
    if (node.kind == NodeKind::column && !linked.contains(node.id)) continue;
    kept_ids.insert(node.id);
    view.nodes.push_back(std::move(node));
  }
  if (map.truncated) view.truncated = std::string(kMapCutNote);
  for (const auto& [id, columns] : map.columns) {
    if (!kept_ids.contains(id)) continue;
    std::vector<std::string>& visible = view.columns[id];
    for (const std::string& column : columns) {
      if (!is_hidden_column(hc, column)) visible.push_back(column);
    }
  }
  return view;
}

}  // namespace pelmar

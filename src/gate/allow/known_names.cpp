#include "gate/allow/known_names.hpp"

#include "text/text.hpp"

namespace pelmar {

KnownNames known_name_set(const AgentMapView& view) {
  KnownNames names;
  for (const MapNode& node : view.nodes) {
    if (node.kind != NodeKind::table && node.kind != NodeKind::view && node.kind != NodeKind::materialized_view) {
      continue;
    }
    names.insert(unicode_lower(node.name));
    if (node.schema) names.insert(unicode_lower(*node.schema));
  }
  // Every kept column list counts, whether or not its table is among the nodes.
  for (const auto& [table, columns] : view.columns) {
    for (const std::string& column : columns) names.insert(unicode_lower(column));
  }
  return names;
}

}  // namespace pelmar

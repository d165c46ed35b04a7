/*
 * Pours table, schema and column names into one lower-cased set, so a lookup must lower-case its
 * word too and can't tell which kind of name matched.
 */
#include "ai/allow/known_names.hpp"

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
    // A node with no entry here still adds its own name.
    if (const auto columns = view.columns.find(node.id); columns != view.columns.end()) {
      for (const std::string& column : columns->second) names.insert(unicode_lower(column));
    }
  }
  return names;
}

}  // namespace pelmar

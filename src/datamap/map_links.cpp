/*
 * Rates the edges of a map by their evidence, turns a rating into a path cost, checks names meant
 * for SQL and looks up nodes. The functions keep no state and do not change their input. Two
 * ratings exist side by side: join_strength skips evidence that does not pair columns, while
 * strongest_evidence counts it too, so one edge can be strong as a link and still have no join
 * strength.
 */
#include "datamap/map_links.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace pelmar {

std::optional<LinkStrength> join_strength(const Edge& edge) {
  std::optional<LinkStrength> strongest;
  for (const Evidence& item : edge.evidence) {
    // Columns are matched by position, so {"a", "b"} against {"x"} leaves b without a partner and
    // cannot form a join.
    if (item.from_columns.empty() || item.from_columns.size() != item.to_columns.size()) continue;
    const LinkStrength strength = evidence_strength(item.kind);
    // The comparison uses the order of the LinkStrength enumerators, so reordering them would
    // change which evidence wins.
    if (!strongest || strength > *strongest) strongest = strength;
  }
  return strongest;
}

// Assumed links cost 3.0 whether or not the caller includes them.
double link_cost(std::optional<LinkStrength> strength, bool /*include_assumed*/) {
  // A link without a join strength costs as much as an assumed one; it is made expensive, not
  // ruled out.
  if (!strength) return 3.0;
  switch (*strength) {
    case LinkStrength::proven: return 1.0;
    case LinkStrength::claim: return 1.2;
    case LinkStrength::observed: return 1.5;
    case LinkStrength::assumed: return 3.0;
  }
  return 3.0;
}

std::optional<LinkStrength> strongest_evidence(const Edge& edge) {
  std::optional<LinkStrength> best;
  for (const Evidence& item : edge.evidence) {
    const LinkStrength strength = evidence_strength(item.kind);
    if (!best || strength > *best) best = strength;
  }
  return best;
}

const Evidence* paired_column_evidence(const Edge& edge) {
  const auto found = std::ranges::find_if(edge.evidence, [](const Evidence& item) {
    return !item.from_columns.empty() && item.from_columns.size() == item.to_columns.size();
  });
  // The pointer refers into the edge's own evidence and is valid as long as that list is neither
  // changed nor destroyed.
  return found == edge.evidence.end() ? nullptr : &*found;
}

bool has_unsafe_name_char(std::string_view text) {
  // The ranges apply to decoded characters, not bytes. In UTF-8 the letter "ы" is D1 8B, and a
  // byte-wise test would take 8B, which is 139, for a C1 control.
  for (const char32_t scalar : utf8_scalars(text)) {
    if (scalar <= 31 || (scalar >= 127 && scalar <= 159) || (scalar >= 0x200B && scalar <= 0x200F) ||
        (scalar >= 0x2028 && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069) || scalar == 0xFEFF) {
      return true;
    }
  }
  return false;
}

// An empty name fails the check, but an empty list passes, as all_of is true when there is nothing
// to test.
bool sql_names_safe(const std::vector<std::string>& names) {
  return std::ranges::all_of(names,
                             [](const std::string& name) { return !name.empty() && !has_unsafe_name_char(name); });
}

bool has_node_id(const std::vector<MapNode>& nodes, std::string_view id) {
  return std::ranges::any_of(nodes, [&](const MapNode& node) { return node.id == id; });
}

std::optional<TableInfo> table_ref_of_node(const MapNode& node) {
  switch (node.kind) {
    case NodeKind::table: return TableInfo{node.schema, node.name, TableKind::table};
    case NodeKind::view: return TableInfo{node.schema, node.name, TableKind::view};
    case NodeKind::materialized_view: return TableInfo{node.schema, node.name, TableKind::materializedView};
    default: return std::nullopt;
  }
}

}  // namespace pelmar

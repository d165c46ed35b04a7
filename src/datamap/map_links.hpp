// Small rules over a built map: how strongly a link joins, what a hop of a
// join path costs, whether a name may be quoted into generated SQL, and
// node lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/data_map.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

// Over the evidence items that pair columns; none when no item does.
std::optional<LinkStrength> join_strength(const Edge& edge);
double link_cost(std::optional<LinkStrength> strength, bool include_assumed);
// Over every evidence item, with or without columns.
std::optional<LinkStrength> strongest_evidence(const Edge& edge);
// The first evidence item whose from and to columns pair up, or null.
const Evidence* paired_column_evidence(const Edge& edge);

// Control characters, the C1 range, zero-width and direction marks, line and
// paragraph separators, isolates and the byte-order mark.
bool has_unsafe_name_char(std::string_view text);
bool sql_names_safe(const std::vector<std::string>& names);

bool has_node_id(const std::vector<MapNode>& nodes, std::string_view id);
// Tables, views and materialized views only.
std::optional<TableInfo> table_ref_of_node(const MapNode& node);

}  // namespace pelmar

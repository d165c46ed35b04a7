// The small rules that drawing a table map and checking one of its links
// share: clipping what the assistant wrote, icon names, finding a table or
// routine of the data map by name, and the strongest data-map link between
// two tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/story_map.hpp"

namespace pelmar {

inline constexpr std::size_t kQuotedNameClip = 120;

// Control characters but the newline become spaces; trimmed; at most n characters.
std::string clip_name(std::string_view text, std::size_t n);
// One of the story-map icon names; "table" for any other text.
std::string map_icon(std::string_view text);

// Tables, views and materialized views whose lowered "schema.name" or name is `lowered`, in map order.
std::vector<const MapNode*> table_nodes_named(const std::vector<MapNode>& nodes, std::string_view lowered);
// A table, view or materialized view by id, "schema.name" or bare name,
// letter case aside; a miss suggests up to five near names.
Result<std::string> resolve_table_name(const DataMap& map, std::string_view text);
// The table's id, or a column's for "table.column" (the column named as the map lists it).
Result<std::string> resolve_table_or_column(const DataMap& map, std::string_view text);
// Table nodes (not views) whose schema is the trimmed name, ASCII letter case aside.
std::vector<std::string> table_ids_in_schema(const std::vector<MapNode>& nodes, std::string_view schema);
std::vector<std::string> near_table_names(const DataMap& map, std::string_view target);
// Levenshtein distance over characters.
std::size_t edit_distance(std::string_view a, std::string_view b);

// A routine or trigger by id, "schema.name" or bare name, letter case aside.
Result<std::string> resolve_routine(const DataMap& map, std::string_view name);

// The edge between a and b (either direction) whose evidence is strongest;
// the later one among equals.
const Edge* strongest_edge_between(const DataMap& map, std::string_view a, std::string_view b);
void attach_link_evidence(const DataMap& map, MapLink& link);
const MapLink* find_link_between(const std::vector<MapLink>& links, std::string_view a, std::string_view b);
bool has_link_between(const std::vector<MapLink>& links, std::string_view a, std::string_view b);

// A one-row question whether the table holds any row.
std::string row_probe_sql(Engine engine, const std::optional<std::string>& schema, std::string_view name);

}  // namespace pelmar

// The map tools that look past the map itself: checking and measuring a
// link against the rows, where one person's rows live, which columns hold
// personal data, what reads or writes a table, and the ways to join two
// tables. Values never leave: the answers carry counts, names and the
// analyses' own texts, and pass the agent view like the other map tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/map_tools.hpp"
#include "ai/tools/tool_call.hpp"
#include "errors/app_error.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

inline constexpr std::size_t kInsightAnswerChars = 40000;
inline constexpr std::size_t kQuotedSchemaChars = 80;
inline constexpr std::size_t kPathsShown = 3;
inline constexpr std::string_view kSubjectNote =
    "Counts only. For a deletion, the user opens the deletion plan from Table maps → More → Personal data, reviews "
    "it and runs it themselves.";
inline constexpr std::string_view kPiiNote =
    "Suggestions from names and sampled values (values are never returned). The user can hide columns in Table maps "
    "→ More → Personal data / PII.";

// Nothing when the name is none of these tools.
std::optional<Result<MapToolWork>> run_map_data_tool(const ToolContext& context, std::string_view name,
                                                     const nlohmann::json& arguments);

// "schema.name", or the name; for an id the map lacks, the id's name part.
std::string qualified_node_name(const DataMap& map, std::string_view id);

// {"note", "paths"}: each path's hops by table name, its JOIN, warnings and weakest link.
nlohmann::json paths_json(const DataMap& map, const std::vector<JoinPath>& paths);
// The cheapest join paths a path answer shows, with what its limits left
// out, said so that no answer reads as all there is: ways longer than a path
// may be, or more than are shown.
struct ShownJoinPaths {
  std::vector<JoinPath> paths;
  std::optional<std::string> limit;
};
ShownJoinPaths shown_join_paths(Engine engine, const DataMap& map, const std::string& from, const std::string& to,
                                bool include_assumed);
// The aliases the paths' JOINs give their tables: made from visible names,
// the statement reduction may leave them readable.
std::vector<std::string> path_aliases(const DataMap& map, const std::vector<JoinPath>& paths);

// The declared links whose child or parent is the table and that still fit the map, in stored order.
nlohmann::json declared_link_entries(const std::vector<VirtualFk>& links, std::string_view table_node,
                                     const DataMap& map);
// The chat's declared links on one table; none when the chat has no map or a read fails.
nlohmann::json table_declared_links(const ToolContext& context, const TableInfo& table);

nlohmann::json map_check_definition();
// map_path, map_touches, map_measure, map_subject and map_pii, in that order.
nlohmann::json map_data_tool_definitions();

}  // namespace pelmar

// Join paths with a ready JOIN text in the connection's dialect, and the
// local check every SQL text the data-map commands write passes before it
// is shown. Nothing here runs SQL.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

inline constexpr std::string_view kNoJoinWritten =
    "A name on this path holds control or line-break characters, so no JOIN is written for it.";

using AliasUses = std::map<std::string, std::size_t>;

// The second use of base "oi" is "oi2"; a name with no ASCII letter gets "t".
std::string table_alias(const DataMap& map, AliasUses& uses, std::string_view node_id);

std::vector<std::string> join_conditions(const std::vector<std::string>& from_columns,
                                         const std::vector<std::string>& to_columns, QuoteIdent quote,
                                         std::string_view from_alias, std::string_view to_alias);

// Empty when a name on the hops is empty or unsafe, or a node is missing.
std::string join_text(Engine engine, const DataMap& map, const std::vector<PathHop>& hops);

// None when the text holds an unsafe character (line feeds allowed) or would
// not be a plain read; a bare FROM ... fragment is classified as a query.
std::optional<std::string> vet_generated_sql(Engine engine, std::string_view text);

std::vector<JoinPath> paths_with_joins(Engine engine, const DataMap& map, std::string_view from, std::string_view to,
                                       std::size_t k, bool include_assumed);

QuoteIdent engine_quoting(Engine engine);

}  // namespace pelmar

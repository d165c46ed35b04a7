// The agent map view: a copy of a connection's data map without what its
// hidden-column settings withhold (hidden objects, hidden columns, links
// that name a hidden column, columns no visible link uses) and without the
// build notes. Built per use, never cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/data_map.hpp"

namespace pelmar {

struct HiddenColumns;

// The view has the data map's shape.
using AgentMapView = DataMap;

inline constexpr std::string_view kMapCutNote = "showing part of the database (a cap was reached)";

// A node's id as the data map forms it: a kind letter, ":", the encoded
// schema, ".", the encoded name and, for a column, "." and the encoded
// column; "%", "." and ":" are percent-encoded so parts never run together.
std::string node_id(NodeKind kind, const std::optional<std::string>& schema, std::string_view name,
                    const std::optional<std::string>& column = std::nullopt);

AgentMapView agent_map_view(const HiddenColumns& hc, const DataMap& map);

}  // namespace pelmar

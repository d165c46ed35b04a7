// The agent map view: a copy of a connection's data map without what its
// hidden-column settings withhold (hidden objects, hidden columns, links
// that name a hidden column, columns no visible link uses) and without the
// build notes. Built per use, never cached.
#pragma once

#include <string_view>

#include "records/data_map.hpp"

namespace pelmar {

struct HiddenColumns;

// The view has the data map's shape.
using AgentMapView = DataMap;

inline constexpr std::string_view kMapCutNote = "showing part of the database (a cap was reached)";

AgentMapView agent_map_view(const HiddenColumns& hc, const DataMap& map);

}  // namespace pelmar

// The names an agent may see spelled out in a reduced statement.
#pragma once

#include "gate/allow/statement_reduction.hpp"
#include "gate/redact/agent_map_view.hpp"

namespace pelmar {

// Lower-cased (full Unicode mapping) names and schemas of the view's tables,
// views and materialized views, and every column name the view keeps.
KnownNames known_name_set(const AgentMapView& view);

}  // namespace pelmar

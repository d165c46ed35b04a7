// The names an agent may see spelled out in a reduced statement.
#pragma once

#include "ai/allow/statement_reduction.hpp"
#include "ai/redact/agent_map_view.hpp"

namespace pelmar {

// Lower-cased names and schemas of the view's tables, views and
// materialized views, and the column names the view keeps for them.
KnownNames known_name_set(const AgentMapView& view);

}  // namespace pelmar

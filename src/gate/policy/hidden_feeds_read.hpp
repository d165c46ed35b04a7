// What may fill a hidden column, read with the rest of the policy catalog:
// the engine's statement whose rows index_hidden_feeds (gate/redact) judges.
// One statement a catalog version, set-wise: joins, no statement per
// relation or routine.
#pragma once

#include <string_view>

namespace pelmar {

enum class Engine;

// Empty on an engine whose code can't fill a column (SQL Server, Redis).
std::string_view hidden_feeds_sql(Engine engine);

}  // namespace pelmar

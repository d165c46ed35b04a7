// Why a query returns a parent row more than once: its column equalities
// that walk a one-column link of the map from the parent to its children,
// one sentence each. From the statement text and the map alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/connection_config.hpp"
#include "records/data_map.hpp"

namespace pelmar {

std::vector<std::string> explain_duplicates(std::string_view sql, Engine engine, const DataMap& map);

}  // namespace pelmar

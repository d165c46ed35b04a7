// The data-map commands of the front end: the map, a table's columns and
// sample rows, notes, declared links and the rows that point at a row
// through them, domains with their suggestions and contracts, and what uses
// an object. Each answers from the calling window's map of the connection.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

inline constexpr std::string_view kDomainsEvent = "datamap:domains";

std::vector<CommandSpec> datamap_commands();

}  // namespace pelmar

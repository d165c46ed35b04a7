// The data-map commands that analyse links: join paths with their JOIN
// text and why a statement repeats rows. None writes to the database and
// no SQL they draft is run.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> datamap_analysis_commands();

}  // namespace pelmar

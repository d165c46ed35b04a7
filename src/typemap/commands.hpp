// The type mapping commands: `typemap_overrides` lists the user's rules and
// `save_typemap_overrides` replaces them and answers the list as stored.
//
// Managed state they need: TypemapStore (typemap_file.hpp), registered at
// set-up with the data directory.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> typemap_commands();

}  // namespace pelmar

// The Redis commands of the key browser, the value editor and the console:
// reads through the window's live Redis connection; changes behind the
// read-only guard, the production confirmation where the command takes one,
// and the audit record; and the key tree of scanned names.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> redis_commands();

}  // namespace pelmar

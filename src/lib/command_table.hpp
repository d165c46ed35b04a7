// The application's one command table, composed of each subsystem's rows.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> application_commands();

}  // namespace pelmar

// The databases view: list_databases, create_database and drop_database.
// Part of browse_commands().
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> database_commands();

}  // namespace pelmar

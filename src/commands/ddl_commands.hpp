// The table designer's schema changes: preview_ddl shows the one statement
// an operation becomes, apply_ddl runs it behind the write guard with an
// audit record. Part of application_commands().
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> ddl_commands();

}  // namespace pelmar

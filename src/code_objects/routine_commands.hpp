// The routine commands of the front end: routine_signature (how a stored
// function or procedure is called, read in a read-only transaction),
// execute_routine (the call statements the routine dialog built, run on one
// dedicated session after the read-only guard, the production confirmation
// and the audit record; registered for cancel_query while it runs), and
// list_functions and function_definition (the connection's routines
// straight from its driver). They need the managed states ConnectionStore,
// ConnectionRegistry and RunningQueries.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> routine_commands();

}  // namespace pelmar

// The commands of the Roles and grants view: roles_principals,
// roles_object_grants and roles_principal_grants, each one grant read in a
// verified read-only transaction of its own under a 60-second limit, and
// roles_script, which only writes GRANT or REVOKE text for review. They need
// the managed states ConnectionStore and ConnectionRegistry.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> roles_commands();

}  // namespace pelmar

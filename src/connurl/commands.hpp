// The connection form's synchronous text commands: parse_connection_url,
// parse_env_file (consumes the path's open grant) and list_ssh_hosts.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> connection_text_commands();

}  // namespace pelmar

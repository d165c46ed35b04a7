// The configuration texts that register `pelmar --mcp` with outside agent
// programs, and the synchronous command that answers them for the running
// program file.
#pragma once

#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "records/mcp_setup.hpp"

namespace pelmar {

// Pure: the path as a JSON string in the JSON and TOML blocks, quoted for
// PowerShell in the command line.
McpSetupInfo mcp_setup_snippets(std::string_view path);

// mcp_setup_info: the snippets for this program's own path.
std::vector<CommandSpec> mcp_commands();

}  // namespace pelmar

// The configuration texts that register `pelmar --mcp` with outside agent
// programs, and the synchronous command that answers them for the `pelmar`
// program file beside the running one.
#pragma once

#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "records/mcp_setup.hpp"

namespace pelmar {

// Pure: the path as a JSON string in the JSON and TOML blocks, quoted for
// PowerShell in the command line.
McpSetupInfo mcp_setup_snippets(std::string_view path);

// mcp_setup_info: the snippets for that `pelmar`.
std::vector<CommandSpec> mcp_commands();

}  // namespace pelmar

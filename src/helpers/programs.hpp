// The two program files built side by side. `pelmar` is what users, scripts
// and agents start: the command line and the MCP server run in it, and it
// replaces itself with `pelmar-window` when the arguments ask for the window,
// so that only the window pays for loading the window's libraries.
#pragma once

#include <filesystem>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kCommandLineProgram = "pelmar";
inline constexpr std::string_view kWindowProgram = "pelmar-window";

// `name` in the folder of the running program file (/proc/self/exe, links
// resolved), never looked up through PATH. Whether it exists is not checked.
Result<std::filesystem::path> program_beside_this_one(std::string_view name);

}  // namespace pelmar

// The command-line mode: `pelmar export …` and `pelmar import …`, one run
// per process, ending with the exit status 0, 1, 2 (usage), 3 (production
// import not confirmed) or 130 (cancelled).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "mcp/mcp_context.hpp"

namespace pelmar {

// What a run opens its connection and writes its audit with, built once the
// arguments are known: the data directory (from --data-dir, else the
// environment's or the default) and the same services as the MCP mode's.
struct CliSetup {
  std::filesystem::path data_dir;
  McpServices services;
};
using CliSetupFor = std::function<Result<CliSetup>(const std::optional<std::filesystem::path>& data_dir_option)>;

// The whole argument list, the program name first.
int cli_main(const std::vector<std::string>& arguments, const CliSetupFor& setup);

}  // namespace pelmar

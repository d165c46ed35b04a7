// What the installed agent program accepts, read from its own help text,
// and the command line of one run built from it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmar {

// Where the user is sent to update the program or sign in.
inline constexpr std::string_view kAgentTerminalText = "a terminal";

struct CliCapabilities {
  std::set<std::string, std::less<>> options;  // e.g. "--model"
  std::vector<std::string> permission_modes;   // the choices of "--permission-mode", in help order
  bool prompt_file = false;                    // a trial run showed "--system-prompt-file" works
};

// The settings of one agent run.
struct CliRun {
  std::string session_id;
  bool resume = false;  // the program has used session_id already
  std::string model;
  std::string effort;
  std::string system;
  std::optional<std::string> system_prompt_path;
  std::string mcp_config_path;
  std::vector<nlohmann::json> blocks;  // attached images and PDFs
};

CliCapabilities parse_cli_help(std::string_view help);
// The trial run's standard output followed by its standard error.
bool prompt_file_option_accepted(std::string_view output);
// The required options the capabilities lack, in their fixed order.
std::vector<std::string_view> missing_cli_options(const CliCapabilities& capabilities);
// The "too old" message, naming the version when one is given; none when nothing is missing.
std::optional<std::string> check_required_options(const CliCapabilities& capabilities,
                                                  const std::optional<std::string>& version);
std::optional<std::string> restricted_mode_note(const CliCapabilities& capabilities);
std::vector<std::string> cli_args(const CliRun& run, const CliCapabilities& capabilities);

}  // namespace pelmar

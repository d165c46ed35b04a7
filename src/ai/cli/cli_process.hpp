// Running the agent program: never through a shell, in a process group of
// its own (stopped as a group), with an environment that never carries the
// model provider's variables and a PATH led by the program's own folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// Never passed to the agent program, whatever this process's environment holds.
inline constexpr std::string_view kProviderVariables[] = {
    "ANTHROPIC_API_KEY",      "ANTHROPIC_AUTH_TOKEN",    "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDECODE",         "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SIMPLE",     "CLAUDE_CODE_SAFE_MODE"};

// The child's environment as "NAME=value" entries.
std::vector<std::string> cli_environment(const std::filesystem::path& program);

// The short runs (help, version, login status, the prompt-file trial) all
// end within this limit; a program still running then is killed.
inline constexpr std::chrono::milliseconds kCliProbeLimit{20'000};
// What a short run keeps of each output stream: its first bytes.
inline constexpr std::size_t kCliProbeOutputBytes = std::size_t{1} << 20;

struct CliCapture {
  bool started = false;
  std::string start_error;  // the system's reason when it did not start
  bool timed_out = false;
  std::optional<int> exit_code;  // none when it ended by a signal or was killed
  std::string out;
  std::string err;
};

// Runs the program with standard input empty and both outputs captured.
CliCapture run_cli_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = kCliProbeLimit, std::size_t cap = kCliProbeOutputBytes);

}  // namespace pelmar

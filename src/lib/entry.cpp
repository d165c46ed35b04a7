/*
 * Turns the argument list into one of three ways to run. The command-line and MCP modes run in
 * this process and get their services from mcp_services(); the desktop mode replaces the process
 * through execv. The data directory is settled by a chain of fallbacks, from an explicit path
 * through the environment to the working directory.
 */
#include "lib/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/cli_main.hpp"
#include "dispatch/task_runtime.hpp"
#include "helpers/programs.hpp"
#include "lib/app_setup.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_server.hpp"

namespace pelmar {

Mode choose_mode(const std::vector<std::string>& arguments) {
  // Tested before the loop, so "import --mcp" stays a command-line run. The size check comes first
  // because arguments[1] may not exist.
  if (arguments.size() >= 2 && (arguments[1] == "export" || arguments[1] == "import")) return Mode::command_line;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    if (arguments[index] == "--mcp") return Mode::mcp;
  }
  return Mode::desktop;
}

namespace {

// Treats a variable that is set but empty like an unset one, so callers go on to their next
// fallback.
std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

int run_mcp(const std::filesystem::path& data_dir) {
  auto services = mcp_services(data_dir);
  if (!services) {
    std::cerr << "pelmar: the MCP server could not start: " << services.error().message << "\n";
    return 1;
  }
  return run_mcp_mode(data_dir, std::move(*services));
}

// The window's program takes over this process (same pid, arguments and environment), so that WebDriver, which
// starts this program, drives the window it opens. Returns only when it could not be started.
int hand_over_to_window(const std::vector<std::string>& arguments) {
  auto program = program_beside_this_one(kWindowProgram);
  if (!program) {
    std::cerr << "pelmar: cannot start the desktop window: " << program.error().message << "\n";
    return 1;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow the strings in arguments, which stay alive through the call; execv wants
  // non-const pointers but does not write through them.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program->c_str(), argv.data());
  // Reached only when execv failed. errno is saved first because the output below may change it.
  const int error = errno;
  std::cerr << "pelmar: cannot start the desktop window: " << program->string() << ": " << std::strerror(error) << "\n";
  return 1;
}

}  // namespace

std::optional<std::filesystem::path> application_data_folder() {
  if (auto xdg = environment_path("XDG_DATA_HOME")) return xdg;
  // HOME=/home/u gives /home/u/.local/share.
  if (auto home = environment_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path default_data_dir() {
  if (auto folder = application_data_folder()) return *folder / kApplicationIdentifier;
  return std::filesystem::path(".") / kApplicationIdentifier;
}

std::filesystem::path data_dir_from_env(const std::optional<std::filesystem::path>& explicit_dir) {
  if (explicit_dir) return *explicit_dir;
  if (auto from_env = environment_path("PELMAR_DATA_DIR")) return *from_env;
  return default_data_dir();
}

int main_entry(const std::vector<std::string>& arguments) {
  bound_thread_arenas();
  switch (choose_mode(arguments)) {
    case Mode::command_line: {
      // The same services as the MCP mode, on the run's data directory.
      return cli_main(arguments, [](const std::optional<std::filesystem::path>& data_dir) -> Result<CliSetup> {
        // The directory is settled first, since the services are opened on it. Their failure goes
        // back to cli_main as an error.
        CliSetup setup{data_dir_from_env(data_dir), {}};
        auto services = mcp_services(setup.data_dir);
        if (!services) return fail(std::move(services).error());
        setup.services = std::move(*services);
        return setup;
      });
    }
    case Mode::mcp: return run_mcp(data_dir_from_env());
    case Mode::desktop: return hand_over_to_window(arguments);
  }
  return 1;
}

}  // namespace pelmar

#include "lib/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dispatch/task_runtime.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop_app.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_server.hpp"

namespace pelmar {

Mode choose_mode(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && (arguments[1] == "export" || arguments[1] == "import")) return Mode::command_line;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    if (arguments[index] == "--mcp") return Mode::mcp;
  }
  return Mode::desktop;
}

namespace {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// The command-line mode lands with its own subsystem; until then the entry
// says so plainly instead of pretending to run.
int not_built_yet(std::string_view what) {
  std::cerr << "pelmar: " << what << " is not built yet in this version.\n";
  return 1;
}

int run_mcp(const std::filesystem::path& data_dir) {
  auto services = mcp_services(data_dir);
  if (!services) {
    std::cerr << "pelmar: the MCP server could not start: " << services.error().message << "\n";
    return 1;
  }
  return run_mcp_mode(data_dir, std::move(*services));
}

}  // namespace

std::optional<std::filesystem::path> application_data_folder() {
  if (auto xdg = environment_path("XDG_DATA_HOME")) return xdg;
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
      const int status = not_built_yet("the command-line export and import");
      std::fflush(stdout);
      return status;
    }
    case Mode::mcp: return run_mcp(data_dir_from_env());
    case Mode::desktop: run(arguments);
  }
  return 1;
}

}  // namespace pelmar

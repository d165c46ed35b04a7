/*
 * Fills one McpSetupInfo with the texts a user pastes into each agent program. The command first
 * finds the program file beside the running one, turns its path into UTF-8 and hands it to
 * mcp_setup_snippets, which encodes it once as JSON and once for the shell.
 */
#include "mcp/setup_snippets.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "helpers/programs.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

std::string path_json(std::string_view path) {
  // Letters such as é stay as they are, and bytes that are no valid UTF-8 are replaced, where the
  // default handler would throw.
  return nlohmann::json(std::string(path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// PowerShell's double quotes: a backtick escapes the quote, the dollar sign and itself.
std::string path_quoted(std::string_view path) {
  std::string quoted = "\"";
  for (const char character : path) {
    // For example, D:\$x becomes "D:\`$x"; backslashes need no escape here.
    if (character == '"' || character == '$' || character == '`') quoted += '`';
    quoted += character;
  }
  return quoted + "\"";
}

// Asked from the window, whose program file is not the one that serves MCP.
Result<McpSetupInfo> mcp_setup_info() {
  auto program = program_beside_this_one(kCommandLineProgram);
  if (!program) return fail(std::move(program).error());
  return mcp_setup_snippets(lossy_utf8(program->string()));
}

}  // namespace

McpSetupInfo mcp_setup_snippets(std::string_view path) {
  const std::string json_path = path_json(path);
  McpSetupInfo info;
  info.binary = std::string(path);
  info.claude_code = "claude mcp add pelmar -- " + path_quoted(path) + " --mcp";
  info.claude_desktop = "{\n  \"mcpServers\": {\n    \"pelmar\": {\n      \"command\": " + json_path +
                        ",\n      \"args\": [\"--mcp\"]\n    }\n  }\n}";
  // The JSON string also serves as a TOML basic string, with backslashes doubled in both.
  info.codex = "[mcp_servers.pelmar]\ncommand = " + json_path + "\nargs = [\"--mcp\"]";
  info.cursor =
      "{\n  \"mcpServers\": {\n    \"pelmar\": { \"command\": " + json_path + ", \"args\": [\"--mcp\"] }\n  }\n}";
  return info;
}

std::vector<CommandSpec> mcp_commands() {
  using namespace command;
  return {sync("mcp_setup_info", &mcp_setup_info)};
}

}  // namespace pelmar

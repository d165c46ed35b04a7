// The MCP server's tools: the catalogue that "tools/list" answers and the
// handlers that "tools/call" runs, each within the named connection's MCP
// access level, audited.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

class McpContext;

// The tools' state shared by every call: the saved connections' paths, the
// live connections opened so far and the audit log. Thread-safe.
class McpToolState {
 public:
  explicit McpToolState(const std::filesystem::path& data_dir);
  ~McpToolState();
  McpToolState(const McpToolState&) = delete;
  McpToolState& operator=(const McpToolState&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The tool definitions, the same bytes for every client and call.
const nlohmann::json& mcp_tool_list();

// One tool call: its text, or the error its failure result carries.
Result<std::string> call_mcp_tool(McpContext& context, std::string_view name, const nlohmann::json& arguments);

// The call with its audit record: the audit log's leave first (a log that
// can't be written refuses the call), the record finished with the outcome.
Result<std::string> run_audited_tool(McpContext& context, std::string_view name, const nlohmann::json& arguments);

}  // namespace pelmar

// The MCP server's tools: the catalogue that "tools/list" answers and the
// handlers that "tools/call" runs, each within the named connection's MCP
// access level, audited.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

class McpContext;
class RoomClient;
struct McpConnectionCache;  // mcp_connections.cpp
class KeptPolicyCaches;
class DatamapBuilds;  // datamap_tool.hpp
struct McpCallFacts;  // mcp_call_facts.hpp

// The tools' state shared by every call: the live connections opened so
// far, the policy catalogs kept per connection, and the room client with its
// sessions and member credentials. Each part guards itself.
class McpToolState {
 public:
  // The room client finds the desktop program's bridge file in `data_dir`.
  explicit McpToolState(const std::filesystem::path& data_dir);
  ~McpToolState();
  McpToolState(const McpToolState&) = delete;
  McpToolState& operator=(const McpToolState&) = delete;

  McpConnectionCache& connections();
  KeptPolicyCaches& policies();  // by connection, for the life of the server
  RoomClient& rooms();
  DatamapBuilds& datamap_builds();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The tool definitions, the same bytes for every client and call.
const nlohmann::json& mcp_tool_list();

// One tool call: its text, or the error its failure result carries. A stop
// request cancels its statement on the server and its wait for a session.
// `facts`: what the call's audit already loaded and checked.
Result<std::string> call_mcp_tool(McpContext& context, std::string_view name, const nlohmann::json& arguments,
                                  const std::stop_token& stop = {}, const McpCallFacts* facts = nullptr);

// The argument when it is a string that is not blank, untrimmed; else
// "missing required argument '{name}'".
Result<std::string> required_text_arg(const nlohmann::json& arguments, std::string_view name);

// The call with its audit record: the audit log's leave first (a log that
// can't be written refuses the call), the record finished with the outcome.
Result<std::string> run_audited_tool(McpContext& context, std::string_view name, const nlohmann::json& arguments,
                                     const std::stop_token& stop = {});

}  // namespace pelmar

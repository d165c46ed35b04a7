// The JSON-RPC layer of the MCP server: the meaning of one parsed request
// line, and the form of every line written back.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

class McpContext;

inline constexpr std::string_view kMcpServerName = "pelmar";
inline constexpr std::string_view kMcpServerVersion = "0.5.0";
inline constexpr int kJsonRpcParseError = -32700;
inline constexpr int kJsonRpcInvalidRequest = -32600;
inline constexpr int kJsonRpcMethodNotFound = -32601;

nlohmann::json jsonrpc_error(const nlohmann::json& id, int code, std::string_view message);

// The requested protocol version when the server speaks it, else "2024-11-05".
std::string negotiate_protocol_version(const nlohmann::json& params);

// The reply to one request, or nothing: notifications (no id, or a method
// under "notifications/") are never answered. Safe to call from many threads.
// A stop request ends a tool call's statement on the server.
std::optional<nlohmann::json> handle_mcp_request(McpContext& context, const nlohmann::json& request,
                                                 const std::stop_token& stop = {});

// The outcome of a tools/call request's params; a program updated since the
// server started refuses every call.
Result<std::string> tool_call_outcome(McpContext& context, const nlohmann::json& params,
                                      const std::stop_token& stop = {});

// The reply line of a tools/call request, which holds an id.
std::string tool_call_reply_line(McpContext& context, const nlohmann::json& request,
                                 const std::optional<std::string>& id_text, const std::stop_token& stop = {});

// A failed tool call's text: the message, the detail and the database lines.
std::string tool_error_text(const AppError& error);

// The tool result of a call's outcome.
nlohmann::json mcp_tool_result(const Result<std::string>& outcome);

// The value in compact form with its line feed; text that is not UTF-8 is
// replaced, so writing a reply never fails.
std::string reply_line(const nlohmann::json& reply);
// The same with the reply's "id" written as `id_text`, the id exactly as the
// request spelled it (a number past 64 bits, 1.5e3, -0), when there is one.
std::string reply_line(const nlohmann::json& reply, const std::optional<std::string>& id_text);

// The line reply_line writes for the reply {"id", "result": the tool result
// of `text`}, written without building the tree.
std::string tool_reply_line(const nlohmann::json& id, const std::optional<std::string>& id_text, std::string_view text,
                            bool is_error);

// The text of the member `key` of the JSON object `object_text` as it stands
// there, the last one when the key repeats (as the parser keeps it). None
// when the text is no object, has no such member, or spells keys with
// escapes. The text must have parsed as JSON.
std::optional<std::string_view> raw_member_text(std::string_view object_text, std::string_view key);

// The parsed line, or the -32700 message for it ("parse error: ..."). Nesting
// deeper than the server reads is refused before parsing, so no later step
// recurses deeply.
Result<nlohmann::json> parse_mcp_line(std::string_view line);
// The -32700 reply to a line longer than the input cap.
nlohmann::json overlong_line_error();

}  // namespace pelmar

// The room tools of the MCP server: an outside agent joins a room of the
// running desktop program by its code, asks or replies in it, waits for new
// messages and leaves, each call one request of the room client.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "records/room_records.hpp"

namespace pelmar {

class McpContext;

inline constexpr std::size_t kRoomMessageCharLimit = 20000;

// "mcp:<client name reduced>#<pid>", the label of every room request.
std::string agent_client_label(std::string_view client_name);
std::vector<RoomMessage> room_messages_from_json(const nlohmann::json& value);
std::string room_messages_text(const std::vector<RoomMessage>& messages);
// The audit detail of a room tool call: "room=<code or invalid>", then ", reply_to=#<n>" for a whole reply_to.
std::string room_audit_detail(const nlohmann::json& arguments);
bool is_room_tool(std::string_view tool);

Result<std::string> pelmar_join(McpContext& context, const nlohmann::json& arguments, const std::stop_token& stop);
Result<std::string> pelmar_say(McpContext& context, const nlohmann::json& arguments, const std::stop_token& stop);
Result<std::string> pelmar_wait(McpContext& context, const nlohmann::json& arguments, const std::stop_token& stop);
Result<std::string> pelmar_leave(McpContext& context, const nlohmann::json& arguments, const std::stop_token& stop);

}  // namespace pelmar

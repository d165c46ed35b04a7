// The four operations of an outside agent in a room: join, say, wait and
// leave, called in-process with a typed request and answering a JSON object
// (keys in ascending order) or a refusal text. The room endpoint hands its
// requests to handle_room_op.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "rooms/room_rules.hpp"
#include "rooms/wire/room_dispatch.hpp"
#include "rooms/wire/room_request.hpp"

namespace pelmar {

class AgentRoomHub;

inline constexpr std::uint64_t kLongestRoomWaitSeconds = 120;
inline constexpr std::size_t kRoomReplyBudget = 786'432;
inline constexpr std::size_t kJoinRecentMessages = 20;

RoomResult<nlohmann::json> handle_room_op(AgentRoomHub& hub, const RoomRequest& request,
                                          const std::stop_token& stop = {});

// What the room endpoint asks of the hub. A paused room counts as open: its
// agents may still wait and leave, and a guess is only a code that names no
// room or a closed one.
RoomHandlers make_endpoint_handlers(std::shared_ptr<AgentRoomHub> hub);

// "the Pelmar assistant session on “<name>” (<engine>[, production])".
std::string room_purpose(const ConnectionConfig& profile);

}  // namespace pelmar

// The four operations of an outside agent in a room: join, say, wait and
// leave, called in-process with a typed request and answering a JSON object
// (keys in ascending order) or a refusal text. The room endpoint hands its
// requests to handle_room_op.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "rooms/room_rules.hpp"
#include "rooms/wire/room_request.hpp"

namespace pelmar {

class AgentRoomHub;

inline constexpr std::uint64_t kLongestRoomWaitSeconds = 120;
inline constexpr std::size_t kRoomReplyBudget = 786'432;
inline constexpr std::size_t kJoinRecentMessages = 20;

RoomResult<nlohmann::json> handle_room_op(AgentRoomHub& hub, const RoomRequest& request);

// "the Pelmar assistant session on “<name>” (<engine>[, production])".
std::string room_purpose(const ConnectionConfig& profile);

}  // namespace pelmar

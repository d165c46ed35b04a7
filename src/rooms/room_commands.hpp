// The eight room commands of the front end (rooms_settings,
// rooms_set_settings, rooms_state, rooms_create, rooms_post,
// rooms_send_draft, rooms_continue, rooms_close). Only the window that owns
// a room acts on it; posts are audited as "room_post" and "room_send".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class AgentRoomHub;

// The user's post or sent draft, audited, after the live re-check of the room.
Result<std::uint64_t> post_from_user(AgentRoomHub& hub, std::string_view code, std::string_view author,
                                     std::string_view text, std::string_view action);

std::vector<CommandSpec> room_commands();

}  // namespace pelmar

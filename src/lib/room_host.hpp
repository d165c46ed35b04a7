// The desktop's side of the rooms: a room question answered as a turn of
// the owner's conversation (retried while the owner's own turn runs), the
// owner's windows, and the events of the rooms.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rooms/room_hub.hpp"

namespace pelmar {

class AppHandle;

// `start_tool_server` stands in for the assistant's tool server (tests).
std::shared_ptr<RoomHost> new_app_room_host(AppHandle& app,
                                            std::function<Result<std::string>()> start_tool_server = {});

}  // namespace pelmar

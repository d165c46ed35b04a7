// The bridge file through which an MCP process finds the running desktop
// program: agent-bridge.json in the data folder, holding the room endpoint's
// URL and the run's token. Written once the endpoint is bound and before it
// accepts; removed at exit only while it still holds this run's token, so a
// second instance that replaced it stays reachable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "errors/expected.hpp"
#include "rooms/wire/room_endpoint.hpp"

namespace pelmar {

inline constexpr std::string_view kBridgeFileName = "agent-bridge.json";

struct StartedRoomEndpoint {
  std::unique_ptr<RoomEndpoint> endpoint;
  std::string token;  // the run's bridge token, for remove_own_bridge_file
};

// Binds 127.0.0.1:0, writes the bridge file (owner-only, like every state
// file), then serves. The error's text goes after "agent rooms: could not
// start the room endpoint: ".
Expected<StartedRoomEndpoint, std::string> start_room_endpoint(const std::filesystem::path& data_dir,
                                                               RoomHandlers handlers);

// Deletes the bridge file when it holds `token`; quiet about everything else.
void remove_own_bridge_file(const std::filesystem::path& data_dir, std::string_view token);

}  // namespace pelmar

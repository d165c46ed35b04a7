// The bridge file through which an MCP process finds the running desktop
// program: agent-bridge.json in the data folder, holding the room endpoint's
// URL and the run's token. Written once the endpoint is bound and before it
// accepts; removed at exit only while it still holds this run's token, so a
// second instance that replaced it stays reachable. While the desktop runs,
// its keeper writes the file again whenever it names no live instance (the
// other one ended), so agents reach whichever instance is left.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/expected.hpp"
#include "rooms/wire/room_endpoint.hpp"

namespace pelmar {

inline constexpr std::string_view kBridgeFileName = "agent-bridge.json";

struct StartedRoomEndpoint {
  std::unique_ptr<RoomEndpoint> endpoint;
  std::string token;   // the run's bridge token, for remove_own_bridge_file
  std::string bridge;  // the file's text as this run wrote it
  // Set when the run leaves: its keeper writes no more.
  std::shared_ptr<std::atomic<bool>> leaving = std::make_shared<std::atomic<bool>>(false);
};

// Binds 127.0.0.1:0, writes the bridge file (owner-only, like every state
// file), then serves. The error's text goes after "agent rooms: could not
// start the room endpoint: ".
Expected<StartedRoomEndpoint, std::string> start_room_endpoint(const std::filesystem::path& data_dir,
                                                               RoomHandlers handlers);

// Deletes the bridge file when it holds `token`; quiet about everything else.
// The file is read bounded and only when it is a regular file.
void remove_own_bridge_file(const std::filesystem::path& data_dir, std::string_view token);

// Told, in the window's words, when the bridge file could not be written
// again; once until a write succeeds.
using BridgeNotice = std::function<void(std::string text)>;
inline constexpr std::string_view kBridgeFileNotice = "bridge-file";

// Checks the bridge file every `period` until the run leaves, and writes this
// run's when the file is missing, names a process that is gone, or is not a
// bridge (kept aside first, with a message naming it).
void keep_bridge_file(const std::filesystem::path& data_dir, const StartedRoomEndpoint& started, BridgeNotice tell,
                      std::chrono::milliseconds period = std::chrono::seconds(1));

// The run is leaving: its keeper stops and its own bridge file goes.
void leave_bridge(const std::filesystem::path& data_dir, const StartedRoomEndpoint& started);

// SIGTERM, SIGINT and SIGHUP, while they would end the process as they are,
// first do what leave_bridge does. Call once, with a `started` that lives
// until the process ends.
void leave_bridge_on_termination(const std::filesystem::path& data_dir, const StartedRoomEndpoint& started);

}  // namespace pelmar

// The MCP process's side of the room endpoint: finds the running desktop
// program through agent-bridge.json, keeps a few authenticated keep-alive
// sessions to it, and sends each room request signed and numbered, trusting
// only replies signed with the bridge token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "rooms/wire/room_request.hpp"

namespace pelmar {

inline constexpr std::string_view kOpenPelmarForRooms = "Open Pelmar to use rooms.";
inline constexpr std::string_view kPelmarStillAnswering = "Pelmar is still answering \u2014 call pelmar_wait.";
inline constexpr std::string_view kRoomCallStopped = "The call was cancelled.";
inline constexpr std::string_view kPelmarRestarted = "Pelmar restarted \u2014 call pelmar_join again.";

// A bridge the client will talk to: a loopback socket address and a token.
struct AcceptedBridge {
  std::string address;  // "127.0.0.1:<port>" or "[::1]:<port>", as the file gives it
  std::string host;     // the address without brackets or port
  std::uint16_t port = 0;
  std::string token;
};

std::optional<AcceptedBridge> read_agent_bridge(const std::filesystem::path& data_dir);

struct RoomClientLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds hello{5000};
  std::chrono::milliseconds request_beyond_wait{10000};
  std::chrono::milliseconds request_cap{130000};
};

struct RoomSession;

class RoomClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kIdleSessions = 4;
  static constexpr std::chrono::seconds kIdleKept{45};

  explicit RoomClient(std::filesystem::path data_dir, Clock clock = {}, RoomClientLimits limits = {});
  ~RoomClient();
  RoomClient(const RoomClient&) = delete;
  RoomClient& operator=(const RoomClient&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const RoomClientLimits& limits() const { return limits_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Member credentials by canonical room code.
  std::optional<std::string> member_of(std::string_view code) const;
  void remember_member(std::string code, std::string member);
  void forget_member(std::string_view code);
  // Messages a cancelled call received, kept for the next wait in that room.
  void keep_unread(const std::string& code, const nlohmann::json& messages);
  // The kept messages of the room (an array, maybe empty), no longer kept.
  nlohmann::json take_kept_unread(std::string_view code);

  // An idle session for this bridge, after dropping those it can't serve.
  std::unique_ptr<RoomSession> take_idle(const AcceptedBridge& bridge);
  void put_back(std::unique_ptr<RoomSession> session);
  std::size_t idle_count() const;
  // Sessions opened (each with a hello) over the client's life.
  std::size_t sessions_opened() const { return opened_.load(); }
  void count_opened() { opened_.fetch_add(1); }

 private:
  const std::filesystem::path data_dir_;
  const Clock clock_;
  const RoomClientLimits limits_;
  mutable std::mutex members_mutex_;
  std::map<std::string, std::string, std::less<>> members_;         // guarded by members_mutex_
  std::map<std::string, nlohmann::json, std::less<>> kept_unread_;  // guarded by members_mutex_
  mutable std::mutex idle_mutex_;
  std::vector<std::unique_ptr<RoomSession>> idle_;  // guarded by idle_mutex_; most recent last
  std::atomic<std::size_t> opened_{0};
};

// The operation's reply, or the text for the agent. `wait` is how long the
// operation may wait at the endpoint. A stop ends the wait at once and drops
// the session, so the endpoint stops the operation too; a reply that had
// already arrived whole is still returned. Nothing is retried.
Expected<nlohmann::json, std::string> room_client_request(RoomClient& client, const RoomRequest& request,
                                                          std::string_view code, std::chrono::seconds wait,
                                                          std::stop_token stop = {});

}  // namespace pelmar

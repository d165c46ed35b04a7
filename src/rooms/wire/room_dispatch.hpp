// What the room endpoint does with an authenticated request body: reads it,
// checks its room code under the attempt guard, and runs it on the hub. The
// guard counts codes that name no open room and, at ten within a minute,
// refuses every room request for a minute, so codes can't be found by trying.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/expected.hpp"
#include "rooms/wire/room_code_text.hpp"
#include "rooms/wire/room_request.hpp"

namespace pelmar {

inline constexpr std::string_view kMalformedRoomRequest = "malformed request";
inline constexpr std::string_view kTooManyRoomAttempts = "Too many attempts \u2014 wait a minute.";

class AttemptGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kThreshold = 10;
  static constexpr std::chrono::seconds kLock{60};

  explicit AttemptGuard(Clock clock);

  // Refused with kTooManyRoomAttempts while locked, or when the failures
  // within the window reach the threshold.
  bool attempt_allowed();
  void record_failed_attempt();
  void withdraw_attempt();
  void prune_attempts();

  // One code check at a time, across every connection.
  std::mutex& gate() { return gate_; }

 private:
  bool drop_old_and_lock(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> failures_;
  std::optional<std::chrono::steady_clock::time_point> locked_until_;
  std::mutex gate_;
};

struct RoomHandlers {
  std::function<bool(std::string_view code)> room_is_open;
  // The operation's reply, or its refusal text. The stop token is stopped
  // when the asking agent went away: an operation then stops waiting and
  // leaves unread what it would have delivered.
  std::function<Expected<nlohmann::json, std::string>(const RoomRequest&, std::stop_token)> run_room_request;
};

struct RoomReply {
  int status = 200;  // 200 or 400
  nlohmann::json value;
};

RoomReply dispatch_room_request(std::string_view body, AttemptGuard& guard, const RoomHandlers& handlers,
                                std::stop_token stop = {});

}  // namespace pelmar

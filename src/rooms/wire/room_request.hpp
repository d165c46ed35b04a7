// The body of a POST /rooms request: one JSON object whose "op" names the
// operation and whose other keys carry its arguments (or the same as an
// array by position). The endpoint reads it before anything of the
// operation runs; the room client writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/expected.hpp"

namespace pelmar {

struct RoomJoinRequest {
  std::string code;
  std::string name;
  std::optional<std::string> member;
  std::string client;
  bool operator==(const RoomJoinRequest&) const = default;
};
struct RoomSayRequest {
  std::string code;
  std::string member;
  std::string text;
  std::optional<std::uint64_t> reply_to;
  std::optional<std::uint64_t> wait_s;
  std::string client;
  bool operator==(const RoomSayRequest&) const = default;
};
struct RoomWaitRequest {
  std::string code;
  std::string member;
  std::optional<std::uint64_t> timeout_s;
  std::string client;
  bool operator==(const RoomWaitRequest&) const = default;
};
struct RoomLeaveRequest {
  std::string code;
  std::string member;
  std::string client;
  bool operator==(const RoomLeaveRequest&) const = default;
};
using RoomRequest = std::variant<RoomJoinRequest, RoomSayRequest, RoomWaitRequest, RoomLeaveRequest>;

// The request a body holds, or why it holds none; the reason never leaves
// the endpoint, whose answer is "malformed request".
Expected<RoomRequest, std::string> read_room_request(std::string_view body);
// Compact, "op" first, every key of the variant, null for a field without a value.
std::string serialize_room_request(const RoomRequest& request);

}  // namespace pelmar

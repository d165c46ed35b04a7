// Records the shared rooms exchange with outside agents and the front end,
// the bridge file through which the MCP process finds the room endpoint, and
// the short connection description that assistant proposals carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/connection_config.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

enum class MsgKind { question, answer, info, system };
constexpr auto enum_names(MsgKind) { return std::array<std::string_view, 4>{"question", "answer", "info", "system"}; }

struct RoomMessage {
  std::uint64_t seq = 0;  // number within the room
  std::string from;       // member id: "you", "pelmar", "system" or an agent's id
  std::string from_name;
  MsgKind kind = MsgKind::info;
  std::optional<std::uint64_t> reply_to;
  std::string text;
  std::int64_t at = 0;  // milliseconds since the Unix epoch

  static constexpr std::string_view kRecordName = "RoomMessage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("seq", &RoomMessage::seq),
                      record::required("from", &RoomMessage::from),
                      record::required("fromName", &RoomMessage::from_name),
                      record::required("kind", &RoomMessage::kind),
                      record::optional("replyTo", &RoomMessage::reply_to),
                      record::required("text", &RoomMessage::text),
                      record::required("at", &RoomMessage::at)};
  }
  bool operator==(const RoomMessage&) const = default;
};

// The `op` tag values of requests to the room endpoint.
enum class RoomOp { join, say, wait, leave };
constexpr auto enum_names(RoomOp) { return std::array<std::string_view, 4>{"join", "say", "wait", "leave"}; }

// The content of agent-bridge.json (compact text).
struct Bridge {
  std::string url;        // base URL of the room endpoint on the loopback interface
  std::string token;      // the endpoint's access token for this run
  std::uint32_t pid = 0;  // read by nobody; absent reads as 0

  static constexpr std::string_view kRecordName = "Bridge";
  static constexpr auto record_fields() {
    return std::tuple{record::required("url", &Bridge::url), record::required("token", &Bridge::token),
                      record::defaulted("pid", &Bridge::pid)};
  }
  bool operator==(const Bridge&) const = default;
};

struct ConnectionSummary {
  std::string id;
  std::string name;
  Engine engine = Engine::postgres;
  bool is_production = false;
  bool read_only = false;

  static constexpr std::string_view kRecordName = "ConnectionSummary";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &ConnectionSummary::id),
                      record::required("name", &ConnectionSummary::name),
                      record::required("engine", &ConnectionSummary::engine),
                      record::required("isProduction", &ConnectionSummary::is_production),
                      record::required("readOnly", &ConnectionSummary::read_only)};
  }
  bool operator==(const ConnectionSummary&) const = default;
};

}  // namespace pelmar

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
#include <vector>

#include "records/assistant_profile.hpp"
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

enum class MemberKind { agent, you, pelmar, system };
constexpr auto enum_names(MemberKind) { return std::array<std::string_view, 4>{"agent", "you", "pelmar", "system"}; }

// One participant of a room. The token stays in memory: no form carries it,
// and `active` is written but never read back, so a room read from its file
// has every member away until it joins again.
struct Member {
  std::string id;
  std::string name;
  MemberKind kind = MemberKind::agent;
  std::int64_t joined_at = 0;
  std::uint64_t last_read_seq = 0;
  bool left = false;
  bool active = false;
  std::string token;

  static constexpr std::string_view kRecordName = "Member";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &Member::id),
                      record::required("name", &Member::name),
                      record::required("kind", &Member::kind),
                      record::required("joinedAt", &Member::joined_at),
                      record::defaulted("lastReadSeq", &Member::last_read_seq),
                      record::defaulted("left", &Member::left),
                      record::defaulted("active", &Member::active)};
  }
  std::optional<std::string> after_read() {
    active = false;
    token.clear();
    return std::nullopt;
  }
  bool operator==(const Member&) const = default;
};

// One agent room: its stored form, sealed into the room's file.
struct Room {
  std::string code;
  std::string conversation_id;
  std::string connection_id;
  std::string owner_label;
  std::int64_t created_at = 0;
  std::int64_t last_activity_at = 0;
  std::optional<std::int64_t> closed_at;
  std::vector<Member> members;
  std::vector<RoomMessage> messages;
  std::vector<std::int64_t> answers;  // times of the assistant's answers, oldest first
  std::optional<std::string> paused;
  AiOptions options;
  std::vector<std::uint64_t> queue;  // seqs of the questions waiting, oldest first

  static constexpr std::string_view kRecordName = "Room";
  static constexpr auto record_fields() {
    return std::tuple{record::required("code", &Room::code),
                      record::required("conversationId", &Room::conversation_id),
                      record::required("connectionId", &Room::connection_id),
                      record::required("ownerLabel", &Room::owner_label),
                      record::required("createdAt", &Room::created_at),
                      record::required("lastActivityAt", &Room::last_activity_at),
                      record::optional("closedAt", &Room::closed_at),
                      record::required("members", &Room::members),
                      record::required("messages", &Room::messages),
                      record::defaulted("answers", &Room::answers),
                      record::optional("paused", &Room::paused),
                      record::required("options", &Room::options),
                      record::defaulted("queue", &Room::queue)};
  }
  bool is_open() const { return !closed_at.has_value(); }
  bool operator==(const Room&) const = default;
};

// What the front end receives about a room: never the owner label, the
// answer times, the options or a token.
struct RoomView {
  std::string code;
  std::string conversation_id;
  std::string connection_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity_at = 0;
  std::optional<std::int64_t> closed_at;
  std::vector<Member> members;
  std::vector<RoomMessage> messages;
  std::optional<std::string> paused;
  std::vector<std::uint64_t> queue;
  std::uint64_t answers_this_hour = 0;

  static constexpr std::string_view kRecordName = "RoomView";
  static constexpr auto record_fields() {
    return std::tuple{record::required("code", &RoomView::code),
                      record::required("conversationId", &RoomView::conversation_id),
                      record::required("connectionId", &RoomView::connection_id),
                      record::required("createdAt", &RoomView::created_at),
                      record::required("lastActivityAt", &RoomView::last_activity_at),
                      record::optional("closedAt", &RoomView::closed_at),
                      record::required("members", &RoomView::members),
                      record::required("messages", &RoomView::messages),
                      record::optional("paused", &RoomView::paused),
                      record::required("queue", &RoomView::queue),
                      record::required("answersThisHour", &RoomView::answers_this_hour)};
  }
  bool operator==(const RoomView&) const = default;
};

// The application-wide rooms switch (rooms/settings.json).
struct RoomSettings {
  bool enabled = false;

  static constexpr std::string_view kRecordName = "RoomSettings";
  static constexpr auto record_fields() { return std::tuple{record::defaulted("enabled", &RoomSettings::enabled)}; }
  bool operator==(const RoomSettings&) const = default;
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

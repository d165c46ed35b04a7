// The rules that change one Room record: posting and who may post what,
// admitting, authenticating and leaving agents, reading unread and recent
// messages, the hourly answer limit, pausing, closing, posting an answer,
// and the view the front end gets. The hub calls them under its rooms lock;
// none locks, saves or emits. Refusals are plain texts.
//
// A room's size is capped (messages, text, queued questions, agents) so a
// peer posting at full speed keeps memory and the room file bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/expected.hpp"
#include "records/room_records.hpp"

namespace pelmar {

class AuditLog;

template <class T>
using RoomResult = Expected<T, std::string>;
inline Unexpected<std::string> refuse(std::string_view text) { return Unexpected<std::string>(std::string(text)); }

inline constexpr std::size_t kRoomMessageMaxChars = 20'000;
inline constexpr std::int64_t kAnswerWindowMs = 3'600'000;
inline constexpr std::size_t kAnswersPerHour = 20;
inline constexpr std::size_t kMaxMemberNameChars = 60;
inline constexpr std::size_t kMaxRoomMessages = 5'000;
// Room for the closing and failure notices once a room is full.
inline constexpr std::size_t kSystemMessageReserve = 20;
inline constexpr std::size_t kMaxRoomTextBytes = 16U << 20U;
inline constexpr std::size_t kMaxQueuedQuestions = 200;
inline constexpr std::size_t kMaxAgentMembers = 50;

inline constexpr std::string_view kSystemAuthor = "system";
inline constexpr std::string_view kAssistantId = "pelmar";
inline constexpr std::string_view kOwnerId = "you";
inline constexpr std::string_view kUnknownMember = "unknown member";
inline constexpr std::string_view kHourPause = "Paused: 20 answers this hour";
inline constexpr std::string_view kHourPauseNotice = "Paused: 20 answers this hour — waiting for the user to continue.";
inline constexpr std::string_view kSessionClosedPause = "This Pelmar session is closed — reopen it to continue";
inline constexpr std::string_view kTurnedOffNotice = "Rooms were turned off for this connection";

std::int64_t now_ms();

Room new_room(std::string code, std::string conversation_id, std::string connection_id, std::string owner_label,
              AiOptions options, std::int64_t now);

RoomResult<std::uint64_t> post_room_message(Room& room, std::string_view from, MsgKind kind,
                                            std::optional<std::uint64_t> reply_to, std::string_view text,
                                            std::int64_t at);
// A system notice whose refusal (a full room) is of no consequence.
void post_system_notice(Room& room, std::string_view text, std::int64_t at,
                        std::optional<std::uint64_t> reply_to = std::nullopt);

// The member id behind "<member id>.<token>".
RoomResult<std::string> authenticate_member(const Room& room, std::string_view credential);

struct Admission {
  std::string credential;
  std::string name;
};
RoomResult<Admission> admit_agent(Room& room, std::string_view name, const std::optional<std::string>& credential,
                                  std::int64_t now);
RoomResult<std::string> add_agent_member(Room& room, std::string_view name, std::int64_t now);
void member_left(Room& room, std::string_view member_id, std::int64_t at);
// Whether another question may wait in the queue.
RoomResult<void> check_question_fits(const Room& room);

struct Unread {
  std::vector<RoomMessage> messages;
  bool more = false;
};
Unread take_unread(Room& room, std::string_view member_id, std::size_t budget);
std::vector<RoomMessage> recent_messages(const Room& room, std::size_t max_count, std::size_t budget);
// The byte length of the message's compact JSON form.
std::size_t message_json_size(const RoomMessage& message);

// True while the room may answer; prunes old times, pauses at 20.
bool answers_this_hour(Room& room, std::int64_t now);
std::uint64_t count_answers_this_hour(const Room& room, std::int64_t now);
void continue_room_record(Room& room);
// True when the closed-session pause was lifted.
bool set_room_options_record(Room& room, AiOptions options);
void close_room_record(Room& room, std::string_view text, std::int64_t at);

struct AnswerOutcome {
  bool failed = false;
  std::string text;
  std::uint64_t seq = 0;
  std::string author_name;
};
// The answer, or its failure, in reply to the question; audited as "room_answer".
void apply_answer_outcome(Room& room, const AnswerOutcome& outcome, AuditLog* audit);

std::string clip_room_message(std::string_view text);

RoomView room_view_at(const Room& room, std::int64_t now);
RoomView room_view(const Room& room);

}  // namespace pelmar

/*
 * Carries out an agent's calls on a room. Each call resolves the code to a live room, and say,
 * wait and leave then check the member's credential. Rooms are changed only inside
 * hub.update_room, whose result is unwrapped in layers: no room, a failed save, then the value or
 * refusal of the rule itself. Calls that wait loop over a fresh copy of the room and the hub's
 * change notifier until there is something to report, the deadline passes or the caller stops.
 */
#include "rooms/room_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "records/record_io.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_hub.hpp"
#include "rooms/room_names.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One waiting call of a member, given back however the call ends.
class WaitSlot {
 public:
  WaitSlot(AgentRoomHub& hub, std::string code, std::string member_id)
      : hub_(hub),
        code_(std::move(code)),
        member_id_(std::move(member_id)),
        held_(hub_.take_wait_slot(code_, member_id_)) {}
  // A copy would give the same slot back twice.
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  ~WaitSlot() {
    if (held_) hub_.give_back_wait_slot(code_, member_id_);
  }
  bool held() const { return held_; }

 private:
  AgentRoomHub& hub_;
  const std::string code_;
  const std::string member_id_;
  // Declared last because members are initialised in this order: take_wait_slot needs code_ and
  // member_id_ already filled.
  const bool held_;
};

Json messages_json(const std::vector<RoomMessage>& messages) {
  Json list = Json::array();
  for (const RoomMessage& message : messages) list.push_back(record::to_json_value(message));
  return list;
}

std::vector<std::string> present_names(const Room& room) {
  std::vector<std::string> names;
  for (const Member& member : room.members) {
    // Being active is asked only of agents; a member of another kind is listed unless it has left.
    if (!member.left && (member.kind != MemberKind::agent || member.active)) names.push_back(member.name);
  }
  return names;
}

// What the member hasn't read, marked read; a failed save marks nothing and is the answer.
RoomResult<Unread> read_unread(AgentRoomHub& hub, const std::string& code, const std::string& member_id) {
  auto read = hub.update_room(code, [&](Room& room) { return take_unread(room, member_id, kRoomReplyBudget); });
  // A room that has gone by now yields an empty Unread, not a refusal.
  if (!read) return Unread{};
  if (!*read) return refuse(read->error().message);
  return std::move(**read);
}

Clock::time_point deadline_after(std::optional<std::uint64_t> seconds, std::uint64_t absent) {
  // A request for 500 seconds is cut to 120. The steady clock keeps the deadline in place when the
  // system time is changed.
  return Clock::now() + std::chrono::seconds(std::min(seconds.value_or(absent), kLongestRoomWaitSeconds));
}

// A system notice replying to the question counts as well, because apply_answer_outcome reports a
// failed answer that way. A reply from another agent doesn't end the wait.
bool is_answered(const Room& room, std::uint64_t seq) {
  return std::ranges::any_of(room.messages, [seq](const RoomMessage& message) {
    return message.reply_to == seq && (message.from == kAssistantId || message.from == kSystemAuthor);
  });
}

bool has_news(const Room& room, const std::string& member_id) {
  auto member = std::ranges::find(room.members, member_id, &Member::id);
  if (member == room.members.end()) return false;
  return std::ranges::any_of(room.messages, [&](const RoomMessage& message) {
    // Leaves out the member's own messages just as take_unread does; otherwise a wait would wake
    // for them and return an empty list.
    return message.seq > member->last_read_seq && message.from != member_id;
  });
}

Json unanswered(std::uint64_t seq) { return Json{{"answered", false}, {"messages", Json::array()}, {"seq", seq}}; }

RoomResult<Json> join_room(AgentRoomHub& hub, const RoomJoinRequest& request) {
  auto live = hub.live_room(request.code);
  if (!live) return refuse(live.error());
  auto name = clean_member_name(request.name);
  if (!name) return refuse(name.error());
  // Admission and the snapshot share one update, so the member list already contains the newcomer.
  // The name is sent back because admit_agent may have numbered it, as in “Claude 2”.
  auto joined = hub.update_room(live->code, [&](Room& room) -> RoomResult<Json> {
    auto admitted = admit_agent(room, *name, request.member, now_ms());
    if (!admitted) return refuse(admitted.error());
    return Json{{"member", admitted->credential},
                {"members", present_names(room)},
                {"messages", messages_json(recent_messages(room, kJoinRecentMessages, kRoomReplyBudget))},
                {"name", admitted->name},
                {"purpose", room_purpose(live->profile)}};
  });
  if (!joined) return refuse(kNoOpenRoom);
  if (!*joined) return refuse(joined->error().message);
  return std::move(**joined);
}

RoomResult<Json> say_in_room(AgentRoomHub& hub, const RoomSayRequest& request, const std::stop_token& stop) {
  auto live = hub.live_room(request.code);
  if (!live) return refuse(live.error());
  const std::string& code = live->code;
  auto member_id = hub.authenticate_in_room(code, request.member);
  if (!member_id) return refuse(member_id.error());
  // A message that replies to another is plain information and returns at once; one without
  // reply_to is a question, which is queued and may be waited on.
  const MsgKind kind = request.reply_to ? MsgKind::info : MsgKind::question;
  auto posted = hub.update_room(code, [&](Room& room) -> RoomResult<std::uint64_t> {
    // Checked again on the room as it stands inside the update, since the member may have left
    // after the first check. The earlier id is still needed for the wait slot and the read mark.
    auto author = authenticate_member(room, request.member);
    if (!author) return refuse(author.error());
    if (kind == MsgKind::question) {
      // Tested before posting, so a full queue doesn't leave a message in the room that nobody is
      // due to answer.
      if (auto fits = check_question_fits(room); !fits) return refuse(fits.error());
    }
    auto seq = post_room_message(room, *author, kind, request.reply_to, request.text, now_ms());
    // Done in the same update as the post, which keeps the stored question and its queue entry
    // together.
    if (seq && kind == MsgKind::question) room.queue.push_back(*seq);
    return seq;
  });
  if (!posted) return refuse(kNoOpenRoom);
  if (!*posted) return refuse(posted->error().message);
  if (!**posted) return refuse((*posted)->error());
  const std::uint64_t seq = ***posted;
  if (request.reply_to) return Json{{"seq", seq}};
  // Comes after the update has succeeded, so the worker finds the question queued.
  hub.wake_room_worker(code);
  if (request.wait_s.value_or(0) == 0) return unanswered(seq);
  const WaitSlot slot(hub, code, *member_id);
  // Without a slot the call doesn't wait, but the question stays posted and queued.
  if (!slot.held()) return unanswered(seq);
  const auto deadline = deadline_after(request.wait_s, 0);
  const auto notifier = hub.change_notifier(code);
  bool answered = false;
  for (;;) {
    // Must be read before the room. A change made while the room is being examined then moves the
    // generation past this value, and wait_past doesn't sleep through it.
    const std::uint64_t seen = notifier->generation();
    auto room = hub.room_by_code(code);
    if (!room) return refuse(kNoOpenRoom);
    if (is_answered(*room, seq)) {
      answered = true;
      break;
    }
    // A pause or a close ends the wait with answered false, yet unread messages are still handed
    // over below.
    if (room->paused || !room->is_open()) break;
    // Running out of time skips read_unread, so messages that came in meanwhile stay unread.
    if (!notifier->wait_past(seen, deadline, stop)) return unanswered(seq);
  }
  // The agent went away: the answer stays unread for its next wait.
  if (stop.stop_requested()) return unanswered(seq);
  const auto unread = read_unread(hub, code, *member_id);
  // The post itself was saved: what couldn't be marked read waits for the next wait.
  if (!unread) return Json{{"answered", answered}, {"messages", Json::array()}, {"seq", seq}};
  return Json{
      {"answered", answered}, {"messages", messages_json(unread->messages)}, {"more", unread->more}, {"seq", seq}};
}

RoomResult<Json> wait_in_room(AgentRoomHub& hub, const RoomWaitRequest& request, const std::stop_token& stop) {
  auto live = hub.live_room(request.code);
  if (!live) return refuse(live.error());
  const std::string& code = live->code;
  auto member_id = hub.authenticate_in_room(code, request.member);
  if (!member_id) return refuse(member_id.error());
  // With no timeout given the call waits the longest time allowed, whereas say_in_room doesn't
  // wait at all.
  const auto deadline = deadline_after(request.timeout_s, kLongestRoomWaitSeconds);
  const WaitSlot slot(hub, code, *member_id);
  const auto notifier = hub.change_notifier(code);
  for (;;) {
    const std::uint64_t seen = notifier->generation();
    auto room = hub.room_by_code(code);
    if (!room) return refuse(kNoOpenRoom);
    // Looked at before the news, so nothing is marked read for a caller that has gone.
    if (stop.stop_requested()) return Json{{"messages", Json::array()}};
    if (has_news(*room, *member_id)) {
      const auto unread = read_unread(hub, code, *member_id);
      if (!unread) return refuse(unread.error());
      return Json{{"messages", messages_json(unread->messages)}, {"more", unread->more}};
    }
    // Comes after the news check: a room closed during the wait still delivers its closing notice
    // first.
    if (!room->is_open()) return refuse(kNoOpenRoom);
    // A call without a slot gets one look at the room and never sleeps.
    if (!slot.held() || !notifier->wait_past(seen, deadline, stop)) return Json{{"messages", Json::array()}};
  }
}

RoomResult<Json> leave_room(AgentRoomHub& hub, const RoomLeaveRequest& request) {
  auto live = hub.live_room(request.code);
  if (!live) return refuse(live.error());
  auto member_id = hub.authenticate_in_room(live->code, request.member);
  if (!member_id) return refuse(member_id.error());
  const auto left = hub.update_room(live->code, [&](Room& room) {
    // Leaving twice is harmless, since member_left ignores a member already marked as left.
    member_left(room, *member_id, now_ms());
    return true;
  });
  if (!left) return refuse(kNoOpenRoom);
  if (!*left) return refuse(left->error().message);
  return Json{{"ok", true}};
}

}  // namespace

std::string room_purpose(const ConnectionConfig& profile) {
  return fmt::format("the Pelmar assistant session on “{}” ({}{})", profile.name, engine_display_name(profile.engine),
                     profile.is_production ? ", production" : "");
}

RoomResult<Json> handle_room_op(AgentRoomHub& hub, const RoomRequest& request, const std::stop_token& stop) {
  return std::visit(
      [&hub, &stop](const auto& op) -> RoomResult<Json> {
        using Op = std::decay_t<decltype(op)>;
        // Each request type compiles only its own branch, so op has the exact type the operation
        // takes. Only the two calls that can wait receive the stop token.
        if constexpr (std::is_same_v<Op, RoomJoinRequest>) return join_room(hub, op);
        if constexpr (std::is_same_v<Op, RoomSayRequest>) return say_in_room(hub, op, stop);
        if constexpr (std::is_same_v<Op, RoomWaitRequest>) return wait_in_room(hub, op, stop);
        if constexpr (std::is_same_v<Op, RoomLeaveRequest>) return leave_room(hub, op);
      },
      request);
}

RoomHandlers make_endpoint_handlers(std::shared_ptr<AgentRoomHub> hub) {
  // Both handlers hold the shared pointer by value, which keeps the hub alive as long as either of
  // them exists.
  return {[hub](std::string_view code) {
            const std::optional<std::string> canonical = parse_room_code(code);
            if (!canonical) return false;
            const std::optional<Room> room = hub->room_by_code(*canonical);
            return room && !room->closed_at;
          },
          [hub](const RoomRequest& request, std::stop_token stop) { return handle_room_op(*hub, request, stop); }};
}

}  // namespace pelmar

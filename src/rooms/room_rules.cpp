/*
 * Keeps the rules of a room as functions over a Room record: who may post, join and read, how much
 * fits, and when answering pauses. They change the record in place and leave saving to the caller.
 * Every message goes through post_room_message, which appends it with the next number, so messages
 * stay in ascending order; read marks, replies and the question queue all refer to those numbers.
 * Admission hands out the credential that authenticate_member later checks, and
 * apply_answer_outcome settles a queued question with an answer or a notice.
 */
#include "rooms/room_rules.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "audit/audit_event.hpp"
#include "audit/audit_text.hpp"
#include "records/record_io.hpp"
#include "rooms/room_codes.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kOnlySystem = "only the system posts system messages";
constexpr std::string_view kOnlyAssistantAnswers = "only Pelmar's assistant posts answers";
constexpr std::string_view kLeftPostAgain = "You left this room — call pelmar_join to post again.";
constexpr std::string_view kLeftComeBack = "You left this room — call pelmar_join to come back.";
constexpr std::string_view kEmpty = "The message is empty.";
// The figures in these refusals are written out by hand, so a changed limit needs its text changed
// too.
constexpr std::string_view kTooLong = "The message is too long: at most 20,000 characters.";
constexpr std::string_view kRoomFull = "This room is full: at most 5,000 messages. Ask the owner to open a new room.";
constexpr std::string_view kRoomTextFull =
    "This room is full: at most 16 MB of text. Ask the owner to open a new room.";
constexpr std::string_view kQueueFull = "Too many questions are waiting: at most 200. Wait for answers first.";
constexpr std::string_view kAgentsFull = "This room is full: at most 50 agents.";
constexpr std::string_view kNoTextAnswer = "(Pelmar's assistant gave no text answer.)";
constexpr std::string_view kClipSuffix = "\n… (cut: room messages are limited to 20,000 characters)";
constexpr std::size_t kAnswerNameBytes = 60;
constexpr std::size_t kTokenBytes = 16;

// For the assistant and the owner, who are present from the start. authenticate_member accepts
// only agents, so no credential can speak for these entries.
Member standing_member(std::string id, std::string name, MemberKind kind, std::int64_t now) {
  return Member{std::move(id), std::move(name), kind, now, 0, false, true, {}};
}

// The pointer goes stale when room.members grows; look the member up again after adding one.
Member* find_member(Room& room, std::string_view id) {
  auto found = std::ranges::find(room.members, id, &Member::id);
  return found == room.members.end() ? nullptr : &*found;
}
const Member* find_member(const Room& room, std::string_view id) {
  auto found = std::ranges::find(room.members, id, &Member::id);
  return found == room.members.end() ? nullptr : &*found;
}

// Zero for an empty room makes the first message number 1, and lets a read mark of 0 mean nothing
// read yet.
std::uint64_t last_seq(const Room& room) { return room.messages.empty() ? 0 : room.messages.back().seq; }

// Includes agents who have left, because their entries stay in the list. Ids built from this count
// therefore don't repeat, and departed agents still use up places.
std::size_t agent_count(const Room& room) {
  return static_cast<std::size_t>(std::ranges::count(room.members, MemberKind::agent, &Member::kind));
}

// Counts bytes, not characters, and walks all the messages at each call.
std::size_t text_bytes(const Room& room) {
  std::size_t total = 0;
  for (const RoomMessage& message : room.messages) total += message.text.size();
  return total;
}

// System notices keep a small reserve so a full room can still be closed or told why.
RoomResult<void> check_room_space(const Room& room, MsgKind kind, std::size_t adding) {
  const std::size_t reserve = kind == MsgKind::system ? kSystemMessageReserve : 0;
  if (room.messages.size() >= kMaxRoomMessages + reserve) return refuse(kRoomFull);
  // The new text is counted in advance, and a message that lands exactly on the limit still fits.
  // System notices skip this test altogether.
  if (kind != MsgKind::system && text_bytes(room) + adding > kMaxRoomTextBytes) return refuse(kRoomTextFull);
  return {};
}

RoomResult<std::string> author_name(const Room& room, std::string_view from, MsgKind kind) {
  // The system has no member entry, so it is handled before the lookup, which would refuse it as
  // unknown.
  if (from == kSystemAuthor) {
    if (kind != MsgKind::system) return refuse(kOnlySystem);
    return std::string("System");
  }
  const Member* member = find_member(room, from);
  if (member == nullptr) return refuse(kUnknownMember);
  if (kind == MsgKind::system) return refuse(kOnlySystem);
  if (member->left) return refuse(kLeftPostAgain);
  if (kind == MsgKind::answer && member->kind != MemberKind::pelmar) return refuse(kOnlyAssistantAnswers);
  return member->name;
}

bool has_message(const Room& room, std::uint64_t seq) {
  return std::ranges::any_of(room.messages, [seq](const RoomMessage& message) { return message.seq == seq; });
}

bool is_active_agent_named(const Member& member, std::string_view name) {
  // A name is taken only while its agent is active. Once that agent has left, a newcomer may ask
  // for the name and add_agent_member reuses the entry.
  return member.kind == MemberKind::agent && member.active && !member.left && member.name == name;
}

std::string unique_agent_name(const Room& room, std::string_view name, const std::string* own_id) {
  auto taken = [&](std::string_view candidate) {
    return std::ranges::any_of(room.members, [&](const Member& member) {
      // Passing over the caller's own entry lets an agent that joins again keep its name instead
      // of becoming “Claude 2”.
      return is_active_agent_named(member, candidate) && (own_id == nullptr || member.id != *own_id);
    });
  };
  std::string candidate(name);
  // Numbers start at 2 and are added to the original name each time: “Claude”, “Claude 2”, “Claude
  // 3”, not “Claude 2 3”.
  for (std::size_t n = 2; taken(candidate); ++n) {
    const std::string suffix = fmt::format(" {}", n);
    // With a limit of 60 and the suffix “ 2”, 58 characters of the name are kept. The suffix is
    // plain ASCII, so its byte size is its character count.
    const std::size_t keep = kMaxMemberNameChars > suffix.size() ? kMaxMemberNameChars - suffix.size() : 0;
    candidate = std::string(trim_unicode_white_space_end(first_chars(name, keep))) + suffix;
  }
  return candidate;
}

std::unique_ptr<PendingAudit> no_record() { return nullptr; }

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Room new_room(std::string code, std::string conversation_id, std::string connection_id, std::string owner_label,
              AiOptions options, std::int64_t now) {
  Room room;
  room.code = std::move(code);
  room.conversation_id = std::move(conversation_id);
  room.connection_id = std::move(connection_id);
  room.owner_label = std::move(owner_label);
  room.created_at = now;
  room.last_activity_at = now;
  room.options = std::move(options);
  room.members.push_back(standing_member(std::string(kAssistantId), "Pelmar assistant", MemberKind::pelmar, now));
  room.members.push_back(standing_member(std::string(kOwnerId), "You", MemberKind::you, now));
  return room;
}

// All checks come before the first change, so a refused message leaves the room as it was. Length
// and space are measured on the trimmed text, which is also what gets stored.
RoomResult<std::uint64_t> post_room_message(Room& room, std::string_view from, MsgKind kind,
                                            std::optional<std::uint64_t> reply_to, std::string_view text,
                                            std::int64_t at) {
  if (!room.is_open()) return refuse(kNoOpenRoom);
  auto name = author_name(room, from, kind);
  if (!name) return refuse(name.error());
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return refuse(kEmpty);
  if (count_chars(trimmed) > kRoomMessageMaxChars) return refuse(kTooLong);
  if (reply_to && !has_message(room, *reply_to)) {
    return refuse(fmt::format("There is no message #{} in this room.", *reply_to));
  }
  if (auto space = check_room_space(room, kind, trimmed.size()); !space) return refuse(space.error());
  const std::uint64_t seq = last_seq(room) + 1;
  // The author's name is stored with the message, so it can be shown without looking the member
  // up.
  room.messages.push_back(
      RoomMessage{seq, std::string(from), std::move(*name), kind, reply_to, std::string(trimmed), at});
  room.last_activity_at = at;
  return seq;
}

// A refusal is dropped here: callers carry on in the same way whether or not the notice could be
// stored.
void post_system_notice(Room& room, std::string_view text, std::int64_t at, std::optional<std::uint64_t> reply_to) {
  (void)post_room_message(room, kSystemAuthor, MsgKind::system, reply_to, text, at);
}

// A credential is the member id, a dot and the token, as admit_agent builds it. A missing dot, an
// unknown id and a wrong token get the same refusal, so the reply doesn't tell which part was
// wrong.
RoomResult<std::string> authenticate_member(const Room& room, std::string_view credential) {
  const std::size_t dot = credential.find('.');
  if (dot == std::string_view::npos) return refuse(kUnknownMember);
  const Member* member = find_member(room, credential.substr(0, dot));
  if (member == nullptr || member->kind != MemberKind::agent) return refuse(kUnknownMember);
  const std::string_view token = credential.substr(dot + 1);
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
  // Its running time doesn't depend on where the tokens differ.
  if (member->token.empty() || token.size() != member->token.size() ||
      CRYPTO_memcmp(token.data(), member->token.data(), token.size()) != 0) {
    return refuse(kUnknownMember);
  }
  // Tested after the token, so only the holder of the credential learns that this member has left.
  if (member->left) return refuse(kLeftComeBack);
  // Reached by agents that close_room_record made inactive without marking them as left.
  if (!member->active) return refuse(kUnknownMember);
  return member->id;
}

RoomResult<std::string> add_agent_member(Room& room, std::string_view name, std::int64_t now) {
  // An agent entry with this name is revived under its old id, whether it left or is still here.
  // admit_agent has already made sure that the name isn't held by another active agent.
  auto existing = std::ranges::find_if(
      room.members, [&](const Member& member) { return member.kind == MemberKind::agent && member.name == name; });
  bool announce = true;
  std::string id;
  if (existing != room.members.end()) {
    // Only a real return is announced; an agent that joins again without having left causes no
    // second notice.
    announce = existing->left;
    existing->left = false;
    existing->active = true;
    id = existing->id;
  } else {
    if (agent_count(room) >= kMaxAgentMembers) return refuse(kAgentsFull);
    id = fmt::format("a{}", agent_count(room) + 1);
    room.members.push_back(Member{id, std::string(name), MemberKind::agent, now, 0, false, true, {}});
  }
  if (announce && room.is_open()) post_system_notice(room, fmt::format("{} joined", name), now);
  // Set after the notice, so the agent's own “joined” message counts as read. The member is looked
  // up afresh because push_back may have moved the list. For a returning agent this also skips
  // whatever it missed, apart from the recent messages join_room sends.
  find_member(room, id)->last_read_seq = last_seq(room);
  return id;
}

RoomResult<Admission> admit_agent(Room& room, std::string_view name, const std::optional<std::string>& credential,
                                  std::int64_t now) {
  std::optional<std::string> own;
  if (credential) {
    // A credential that fails the check isn't refused; the caller is simply admitted as a
    // newcomer.
    if (auto id = authenticate_member(room, *credential)) own = std::move(*id);
  }
  std::string final_name = unique_agent_name(room, name, own ? &*own : nullptr);
  auto id = add_agent_member(room, final_name, now);
  if (!id) return refuse(id.error());
  Member& member = *find_member(room, *id);
  // The old token is kept only if the caller proved to be this very member. Anyone else who lands
  // on an existing entry, including an agent coming back after leaving, gets a fresh token, and
  // the earlier credential stops working.
  if (!(own && *own == member.id && !member.token.empty())) member.token = random_hex_token(kTokenBytes);
  return Admission{fmt::format("{}.{}", member.id, member.token), std::move(final_name)};
}

void member_left(Room& room, std::string_view member_id, std::int64_t at) {
  auto found = std::ranges::find_if(
      room.members, [&](const Member& member) { return member.id == member_id && member.kind == MemberKind::agent; });
  // A second leave changes nothing and posts no second notice.
  if (found == room.members.end() || found->left) return;
  found->left = true;
  found->active = false;
  const std::string notice = fmt::format("{} left", found->name);
  post_system_notice(room, notice, at);
}

RoomResult<void> check_question_fits(const Room& room) {
  if (room.queue.size() >= kMaxQueuedQuestions) return refuse(kQueueFull);
  return {};
}

std::size_t message_json_size(const RoomMessage& message) {
  auto text = record::to_compact_json(message);
  return text ? text->size() : 0;
}

// Collects messages after the read mark and moves the mark past what was handled. Take mark 4 and
// budget 786,432: message 5 (500,000 bytes) is taken, message 6 is the member's own and is passed
// over, and message 7 (400,000 bytes) would make 900,000. The mark ends at 6, more is true, and
// the next call starts with 7.
Unread take_unread(Room& room, std::string_view member_id, std::size_t budget) {
  Member* member = find_member(room, member_id);
  if (member == nullptr) return {};
  Unread unread;
  std::size_t total = 0;
  std::uint64_t read_up_to = member->last_read_seq;
  for (const RoomMessage& message : room.messages) {
    if (message.seq <= member->last_read_seq) continue;
    if (message.from != member->id) {
      total += message_json_size(message);
      // The first message is taken even when it alone exceeds the budget; otherwise the mark could
      // never move past it.
      if (!unread.messages.empty() && total > budget) {
        unread.more = true;
        break;
      }
      unread.messages.push_back(message);
    }
    read_up_to = message.seq;
  }
  member->last_read_seq = read_up_to;
  return unread;
}

std::vector<RoomMessage> recent_messages(const Room& room, std::size_t max_count, std::size_t budget) {
  std::vector<RoomMessage> taken;
  std::size_t total = 0;
  // Walks back from the newest, so the limits cut off the oldest messages; the reverse below
  // restores reading order.
  for (auto it = room.messages.rbegin(); it != room.messages.rend() && taken.size() < max_count; ++it) {
    total += message_json_size(*it);
    // Unlike take_unread, this has no exception for the first message: a newest message above the
    // budget gives an empty list.
    if (total > budget) break;
    taken.push_back(*it);
  }
  std::ranges::reverse(taken);
  return taken;
}

// Says whether one more answer is allowed now. Times that have reached the full window are dropped
// first, and a room at the limit is paused as a side effect.
bool answers_this_hour(Room& room, std::int64_t now) {
  std::erase_if(room.answers, [now](std::int64_t at) { return now - at >= kAnswerWindowMs; });
  if (room.answers.size() >= kAnswersPerHour) {
    room.paused = std::string(kHourPause);
    return false;
  }
  return true;
}

// Uses the same window as answers_this_hour but neither prunes nor pauses, so it works on a const
// room.
std::uint64_t count_answers_this_hour(const Room& room, std::int64_t now) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(room.answers, [now](std::int64_t at) { return now - at < kAnswerWindowMs; }));
}

void continue_room_record(Room& room) {
  room.paused.reset();
  // Without this the old times would still fill the window and the next answers_this_hour could
  // pause the room again.
  room.answers.clear();
}

bool set_room_options_record(Room& room, AiOptions options) {
  room.options = std::move(options);
  // Only a pause caused by the closed session is lifted by new options. An hourly pause stays, and
  // a room that wasn't paused returns false as well.
  if (room.paused != kSessionClosedPause) return false;
  room.paused.reset();
  return true;
}

void close_room_record(Room& room, std::string_view text, std::int64_t at) {
  if (!room.is_open()) return;
  // Must come before closed_at is set, because a closed room takes no more messages.
  post_system_notice(room, text, at);
  room.closed_at = at;
  room.queue.clear();
  for (Member& member : room.members) {
    // left stays false, since these agents didn't leave by themselves.
    if (member.kind == MemberKind::agent) member.active = false;
  }
}

std::string clip_room_message(std::string_view text) {
  if (count_chars(text) <= kRoomMessageMaxChars) return std::string(text);
  // The suffix counts towards the limit: at 20,000 characters its 56 leave 19,944 for the text.
  const std::size_t keep = kRoomMessageMaxChars - count_chars(kClipSuffix);
  return std::string(first_chars(text, keep)) + std::string(kClipSuffix);
}

void apply_answer_outcome(Room& room, const AnswerOutcome& outcome, AuditLog* audit) {
  // Removed before anything can fail, so the question leaves the queue whatever the outcome.
  std::erase(room.queue, outcome.seq);
  const std::int64_t now = now_ms();
  if (outcome.failed) {
    post_system_notice(room, fmt::format("Pelmar couldn't answer #{}: {}", outcome.seq, outcome.text), now,
                       outcome.seq);
    return;
  }
  std::unique_ptr<PendingAudit> record = no_record();
  if (audit != nullptr) {
    AuditEvent event = new_audit_event(AuditActor::assistant(), "room_answer", AuditClass::export_);
    event.detail = fmt::format("room={}, conversation={}, reply_to=#{}, to={}", room.code, room.conversation_id,
                               outcome.seq, clip_with_more_bytes(outcome.author_name, kAnswerNameBytes));
    // The audit record comes before the answer. If it can't be made, the answer is withheld and a
    // notice replying to the question tells the room why.
    auto pending = audit->audit_before_run(std::move(event));
    if (!pending) {
      post_system_notice(room, fmt::format("Pelmar couldn't answer #{}: {}", outcome.seq, pending.error().message), now,
                         outcome.seq);
      return;
    }
    record = std::move(*pending);
  }
  const std::string_view trimmed = trim_unicode_white_space(outcome.text);
  const std::string text = trimmed.empty() ? std::string(kNoTextAnswer) : clip_room_message(trimmed);
  auto posted = post_room_message(room, kAssistantId, MsgKind::answer, outcome.seq, text, now);
  if (posted) {
    finish_audit_record(std::move(record), nullptr);
    // Only answers that were really posted count towards the hourly limit.
    room.answers.push_back(now);
  } else {
    const AppError error = AppError::query(posted.error());
    // Closes the record with the refusal, so the audit log doesn't show an answer the room never
    // received.
    finish_audit_record(std::move(record), &error);
  }
}

// The time affects only the hourly answer count; everything else is taken from the room as it
// stands.
RoomView room_view_at(const Room& room, std::int64_t now) {
  return RoomView{room.code,
                  room.conversation_id,
                  room.connection_id,
                  room.created_at,
                  room.last_activity_at,
                  room.closed_at,
                  room.members,
                  room.messages,
                  room.paused,
                  room.queue,
                  count_answers_this_hour(room, now)};
}

RoomView room_view(const Room& room) { return room_view_at(room, now_ms()); }

}  // namespace pelmar

/*
 * Turns the room tool calls into requests of the room client, and the replies into text for the
 * agent. A call checks its arguments and brings the room code into canonical form, which is the
 * key under which joining stores the membership that the other tools look up. Requests go out
 * through send(), and the messages in a reply are formatted as lines of text. Leaving, or learning
 * that the room was closed, drops the membership. Messages received by a cancelled call are kept
 * under the code, and pelmar_wait hands them out before it asks the endpoint again.
 */
#include "mcp/mcp_room_tools.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit/audit_text.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"
#include "records/record_io.hpp"
#include "rooms/client/room_client.hpp"
#include "rooms/wire/room_code_text.hpp"
#include "rooms/wire/room_endpoint.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Under the 60 s an MCP client gives a call by default, with room for the reply.
constexpr std::uint64_t kLongestRoomWait = 45;

// Closes the text of a successful join. Its 45 seconds are written out, so they must be changed
// together with kLongestRoomWait.
constexpr std::string_view kHowToTalk =
    "How to talk: pelmar_say(code, text) asks Pelmar's assistant and waits up to 45 seconds for its answer; "
    "pelmar_say with reply_to (a message number) replies without asking; pelmar_wait(code) waits up to 45 seconds "
    "for new messages, including ones Pelmar's assistant sends you; pelmar_leave(code) leaves. Allow each call 60 "
    "seconds; an answer still coming arrives with the next pelmar_wait. Pelmar's assistant reads the database "
    "(read-only) for you; the user sees everything said here.";
constexpr std::string_view kJoinFirst = "Join the room first: call pelmar_join with its code.";

// A missing member, or a value that is no object, gives a shared null. Callers then need just one
// type check for "absent" and "wrong type". The result otherwise points into the value passed in,
// which must outlive it.
const Json& value_at(const Json& value, std::string_view name) {
  static const Json kAbsent;
  if (!value.is_object()) return kAbsent;
  const auto found = value.find(name);
  return found == value.end() ? kAbsent : *found;
}

// Takes whole numbers from 0 up: 7 gives 7, while -1, 7.0, "7" and null give none, which callers
// treat as not given.
std::optional<std::uint64_t> count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::string mcp_client_name(const McpContext& context) {
  std::string name = context.client_name();
  return name.empty() ? std::string("unknown") : name;
}

std::string trimmed_end(std::string_view text) { return std::string(trim_unicode_white_space_end(text)); }

// The bridge is checked before the code is parsed, so while Pelmar is closed the agent is told to
// open it, whatever the code looks like. Callers must go on with the returned canonical code, not
// with the argument, or the membership lookup could miss.
Result<std::string> room_code_arg(McpContext& context, const Json& arguments) {
  auto code = required_text_arg(arguments, "code");
  if (!code) return code;
  if (!read_agent_bridge(context.tools().rooms().data_dir()))
    return fail(AppError::query(std::string(kOpenPelmarForRooms)));
  auto canonical = parse_room_code(*code);
  if (!canonical) return fail(AppError::query("No open room with that code."));
  return std::move(*canonical);
}

// A room the agent had joined that the endpoint no longer knows was closed
// by the user: the agent is told so, and its membership is dropped.
Result<Json> send(McpContext& context, const RoomRequest& request, const std::string& code, std::chrono::seconds wait,
                  const std::stop_token& stop = {}) {
  RoomClient& rooms = context.tools().rooms();
  auto reply = room_client_request(rooms, request, code, wait, stop);
  // Without a membership the endpoint's own error goes through unchanged, since nothing here shows
  // that the agent was ever in such a room.
  if (!reply && reply.error() == kNoOpenRoom && rooms.member_of(code)) {
    rooms.forget_member(code);
    return fail(AppError::query(fmt::format("Room {} was closed in Pelmar.", code)));
  }
  if (!reply) return fail(AppError::query(std::move(reply).error()));
  // Nobody reads a cancelled call's answer: its messages wait for the next pelmar_wait.
  if (stop.stop_requested()) rooms.keep_unread(code, value_at(*reply, "messages"));
  return std::move(*reply);
}

// The body must fit the endpoint's limit, which a message of many four-byte
// characters passes within the character limit; the endpoint's refusal of
// it would read to the agent as though Pelmar were closed.
Result<void> check_body_fits(const RoomRequest& request) {
  // Measures the whole request as serialized, not the text alone. 20,000 characters of four bytes
  // pass the character limit but already make 80,000 bytes.
  const std::size_t size = serialize_room_request(request).size();
  if (size <= kRoomBodyLimit) return {};
  return fail(AppError::query(
      fmt::format("The message is too long: as sent it takes {} bytes, and Pelmar takes at most {} bytes per message "
                  "(characters such as emoji take 4 bytes each). Shorten it or split it into several messages.",
                  size, kRoomBodyLimit)));
}

// Starts with a space because it is put straight after the sender's name. A reply_to wins over the
// kind: a question that replies to #7 shows " (reply to #7)", not " (question)".
std::string note_of(const RoomMessage& message) {
  if (message.reply_to) {
    if (message.kind == MsgKind::answer) return fmt::format(" (answer to #{})", *message.reply_to);
    return fmt::format(" (reply to #{})", *message.reply_to);
  }
  return message.kind == MsgKind::question ? " (question)" : "";
}

}  // namespace

// The process id tells apart two servers started by the same client. It is added after the
// clipping, so a long name can't cut it off.
std::string agent_client_label(std::string_view client_name) {
  return "mcp:" + clip_client_name(client_name.empty() ? "unknown" : client_name) + "#" + std::to_string(::getpid());
}

// All or nothing: one item that doesn't read as a message empties the list, and the tools then go
// on as if no messages had come.
std::vector<RoomMessage> room_messages_from_json(const Json& value) {
  std::vector<RoomMessage> messages;
  if (!value.is_array()) return messages;
  for (const Json& item : value) {
    auto message = record::read_value<RoomMessage>(item);
    if (!message) return {};
    messages.push_back(std::move(*message));
  }
  return messages;
}

// One entry per message, such as "#12 Ada (reply to #9): Done", each ending in a newline. Callers
// that end their text with it trim the last one.
std::string room_messages_text(const std::vector<RoomMessage>& messages) {
  std::string text;
  for (const RoomMessage& message : messages) {
    text += fmt::format("#{} {}{}: {}\n", message.seq, message.from_name, note_of(message), message.text);
  }
  return text;
}

// Works on the arguments as they came, so nothing here may rely on their types. A code that
// doesn't parse is written as "invalid" and not quoted, and the message text is left out.
std::string room_audit_detail(const Json& arguments) {
  const Json& code = value_at(arguments, "code");
  const auto parsed = code.is_string() ? parse_room_code(code.get_ref<const std::string&>()) : std::nullopt;
  std::string detail = "room=" + parsed.value_or("invalid");
  if (const auto reply_to = count_of(value_at(arguments, "reply_to")))
    detail += fmt::format(", reply_to=#{}", *reply_to);
  return detail;
}

bool is_room_tool(std::string_view tool) {
  return tool == "pelmar_join" || tool == "pelmar_say" || tool == "pelmar_wait" || tool == "pelmar_leave";
}

Result<std::string> pelmar_join(McpContext& context, const Json& arguments, const std::stop_token&) {
  std::string name;
  if (const Json& given = value_at(arguments, "name"); given.is_string()) {
    name = std::string(trim_unicode_white_space(given.get_ref<const std::string&>()));
  }
  // The given name comes first, then the client's name, then "Agent". A blank name counts as none,
  // and so does a client that calls itself "unknown".
  if (name.empty()) {
    name = mcp_client_name(context);
    if (name == "unknown") name = "Agent";
  }
  const std::string label = agent_client_label(context.client_name());
  auto code = room_code_arg(context, arguments);
  if (!code) return code;
  RoomClient& rooms = context.tools().rooms();
  // Sends along the member id of an earlier join of this room, or none on the first. Nothing has
  // to be awaited, hence the zero wait.
  auto reply = send(context, RoomJoinRequest{*code, name, rooms.member_of(*code), label}, *code, 0s);
  if (!reply) return fail(std::move(reply).error());
  const Json& member_id = value_at(*reply, "member");
  // The other tools need this id for their requests, so a reply without it fails here and no
  // membership is stored.
  if (!member_id.is_string()) return fail(AppError::query("Pelmar answered without a member id."));
  rooms.remember_member(*code, member_id.get<std::string>());

  // The endpoint's name for the member is preferred over the one asked for, so the agent sees the
  // name the room uses.
  const Json& shown_name = value_at(*reply, "name");
  const Json& purpose = value_at(*reply, "purpose");
  std::string text = fmt::format("Joined Pelmar room {} as \u201c{}\u201d.\n", *code,
                                 shown_name.is_string() ? shown_name.get<std::string>() : name);
  text += fmt::format("Room: {}\n", purpose.is_string() ? purpose.get<std::string>() : "a Pelmar assistant session");
  if (const Json& members = value_at(*reply, "members"); members.is_array()) {
    std::vector<std::string> names;
    for (const Json& item : members) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
    text += fmt::format("Members: {}\n", fmt::join(names, ", "));
  }
  const auto messages = room_messages_from_json(value_at(*reply, "messages"));
  text += messages.empty() ? std::string("No messages yet.\n") : "Recent messages:\n" + room_messages_text(messages);
  text += kHowToTalk;
  return text;
}

Result<std::string> pelmar_say(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  const std::optional<std::uint64_t> reply_to = count_of(value_at(arguments, "reply_to"));
  const std::string label = agent_client_label(context.client_name());
  // Both arguments are checked before room_code_arg looks for the running program, so a missing
  // text is reported even while Pelmar is closed. The raw code is then replaced by the canonical
  // one.
  auto code = required_text_arg(arguments, "code");
  if (!code) return code;
  auto text = required_text_arg(arguments, "text");
  if (!text) return text;
  code = room_code_arg(context, arguments);
  if (!code) return code;
  RoomClient& rooms = context.tools().rooms();
  const auto member_id = rooms.member_of(*code);
  if (!member_id) return fail(AppError::query(std::string(kJoinFirst)));
  if (count_chars(*text) > kRoomMessageCharLimit) {
    return fail(AppError::query("The message is too long: at most 20,000 characters."));
  }
  // A reply asks nothing, so it doesn't wait; a question waits the full 45 seconds. The value goes
  // both into the request and to the client call, and the two must stay equal.
  const std::uint64_t wait_s = reply_to ? 0 : kLongestRoomWait;
  const RoomRequest request = RoomSayRequest{*code, *member_id, *text, reply_to, wait_s, label};
  if (auto fits = check_body_fits(request); !fits) return fail(std::move(fits).error());
  auto reply = send(context, request, *code, std::chrono::seconds(wait_s), stop);
  if (!reply) return fail(std::move(reply).error());

  const std::uint64_t seq = count_of(value_at(*reply, "seq")).value_or(0);
  std::string answer;
  if (reply_to) {
    answer = fmt::format("Posted as #{}.", seq);
  } else if (value_at(*reply, "answered") == Json(true)) {
    answer = fmt::format("Asked as #{}.\n", seq);
  } else {
    answer = fmt::format("Asked as #{}. Pelmar is still answering \u2014 call pelmar_wait.", seq);
  }
  // Messages are added in each of the three cases, so an agent whose question is still open sees
  // what has arrived so far.
  const auto messages = room_messages_from_json(value_at(*reply, "messages"));
  if (!messages.empty()) {
    // Just the "answered" text ends in a newline already. With no messages after it, the final
    // trim turns "Asked as #5.\n" into "Asked as #5."
    if (!answer.ends_with('\n')) answer += '\n';
    answer += trimmed_end(room_messages_text(messages));
  }
  return trimmed_end(answer);
}

Result<std::string> pelmar_wait(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  // The agent can shorten the wait but not lengthen it: 10 stays 10, 0 returns without waiting,
  // 120 becomes 45, and a missing or negative value gives 45.
  const std::uint64_t timeout_s =
      std::min(count_of(value_at(arguments, "timeout_s")).value_or(kLongestRoomWait), kLongestRoomWait);
  const std::string label = agent_client_label(context.client_name());
  auto code = room_code_arg(context, arguments);
  if (!code) return code;
  const auto member_id = context.tools().rooms().member_of(*code);
  if (!member_id) return fail(AppError::query(std::string(kJoinFirst)));
  // What a cancelled call received comes first, without waiting.
  if (const Json kept = context.tools().rooms().take_kept_unread(*code); !kept.empty()) {
    return trimmed_end(room_messages_text(room_messages_from_json(kept)));
  }
  auto reply =
      send(context, RoomWaitRequest{*code, *member_id, timeout_s, label}, *code, std::chrono::seconds(timeout_s), stop);
  if (!reply) return fail(std::move(reply).error());
  const auto messages = room_messages_from_json(value_at(*reply, "messages"));
  // A wait that runs out is a normal result, not an error, so the agent can simply call again.
  if (messages.empty()) return std::string("No new messages.");
  return trimmed_end(room_messages_text(messages));
}

Result<std::string> pelmar_leave(McpContext& context, const Json& arguments, const std::stop_token&) {
  const std::string label = agent_client_label(context.client_name());
  auto code = room_code_arg(context, arguments);
  if (!code) return code;
  RoomClient& rooms = context.tools().rooms();
  const auto member_id = rooms.member_of(*code);
  // Leaving a room that was never joined, or was left before, succeeds with this note and sends
  // nothing.
  if (!member_id) return fmt::format("You aren't in room {}.", *code);
  auto reply = send(context, RoomLeaveRequest{*code, *member_id, label}, *code, 0s);
  if (!reply) return fail(std::move(reply).error());
  // Dropped only after the endpoint has answered: a leave that fails on the way keeps the
  // membership and can be repeated. If the room was already closed, send() has dropped it.
  rooms.forget_member(*code);
  return fmt::format("Left room {}.", *code);
}

}  // namespace pelmar

/*
 * Runs the front end's room commands against the hub. A command that takes a room code first asks
 * the hub whether the calling window owns that room, then acts; the two that post go on to
 * post_from_user, which checks the room again and puts the message between the start and the
 * finish of an audit record. Creation works under a lock shared with other instances, so that a
 * chat keeps one open room. No state is kept here: rooms live in the hub, profiles in the
 * connection store.
 */
#include "rooms/room_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "audit/audit_event.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "helpers/uuid.hpp"
#include "records/room_records.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_hub.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kClosedByUser = "Room closed by the user.";
constexpr std::string_view kMovedConnection = "Room closed: the session moved to another connection.";

AppError no_open_room() { return AppError::query(std::string(kNoOpenRoom)); }

Result<RoomSettings> rooms_settings(AgentRoomHub& hub) { return RoomSettings{hub.rooms_enabled()}; }

Result<RoomSettings> rooms_set_settings(RoomSettings settings, AgentRoomHub& hub) {
  auto saved = hub.save_rooms_settings_and_recheck(settings.enabled);
  if (!saved) return fail(std::move(saved).error());
  return RoomSettings{*saved};
}

Result<std::optional<RoomView>> rooms_state(CallingWindow window, std::string conversation_id, AgentRoomHub& hub) {
  const std::string owner(owner_label(window.label));
  // A room whose owner window is gone passes to the calling window; while that window is open, the
  // room stays with it. The result of the move isn't used, because the room is read again below
  // and its owner decides.
  if (auto open = hub.open_room_of_conversation(conversation_id);
      open && open->owner_label != owner && !hub.host().window_is_open(open->owner_label)) {
    (void)hub.set_owner_label(open->code, owner);
  }
  auto shown = hub.shown_room_of_conversation(conversation_id);
  // The shown room may be a closed one. A window that doesn't own it gets null, as for a chat with
  // no room.
  if (!shown || shown->owner_label != owner) return std::optional<RoomView>();
  return std::optional<RoomView>(room_view(*shown));
}

Result<RoomView> rooms_create(CallingWindow window, std::string conversation_id, std::string connection_id,
                              AiOptions options, ConnectionStore& state, AgentRoomHub& hub) {
  // The checks of the request come before the creation lock, so a bad one neither waits for other
  // instances nor closes the chat's present room.
  if (!is_canonical_uuid(conversation_id)) return fail(AppError::query("Invalid conversation id."));
  if (options.model != "sonnet" && options.model != "opus") {
    return fail(AppError::query("Unknown model " + options.model));
  }
  auto list = load_connections_locked(state);
  if (!list) return fail(std::move(list).error());
  const ConnectionConfig* connection = find_connection(*list, connection_id);
  if (connection == nullptr) return fail(AppError::query("This connection no longer exists."));
  const std::string owner(owner_label(window.label));
  if (auto refused = room_profile_refusal(hub.rooms_enabled(), *connection)) return fail(AppError::query(*refused));
  // Another instance may have made the chat's room: looked for and made under one lock across instances.
  auto creating = hub.lock_room_creation();
  if (!creating) return fail(std::move(creating).error());
  // Brings in rooms that another instance has saved, so the lookup below sees them. It must come
  // after the lock, or a room saved in between would be missed.
  hub.read_in_room_files();
  if (auto existing = hub.open_room_of_conversation(conversation_id)) {
    // Asking again with the same connection returns the open room, and the options passed are left
    // unused. With another connection the old room must be closed first: if that fails nothing is
    // created, since the chat would then have two open rooms.
    if (existing->connection_id == connection->id) return room_view(*existing);
    if (auto closed = hub.close_room_by_user(existing->code, kMovedConnection); !closed) {
      return fail(std::move(closed).error());
    }
  }
  auto created = hub.create_room(std::move(conversation_id), connection->id, owner, std::move(options));
  if (!created) return fail(std::move(created).error());
  return room_view(*created);
}

Result<std::uint64_t> rooms_post(CallingWindow window, std::string code, std::string text, AgentRoomHub& hub) {
  if (auto owned = hub.room_for_owner(code, owner_label(window.label)); !owned) return fail(std::move(owned).error());
  return post_from_user(hub, code, kOwnerId, text, "room_post");
}

Result<std::uint64_t> rooms_send_draft(CallingWindow window, std::string code, std::string text, AgentRoomHub& hub) {
  if (auto owned = hub.room_for_owner(code, owner_label(window.label)); !owned) return fail(std::move(owned).error());
  return post_from_user(hub, code, kAssistantId, text, "room_send");
}

Result<void> rooms_continue(CallingWindow window, std::string code, AgentRoomHub& hub) {
  if (auto owned = hub.room_for_owner(code, owner_label(window.label)); !owned) return fail(std::move(owned).error());
  // The worker is woken once the pause is lifted; a failed continue returns before that.
  if (auto continued = hub.continue_room(code); !continued) return continued;
  hub.wake_room_worker(code);
  return {};
}

Result<void> rooms_close(CallingWindow window, std::string code, AgentRoomHub& hub) {
  if (auto owned = hub.room_for_owner(code, owner_label(window.label)); !owned) return fail(std::move(owned).error());
  return hub.close_room_by_user(code, kClosedByUser);
}

}  // namespace

Result<std::uint64_t> post_from_user(AgentRoomHub& hub, std::string_view code, std::string_view author,
                                     std::string_view text, std::string_view action) {
  if (auto live = hub.live_room(code); !live) return fail(AppError::query(std::move(live).error()));
  auto copy = hub.room_by_code(code);
  if (!copy || !copy->is_open()) return fail(no_open_room());
  std::unique_ptr<PendingAudit> record;
  if (AuditLog* audit = hub.audit()) {
    AuditEvent event = new_audit_event(AuditActor::gui(), std::string(action), AuditClass::export_);
    event.detail = fmt::format("room={}, conversation={}", code, copy->conversation_id);
    // Begun before the message is posted: when the audit can't take the event, nothing is posted.
    auto pending = audit->audit_before_run(std::move(event));
    if (!pending) return fail(std::move(pending).error());
    record = std::move(*pending);
  }
  auto posted = hub.post_user_message(code, author, text);
  // Three layers are unwrapped from the outside in: no result means the room is gone, then comes a
  // failure with its own AppError, then a refusal given as plain text, which becomes a query
  // error. What is left is the message's number, 1 for the first one in a room.
  Result<std::uint64_t> outcome = !posted    ? Result<std::uint64_t>(fail(no_open_room()))
                                  : !*posted ? Result<std::uint64_t>(fail(posted->error()))
                                  : **posted ? Result<std::uint64_t>(***posted)
                                             : Result<std::uint64_t>(fail(AppError::query((*posted)->error())));
  // Reached on success and on failure alike, so a blank message, which is refused, still leaves a
  // record with the outcome error.
  finish_audit_record(std::move(record), outcome);
  return outcome;
}

std::vector<CommandSpec> room_commands() {
  using command::arg;
  using command::state;
  using command::window;
  // The binders stand in the order of each function's parameters, and the text in arg is the key
  // the window sends, such as conversationId.
  return {
      command::task("rooms_settings", &rooms_settings, state<AgentRoomHub>("hub")),
      command::task("rooms_set_settings", &rooms_set_settings, arg<RoomSettings>("settings"),
                    state<AgentRoomHub>("hub")),
      command::task("rooms_state", &rooms_state, window(), arg<std::string>("conversationId"),
                    state<AgentRoomHub>("hub")),
      command::task("rooms_create", &rooms_create, window(), arg<std::string>("conversationId"),
                    arg<std::string>("connectionId"), arg<AiOptions>("options"), state<ConnectionStore>("state"),
                    state<AgentRoomHub>("hub")),
      command::task("rooms_post", &rooms_post, window(), arg<std::string>("code"), arg<std::string>("text"),
                    state<AgentRoomHub>("hub")),
      command::task("rooms_send_draft", &rooms_send_draft, window(), arg<std::string>("code"), arg<std::string>("text"),
                    state<AgentRoomHub>("hub")),
      command::task("rooms_continue", &rooms_continue, window(), arg<std::string>("code"), state<AgentRoomHub>("hub")),
      command::task("rooms_close", &rooms_close, window(), arg<std::string>("code"), state<AgentRoomHub>("hub")),
  };
}

}  // namespace pelmar

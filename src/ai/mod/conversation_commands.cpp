/*
 * Serves the panel's requests on saved conversations by joining the conversation store with live
 * application state. Saving and loading first look the connection up in a freshly loaded list,
 * while listing, renaming and deleting hand the connection id straight to the store. Saving also
 * takes a snapshot of the agent session held in memory, and deleting goes on to the rooms and the
 * in-memory state once the file is gone. Failures travel back as Result errors, and the command
 * table at the end binds each handler to its name, its JSON arguments and the shared states it
 * needs.
 */
#include "ai/mod/conversation_commands.hpp"

#include "ai/mod/ai_state.hpp"
#include "ai/mod/room_hub.hpp"
#include "ai/store/conversation_store.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "records/conversation_records.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kRoomClosedReason = "Room closed: the session was deleted.";

// The pointer from find_connection points into the list loaded here, which dies on return, so
// connection_or_gone has to copy the entry out. A failed load and an unknown id both come back as
// errors.
Result<ConnectionConfig> find_saved_connection(ConnectionStore& connections, std::string_view id) {
  auto saved = load_connections_locked(connections);
  if (!saved) return fail(std::move(saved).error());
  return connection_or_gone(find_connection(*saved, id));
}

// The chat's own session, when it was made for this window and connection:
// a session of another window is never written into the conversation.
std::optional<ClaudeSession> window_session(AiState& ai, std::string_view conversation_id,
                                            const std::string& connection_key) {
  // The shared pointer is copied under the map's lock and that lock is released before the
  // session's own is taken. The session stays alive if its map entry goes meanwhile, and a busy
  // session does not hold up the whole map.
  std::shared_ptr<CliSession> session;
  {
    const std::lock_guard lock(ai.sessions.mutex);
    const auto found = ai.sessions.map.find(conversation_id);
    if (found == ai.sessions.map.end()) return std::nullopt;
    session = found->second;
  }
  const std::lock_guard lock(session->mutex);
  if (session->connection_key != connection_key) return std::nullopt;
  // The fields are copied while the session's lock is held, so they belong to the same moment.
  return ClaudeSession{session->session_id, session->started, session->system, session->version, session->model};
}

Result<ConversationSummary> ai_save_conversation(CallingWindow window, StoredConversation conversation,
                                                 ConnectionStore& connections, AiState& ai, ConversationStore& store) {
  auto connection = find_saved_connection(connections, conversation.connection_id);
  if (!connection) return fail(std::move(connection).error());
  // Taken before the conversation is moved into save_conversation, since its id is still needed
  // here. The key joins window and connection, as in main:c1, so a session stored under other:c1
  // gives nullopt and the save goes on without a live session.
  const std::optional<ClaudeSession> live = window_session(ai, conversation.id, scoped_key(window, connection->id));
  auto saved = load_connections_locked(connections);
  if (!saved) return fail(std::move(saved).error());
  return save_conversation(store, *connection, *saved, std::move(conversation), live);
}

// The id is not looked up among the saved connections. The store judges it alone and refuses one
// such as a/b.
Result<ConversationListing> ai_list_conversations(std::string connection_id, ConversationStore& store) {
  return list_conversations(store, connection_id);
}

// One loaded list serves both the lookup and the stripping. A conversation that was never saved is
// a success with an empty optional, which the caller receives as null.
Result<std::optional<StoredConversation>> ai_load_conversation(std::string connection_id, std::string conversation_id,
                                                               ConnectionStore& connections, ConversationStore& store) {
  auto saved = load_connections_locked(connections);
  if (!saved) return fail(std::move(saved).error());
  auto connection = connection_or_gone(find_connection(*saved, connection_id));
  if (!connection) return fail(std::move(connection).error());
  return load_conversation_stripped(store, *connection, *saved, conversation_id);
}

Result<ConversationSummary> ai_rename_conversation(std::string connection_id, std::string conversation_id,
                                                   std::string title, ConversationStore& store) {
  return rename_conversation(store, connection_id, conversation_id, title);
}

Result<void> ai_delete_conversation(std::string connection_id, std::string conversation_id, AiState& ai,
                                    ConversationStore& store, RoomHub& rooms) {
  // The file goes first: if it can't be removed, the error returns before a room is closed or a
  // running turn is stopped. A file that is already gone counts as deleted.
  if (auto deleted = delete_conversation_file(store, connection_id, conversation_id); !deleted) return deleted;
  // A room that cannot be closed or deleted does not keep the others.
  for (const std::string& code : rooms.room_codes_of_conversation(conversation_id)) {
    (void)rooms.close_room_by_user(code, kRoomClosedReason);
    (void)rooms.delete_room_file(code);
    // The loop walks the vector of codes returned before it began, so taking rooms out of the hub
    // here does not disturb it.
    rooms.remove_room(code);
  }
  reset_conversation(ai, {conversation_id});
  return {};
}

}  // namespace

Result<ConnectionConfig> connection_or_gone(const ConnectionConfig* found) {
  if (found == nullptr) return fail(AppError::query("This connection no longer exists."));
  return *found;
}

// After the function pointer, the entries follow the handler's parameters in order. The quoted
// argument names are the JSON keys a caller must send, so renaming one breaks callers even though
// the code still compiles.
std::vector<CommandSpec> ai_conversation_commands() {
  using command::arg;
  using command::state;
  return {
      command::task("ai_save_conversation", &ai_save_conversation, command::window(),
                    arg<StoredConversation>("conversation"), state<ConnectionStore>("state"), state<AiState>("ai"),
                    state<ConversationStore>("conversations")),
      command::task("ai_list_conversations", &ai_list_conversations, arg<std::string>("connectionId"),
                    state<ConversationStore>("conversations")),
      command::task("ai_load_conversation", &ai_load_conversation, arg<std::string>("connectionId"),
                    arg<std::string>("conversationId"), state<ConnectionStore>("state"),
                    state<ConversationStore>("conversations")),
      command::task("ai_rename_conversation", &ai_rename_conversation, arg<std::string>("connectionId"),
                    arg<std::string>("conversationId"), arg<std::string>("title"),
                    state<ConversationStore>("conversations")),
      command::task("ai_delete_conversation", &ai_delete_conversation, arg<std::string>("connectionId"),
                    arg<std::string>("conversationId"), state<AiState>("ai"), state<ConversationStore>("conversations"),
                    state<RoomHub>("rooms")),
  };
}

}  // namespace pelmar

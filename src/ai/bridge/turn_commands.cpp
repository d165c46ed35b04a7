/*
 * Builds the commands with which the panel starts, cancels and resets an assistant turn and
 * acknowledges a drawing. A send gathers the app's managed states into a TurnServices, packs the
 * call's arguments into a TurnRequest and gives both to start_turn; its reply is just the turn id,
 * while events go through an emitter bound to the calling window. States that may be unmanaged are
 * looked up by pointer and passed on as null. If the conversation has an open room, its ownership
 * is settled before the start, and its options and worker are updated after a successful one.
 * Cancel, reset and acknowledgement act on the AiState that running turns share.
 */
#include "ai/bridge/turn_commands.hpp"

#include "ai/spreadsheet/kept_books.hpp"
#include "rooms/room_hub.hpp"

#include "ai/bridge/tool_server.hpp"
#include "ai/bridge/turn_start.hpp"
#include "ai/store/conversation_store.hpp"
#include "ai/tools/chat_map.hpp"
#include "audit/audit_log.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "dispatch/shell.hpp"
#include "dispatch/window_events.hpp"
#include "dispatch/window_labels.hpp"
#include "registry/connection_registry.hpp"
#include "rooms/room_hub.hpp"
#include "storymap/story_store.hpp"

namespace pelmar {

namespace {

// The map cache, the map store, the history and the connections file live for the whole run.
std::shared_ptr<const ChatMapServices> chat_map_services(AppHandle& app, const std::string& connection_id,
                                                         const std::string& cache_key) {
  MapCache* cache = app.states().find<MapCache>();
  const MapStore* store = app.states().find<MapStore>();
  // Both or nothing: with either state unmanaged the caller gets null, even if the other one is
  // there.
  if (cache == nullptr || store == nullptr) return nullptr;
  auto services = std::make_shared<ChatMapServices>();
  services->cache = cache;
  services->store = store;
  services->cache_key = cache_key;
  // These run after this function has returned, so they copy the connection id, whose reference
  // ends with the call; `app` is held by reference and has to outlive them.
  services->history = [&app, connection_id] { return recent_history_for_map(app, connection_id); };
  services->settings = [&app, connection_id] { return saved_config_for_map(app, connection_id); };
  return services;
}

// The emitter outlives the command call that made it, since a turn goes on after its reply. It
// therefore copies the label and keeps a reference to the app's shell, not to `window`.
EmitFunction window_emit(AppHandle& app, const CallingWindow& window) {
  return [&shell = app.shell(), label = window.label](const nlohmann::json& event) {
    shell.emit_to(label, kAssistantEvent, event);
  };
}

}  // namespace

std::vector<CommandSpec> ai_turn_commands(std::function<Result<std::string>()> start_tool_server) {
  using command::arg;
  using command::opt;
  using command::state;
  // Each send copies this function into its TurnServices, so one override serves every call. An
  // empty function means that there is no override.
  auto send = [tool_server_override = std::move(start_tool_server)](
                  std::string conversation_id, std::string connection_id, std::optional<std::string> database,
                  std::string text, AiOptions options, std::optional<std::vector<Attachment>> attachments,
                  std::optional<std::vector<std::string>> extra_connections,
                  std::optional<std::vector<FileAttachment>> files, CallingWindow window, AppHandle& app,
                  ConnectionStore& store, ConnectionRegistry& registry, AiState& ai,
                  ConversationStore& conversations) -> Result<std::string> {
    // These four are looked up by hand because they may be missing; the states in the parameter
    // list arrive as references instead.
    AuditLog* audit = app.states().find<AuditLog>();
    KeptBooks* books = app.states().find<KeptBooks>();
    const StoryStore* stories = app.states().find<StoryStore>();
    KeptPolicyCaches* policies = app.states().find<KeptPolicyCaches>();
    // The aliasing constructor of shared_ptr with an empty owner gives a pointer that tests as
    // non-null yet counts and deletes nothing. The state behind it must therefore live longer than
    // each copy.
    TurnServices services{
        .store = store,
        .registry = registry,
        .ai = ai,
        .conversations = conversations,
        .runtime = app.runtime(),
        // The audit log outlives every turn: the handle does not own it.
        .audit_log = audit != nullptr ? std::shared_ptr<AuditLog>(std::shared_ptr<void>(), audit) : nullptr,
        // So does the workbook store.
        .kept_books = books != nullptr ? std::shared_ptr<KeptBooks>(std::shared_ptr<void>(), books) : nullptr,
        // And the table-map store.
        .stories = stories != nullptr ? std::shared_ptr<const StoryStore>(std::shared_ptr<void>(), stories) : nullptr,
        // And the kept catalogs.
        .policies =
            policies != nullptr ? std::shared_ptr<KeptPolicyCaches>(std::shared_ptr<void>(), policies) : nullptr,
        .chat_maps = [&app](const std::string& connection_id,
                            const std::string& cache_key) { return chat_map_services(app, connection_id, cache_key); },
        .start_tool_server = tool_server_override,
        .room_drafts = {},
    };
    if (!services.start_tool_server) {
      // The managed state lives for the whole run, as the server does.
      services.start_tool_server = [&ai] {
        // The `pelmar::` is needed: without it the name would find the enclosing function's
        // parameter, an std::function that has been moved from.
        return pelmar::start_tool_server(std::shared_ptr<AiState>(std::shared_ptr<void>(), &ai));
      };
    }
    // A list left out of the call becomes an empty one, so start_turn can't tell the two apart;
    // `database` stays optional and keeps that difference.
    TurnRequest request{
        .owner = std::string(owner_label(window.label)),
        .assistant_dir = store.conversations_folder().parent_path(),
        .emit = window_emit(app, window),
        .conversation_id = std::move(conversation_id),
        .connection_id = std::move(connection_id),
        .database = std::move(database),
        .text = std::move(text),
        .options = std::move(options),
        .attachments = attachments.value_or(std::vector<Attachment>{}),
        .extra_connections = extra_connections.value_or(std::vector<std::string>{}),
        .files = files.value_or(std::vector<FileAttachment>{}),
    };
    AgentRoomHub* rooms = app.states().find<AgentRoomHub>();
    // Without a room hub `room_drafts` stays an empty function. The closure keeps the plain
    // pointer, while each sender made from it gets a shared_ptr to the hub.
    if (rooms != nullptr) {
      services.room_drafts = [rooms](const std::string& conversation_id) {
        return room_draft_sender(rooms->shared_from_this(), conversation_id);
      };
    }
    // This reads the conversation id from the request, so it has to come before the request is
    // moved into start_turn.
    const std::optional<Room> room =
        rooms != nullptr ? rooms->open_room_of_conversation(request.conversation_id) : std::nullopt;
    // A room passes to the sending window only if its recorded owner window is closed. For a room
    // of "w2" and a send from "main", the label becomes "main" once w2 is closed and stays "w2"
    // while it is open. A failed change does not stop the turn.
    if (room && room->owner_label != request.owner && !rooms->host().window_is_open(room->owner_label)) {
      (void)rooms->set_owner_label(room->code, request.owner);
    }
    // Copied because the next line moves the request away, and the room needs the options after
    // the start.
    const AiOptions sent_options = request.options;
    auto started = start_turn(services, std::move(request));
    // A refused start leaves the room's options and worker alone; a change of owner made above
    // stays.
    if (!started) return fail(std::move(started).error());
    // The room answers with the owner's latest options; a send reopens a session the owner had closed.
    if (room && rooms->set_room_options(room->code, sent_options)) rooms->wake_room_worker(room->code);
    return std::move(started->turn_id);
  };
  // The emitter belongs to the window that cancels, which need not be the one that sent. The
  // result of cancel_turn is dropped, so cancelling an idle conversation also resolves.
  auto cancel = [](std::string conversation_id, CallingWindow window, AppHandle& app, AiState& ai) -> Result<void> {
    cancel_turn(ai, conversation_id, window_emit(app, window));
    return {};
  };
  // Takes no window and passes no emitter: a reset ends the turn without telling the panel.
  auto reset = [](std::string conversation_id, AiState& ai) -> Result<void> {
    reset_conversation(ai, {conversation_id});
    return {};
  };
  auto chart_ack = [](std::string chart_id, std::optional<std::string> error, AiState& ai) -> Result<void> {
    const std::lock_guard lock(ai.chart_acks.mutex);
    // Taking the entry out of the map under the lock lets its promise be set once at most. An
    // unknown id, or a second answer for the same one, finds nothing and still resolves. An empty
    // `error` means that the drawing rendered.
    if (auto entry = ai.chart_acks.map.extract(chart_id)) entry.mapped().set_value(std::move(error));
    return {};
  };
  // The descriptors feed the lambda's parameters by position, so the two lists must change
  // together. The strings given to `arg` and `opt` are the keys of the call's JSON; the window and
  // the app come from the dispatcher, not from the caller.
  return {
      command::task("ai_send", send, arg<std::string>("conversationId"), arg<std::string>("connectionId"),
                    opt<std::string>("database"), arg<std::string>("text"), arg<AiOptions>("options"),
                    opt<std::vector<Attachment>>("attachments"), opt<std::vector<std::string>>("extraConnections"),
                    opt<std::vector<FileAttachment>>("files"), command::window(), command::app(),
                    state<ConnectionStore>("state"), state<ConnectionRegistry>("registry"), state<AiState>("ai"),
                    state<ConversationStore>("conversations")),
      command::task("ai_cancel", cancel, arg<std::string>("conversationId"), command::window(), command::app(),
                    state<AiState>("ai")),
      command::task("ai_reset", reset, arg<std::string>("conversationId"), state<AiState>("ai")),
      command::task("ai_chart_ack", chart_ack, arg<std::string>("chartId"), opt<std::string>("error"),
                    state<AiState>("ai")),
  };
}

}  // namespace pelmar

/*
 * Turns a chat message into a task that runs the agent program, and tracks that task until it
 * ends, fails or is stopped. start_turn checks the request, gets the conversation's session from
 * memory, from the saved conversation or newly made, and builds the tool context before it hands a
 * TurnTask to the runtime. The entry in running.map is what makes a turn the conversation's
 * running one: start_turn refuses while one exists, run_turn_task removes its own, and cancel_turn
 * takes it out and requests the stop. Both removals wake wait_until_turn_idle through turn_ended,
 * while TurnOutcome carries the ending to whoever holds the StartedTurn.
 */
#include "ai/bridge/turn_start.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ai/cli/cli_locate.hpp"
#include "ai/files/file_attachments.hpp"
#include "ai/mod/cli_turn.hpp"
#include "ai/mod/connection_overview.hpp"
#include "ai/store/conversation_store.hpp"
#include "ai/store/storage_policy.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/team_context.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/turns/added_connections.hpp"
#include "ai/turns/turn_message.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/policy/policy_loading.hpp"
#include "helpers/uuid.hpp"
#include "records/conversation_records.hpp"
#include "registry/connection_registry.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kBusy = "The assistant is still working on the previous message.";
constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};

// Requested and saved models pass the same test, so a saved conversation with any other model gets
// a new session instead of going on.
bool known_model(std::string_view model) { return model == "sonnet" || model == "opus"; }

Result<std::string> fresh_id() { return new_uuid_v4(); }

// The session of a saved conversation, when it can go on.
std::shared_ptr<CliSession> revive_saved_session(const StoredConversation& saved, const std::string& connection_key) {
  // Null is no error here: find_or_make_session then makes a new session under a new id and still
  // seeds it with the saved turns.
  if (!saved.claude || !is_canonical_uuid(saved.claude->session_id) || !known_model(saved.claude->model)) {
    return nullptr;
  }
  // The session id comes from the saved conversation but the token is new, so a revived session
  // gets its own entry in tool_links.
  auto token = fresh_id();
  if (!token) return nullptr;
  auto session = std::make_shared<CliSession>();
  session->connection_key = connection_key;
  session->session_id = saved.claude->session_id;
  session->token = *token;
  session->model = saved.claude->model;
  session->system = saved.claude->system;
  session->version = saved.claude->version;
  session->started = saved.claude->started;
  // A session that has started doesn't get its history seeded. One saved with turns but never
  // started does, and one without turns has nothing to seed.
  session->seed_history = !saved.claude->started && !saved.turns.empty();
  return session;
}

// Looks in the session map first, then builds a session without holding the map's mutex, since
// reading the conversation and the connection overview may take a while. The second lock at the
// end settles which session counts when two starts got this far together.
Result<std::shared_ptr<CliSession>> find_or_make_session(TurnServices& services, const TurnRequest& request,
                                                         const ConnectionConfig& connection,
                                                         const std::shared_ptr<LiveConnection>& live,
                                                         const std::optional<std::string>& database,
                                                         const std::string& connection_key) {
  {
    const std::lock_guard lock(services.ai.sessions.mutex);
    if (const auto found = services.ai.sessions.map.find(request.conversation_id);
        found != services.ai.sessions.map.end()) {
      return found->second;
    }
  }
  std::shared_ptr<CliSession> session;
  auto saved = read_conversation(services.conversations, request.connection_id, request.conversation_id);
  // A conversation that can't be read is treated like one that was never saved: the start goes on
  // with a new session.
  const std::optional<StoredConversation> stored = saved ? std::move(*saved) : std::nullopt;
  if (stored) session = revive_saved_session(*stored, connection_key);
  if (!session) {
    auto session_id = fresh_id();
    if (!session_id) return fail(std::move(session_id).error());
    auto token = fresh_id();
    if (!token) return fail(std::move(token).error());
    ConnectionOverview overview = connection_overview(services.runtime, today_line(), database, connection, live);
    session = std::make_shared<CliSession>();
    session->connection_key = connection_key;
    session->session_id = *session_id;
    session->token = *token;
    session->model = request.options.model;
    session->system = std::move(overview.system);
    session->version = std::move(overview.version);
    // Reached with a stored conversation only when its session could not be revived. The new
    // session knows nothing of the earlier turns, so they have to be seeded.
    session->seed_history = stored && !stored->turns.empty();
  }
  const std::lock_guard lock(services.ai.sessions.mutex);
  // Another start may have made one meanwhile: that one is used.
  return services.ai.sessions.map.try_emplace(request.conversation_id, session).first->second;
}

// Everything the task needs after start_turn has returned. Most of it is owned or shared, but ai
// and input.probe are plain pointers into the AiState, which must therefore outlive the task.
struct TurnTask {
  CliTurnInput input;
  std::shared_ptr<ToolLink> link;
  std::shared_ptr<const ToolContext> context;
  AiState* ai = nullptr;
  std::string conversation_id;
  std::string turn_id;
  std::shared_ptr<TurnOutcome> outcome;
};

// Lends the turn's context and emitter to the tool link for the length of the run, then reports
// the ending. The order at the end matters: the event goes out, the running entry is removed, the
// idle waiters are woken, and last the outcome is completed.
void run_turn_task(const TurnTask& task) {
  {
    const std::lock_guard lock(task.link->mutex);
    task.link->context = task.context;
    task.link->emitter = task.input.emitter;
  }
  const CliRunResult result = run_cli_turn(task.input);
  {
    const std::lock_guard lock(task.link->mutex);
    // The link belongs to the session's token, not to one turn, so a later turn may have put its
    // own context there by now. Clearing without this comparison would take the tools away from
    // that turn.
    if (task.link->context == task.context) {
      task.link->context.reset();
      task.link->emitter.reset();
    }
  }
  // A stopped turn sends nothing: whoever stopped it has told the panel.
  if (task.input.stop->requested()) {
    task.outcome->complete(TurnOutcome::State::stopped);
    return;
  }
  if (result.ok) {
    emit_turn_event(task.input.emitter, {{"type", "done"}, {"stopReason", result.stop_reason}});
  } else {
    emit_turn_event(task.input.emitter, {{"type", "error"}, {"message", result.message}});
  }
  {
    const std::lock_guard lock(task.ai->running.mutex);
    const auto found = task.ai->running.map.find(task.conversation_id);
    // After a cancel the conversation may already have a newer turn under the same key. Comparing
    // the turn id keeps this task from erasing that turn's entry.
    if (found != task.ai->running.map.end() && found->second.turn_id == task.turn_id) {
      task.ai->running.map.erase(found);
    }
  }
  // Comes after the erase, so that a woken wait_until_turn_idle finds the entry gone when it looks
  // again.
  task.ai->turn_ended.notify_all();
  // Completed only once the running entry is gone, so a caller that waits on the outcome and then
  // sends the next message isn't refused as busy because of this turn.
  if (result.ok) {
    task.outcome->complete(TurnOutcome::State::answered, result.result_text.value_or(""));
  } else {
    task.outcome->complete(TurnOutcome::State::failed, result.message);
  }
}

// The catalog kept from an earlier turn while the schema hasn't moved; a fresh
// cache otherwise, which the turn's first checked read fills or refuses on.
std::shared_ptr<PolicyCache> turn_policy_cache(TurnServices& services, const ConnectionConfig& connection,
                                               const std::shared_ptr<LiveConnection>& live) {
  if (!services.policies || live->sql() == nullptr) return std::make_shared<PolicyCache>();
  // The SqlDriver pointer shares ownership with live: as long as a copy of it exists, the
  // connection that holds the driver exists too.
  Result<std::shared_ptr<PolicyCache>> kept =
      services.policies->current(services.runtime, assistant_policy_limit(connection.assistant.timeout_secs),
                                 connection, std::shared_ptr<SqlDriver>(live, live->sql()));
  // A failure to get the kept catalog doesn't fail the start; the turn gets an empty cache
  // instead.
  return kept ? std::move(*kept) : std::make_shared<PolicyCache>();
}

}  // namespace

TurnOutcome::TurnOutcome(std::string conversation_id, std::string turn_id)
    : conversation_id_(std::move(conversation_id)), turn_id_(std::move(turn_id)) {}

void TurnOutcome::complete(State state, std::string text) {
  {
    const std::lock_guard lock(mutex_);
    // A stop and a normal end can both arrive here. The check and the write happen under one lock,
    // so a waiter never sees one ending replaced by another.
    if (ending_.state != State::not_yet) return;
    ending_ = Ending{state, std::move(text)};
  }
  ended_.notify_all();
}

TurnOutcome::Ending TurnOutcome::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting as well, so an ending that came earlier returns at once
  // and a spurious wake goes back to waiting.
  ended_.wait_for(lock, limit, [this] { return ending_.state != State::not_yet; });
  return ending_;
}

bool wait_until_turn_idle(AiState& ai, const std::string& conversation_id, std::chrono::milliseconds limit) {
  // Fixed once, so that wakes caused by other conversations' turns don't lengthen the wait. With a
  // limit of 500 ms and a wake after 300 ms, 200 ms are left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto idle = [&] {
    const std::lock_guard lock(ai.running.mutex);
    return !ai.running.map.contains(conversation_id);
  };
  while (true) {
    // Subscribed before the look, so that an end between look and wait is not missed.
    const std::uint64_t seen = ai.turn_ended.subscribe();
    if (idle()) return true;
    // One last look on timeout, in case the turn ended just as the deadline passed.
    if (!ai.turn_ended.wait_since(seen, deadline)) return idle();
  }
}

// The cheap checks on the request come first, then the saved connection and its access rules, the
// live connection, the agent program and the tool server. A failure at any step returns before the
// task is spawned and before the turn is registered.
Result<StartedTurn> start_turn(TurnServices& services, TurnRequest request) {
  if (!is_canonical_uuid(request.conversation_id)) return fail(AppError::query("Invalid conversation id."));
  const std::string text(trim_unicode_white_space(request.text));
  auto files = build_attachment_blocks(request.files);
  if (!files) return fail(AppError::query(files.error()));
  // A message without text is accepted when its files yield text, and whitespace alone counts as
  // no text.
  if (text.empty() && files->file_text.empty()) return fail(AppError::query("The message is empty."));
  if (!known_model(request.options.model)) {
    return fail(AppError::query(fmt::format("Unknown model {}", request.options.model)));
  }
  auto saved = load_connections_locked(services.store);
  if (!saved) return fail(std::move(saved).error());
  auto found = find_connection(*saved, request.connection_id);
  if (found == nullptr) return fail(AppError::query("This connection no longer exists."));
  const ConnectionConfig connection = *found;
  if (auto refused = check_assistant_access(connection); !refused) return fail(std::move(refused).error());
  const std::string connection_key = scoped_key_for_owner(request.owner, request.connection_id);
  auto added = resolve_added_connections(
      request.extra_connections, connection, request.owner, [&] { return load_connections_locked(services.store); },
      [&](const std::string& key) { return services.registry.get_live_connection(key); });
  if (!added) return fail(std::move(added).error());
  const std::shared_ptr<LiveConnection> live = services.registry.get_live_connection(connection_key);
  if (!live) return fail(AppError::connection_failed("Not connected — reconnect and try again."));
  // A Redis chat works on the database the connection is on now.
  const std::optional<std::string> database =
      live->redis() != nullptr ? std::optional<std::string>(std::to_string(live->redis()->current_db()))
                               : request.database;
  const auto cli_path = locate_cli(request.options.cli_path);
  if (!cli_path) return fail(AppError::query(std::string(kCliNotFound)));
  auto url = services.ai.tool_server_url(services.start_tool_server);
  if (!url) {
    return fail(
        AppError::internal(fmt::format("could not start the assistant's tool server: {}", url.error().message)));
  }
  auto session = find_or_make_session(services, request, connection, live, database, connection_key);
  if (!session) return fail(std::move(session).error());
  std::string token;
  bool history_wanted = false;
  {
    const std::lock_guard lock((*session)->mutex);
    // Sessions are found by conversation id alone, while the key also depends on the window's
    // owner. A conversation opened on one connection is refused here on another.
    if ((*session)->connection_key != connection_key) {
      return fail(AppError::query("This conversation belongs to another connection — start a new chat."));
    }
    token = (*session)->token;
    history_wanted = (*session)->started || (*session)->seed_history;
  }
  std::optional<std::string> history;
  if (history_wanted) {
    auto again = load_connections_locked(services.store);
    // Connections that can't be reloaded end the start, but a conversation that can't be loaded
    // only leaves the history out.
    if (!again) return fail(std::move(again).error());
    auto stored = load_conversation_stripped(services.conversations, connection, *again, request.conversation_id);
    if (stored) history = saved_history_text(*stored);
    if (history && history->empty()) history.reset();
  }
  std::shared_ptr<ToolLink> link;
  {
    const std::lock_guard lock(services.ai.tool_links.mutex);
    // The lookup inserts a null link for a new token, which is filled under the same lock. Later
    // turns of the session find that link and reuse it.
    auto& entry = services.ai.tool_links.map[token];
    if (!entry) {
      entry = std::make_shared<ToolLink>();
      entry->engine = connection.engine;
    }
    link = entry;
  }
  auto turn_id = fresh_id();
  if (!turn_id) return fail(std::move(turn_id).error());
  std::shared_ptr<PolicyCache> cache = turn_policy_cache(services, connection, live);

  // Held to the end of the function, so the busy check and the registration are one step and two
  // starts can't both pass. The session's mutex is taken while this one is held; code that needs
  // both must keep that order or risk a deadlock.
  const std::lock_guard running(services.ai.running.mutex);
  if (services.ai.running.map.contains(request.conversation_id)) return fail(AppError::query(std::string(kBusy)));
  // Unlike an unknown model, an unknown effort is not refused but becomes medium.
  const std::string effort =
      std::ranges::find(kEfforts, request.options.effort) != kEfforts.end() ? request.options.effort : "medium";
  // A request for 0 rows gets 5, one for 50 keeps 50 and one for 10000 gets 500.
  const std::uint64_t row_limit = std::clamp<std::uint64_t>(request.options.max_rows, 5, 500);
  std::optional<std::string> added_text;
  {
    std::vector<ConnectionConfig> added_configs;
    for (const AddedConnection& one : *added) added_configs.push_back(one.config);
    added_text = added_connections_text(connection, added_configs);
  }
  // One stop signal with three holders: the tool context has its token, the task's input has the
  // object, and the running entry's abort function requests it.
  auto stop = std::make_shared<TurnStop>();
  auto context = std::make_shared<ToolContext>();
  context->stop = stop->token();
  context->connection = connection;
  if (live->sql() != nullptr) context->sql = std::shared_ptr<SqlDriver>(live, live->sql());
  if (live->redis() != nullptr) context->kv = std::shared_ptr<KvDriver>(live, live->redis());
  context->runtime = &services.runtime;
  context->read_limit = assistant_policy_limit(connection.assistant.timeout_secs);
  context->row_limit = row_limit;
  context->audit_log = services.audit_log;
  context->kept_books = services.kept_books;
  if (services.room_drafts) context->room_draft = services.room_drafts(request.conversation_id);
  context->policy_cache = cache;
  context->policies = services.policies;
  context->chat_id = request.conversation_id;
  context->stories = services.stories;
  // Off production, analyze is allowed whatever the setting says; on production the setting
  // decides.
  context->analyze_allowed = connection.assistant.allow_analyze || !connection.is_production;
  context->added = std::move(*added);
  for (AddedConnection& one : context->added) {
    // An added connection that isn't live keeps the cache it came with, as there is nothing to
    // read a catalog from.
    if (one.live) one.cache = turn_policy_cache(services, one.config, one.live);
  }
  if (context->sql && services.chat_maps) {
    context->map_services = services.chat_maps(connection.id, connection_key);
    install_chat_map(context);
  }
  const TeamBlocks team = team_blocks(*context, request.attachments);
  TurnMessage message =
      gather_turn_message(services.runtime, *cache, connection, live, request.attachments, row_limit,
                          TurnMessageParts{text, files->file_text, added_text, team.notes, team.knowledge});
  {
    const std::lock_guard lock((*session)->mutex);
    context->server_version = (*session)->version;
  }
  TurnTask task{
      .input = {.cli_path = *cli_path,
                .work_dir = request.assistant_dir,
                .session = *session,
                .tool_server_url = *url,
                .token = token,
                .effort = effort,
                .message = std::move(message.text),
                .history = std::move(history),
                .emitter = new_turn_emitter(request.conversation_id, *turn_id, std::move(request.emit)),
                .blocks = std::move(files->blocks),
                .stop = stop,
                .probe = &services.ai.cli_probe},
      .link = link,
      .context = context,
      .ai = &services.ai,
      .conversation_id = request.conversation_id,
      .turn_id = *turn_id,
      .outcome = std::make_shared<TurnOutcome>(request.conversation_id, *turn_id),
  };
  std::shared_ptr<TurnOutcome> outcome = task.outcome;
  // The task may start before the next line has run, but it needs running.mutex to remove its
  // entry and so waits until the entry is there. Releasing the lock earlier could leave the entry
  // of a finished turn behind and the conversation busy.
  services.runtime.spawn_blocking([task = std::move(task)] { run_turn_task(task); });
  services.ai.running.map.insert_or_assign(request.conversation_id, RunningTurn{*turn_id, [stop] { stop->request(); }});
  return StartedTurn{*turn_id, std::move(outcome)};
}

bool cancel_turn(AiState& ai, const std::string& conversation_id, const EmitFunction& emit) {
  std::optional<RunningTurn> removed;
  {
    const std::lock_guard lock(ai.running.mutex);
    // Taking the entry out under the lock lets only one of several concurrent cancels win; the
    // others find nothing and return false. The abort and the event then run without the lock.
    if (auto entry = ai.running.map.extract(conversation_id)) removed = std::move(entry.mapped());
  }
  if (!removed) return false;
  if (removed->abort) removed->abort();
  ai.turn_ended.notify_all();
  // The emitter is made with the removed turn's id, so the event names the turn that was stopped
  // and not one started since.
  emit_turn_event(new_turn_emitter(conversation_id, removed->turn_id, emit), {{"type", "cancelled"}});
  return true;
}

}  // namespace pelmar

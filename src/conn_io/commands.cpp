/*
 * Carries out the commands on saved connections and binds each function to the name, arguments and
 * managed states it is called with. The list file is reached through ConnectionStore; saving and
 * deleting also update secrets, live connections and cached or stored data that belong to the id.
 * In both of these the first failing step ends the command, and the steps before it stay done. An
 * import takes two calls that share PendingConnectionImports: the preview keeps the parsed
 * profiles under a token, and the apply takes them out by that token without reading the file
 * again.
 */
#include "conn_io/commands.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "ai/store/conversation_store.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/connection_watch.hpp"
#include "conn_io/context_grant.hpp"
#include "conn_io/duplicate.hpp"
#include "conn_io/export_file.hpp"
#include "conn_io/import_preview.hpp"
#include "conn_io/pending_imports.hpp"
#include "connurl/env_file_read.hpp"
#include "credentials/credential_store.hpp"
#include "datamap/map_cache.hpp"
#include "history/history_store.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "shell_commands/granted_files.hpp"
#include "shell_commands/grants.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {

namespace {

using ConnectionList = std::vector<ConnectionConfig>;

// In bytes, 1024 * 1024. A file of exactly this size is still read; one byte more is refused.
constexpr std::size_t kImportFileLimit = 1048576;

Result<ConnectionList> list_connections(ConnectionStore& store) { return load_connections_locked(store); }

// The outer Result fails if the list can't be loaded. The optional inside is empty both for an id
// that isn't saved yet and for a profile without a context file.
Result<std::optional<std::string>> saved_context_file(ConnectionStore& store, std::string_view id) {
  auto saved = load_connections_locked(store);
  if (!saved) return fail(std::move(saved).error());
  const ConnectionConfig* previous = find_connection(*saved, id);
  return previous == nullptr ? std::nullopt : previous->assistant.context_file;
}

// An absent or empty secret leaves the stored one as it is.
Result<void> save_secret_if_given(CredentialStore& credentials, std::string_view key,
                                  const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return {};
  return credentials.save_secret(key, *secret);
}

// The watch is an optional state, looked up on each call. Callers get here only after the list was
// written and the file lock was released.
void tell_connection_watch(AppHandle& app) {
  if (ConnectionWatch* watch = app.states().find<ConnectionWatch>()) watch->connections_changed();
}

// Whatever can refuse the profile comes first, then the secrets, then the list, and live state
// last. A refused context file therefore changes nothing, and a secret that can't be stored keeps
// the profile out of the list.
Result<void> save_connection(ConnectionConfig config, std::optional<std::string> password,
                             std::optional<std::string> ssh_secret, ConnectionStore& store, OpenGrants& grants,
                             CredentialStore& credentials, ConnectionRegistry& registry, AppHandle& app) {
  // Must run before the upsert, which overwrites the path that the grant check compares with. It
  // also stops at an unreadable list before any secret is stored.
  auto previous_context_file = saved_context_file(store, config.id);
  if (!previous_context_file) return fail(std::move(previous_context_file).error());
  auto context_file = check_context_file_grant(*previous_context_file, config.assistant.context_file, grants);
  if (!context_file) return fail(std::move(context_file).error());
  // Stores the checked form, not the one sent: "  /notes/defs.md " becomes "/notes/defs.md", and
  // blanks become no file.
  config.assistant.context_file = std::move(*context_file);

  auto saved_password = save_secret_if_given(credentials, config.id, password);
  if (!saved_password) return saved_password;
  auto saved_ssh_secret = save_secret_if_given(credentials, ssh_secret_key(config.id), ssh_secret);
  if (!saved_ssh_secret) return saved_ssh_secret;
  {
    // The block releases the lock before the live state below is updated, and a failed write
    // leaves that state alone.
    auto lock = store.lock_file();
    auto written = upsert_connection_in_file(store.connections_file(), config);
    if (!written) return written;
  }
  tell_connection_watch(app);
  registry.set_read_only_for(config.id, config.read_only);
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, config.id);
  return {};
}

// The list entry goes after the secrets, so a keyring failure leaves the profile listed and the
// delete can be repeated. The repeat finds sessions, connections and tunnels already gone.
Result<void> delete_connection(std::string id, ConnectionStore& store, CredentialStore& credentials,
                               ConnectionRegistry& registry, TabSessions& sessions, TunnelMap& tunnels,
                               AppHandle& app) {
  // The colons on both sides make the id match whole: ":c1:" is found in "main:c1:tab1" but not in
  // "main:c10:tab1".
  close_sessions(app.runtime(), sessions.drain_sessions_containing(":" + id + ":"));
  registry.remove_connection_everywhere(id);
  tunnels.close_connection_tunnels(id);
  auto password = credentials.delete_secret(id);
  if (!password) return password;
  auto ssh_secret = credentials.delete_secret(ssh_secret_key(id));
  if (!ssh_secret) return ssh_secret;
  {
    auto lock = store.lock_file();
    auto removed = remove_connection_from_file(store.connections_file(), id);
    if (!removed) return removed;
  }
  tell_connection_watch(app);
  if (HistoryStore* history = app.states().find<HistoryStore>()) {
    std::lock_guard history_lock(history->operation_lock());
    auto cleared = history->clear(id);
    if (!cleared) return cleared;
  }
  // An id that fails this check, such as one with a dot or of 65 characters, names no
  // conversations folder, so the delete ends in success here.
  if (is_conversation_connection_id(id)) return remove_connection_conversations(store.conversations_folder(), id);
  return {};
}

// One lock covers the whole copy, so the free name is picked from the same list that the new entry
// is written to.
Result<ConnectionConfig> duplicate_connection(std::string id, ConnectionStore& store, CredentialStore& credentials) {
  auto lock = store.lock_file();
  return duplicate_saved_connection(store.connections_file(), id, credentials);
}

// Answers how many profiles were written, not how many ids were sent: b, a, b gives 2. The text is
// built before the grant is checked, so a choice without a known id doesn't use up the picked
// path.
Result<record::usize> export_connections(std::vector<std::string> ids, std::string path, ConnectionStore& store,
                                         SaveGrants& grants) {
  auto saved = load_connections_locked(store);
  if (!saved) return fail(std::move(saved).error());
  std::size_t count = 0;
  auto text = build_connections_export(*saved, ids, std::chrono::system_clock::now(), count);
  if (!text) return fail(std::move(text).error());
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  auto written = write_granted_bytes(*picked, *text);
  if (!written) return fail(std::move(written).error());
  return static_cast<record::usize>(count);
}

Result<ConnectionImportPreview> preview_connection_import(std::string path, ConnectionStore& store, OpenGrants& grants,
                                                          PendingConnectionImports& pending) {
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  auto text = connurl::read_text_file_limited(*picked, path, kImportFileLimit);
  if (!text) return fail(std::move(text).error());
  auto saved = load_connections_locked(store);
  if (!saved) return fail(std::move(saved).error());
  auto preview = preview_connections_import(*text, *saved);
  if (!preview) return preview;
  // Reached only by a complete preview, so a failed one leaves no token behind. The item order
  // kept here is what the indexes in `keep` refer to later.
  pending.keep(preview->token, import_item_configs(preview->items));
  return preview;
}

Result<ConnectionList> apply_connection_import(std::string token, std::vector<record::usize> keep,
                                               ConnectionStore& store, PendingConnectionImports& pending) {
  // Taking removes the entry, so a token works once, even if nothing is kept or the write below
  // fails.
  auto configs = pending.take(token);
  if (!configs) return fail(AppError::query("That import preview has expired — choose the file again."));
  // The set folds repeats: 1, 1, 7 becomes {1, 7}, and an index past the last item adds nothing.
  const std::set<std::size_t> kept(keep.begin(), keep.end());
  auto lock = store.lock_file();
  return apply_connections_import(store.connections_file(), std::move(*configs), kept);
}

}  // namespace

// The binders follow the parameter order of the function they belong to. The strings given to
// `arg` and `opt` are the JSON keys callers send, so renaming one changes the interface; an `opt`
// key may be null or left out.
std::vector<CommandSpec> connection_commands() {
  using command::arg;
  using command::opt;
  using command::state;
  return {
      command::task("list_connections", &list_connections, state<ConnectionStore>("state")),
      command::task("save_connection", &save_connection, arg<ConnectionConfig>("config"), opt<std::string>("password"),
                    opt<std::string>("sshSecret"), state<ConnectionStore>("state"), state<OpenGrants>("grants"),
                    state<CredentialStore>("credentials"), state<ConnectionRegistry>("registry"), command::app()),
      command::task("delete_connection", &delete_connection, arg<std::string>("id"), state<ConnectionStore>("state"),
                    state<CredentialStore>("credentials"), state<ConnectionRegistry>("registry"),
                    state<TabSessions>("sessions"), state<TunnelMap>("tunnels"), command::app()),
      command::task("duplicate_connection", &duplicate_connection, arg<std::string>("id"),
                    state<ConnectionStore>("state"), state<CredentialStore>("credentials")),
      command::task("export_connections", &export_connections, arg<std::vector<std::string>>("ids"),
                    arg<std::string>("path"), state<ConnectionStore>("state"), state<SaveGrants>("grants")),
      command::task("preview_connection_import", &preview_connection_import, arg<std::string>("path"),
                    state<ConnectionStore>("state"), state<OpenGrants>("grants"),
                    state<PendingConnectionImports>("pending")),
      command::task("apply_connection_import", &apply_connection_import, arg<std::string>("token"),
                    arg<std::vector<record::usize>>("keep"), state<ConnectionStore>("state"),
                    state<PendingConnectionImports>("pending")),
  };
}

}  // namespace pelmar

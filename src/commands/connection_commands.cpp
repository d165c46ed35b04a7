/*
 * Opens, tests, reopens and closes a window's database connections, and offers these actions as
 * commands. Opening loads the profile and its secrets, goes through open_and_trust, then files the
 * connection in the registry and its tunnel in the tunnel map under the same window-scoped key.
 * Closing works in the other direction: sessions first, then the connection, then the tunnel it
 * runs through. Tab sessions share that key as a prefix, which is how reconnect and disconnect
 * find them.
 */
#include "commands/connection_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/command_guards.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "connect/engine_setups.hpp"
#include "connect/open_connection.hpp"
#include "credentials/credential_store.hpp"
#include "datamap/map_cache.hpp"
#include "dispatch/window_labels.hpp"
#include "dispatch/window_titles.hpp"
#include "impexp/wizard/created_tables.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"
#include "tunnel/known_hosts.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kProductTitle = "Pelmar";
constexpr std::string_view kConnectedTitlePrefix = "Pelmar — ";

// What connect and reconnect work with.
struct ConnectStates {
  // These are references to state owned elsewhere, so the struct must not outlive the command call
  // that builds it.
  ConnectionStore& store;
  CredentialStore& credentials;
  KnownHostsFile& known_hosts;
  const EngineSetups& engines;
};

// The saved profile with exactly this id, or none; read under the file lock.
Result<std::optional<ConnectionConfig>> find_saved_profile(ConnectionStore& store, std::string_view id) {
  auto saved = load_connections_locked(store);
  if (!saved) return fail(std::move(saved).error());
  return clone_connection_config(find_connection(*saved, id));
}

// Unlike load_connection_profile, a missing profile is an internal error here, and its message
// names the id.
Result<ConnectionConfig> saved_profile(ConnectionStore& store, const std::string& id) {
  auto profile = find_saved_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  if (!*profile) return fail(AppError::internal("unknown connection " + id));
  return std::move(**profile);
}

Result<std::optional<std::string>> stored_host_key(KnownHostsFile& known_hosts, const ConnectionConfig& config) {
  // Without SSH there is no server key to compare, which is not an error. Keys are filed by the
  // SSH server's host and port, so profiles that share a server share its key.
  if (!config.ssh) return std::optional<std::string>();
  return known_hosts.lookup(config.ssh->host, config.ssh->port);
}

// Remembers the server key that the tunnel saw for the first time.
Result<void> remember_first_seen_key(KnownHostsFile& known_hosts, const ConnectionConfig& config,
                                     const OpenedConnection& opened) {
  // Nothing is written without a tunnel or when the tunnel reports no new key, so a key already on
  // file is not touched here.
  if (!config.ssh || !opened.tunnel || !opened.tunnel->new_host_key()) return {};
  return known_hosts.remember(config.ssh->host, config.ssh->port, *opened.tunnel->new_host_key());
}

// Files nothing until the connection is open, so a failure up to that point leaves the registry
// and the tunnel map as they were. The result is the kind of connection, SQL or key-value.
Result<std::string> connect_saved(ConnectStates& states, ConnectionRegistry& registry, TunnelMap& tunnels,
                                  const AppHandle& app, const CallingWindow& window, const std::string& id,
                                  const std::optional<std::string>& database) {
  auto config = saved_profile(states.store, id);
  if (!config) return fail(std::move(config).error());
  // Changes the local copy alone; the saved profile keeps its database. An empty string counts as
  // no choice.
  if (database && !database->empty()) config->database = *database;  // this opening only
  auto password = states.credentials.read_secret(id);
  if (!password) return fail(std::move(password).error());
  auto ssh_secret = states.credentials.read_secret(ssh_secret_key(id));
  if (!ssh_secret) return fail(std::move(ssh_secret).error());

  auto opened = open_and_trust(states.known_hosts, states.engines, *config, *password, *ssh_secret);
  if (!opened) return fail(std::move(opened).error());
  // A killed import's or copy's empty table goes as the connection opens, whatever the window does next.
  if (SqlDriver* driver = opened->connection.sql()) {
    (void)sweep_created_tables_on_open(created_table_notes(states.store.connections_file().parent_path(), id), *driver,
                                       *config);
  }
  // The kind has to be read before the connection is moved into the registry below.
  const std::string kind(opened->connection.redis() != nullptr ? kKvKind : kSqlKind);
  const std::string key = scoped_key(window, id);
  registry.insert_live_connection(key, std::move(opened->connection));

  // The connection is filed from here on; so is its tunnel, whatever the
  // second read of the profiles says, so the two maps never disagree.
  auto reread = find_saved_profile(states.store, id);
  // The profile may have been edited while the connection was opening. If read-only was switched
  // on in that time, the first read still says writable, and this brings the registry in line. It
  // goes by connection id, not by window key. If the profile has been deleted meanwhile, the flag
  // is left alone.
  if (reread && *reread) registry.set_read_only_for(id, (*reread)->read_only);
  if (opened->tunnel) tunnels.keep_tunnel(key, std::move(*opened->tunnel));
  // The error is held back until the tunnel is filed: returning earlier would destroy the tunnel
  // while the registry holds the connection that runs through it.
  if (!reread) return fail(std::move(reread).error());
  set_window_title_quietly(app, window.label, std::string(kConnectedTitlePrefix) + config->name);
  return kind;
}

Result<std::string> connect(const std::string& id, const std::optional<std::string>& database,
                            const CallingWindow& window, AppHandle& app, ConnectionStore& store,
                            CredentialStore& credentials, KnownHostsFile& known_hosts, EngineSetups& engines,
                            ConnectionRegistry& registry, TunnelMap& tunnels) {
  ConnectStates states{store, credentials, known_hosts, engines};
  return connect_saved(states, registry, tunnels, app, window, id, database);
}

// The old connection is gone before the new one is tried, so a failed reconnect leaves the window
// disconnected. It opens the profile's saved database, even if connect was given another one.
Result<std::string> reconnect(const std::string& id, const CallingWindow& window, AppHandle& app,
                              ConnectionStore& store, CredentialStore& credentials, KnownHostsFile& known_hosts,
                              EngineSetups& engines, ConnectionRegistry& registry, TunnelMap& tunnels,
                              TabSessions& sessions) {
  const std::string key = scoped_key(window, id);
  // The closing colon keeps connections apart: "main:c1:" matches the session "main:c1:t1" but not
  // "main:c10:t1".
  const std::string prefix = key + ":";
  // A session running a statement is out of the map and left alone.
  for (TabSessions::KeyedSession& idle : sessions.drain_keyed_sessions_with_prefix(prefix)) {
    spawn_detached(app.runtime(), std::move(idle.session));
    // Cutting the prefix leaves the tab id: "main:c1:t1" without its first 8 characters is "t1".
    // The key is still whole here, as only the session was moved out.
    emit_session_lost(app, id, std::string_view(idle.key).substr(prefix.size()));
  }
  registry.remove_live_connection(key);
  tunnels.close_tunnel(key);
  ConnectStates states{store, credentials, known_hosts, engines};
  return connect_saved(states, registry, tunnels, app, window, id, std::nullopt);
}

// An argument that is present and not empty, else the stored secret.
Result<std::optional<std::string>> given_or_stored(const std::optional<std::string>& given,
                                                   CredentialStore& credentials, const std::string& key) {
  if (given && !given->empty()) return given;
  return credentials.read_secret(key);
}

Result<void> ping(const LiveConnection& connection) {
  // Relies on a live connection having either a SQL driver or a Redis one; the Redis pointer is
  // used without a further check.
  if (SqlDriver* driver = connection.sql()) return driver->ping();
  return connection.redis()->ping();
}

// Tries a configuration as the caller gives it, without filing a connection or a tunnel. Stored
// secrets are looked up by the configuration's id when none is given. A server key seen for the
// first time is still remembered, as in a real connect.
Result<void> test_connection(const ConnectionConfig& config, const std::optional<std::string>& password,
                             const std::optional<std::string>& ssh_secret, CredentialStore& credentials,
                             KnownHostsFile& known_hosts, EngineSetups& engines) {
  auto used_password = given_or_stored(password, credentials, config.id);
  if (!used_password) return fail(std::move(used_password).error());
  auto used_ssh_secret = given_or_stored(ssh_secret, credentials, ssh_secret_key(config.id));
  if (!used_ssh_secret) return fail(std::move(used_ssh_secret).error());
  auto opened = open_and_trust(known_hosts, engines, config, *used_password, *used_ssh_secret);
  if (!opened) return fail(std::move(opened).error());
  // The answer is kept rather than returned, so that a failed ping goes through the same ordered
  // closing as a good one.
  Result<void> answered = ping(opened->connection);
  // The driver (and its pool) goes before the tunnel it runs through.
  { LiveConnection closing = std::move(opened->connection); }
  opened->tunnel.reset();
  return answered;
}

Result<void> disconnect(const std::string& id, const CallingWindow& window, AppHandle& app,
                        ConnectionRegistry& registry, TunnelMap& tunnels, TabSessions& sessions,
                        RunningQueries& running) {
  const std::string key = scoped_key(window, id);
  // This has to come before the connection leaves the registry, because the cancel looks it up
  // there by key and would otherwise do nothing.
  for (const RunningQuery& entry : running.take_connection_queries(key)) {
    // Marked before the cancel goes out: the cancelled statement may end at once, and
    // settle_tab_session must then find the mark and roll the session back instead of returning it
    // to the tab.
    sessions.mark_session_for_close(entry.session_key);
    (void)cancel_session_on_server(app.runtime(), registry, entry);
  }
  // These sessions are idle, so there is no statement to cancel and they can be rolled back
  // directly.
  for (std::unique_ptr<SqlSession>& idle : sessions.drain_sessions_with_prefix(key + ":")) {
    spawn_detached(app.runtime(), std::move(idle));
  }
  registry.remove_live_connection(key);
  tunnels.close_tunnel(key);
  // The cache may not exist in this app, and then there is nothing to invalidate. Maps go by
  // connection id, not by window.
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  set_window_title_quietly(app, window.label, kProductTitle);
  return {};
}

Result<void> ping_connection(const std::string& id, const CallingWindow& window, ConnectionRegistry& registry) {
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  return ping(**connection);
}

Result<void> forget_host_key(const std::string& host, std::uint16_t port, KnownHostsFile& known_hosts) {
  return known_hosts.forget(host, port);
}

}  // namespace

// Shared by connect and the connection test. The stored key is looked up first because opening
// takes it as input. If a new key cannot be saved, the call fails and the opened connection is
// dropped with it, so no caller gets a connection whose key was not recorded.
Result<OpenedConnection> open_and_trust(KnownHostsFile& known_hosts, const EngineSetups& engines,
                                        const ConnectionConfig& config, const std::optional<std::string>& password,
                                        const std::optional<std::string>& ssh_secret) {
  auto host_key = stored_host_key(known_hosts, config);
  if (!host_key) return fail(std::move(host_key).error());
  auto opened = open_connection(engines, config, password, ssh_secret, std::move(*host_key));
  if (!opened) return fail(std::move(opened).error());
  if (auto remembered = remember_first_seen_key(known_hosts, config, *opened); !remembered) {
    return fail(std::move(remembered).error());
  }
  return opened;
}

std::vector<CommandSpec> connection_lifecycle_commands() {
  using command::app;
  using command::arg;
  using command::opt;
  using command::state;
  using command::task;
  using command::window;
  // Each entry lists its bindings in the order of the function's parameters, so a parameter added,
  // dropped or moved above needs the same change here.
  return {
      task("connect", &connect, arg<std::string>("id"), opt<std::string>("database"), window(), app(),
           state<ConnectionStore>("store"), state<CredentialStore>("credentials"), state<KnownHostsFile>("knownHosts"),
           state<EngineSetups>("engines"), state<ConnectionRegistry>("registry"), state<TunnelMap>("tunnels")),
      task("reconnect", &reconnect, arg<std::string>("id"), window(), app(), state<ConnectionStore>("store"),
           state<CredentialStore>("credentials"), state<KnownHostsFile>("knownHosts"), state<EngineSetups>("engines"),
           state<ConnectionRegistry>("registry"), state<TunnelMap>("tunnels"), state<TabSessions>("sessions")),
      task("test_connection", &test_connection, arg<ConnectionConfig>("config"), opt<std::string>("password"),
           opt<std::string>("sshSecret"), state<CredentialStore>("credentials"), state<KnownHostsFile>("knownHosts"),
           state<EngineSetups>("engines")),
      task("disconnect", &disconnect, arg<std::string>("id"), window(), app(), state<ConnectionRegistry>("registry"),
           state<TunnelMap>("tunnels"), state<TabSessions>("sessions"), state<RunningQueries>("running")),
      task("ping_connection", &ping_connection, arg<std::string>("id"), window(),
           state<ConnectionRegistry>("registry")),
      task("forget_host_key", &forget_host_key, arg<std::string>("host"), arg<std::uint16_t>("port"),
           state<KnownHostsFile>("knownHosts")),
  };
}

}  // namespace pelmar

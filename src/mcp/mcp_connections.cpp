/*
 * Finds the saved connections that agents may see and hands out live, shared connections to them.
 * A call loads the record by id or name, takes the cached connection or opens one, and then waits
 * for one of its limited turns. The handle it gets keeps the connection, its tunnel and the turn
 * alive until it is dropped. Two kinds of lock guard the cache: one mutex for the maps, held
 * briefly, and one per id, held while connecting.
 */
#include "mcp/mcp_connections.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/connection_commands.hpp"
#include "conn_io/connection_store.hpp"
#include "connect/open_connection.hpp"
#include "credentials/credential_store.hpp"
#include "mcp/mcp_access.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"
#include "text/text.hpp"
#include "tunnel/known_hosts.hpp"

namespace pelmar {

// The turns of one connection's calls.
class CallTurns {
 public:
  enum class Wait : std::uint8_t { entered, timed_out, stopped };
  // With four turns, a call that finds three in use enters at once, and one that finds four waits.
  // Each `entered` must be matched by exactly one leave(); the other two answers take nothing.
  Wait enter(const std::stop_token& stop, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so a free turn wins even if the stop or the time
    // limit arrives at the same moment.
    if (freed_.wait_for(lock, stop, limit, [this] { return used_ < kMcpCallsPerConnection; })) {
      ++used_;
      return Wait::entered;
    }
    // Reached without a turn. If a stop was requested, it is reported as such even when the limit
    // has also run out.
    return stop.stop_requested() ? Wait::stopped : Wait::timed_out;
  }
  void leave() {
    {
      // The inner block releases the mutex before the notify, so the woken call does not run
      // straight into a held lock. One notify is enough, as one turn was freed.
      std::lock_guard lock(mutex_);
      --used_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;  // _any: it also wakes on the stop token
  std::size_t used_ = 0;               // guarded by mutex_
};

// Owned jointly by the cache and the handles given to calls. The mutex inside `turns` makes it
// impossible to copy or move, so it lives behind a shared_ptr.
struct CachedConnection {
  OpenedConnection opened;  // the tunnel, when there is one, closes after the connection
  CallTurns turns;
};

namespace {

using Json = nlohmann::json;

constexpr std::string_view kConnectionsFileName = "connections.json";

Result<std::vector<ConnectionConfig>> saved_connections(McpContext& context) {
  return load_connections_kept(context.data_dir() / kConnectionsFileName, context.tools().connections().saved);
}

// Both listing and lookup go through this filter, so naming a connection that is off gives the
// same "unknown connection" error as a name that does not exist.
std::vector<ConnectionConfig> visible(std::vector<ConnectionConfig> all) {
  std::erase_if(all, [](const ConnectionConfig& config) { return config.mcp_access == McpAccess::off; });
  return all;
}

// An unset value becomes null rather than a missing key, so every summary has the same shape.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Shows the level that applies, not the stored one: a read-only connection stored at full is
// listed with mcpAccess "read".
Json summary(const ConnectionConfig& config) {
  Json ssh = nullptr;
  if (config.ssh) ssh = config.ssh->username + "@" + config.ssh->host + ":" + std::to_string(config.ssh->port);
  std::string engine;
  switch (config.engine) {
    case Engine::mysql: engine = "mysql"; break;
    case Engine::postgres: engine = "postgres"; break;
    case Engine::sqlite: engine = "sqlite"; break;
    case Engine::redis: engine = "redis"; break;
    case Engine::mssql: engine = "mssql"; break;
  }
  return Json{{"id", config.id},
              {"name", config.name},
              {"engine", engine},
              {"host", optional_json(config.host)},
              {"port", optional_json(config.port)},
              {"database", optional_json(config.database)},
              {"isProduction", config.is_production},
              {"readOnly", config.read_only},
              {"writesAllowed", mcp_writes_allowed(config)},
              {"mcpAccess", mcp_access_name(effective_mcp_access(config))},
              {"ssh", std::move(ssh)}};
}

// The sizes are compared first, which keeps the index within both texts. "SHOP" matches "Shop".
bool same_name(std::string_view saved, std::string_view wanted) {
  if (saved.size() != wanted.size()) return false;
  for (std::size_t index = 0; index < saved.size(); ++index) {
    if (ascii_lower(saved[index]) != ascii_lower(wanted[index])) return false;
  }
  return true;
}

// Create it only after enter() has answered `entered`, and never copy it, since each destructor
// gives back a turn. `entry` is released after the destructor's body, so the turns still exist
// while leave() runs.
struct HeldTurn {
  std::shared_ptr<CachedConnection> entry;
  ~HeldTurn() { entry->turns.leave(); }
};

AppError busy_connection_error() {
  return AppError::timeout(fmt::format(
      "Pelmar's MCP server runs at most {} calls at once on one connection, so that it holds only a few of the "
      "database server's sessions; this call waited {} seconds for a turn and did not run. Send fewer calls at the "
      "same time.",
      kMcpCallsPerConnection, kMcpConnectionWait.count()));
}

// The shared_ptr<const void> hides the type but still destroys the HeldTurn, so the turn goes back
// when the last copy of the pointer is dropped.
Result<std::shared_ptr<const void>> take_turn(const std::shared_ptr<CachedConnection>& entry,
                                              const std::stop_token& stop) {
  switch (entry->turns.enter(stop, kMcpConnectionWait)) {
    case CallTurns::Wait::entered: return std::shared_ptr<const void>(std::make_shared<HeldTurn>(entry));
    case CallTurns::Wait::stopped: return fail(cancelled_error());
    case CallTurns::Wait::timed_out: break;
  }
  return fail(busy_connection_error());
}

std::shared_ptr<CachedConnection> cached(McpConnectionCache& cache, const ConnectionConfig& config) {
  std::lock_guard lock(cache.mutex);
  const auto found = cache.entries.find(config.id);
  if (found == cache.entries.end()) return nullptr;
  // Applied on each lookup, so a flag changed after the connection was opened takes effect at the
  // next call that names it.
  if (SqlDriver* sql = found->second->opened.connection.sql()) sql->set_read_only(config.read_only);
  return found->second;
}

// Any failure here returns before something is cached, so a later call starts again with a fresh
// read of the secrets.
Result<std::shared_ptr<CachedConnection>> connect_saved(McpContext& context, const ConnectionConfig& config) {
  const McpServices& services = context.services();
  if (!services.engines || !services.credentials || !services.known_hosts) {
    return fail(AppError::internal("this MCP server was started without its connection services"));
  }
  auto password = services.credentials->read_secret(config.id);
  if (!password) return fail(std::move(password).error());
  auto ssh_secret = services.credentials->read_secret(ssh_secret_key(config.id));
  if (!ssh_secret) return fail(std::move(ssh_secret).error());
  auto opened = open_and_trust(*services.known_hosts, *services.engines, config, *password, *ssh_secret);
  if (!opened) return fail(std::move(opened).error());
  return std::make_shared<CachedConnection>(std::move(*opened));
}

// The cached connection, or the one this call opens while others wait.
Result<std::shared_ptr<CachedConnection>> live_connection(McpContext& context, const ConnectionConfig& config) {
  McpConnectionCache& cache = context.tools().connections();
  // The usual path: once a connection is cached, no call has to touch the per-id mutex.
  if (auto entry = cached(cache, config)) return entry;
  std::shared_ptr<std::mutex> connecting;
  {
    std::lock_guard lock(cache.mutex);
    // operator[] makes an empty slot the first time an id is seen. The pointer is copied out so
    // the mutex can be locked after cache.mutex is released; waiting for it inside this block
    // would hold up calls on every other connection.
    auto& slot = cache.connecting[config.id];
    if (!slot) slot = std::make_shared<std::mutex>();
    connecting = slot;
  }
  std::lock_guard turn(*connecting);
  // Looks again because another call may have connected during the wait. If two calls both miss
  // above, the first opens the connection and the second finds it here. If the first one failed,
  // the second tries for itself.
  if (auto entry = cached(cache, config)) return entry;
  auto entry = connect_saved(context, config);
  if (!entry) return entry;
  // Taken while the per-id mutex is still held. Keep this order: locking a per-id mutex under
  // cache.mutex could deadlock with this line.
  std::lock_guard lock(cache.mutex);
  cache.entries[config.id] = *entry;
  return entry;
}

// Each driver pointer shares ownership of the whole entry, so the connection and its tunnel
// outlive any use of the driver. The turn is left empty for the caller to fill.
McpConnection handles(const ConnectionConfig& config, const std::shared_ptr<CachedConnection>& entry) {
  McpConnection connection{config, nullptr, nullptr, nullptr};
  if (SqlDriver* sql = entry->opened.connection.sql()) connection.sql = std::shared_ptr<SqlDriver>(entry, sql);
  if (KvDriver* redis = entry->opened.connection.redis()) connection.redis = std::shared_ptr<KvDriver>(entry, redis);
  return connection;
}

}  // namespace

Result<std::string> list_connections_text(McpContext& context) {
  auto all = saved_connections(context);
  if (!all) return fail(std::move(all).error());
  // Read before the list is moved away below; it decides which of the two sentences an empty
  // result gets.
  const bool any_saved = !all->empty();
  const std::vector<ConnectionConfig> shown = visible(std::move(*all));
  if (shown.empty()) {
    if (!any_saved) return std::string("No connections saved yet — add one in the Pelmar app first.");
    return std::string(
        "Every saved connection has MCP access set to off. Enable one under Settings → AI agents (MCP) in Pelmar.");
  }
  Json list = Json::array();
  for (const ConnectionConfig& config : shown) list.push_back(summary(config));
  // With `replace`, bytes that are not valid UTF-8 in a saved name or host become a replacement
  // character; the default handler would throw.
  return list.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<ConnectionConfig> load_mcp_connection(McpContext& context, std::string_view name) {
  auto all = saved_connections(context);
  if (!all) return fail(std::move(all).error());
  std::vector<ConnectionConfig> shown = visible(std::move(*all));
  // All ids are tried before any name. If one connection is named "c1" and another has the id c1,
  // the id wins whatever their order in the file. Moving out of the list is fine because the
  // function returns at once.
  for (ConnectionConfig& config : shown) {
    if (config.id == name) return std::move(config);
  }
  const std::string_view wanted = trim_unicode_white_space(name);
  for (ConnectionConfig& config : shown) {
    if (same_name(config.name, wanted)) return std::move(config);
  }
  // Built from the filtered list, so the error does not reveal connections that are off.
  std::string names;
  for (const ConnectionConfig& config : shown) {
    if (!names.empty()) names += ", ";
    names += config.name;
  }
  return fail(AppError::query("unknown connection '" + std::string(name) + "'. Available: " + names));
}

Result<McpConnection> open_mcp_connection(McpContext& context, std::string_view name, const std::stop_token& stop) {
  auto config = load_mcp_connection(context, name);
  if (!config) return fail(std::move(config).error());
  return open_loaded_mcp_connection(context, std::move(*config), stop);
}

Result<McpConnection> open_loaded_mcp_connection(McpContext& context, ConnectionConfig config,
                                                 const std::stop_token& stop) {
  // The turns belong to the cached entry, so the connection has to exist before a turn can be
  // waited for. `stop` ends only that wait.
  auto entry = live_connection(context, config);
  if (!entry) return fail(std::move(entry).error());
  auto turn = take_turn(*entry, stop);
  if (!turn) return fail(std::move(turn).error());
  McpConnection connection = handles(config, *entry);
  connection.turn = std::move(*turn);
  return connection;
}

}  // namespace pelmar

// The saved connections as outside agents see them: those whose MCP access
// is not off, re-read from connections.json whenever it changed, and the live
// connections opened for them, kept by id for the life of the server.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "conn_io/connection_store.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

class KvDriver;
class McpContext;
class SqlDriver;

struct CachedConnection;  // a live connection and its tunnel

// Calls that use one connection at the same time: each holds at most a
// session or two of the server's, so a burst of calls from one agent never
// takes the server's connection slots from other programs. More calls wait
// for a turn within the tools' time limit.
inline constexpr std::size_t kMcpCallsPerConnection = 4;
inline constexpr std::chrono::seconds kMcpConnectionWait{60};

// The live connections by id, for the life of the server: nothing expires.
struct McpConnectionCache {
  KeptConnectionsFile saved;
  std::mutex mutex;  // held for one lookup or insert, never while connecting
  std::map<std::string, std::shared_ptr<CachedConnection>> entries;  // guarded by mutex
  // One connect at a time per id, so that calls racing to open a connection
  // share it rather than each opening a pool of its own.
  std::map<std::string, std::shared_ptr<std::mutex>> connecting;  // guarded by mutex
};

// The reply of list_connections: a JSON array of summaries, or one of the
// two sentences when no connection is visible.
Result<std::string> list_connections_text(McpContext& context);

// The visible connection named by id (exactly), else by name (trimmed,
// ASCII case ignored), first in file order.
Result<ConnectionConfig> load_mcp_connection(McpContext& context, std::string_view name);

// A live connection shared by the calls that name it. Exactly one of the
// two drivers is set; both live as long as the handle.
struct McpConnection {
  ConnectionConfig config;
  std::shared_ptr<SqlDriver> sql;
  std::shared_ptr<KvDriver> redis;
  std::shared_ptr<const void> turn;  // this call's turn on the connection, given back when dropped
};

// The connection, opened on first use with its secrets and the host-key
// store; later calls reuse it, a SQL one switched to the saved read-only flag.
// Waits for a turn (kMcpCallsPerConnection) up to kMcpConnectionWait, or
// until `stop` is requested.
Result<McpConnection> open_mcp_connection(McpContext& context, std::string_view name, const std::stop_token& stop = {});
// The same for a connection load_mcp_connection gave earlier in the call.
Result<McpConnection> open_loaded_mcp_connection(McpContext& context, ConnectionConfig config,
                                                 const std::stop_token& stop = {});

}  // namespace pelmar

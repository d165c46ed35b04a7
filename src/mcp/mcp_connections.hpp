// The saved connections as outside agents see them: those whose MCP access
// is not off, re-read from connections.json on every call, and the live
// connections opened for them, kept by id for the life of the server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

class KvDriver;
class McpContext;
class SqlDriver;

struct CachedConnection;  // a live connection and its tunnel

// The live connections by id, for the life of the server: nothing expires.
struct McpConnectionCache {
  std::mutex mutex;  // held for one lookup or insert, never while connecting
  std::map<std::string, std::shared_ptr<CachedConnection>> entries;  // guarded by mutex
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
};

// The connection, opened on first use with its secrets and the host-key
// store; later calls reuse it, a SQL one switched to the saved read-only flag.
Result<McpConnection> open_mcp_connection(McpContext& context, std::string_view name);

}  // namespace pelmar

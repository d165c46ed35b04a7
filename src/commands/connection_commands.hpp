// The connection lifecycle commands of the desktop window: connect,
// reconnect, test_connection, disconnect, ping_connection and
// forget_host_key. A live connection is filed in ConnectionRegistry and its
// SSH tunnel in TunnelMap, both under the owner window's scoped key; every
// command that works on a database finds it there ("not connected"
// otherwise).
//
// Managed states they need: ConnectionStore, CredentialStore (registered
// under that base type), KnownHostsFile, EngineSetups, ConnectionRegistry,
// TunnelMap, TabSessions and RunningQueries; WindowTitles when registered.
// Each lock is held for one lookup or update only, never while a
// connection opens or a driver call runs.
#pragma once

#include <string_view>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

// The answer of connect and reconnect for each kind of live connection.
inline constexpr std::string_view kSqlKind = "sql";
inline constexpr std::string_view kKvKind = "kv";

std::vector<CommandSpec> connection_lifecycle_commands();

}  // namespace pelmar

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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class EngineSetups;
class KnownHostsFile;
struct ConnectionConfig;
struct OpenedConnection;

// The answer of connect and reconnect for each kind of live connection.
inline constexpr std::string_view kSqlKind = "sql";
inline constexpr std::string_view kKvKind = "kv";

std::vector<CommandSpec> connection_lifecycle_commands();

// Opens a saved profile with its secrets: the stored SSH host key checked,
// a key seen for the first time remembered once the whole connect succeeded.
// Every mode opens its connections this way.
Result<OpenedConnection> open_and_trust(KnownHostsFile& known_hosts, const EngineSetups& engines,
                                        const ConnectionConfig& config, const std::optional<std::string>& password,
                                        const std::optional<std::string>& ssh_secret);

}  // namespace pelmar

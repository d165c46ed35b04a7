// Opening a live connection from a saved profile and its secrets, the same
// in every mode of the program: the server address (an engine's resolver),
// the SSH tunnel when the profile has one (never for SQLite), a 5 s TCP
// reachability probe (not for SQLite), the connect parameters, then the
// engine's set-up. Reads no file and no credential: the caller passes the
// secrets and the remembered host key, and files what comes back.
//
// A failed call leaves nothing behind: a tunnel opened on the way is closed
// before the error is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "connect/engine_setups.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "tunnel/tunnel.hpp"

namespace pelmar {

// The tunnel is declared first so that it is destroyed last: a connection
// still talking through a closed tunnel crashed at exit.
struct OpenedConnection {
  std::optional<TunnelHandle> tunnel;  // kept beside the connection, never inside it
  LiveConnection connection;
};

// 3306, 5432, 0, 6379, 1433 for MySQL, PostgreSQL, SQLite, Redis, SQL Server.
std::uint16_t default_port(Engine engine);

inline constexpr std::chrono::seconds kProbeLimit{5};

// Resolves the address and tries a TCP connection within the limit, then
// closes it. Kind timeout for no answer, connectionFailed (the socket error
// as detail) for a failure.
Result<void> probe_reachable(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds limit = kProbeLimit);

Result<OpenedConnection> open_connection(const EngineSetups& engines, const ConnectionConfig& config,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& ssh_secret,
                                         std::optional<std::string> stored_host_key,
                                         const TunnelOptions& tunnel_options = ssh_client_config());

}  // namespace pelmar

/*
 * Turns a saved profile into a live connection in fixed steps, each of which ends the call on
 * failure. The address starts as the profile's host and port, is rewritten by the engine's
 * resolver, and is replaced by the tunnel's local end when there is a tunnel. The probe and the
 * connect parameters both use that final address, so the engine is only started on an address that
 * has just accepted a connection, SQLite aside.
 */
#include "connect/open_connection.hpp"

#include <fmt/format.h>

#include "tunnel/tcp_connect.hpp"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;

// An IPv6 literal is bracketed so that the port stays readable.
std::string address_text(const std::string& host, std::uint16_t port) {
  // A colon in the host is the test for IPv6: "::1" with 5432 gives "[::1]:5432", while "db1"
  // gives "db1:5432".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Rounds down but never below 1, so that a message doesn't say "0s": 5000 ms gives 5, 1900 ms
// gives 1 and 200 ms also gives 1.
long long whole_seconds(std::chrono::milliseconds limit) {
  return std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

Result<TunnelHandle> open_profile_tunnel(const SshConfig& ssh, const std::optional<std::string>& ssh_secret,
                                         std::optional<std::string> stored_host_key, const ServerAddress& target,
                                         const TunnelOptions& options) {
  TunnelRequest request{choose_ssh_auth(ssh, ssh_secret),
                        std::move(stored_host_key),
                        ssh.host,
                        ssh.port,
                        ssh.username,
                        target.host,
                        target.port};
  return open_tunnel(request, options);
}

}  // namespace

std::uint16_t default_port(Engine engine) {
  switch (engine) {
    case Engine::mysql: return 3306;
    case Engine::postgres: return 5432;
    case Engine::sqlite: return 0;
    case Engine::redis: return 6379;
    case Engine::mssql: return 1433;
  }
  return 0;
}

Result<void> probe_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  // The limit becomes a deadline on the steady clock, which changes to the system time don't move.
  auto connected = tcp_connect(host, port, Clock::now() + limit);
  if (connected) return {};
  const std::string address = address_text(host, port);
  if (connected.error().timed_out) {
    return fail(AppError::timeout(
        fmt::format("No response from {} within {}s — check the host and port, and that the server is reachable.",
                    address, whole_seconds(limit))));
  }
  AppError error = AppError::connection_failed(
      fmt::format("Can't reach the server at {} — check the host and port, and that the server is running.", address));
  error.detail = std::move(connected).error().text;
  return fail(std::move(error));
}

Result<OpenedConnection> open_connection(const EngineSetups& engines, const ConnectionConfig& config,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& ssh_secret,
                                         std::optional<std::string> stored_host_key,
                                         const TunnelOptions& tunnel_options) {
  const bool sqlite = config.engine == Engine::sqlite;
  const bool tunnelled = config.ssh.has_value() && !sqlite;
  // Defaults are filled in before the resolver runs, so it can't tell a missing port from a typed
  // default.
  ServerAddress given{config.host.value_or("127.0.0.1"), config.port.value_or(default_port(config.engine))};
  auto address = engines.resolve_address(config.engine, std::move(given), tunnelled);
  if (!address) return fail(std::move(address).error());

  // Declared before the connection so that, on an early return, locals are destroyed in reverse
  // order and the tunnel goes last.
  std::optional<TunnelHandle> tunnel;
  if (tunnelled) {
    auto opened = open_profile_tunnel(*config.ssh, ssh_secret, std::move(stored_host_key), *address, tunnel_options);
    if (!opened) return fail(std::move(opened).error());
    // The tunnel was given the real target, so everything after this talks to its local end. The
    // port is read before the handle is moved from.
    address = ServerAddress{"127.0.0.1", opened->local_port()};
    tunnel.emplace(std::move(*opened));
  }
  if (!sqlite) {
    if (auto reachable = probe_reachable(address->host, address->port); !reachable) {
      return fail(std::move(reachable).error());
    }
  }
  const ConnectParams params = build_connect_params(config, password, address->host, address->port);
  auto connection = engines.set_up(params);
  if (!connection) return fail(std::move(connection).error());
  return OpenedConnection{std::move(tunnel), std::move(*connection)};
}

}  // namespace pelmar

// What one connect attempt hands an engine's set-up: the saved profile as the
// connect really uses it (host and port after the SSH tunnel, TLS paths
// resolved, per-engine TLS defaults filled in), with the password beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/connection_settings.hpp"

namespace pelmar {

// The profile's TlsConfig after resolution: blank paths dropped, "~" expanded.
struct TlsSettings {
  TlsMode mode = TlsMode::disable;
  std::optional<std::string> ca_path;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  bool trust_server_certificate = false;
};

inline constexpr std::string_view kApplicationName = "Pelmar";

struct ConnectParams {
  SessionDefaults session_defaults;
  std::string host;
  std::string user_name;
  std::string database;  // for SQLite the file path
  std::optional<std::string> password;
  TlsSettings tls;
  std::string application_name{kApplicationName};
  std::uint16_t port = 0;
  bool read_only = false;
  Engine engine = Engine::postgres;
};

// The ConnectParams of one attempt; `host` and `port` are the ones the connect
// uses (127.0.0.1 and the tunnel's local port when tunnelled).
ConnectParams build_connect_params(const ConnectionConfig& config, const std::optional<std::string>& password,
                                   std::string host, std::uint16_t port);
TlsSettings resolve_tls_paths(const TlsConfig& tls);
// Checks the TLS files before a client is handed them; kind connectionFailed.
Result<void> read_tls_files(const TlsSettings& tls);
// A short hint for a failed connect, keeping the client's text as the detail.
AppError connect_error_hint(AppError error);

}  // namespace pelmar

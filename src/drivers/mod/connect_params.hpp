// What one connect attempt hands an engine's set-up: the saved profile as the
// connect really uses it (host and port after the SSH tunnel, TLS paths
// resolved, per-engine TLS defaults filled in), with the password beside it.
// The connecting step builds it and has checked the TLS files before an
// engine sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace pelmar

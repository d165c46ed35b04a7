// The connecting step's side of ConnectParams: building them from a saved
// profile, checking the TLS files and wording a failed connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drivers/mod/connect_params.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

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

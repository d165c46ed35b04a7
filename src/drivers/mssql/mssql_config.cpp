/*
 * Turns connect parameters into the client configuration and the lock-timeout statement, with no
 * I/O or shared state. The TLS mode gives the encryption level, while trust is settled separately:
 * accepting any certificate wins over a CA file, and system roots remain when neither is set. The
 * configuration leaves here without a settings-file section, which connect_mssql attaches later.
 */
#include "drivers/mssql/mssql_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "drivers/mod/connect_params.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

MssqlEncryption encryption_for(TlsMode mode) {
  switch (mode) {
    case TlsMode::disable: return MssqlEncryption::off;
    case TlsMode::prefer: return MssqlEncryption::on;
    case TlsMode::require:
    case TlsMode::verify_ca:
    case TlsMode::verify_full: return MssqlEncryption::required;
  }
  // Reached only by a value outside the enumerators, which then gets the strictest level.
  return MssqlEncryption::required;
}

// The text after the last dot of the file name; none for ".pem" alone.
std::optional<std::string> file_extension(std::string_view path) {
  // Both separators count, so a dot in a folder name is not taken for an extension: "C:\a.b\ca"
  // gives the name "ca" and no extension.
  std::size_t name_start = path.find_last_of("/\\");
  std::string_view name = name_start == std::string_view::npos ? path : path.substr(name_start + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lowered(name.substr(dot + 1));
}

}  // namespace

Result<MssqlClientConfig> build_mssql_config(const ConnectParams& params) {
  MssqlClientConfig config;
  config.host = params.host;
  config.port = params.port;
  config.user_name = params.user_name;
  config.password = params.password.value_or("");
  if (!params.database.empty()) config.database = params.database;
  config.application_name = params.application_name;
  config.encryption = encryption_for(params.tls.mode);
  // When any certificate is accepted, a CA path is neither checked nor copied, so a wrong
  // extension doesn't fail the connection.
  if (params.tls.trust_server_certificate) {
    config.trust = MssqlTrust::all;
  } else if (params.tls.ca_path) {
    auto extension = file_extension(*params.tls.ca_path);
    if (!extension || !is_one_of(*extension, {"pem", "crt", "der"})) {
      return fail(AppError::connection_failed(fmt::format(
          "TLS: SQL Server needs the CA certificate as a .pem, .crt or .der file — {}", *params.tls.ca_path)));
    }
    config.trust = MssqlTrust::ca_file;
    config.ca_path = params.tls.ca_path;
  }
  return config;
}

std::optional<std::string> mssql_lock_timeout_statement(const SessionDefaults& defaults) {
  if (!defaults.lock_timeout_ms || *defaults.lock_timeout_ms == 0) return std::nullopt;
  // Compared in 64 bits before the cut: 5000 stays 5000, and 3000000000 becomes 2147483647.
  const std::uint64_t capped = std::min<std::uint64_t>(*defaults.lock_timeout_ms, INT32_MAX);
  return fmt::format("SET LOCK_TIMEOUT {}", capped);
}

}  // namespace pelmar

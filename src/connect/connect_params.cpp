#include "connect/connect_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "helpers/paths.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> resolve_tls_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string_view trimmed = trim_ascii_space(*path);
  if (trimmed.empty()) return std::nullopt;
  return expand_home(fs::path(std::string(trimmed))).string();
}

// The TLS settings of a profile without a `tls` block.
TlsSettings default_tls(Engine engine, bool is_production) {
  TlsSettings tls;
  switch (engine) {
    case Engine::mysql:
    case Engine::postgres: tls.mode = TlsMode::prefer; break;
    case Engine::sqlite:
    case Engine::redis: tls.mode = TlsMode::disable; break;
    case Engine::mssql:
      tls.mode = TlsMode::require;
      tls.trust_server_certificate = !is_production;
      break;
  }
  return tls;
}

AppError tls_file_error(std::string message) { return AppError::connection_failed(std::move(message)); }

// A file system error while testing counts as "can't read".
bool names_a_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::path(path), error) && !error;
}

// One row of the hint table: any alternative selects it; an alternative is
// a list of texts that must all occur.
struct HintRow {
  std::vector<std::vector<std::string_view>> alternatives;
  std::string_view hint;
};

const std::vector<HintRow>& hint_rows() {
  static const std::vector<HintRow> rows{
      {{{"notvalidforname"}, {"not valid for name"}, {"hostname mismatch"}},
       "The server's TLS certificate doesn't name this host — connect with a name in the certificate, or use Verify "
       "CA."},
      {{{"expired", "cert"}}, "The server's TLS certificate has expired."},
      {{{"unknownissuer"},
        {"unknown issuer"},
        {"invalid peer certificate"},
        {"certificate verify failed"},
        {"self signed certificate"},
        {"self-signed"}},
       "The server's TLS certificate isn't trusted — choose its CA file in the TLS settings (SQL Server: or turn on "
       "Trust server certificate for a server you control)."},
      {{{"insecure transport"},
        {"pg_hba.conf", "no encryption"},
        {"ssl connection is required"},
        {"requires ssl"},
        {"requires tls"}},
       "The server requires TLS — set TLS to Require or a Verify mode."},
      {{{"does not support ssl"}, {"does not support tls"}, {"server does not support encryption"}},
       "The server doesn't offer TLS — set TLS to Prefer or Off, or enable TLS on the server."},
      {{{"login failed"}, {"access denied"}, {"password authentication failed"}, {"28p01"}},
       "Login failed — check the username and password."},
      {{{"cannot open database"}, {"unknown database"}, {"database", "does not exist"}},
       "That database doesn't exist, or this user can't access it — check the database name."},
      {{{"refused"}, {"os error 61"}, {"connection reset"}},
       "Can't reach the server — check the host and port, and that the server is running."},
      {{{"lookup address"},
        {"nodename nor servname"},
        {"name or service not known"},
        {"failed to lookup"},
        {"no such host"}},
       "Can't find that host — check the host name."},
      {{{"timed out"}, {"timeout"}},
       "The server didn't respond in time — check the host and port, and that the server is reachable."},
  };
  return rows;
}

bool row_matches(const HintRow& row, std::string_view lowered) {
  return std::any_of(row.alternatives.begin(), row.alternatives.end(), [&](const auto& texts) {
    return std::all_of(texts.begin(), texts.end(),
                       [&](std::string_view text) { return lowered.find(text) != std::string_view::npos; });
  });
}

}  // namespace

TlsSettings resolve_tls_paths(const TlsConfig& tls) {
  TlsSettings settings;
  settings.mode = tls.mode;
  settings.ca_path = resolve_tls_path(tls.ca_path);
  settings.client_cert_path = resolve_tls_path(tls.client_cert_path);
  settings.client_key_path = resolve_tls_path(tls.client_key_path);
  settings.trust_server_certificate = tls.trust_server_certificate;
  return settings;
}

ConnectParams build_connect_params(const ConnectionConfig& config, const std::optional<std::string>& password,
                                   std::string host, std::uint16_t port) {
  ConnectParams params;
  params.session_defaults = config.session_defaults;
  params.host = std::move(host);
  // Redis without TLS settings logs in with the password alone.
  const bool user_name_used = config.engine != Engine::redis || config.tls.has_value();
  params.user_name = user_name_used ? config.username.value_or("") : std::string();
  params.database = config.database.value_or("");
  params.password = password;
  params.tls = config.tls ? resolve_tls_paths(*config.tls) : default_tls(config.engine, config.is_production);
  params.port = port;
  params.read_only = config.read_only;
  params.engine = config.engine;
  return params;
}

Result<void> read_tls_files(const TlsSettings& tls) {
  const std::array<std::pair<const std::optional<std::string>*, std::string_view>, 3> files{{
      {&tls.ca_path, "CA file"},
      {&tls.client_cert_path, "client certificate"},
      {&tls.client_key_path, "client key"},
  }};
  for (const auto& [path, label] : files) {
    if (*path && !names_a_file(**path)) {
      return fail(tls_file_error(
          fmt::format("TLS: can't read the {} {} — check the path in the connection's TLS settings.", label, **path)));
    }
  }
  if (tls.client_cert_path.has_value() != tls.client_key_path.has_value()) {
    return fail(tls_file_error("TLS: a client certificate needs both the certificate and its key file."));
  }
  if (tls.client_key_path) {
    auto key_text = atomic_file::detail::read_utf8_file(*tls.client_key_path);
    if (key_text && key_text->has_value() && (*key_text)->find("ENCRYPTED") != std::string::npos) {
      return fail(tls_file_error(fmt::format(
          "TLS: the client key {} is encrypted. Pelmar needs an unencrypted PEM key (e.g. `openssl pkey -in key.pem "
          "-out key-plain.pem`).",
          *tls.client_key_path)));
    }
  }
  return {};
}

AppError connect_error_hint(AppError error) {
  const std::string lowered = ascii_lowered(error.message);
  for (const HintRow& row : hint_rows()) {
    if (!row_matches(row, lowered)) continue;
    AppError hinted = AppError::connection_failed(std::string(row.hint));
    hinted.detail = std::move(error.message);
    hinted.db = std::move(error.db);
    return hinted;
  }
  return error;
}

}  // namespace pelmar

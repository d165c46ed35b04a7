// The SSH tunnel, TLS and session settings of a saved connection. No secret is ever a
// field of these records: passwords live in the credential store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record_fields.hpp"

namespace pelmar {

enum class SshAuthKind { password, key, agent };
constexpr auto enum_names(SshAuthKind) { return std::array<std::string_view, 3>{"password", "key", "agent"}; }

// The array form needs host, port, username and keyPath; the last three may
// be left off, so they are "defaulted" optionals (null still reads as none).
struct SshConfig {
  std::string host;
  std::uint16_t port = 0;  // no default: the connection form fills in 22
  std::string username;
  std::optional<std::string> key_path;
  std::optional<SshAuthKind> auth;
  std::optional<std::string> host_alias;
  std::optional<std::string> proxy_jump;

  static constexpr std::string_view kRecordName = "SshConfig";
  static constexpr auto record_fields() {
    return std::tuple{record::required("host", &SshConfig::host),
                      record::required("port", &SshConfig::port),
                      record::required("username", &SshConfig::username),
                      record::optional("keyPath", &SshConfig::key_path),
                      record::defaulted("auth", &SshConfig::auth),
                      record::defaulted("hostAlias", &SshConfig::host_alias),
                      record::defaulted("proxyJump", &SshConfig::proxy_jump)};
  }
  bool operator==(const SshConfig&) const = default;
};

enum class TlsMode { disable, prefer, require, verify_ca, verify_full };
constexpr auto enum_names(TlsMode) {
  return std::array<std::string_view, 5>{"disable", "prefer", "require", "verify-ca", "verify-full"};
}

// Every key may be missing; an empty object is mode "prefer" and nothing else.
struct TlsConfig {
  TlsMode mode = TlsMode::prefer;
  std::optional<std::string> ca_path;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  bool trust_server_certificate = false;

  static constexpr std::string_view kRecordName = "TlsConfig";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("mode", &TlsConfig::mode), record::defaulted("caPath", &TlsConfig::ca_path),
                      record::defaulted("clientCertPath", &TlsConfig::client_cert_path),
                      record::defaulted("clientKeyPath", &TlsConfig::client_key_path),
                      record::defaulted("trustServerCertificate", &TlsConfig::trust_server_certificate)};
  }
  bool operator==(const TlsConfig&) const = default;
};

// The time limits every session of the connection starts with; none leaves
// the server's own default, and 0 is a limit like any other.
struct SessionDefaults {
  std::optional<std::uint64_t> statement_timeout_ms;
  std::optional<std::uint64_t> lock_timeout_ms;

  static constexpr std::string_view kRecordName = "SessionDefaults";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("statementTimeoutMs", &SessionDefaults::statement_timeout_ms),
                      record::defaulted("lockTimeoutMs", &SessionDefaults::lock_timeout_ms)};
  }
  bool operator==(const SessionDefaults&) const = default;
};

}  // namespace pelmar

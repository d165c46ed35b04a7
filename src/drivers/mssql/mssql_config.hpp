// What the SQL Server client connects with, made from the connect
// parameters: login, database, application name, PRELOGIN encryption level
// and certificate trust; and the statement every new connection runs first.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors/app_error.hpp"

namespace pelmar {

struct ConnectParams;
struct SessionDefaults;
class MssqlConfSection;

// PRELOGIN ENCRYPTION values (MS-TDS).
enum class MssqlEncryption : std::uint8_t { off = 0x00, on = 0x01, required = 0x03 };
enum class MssqlTrust : std::uint8_t { all, ca_file, system_roots };

struct MssqlClientConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::string application_name;
  MssqlEncryption encryption = MssqlEncryption::off;
  MssqlTrust trust = MssqlTrust::system_roots;
  std::optional<std::string> ca_path;  // with trust ca_file
  std::string user_name;
  std::string password;
  // The settings-file section that carries host, port, encryption and trust
  // to DB-Library; without one the client connects to host:port unencrypted.
  std::shared_ptr<const MssqlConfSection> section;
};

// Refuses a CA file that is not .pem, .crt or .der (kind connectionFailed).
Result<MssqlClientConfig> build_mssql_config(const ConnectParams& params);

// "SET LOCK_TIMEOUT {ms}" when the lock timeout is set and not 0; capped at
// the largest 32-bit signed value.
std::optional<std::string> mssql_lock_timeout_statement(const SessionDefaults& defaults);

}  // namespace pelmar

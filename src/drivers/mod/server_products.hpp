// The product behind a server that speaks one of the engines' protocols
// (Redshift and CockroachDB as PostgreSQL, MariaDB as MySQL, Azure SQL as
// SQL Server, Valkey as Redis), its version number and the text shown to the
// user, from the raw answers each engine reads; and version comparisons.
// Pure text functions that never fail.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmar {

struct ServerVersion;

struct VersionNumbers {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionNumbers&) const = default;
};

// SHOW server_version and SELECT version().
ServerVersion detect_pg_product(std::string_view server_version, std::string_view version_string);
// VERSION() and @@version_comment.
ServerVersion detect_mysql_product(std::string_view version, std::string_view version_comment);
// SERVERPROPERTY ProductVersion, Edition, ProductLevel and EngineEdition.
ServerVersion detect_mssql_product(std::string_view product_version, std::string_view edition,
                                   std::string_view product_level, std::int64_t engine_edition);
// The text of INFO server.
ServerVersion detect_redis_product(std::string_view info_text);

// The first three numbers of the leading digits-and-dots run of `version`;
// a missing, empty or overflowing piece reads as 0.
VersionNumbers parse_version(const ServerVersion& server_version);
// False for an empty version; otherwise compares (major, minor, patch).
bool server_version_at_least(const ServerVersion& server_version, std::uint32_t major, std::uint32_t minor,
                             std::uint32_t patch);

}  // namespace pelmar

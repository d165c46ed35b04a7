// The saved connection profile (ConnectionConfig), its enumerations, the
// envelope of the connections export file and the items of an import
// preview. The profile never holds a secret: passwords and SSH secrets live
// in the credential store, and a `password` key sent inside a profile is an
// unknown key that the reader drops.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/assistant_profile.hpp"
#include "records/connection_settings.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

enum class Engine { mysql, postgres, sqlite, redis, mssql };
constexpr auto enum_names(Engine) {
  return std::array<std::string_view, 5>{"mysql", "postgres", "sqlite", "redis", "mssql"};
}
// "PostgreSQL", "MySQL", "SQLite", "Redis", "SQL Server".
std::string_view engine_display_name(Engine engine);

enum class EnvColor { gray, blue, green, amber, red };
constexpr auto enum_names(EnvColor) { return std::array<std::string_view, 5>{"gray", "blue", "green", "amber", "red"}; }

// What outside agents may do through the MCP server; each level includes the
// one before it.
enum class McpAccess { off, read, write, remove, full };
constexpr auto enum_names(McpAccess) {
  return std::array<std::string_view, 5>{"off", "read", "write", "delete", "full"};
}

// The array form needs the first nine positions (optional ones included);
// the later seven may be left off, so they are "defaulted".
struct ConnectionConfig {
  std::string id;
  std::string name;
  Engine engine = Engine::postgres;
  EnvColor color = EnvColor::gray;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> database;  // for SQLite the database file's path
  bool is_production = false;
  bool read_only = false;
  McpAccess mcp_access = McpAccess::read;
  std::optional<SshConfig> ssh;
  AssistantProfile assistant;
  std::optional<TlsConfig> tls;
  SessionDefaults session_defaults;
  bool mcp_allow_production_writes = false;

  static constexpr std::string_view kRecordName = "ConnectionConfig";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &ConnectionConfig::id),
                      record::required("name", &ConnectionConfig::name),
                      record::required("engine", &ConnectionConfig::engine),
                      record::required("color", &ConnectionConfig::color),
                      record::optional("host", &ConnectionConfig::host),
                      record::optional("port", &ConnectionConfig::port),
                      record::optional("username", &ConnectionConfig::username),
                      record::optional("database", &ConnectionConfig::database),
                      record::required("isProduction", &ConnectionConfig::is_production),
                      record::defaulted("readOnly", &ConnectionConfig::read_only),
                      record::defaulted("mcpAccess", &ConnectionConfig::mcp_access),
                      record::defaulted("ssh", &ConnectionConfig::ssh),
                      record::defaulted("assistant", &ConnectionConfig::assistant),
                      record::defaulted("tls", &ConnectionConfig::tls),
                      record::defaulted("sessionDefaults", &ConnectionConfig::session_defaults),
                      record::defaulted("mcpAllowProductionWrites", &ConnectionConfig::mcp_allow_production_writes)};
  }
  bool operator==(const ConnectionConfig&) const = default;
};

// An independent copy of a saved profile, none for none.
inline std::optional<ConnectionConfig> clone_connection_config(const ConnectionConfig* saved) {
  if (saved == nullptr) return std::nullopt;
  return *saved;
}

// One connection offered by an import preview (written only).
struct ConnectionImportItem {
  ConnectionConfig config;
  std::optional<std::string> original_id;  // set when the file's id was in use or unusable
  bool name_taken = false;
  std::vector<std::string> resets;
  std::vector<std::string> repick;

  static constexpr std::string_view kRecordName = "ConnectionImportItem";
  static constexpr auto record_fields() {
    return std::tuple{record::required("config", &ConnectionImportItem::config),
                      record::optional("originalId", &ConnectionImportItem::original_id),
                      record::required("nameTaken", &ConnectionImportItem::name_taken),
                      record::required("resets", &ConnectionImportItem::resets),
                      record::required("repick", &ConnectionImportItem::repick)};
  }
  bool operator==(const ConnectionImportItem&) const = default;
};

// The answer of preview_connection_import (written only).
struct ConnectionImportPreview {
  std::string token;
  std::vector<ConnectionImportItem> items;
  std::vector<std::string> skipped;

  static constexpr std::string_view kRecordName = "ConnectionImportPreview";
  static constexpr auto record_fields() {
    return std::tuple{record::required("token", &ConnectionImportPreview::token),
                      record::required("items", &ConnectionImportPreview::items),
                      record::required("skipped", &ConnectionImportPreview::skipped)};
  }
  bool operator==(const ConnectionImportPreview&) const = default;
};

// The envelope of the connections export file. The entries stay unread JSON
// values: the import preview reads each one itself, leniently.
struct ConnectionsFile {
  std::string format;
  std::uint32_t version = 0;
  std::optional<std::string> exported_at;
  std::vector<nlohmann::json> connections;

  static constexpr std::string_view kRecordName = "ConnectionsFile";
  static constexpr auto record_fields() {
    return std::tuple{record::required("format", &ConnectionsFile::format),
                      record::required("version", &ConnectionsFile::version),
                      record::optional("exportedAt", &ConnectionsFile::exported_at),
                      record::required("connections", &ConnectionsFile::connections)};
  }
  bool operator==(const ConnectionsFile&) const = default;
};

}  // namespace pelmar

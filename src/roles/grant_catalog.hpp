// The grant catalog: one snapshot of the principals, memberships, table
// owners and recorded permissions of a connected database, read in one pass
// on a session the caller has placed in a read-only transaction, used by one
// listing and dropped. Nothing here writes to the server or caches anything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/app_error.hpp"
#include "records/server_records.hpp"

namespace pelmar {

class SqlSession;
enum class Engine;
struct TableInfo;

inline constexpr std::string_view kSqliteRolesNote =
    "SQLite has no users, roles or grants: whoever can open the file can do everything.";
inline constexpr std::string_view kRedisRolesNote =
    "Redis access is set with ACLs (ACL LIST in the console); there are no table grants.";

namespace grant_object {
struct Global {
  bool operator==(const Global&) const = default;
};
struct Database {
  std::string name;  // on MySQL possibly a pattern, as stored
  bool operator==(const Database&) const = default;
};
struct Schema {
  std::string name;
  bool operator==(const Schema&) const = default;
};
struct Table {
  std::string name;
  std::optional<std::string> schema;
  bool operator==(const Table&) const = default;
};
struct Column {
  std::string table;
  std::string column;
  std::optional<std::string> schema;
  bool operator==(const Column&) const = default;
};
}  // namespace grant_object

using GrantObject = std::variant<grant_object::Global, grant_object::Database, grant_object::Schema,
                                 grant_object::Table, grant_object::Column>;

struct Grant {
  std::string principal;  // the grantee as the server spells it
  std::string privilege;
  GrantObject object;
  bool grantable = false;
  bool denied = false;  // SQL Server DENY; never grantable
  bool operator==(const Grant&) const = default;
};

struct GrantCatalog {
  std::vector<Principal> principals;
  std::vector<Grant> grants;
  std::vector<std::string> notes;  // MySQL only
  std::optional<std::string> database;
  std::optional<std::string> public_role;  // the role everyone belongs to
  // Keyed by (lower-case schema, lower-case table); the owner as spelled.
  std::map<std::pair<std::string, std::string>, std::string> owners;
  // Built-in roles whose membership implies table privileges, by lower-case name.
  std::map<std::string, std::vector<std::string>> implied_privileges;
};

// The note that refuses an engine without grants, or none.
std::optional<std::string_view> roles_unavailable_note(Engine engine);

// Runs the engine's catalog statements one after another on the session;
// the first failing statement's error ends the load (MySQL: see below).
// `table` narrows only the PostgreSQL permission rows.
Result<GrantCatalog> load_grant_catalog(SqlSession& session, Engine engine, const TableInfo* table = nullptr);
// MySQL and MariaDB: an unreadable mysql.user becomes a note, an unreadable
// mysql.role_edges is skipped; the information_schema reads must succeed.
Result<GrantCatalog> load_mysql_grant_catalog(SqlSession& session);

// The table as a PostgreSQL regclass text: schema ("public" when absent) and
// name, each double-quoted, joined by a dot.
std::string qualify_default_schema(const TableInfo& table);
// The non-empty pieces of a comma-separated list, untrimmed.
std::vector<std::string> split_role_list(std::string_view text);
// An information_schema GRANTEE ('user'@'host') as an account name user@host.
std::string normalize_mysql_grantee(std::string_view text);

}  // namespace pelmar

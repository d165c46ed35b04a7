// The grant listings: the principals, who holds which privilege on one table
// and why, and everything one principal holds, each computed from a fresh
// grant catalog loaded on the caller's read-only session; and the text rows
// of the assistant's grant tool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/server_records.hpp"

namespace pelmar {

class SqlSession;
enum class Engine;
struct GrantCatalog;

// PostgreSQL's own verdict per (lower-case role, privilege).
using EffectivePrivileges = std::map<std::pair<std::string, std::string>, bool>;

Result<std::vector<Principal>> read_principals(SqlSession& session, Engine engine);
Result<ObjectGrantsReply> read_object_grants(SqlSession& session, Engine engine, const TableInfo& table);
Result<PrincipalGrantsReply> read_principal_grants(SqlSession& session, Engine engine, std::string_view name);

// One row per principal and privilege that a reason (or, with `effective`,
// the server) gives, grouped by principal in catalog order.
std::vector<GrantRow> object_grant_rows(const GrantCatalog& catalog, const std::optional<std::string>& schema,
                                        std::string_view table, const EffectivePrivileges* effective);
// Every recorded grant of the principal and of the roles it reaches, its
// built-in roles, its ownerships, and ALL on everything for a superuser.
std::vector<GrantRow> principal_grant_rows(const GrantCatalog& catalog, std::string_view name);

// "schema.name", or the name alone when the schema is absent or empty.
std::string table_text(const TableInfo& table);

// The assistant's text forms of listing rows, one per item in order.
std::vector<std::vector<std::string>> describe_denied_grant(const std::vector<GrantRow>& rows);
std::vector<std::string> describe_grant_row(const std::vector<GrantRow>& rows);
struct PrincipalCells {
  std::string name;
  std::string kind;
  bool can_login = false;
  bool superuser = false;
  std::string member_of;
  bool operator==(const PrincipalCells&) const = default;
};
std::vector<PrincipalCells> describe_grant_rows(const std::vector<Principal>& principals);
std::vector<std::string> describe_principal_row(const std::vector<Principal>& principals);

}  // namespace pelmar

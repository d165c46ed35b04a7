/*
 * Turns a grant catalog into rows that say who may do what and why, and those rows into text. The
 * read functions load the catalog first, return its error if that fails, and pass the result to
 * row builders that work in memory. Rows for one table come from asking derive_grant_reason about
 * each principal and listed privilege; rows for one principal come from walking
 * membership_closure. For a table on PostgreSQL the server is asked as well, and its verdict is
 * weighed before the reason. The describe functions only reshape finished rows or principals.
 */
#include "roles/grant_listings.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <variant>

#include "drivers/catalog/catalog_queries.hpp"
#include "records/connection_config.hpp"
#include "roles/grant_catalog.hpp"
#include "roles/grant_reasoning.hpp"
#include "roles/grant_script.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// This order is the order of a principal's rows in object_grant_rows. The PostgreSQL query asks
// about the first seven only, so ALTER and CONTROL can appear only in a listing made without
// effective privileges.
constexpr std::string_view kListedPrivileges[] = {"SELECT",     "INSERT",  "UPDATE", "DELETE", "TRUNCATE",
                                                  "REFERENCES", "TRIGGER", "ALTER",  "CONTROL"};

// to_regclass gives NULL for a name that resolves to nothing instead of raising an error, and the
// WHERE clause then leaves no rows. That is how read_effective_privileges tells a missing table
// from one on which a role holds nothing, which still yields rows with false.
constexpr std::string_view kPgEffectivePrivileges =
    "SELECT r.rolname::text, p.priv, has_table_privilege(r.oid, to_regclass($1), p.priv) FROM pg_roles r CROSS "
    "JOIN (VALUES ('SELECT'),('INSERT'),('UPDATE'),('DELETE'),('TRUNCATE'),('REFERENCES'),('TRIGGER')) p(priv) "
    "WHERE to_regclass($1) IS NOT NULL";

Result<EffectivePrivileges> read_effective_privileges(SqlSession& session, const TableInfo& table) {
  auto rows = catalog_rows(session, kPgEffectivePrivileges, {ParamValue(qualify_default_schema(table))});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return fail(AppError::query("table " + table_text(table) + " not found"));
  EffectivePrivileges effective;
  for (const ResultRow& row : *rows) {
    // The role is lower-cased because object_row looks it up that way; the privilege keeps the
    // spelling of the query's VALUES list, which kListedPrivileges shares.
    effective[{unicode_lower(json_as_text(cell_at(row, 0)).value_or("")), json_as_text(cell_at(row, 1)).value_or("")}] =
        json_as_bool(cell_at(row, 2));
  }
  return effective;
}

// Decides whether one principal and privilege get a row. Without `effective` the catalog's reason
// decides alone. With it, a pair the server did not report gives no row, a true verdict gives one
// even without a reason, and a false verdict drops the row unless the reason is a DENY. A recorded
// INSERT with a false verdict therefore disappears, while an UPDATE with a true verdict and no
// reason is listed as inherited.
std::optional<GrantRow> object_row(const std::optional<GrantReason>& reason, const EffectivePrivileges* effective,
                                   const std::string& principal, std::string_view privilege,
                                   const std::string& object) {
  const bool denied = reason && reason->denied;
  if (effective != nullptr) {
    const auto verdict = effective->find({unicode_lower(principal), std::string(privilege)});
    if (verdict == effective->end()) return std::nullopt;
    if (verdict->second) {
      if (!reason)
        return GrantRow{principal, std::string(privilege), object, "inherited (the server says so)", false, false};
      return GrantRow{principal, std::string(privilege), object, reason->via, reason->grantable, false};
    }
    if (!denied) return std::nullopt;
  }
  if (!reason) return std::nullopt;
  if (denied) return GrantRow{principal, std::string(privilege), object, reason->via, false, true};
  return GrantRow{principal, std::string(privilege), object, reason->via, reason->grantable, false};
}

std::string qualified(const std::optional<std::string>& schema, const std::string& name) {
  return schema && !schema->empty() ? *schema + "." + name : name;
}

// The last branch takes column grants, as in "dbo.t (c)". Another alternative added to GrantObject
// would land there too, and compile only if it had schema, table and column members.
std::string listing_object_text(const GrantObject& object) {
  return std::visit(
      [](const auto& target) -> std::string {
        using Target = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<Target, grant_object::Global>)
          return "all databases";
        else if constexpr (std::is_same_v<Target, grant_object::Database>)
          return "database " + target.name;
        else if constexpr (std::is_same_v<Target, grant_object::Schema>)
          return "schema " + target.name;
        else if constexpr (std::is_same_v<Target, grant_object::Table>)
          return qualified(target.schema, target.name);
        else
          return qualified(target.schema, target.table) + " (" + target.column + ")";
      },
      object);
}

// The first match wins. The pointer leads into catalog.principals, so it is valid only while that
// vector stays unchanged.
const Principal* principal_named(const GrantCatalog& catalog, std::string_view name) {
  for (const Principal& principal : catalog.principals) {
    if (equals_ignoring_ascii_case(principal.name, name)) return &principal;
  }
  return nullptr;
}

// MySQL: the lines of SHOW GRANTS for an account name; none for a name
// without an at sign or when the server refuses.
std::vector<std::string> show_grants_lines(SqlSession& session, const std::string& account) {
  if (account.find('@') == std::string::npos) return {};
  const std::string sql = "SHOW GRANTS FOR " + quote_mysql_account(account);
  auto rows = catalog_rows(session, sql);
  // A refusal does not fail the reply: the catalog's rows still go out, just without statements.
  if (!rows) return {};
  std::vector<std::string> lines;
  for (const ResultRow& row : *rows) {
    if (auto line = json_as_text(cell_at(row, 0))) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

std::string table_text(const TableInfo& table) { return qualified(table.schema, table.name); }

std::vector<GrantRow> object_grant_rows(const GrantCatalog& catalog, const std::optional<std::string>& schema,
                                        std::string_view table, const EffectivePrivileges* effective) {
  const std::string object = qualified(schema, std::string(table));
  std::vector<GrantRow> rows;
  for (const Principal& principal : catalog.principals) {
    for (std::string_view privilege : kListedPrivileges) {
      // The membership closure is walked anew for each pair, so the work grows with the principals
      // times nine privileges.
      const auto reason = derive_grant_reason(catalog, principal.name, privilege, schema, table);
      if (auto row = object_row(reason, effective, principal.name, privilege, object)) rows.push_back(std::move(*row));
    }
  }
  return rows;
}

// For each closure entry, the name itself first, adds built-in privileges, then ownerships, then
// grants. The rows carry the name as it was asked for, whatever the catalog's spelling. Nothing
// cancels out here: a grant and a DENY on the same object are both listed, whereas
// derive_grant_reason lets the DENY win.
std::vector<GrantRow> principal_grant_rows(const GrantCatalog& catalog, std::string_view name_view) {
  const std::string name(name_view);
  std::vector<GrantRow> rows;
  if (const Principal* found = principal_named(catalog, name); found != nullptr && found->superuser) {
    rows.push_back(GrantRow{name, "ALL", "everything", "superuser", true, false});
  }
  for (const ClosureEntry& entry : membership_closure(catalog, name)) {
    // The lookup is by lower-case name, so the map's keys have to be lower case. Several implied
    // privileges are joined into one row.
    if (auto implied = catalog.implied_privileges.find(unicode_lower(entry.role));
        implied != catalog.implied_privileges.end()) {
      rows.push_back(GrantRow{name, join_texts(implied->second, ", "), "every table",
                              append_via_chain("member of " + entry.role, entry.path), false, false});
    }
    for (const auto& [key, owner] : catalog.owners) {
      if (!equals_ignoring_ascii_case(owner, entry.role)) continue;
      const std::string object = key.first.empty() ? key.second : key.first + "." + key.second;
      rows.push_back(GrantRow{name, "ALL", object, append_via_chain("owner", entry.path), true, false});
    }
    for (const Grant& grant : catalog.grants) {
      if (!equals_ignoring_ascii_case(grant.principal, entry.role)) continue;
      std::string word = "granted";
      // DENY is tested first, so a denial recorded for the everyone-role does not read as a grant.
      // membership_closure appends that role in the catalog's own spelling, which the exact
      // comparison below matches.
      if (grant.denied)
        word = "DENY";
      else if (catalog.public_role && entry.role == *catalog.public_role)
        word = "granted to PUBLIC";
      rows.push_back(GrantRow{name, grant.privilege, listing_object_text(grant.object),
                              append_via_chain(word, entry.path), grant.grantable, grant.denied});
    }
  }
  return rows;
}

Result<std::vector<Principal>> read_principals(SqlSession& session, Engine engine) {
  auto catalog = load_grant_catalog(session, engine);
  if (!catalog) return fail(std::move(catalog).error());
  return std::move(catalog->principals);
}

Result<ObjectGrantsReply> read_object_grants(SqlSession& session, Engine engine, const TableInfo& table) {
  auto catalog = load_grant_catalog(session, engine, &table);
  if (!catalog) return fail(std::move(catalog).error());
  // Stays empty on other engines, which leaves object_row to the reasons alone. On PostgreSQL a
  // failed read, a table not found included, fails the whole request instead of falling back to
  // the catalog.
  std::optional<EffectivePrivileges> effective;
  if (engine == Engine::postgres) {
    auto read = read_effective_privileges(session, table);
    if (!read) return fail(std::move(read).error());
    effective = std::move(*read);
  }
  // Braces evaluate their items left to right, so the rows are built before the notes are moved
  // out.
  return ObjectGrantsReply{table_text(table),
                           object_grant_rows(*catalog, table.schema, table.name, effective ? &*effective : nullptr),
                           std::move(catalog->notes)};
}

Result<PrincipalGrantsReply> read_principal_grants(SqlSession& session, Engine engine, std::string_view name) {
  auto catalog = load_grant_catalog(session, engine);
  if (!catalog) return fail(std::move(catalog).error());
  // Points into the catalog, which must therefore outlive it. Its name is used from here on, so
  // asking for "boss" when the catalog holds "Boss" gives rows named "Boss".
  const Principal* found = principal_named(*catalog, name);
  if (found == nullptr) return fail(AppError::query("no role or user named " + std::string(name)));
  std::vector<std::string> statements;
  if (engine == Engine::mysql) statements = show_grants_lines(session, found->name);
  return PrincipalGrantsReply{*found, principal_grant_rows(*catalog, found->name), std::move(statements),
                              std::move(catalog->notes)};
}

// Allowed rows are included too; the fourth cell is the reason, which a denial wraps as "DENIED
// (reason)".
std::vector<std::vector<std::string>> describe_denied_grant(const std::vector<GrantRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const GrantRow& row : rows) {
    cells.push_back({row.principal, row.privilege, row.object, row.denied ? "DENIED (" + row.via + ")" : row.via});
  }
  return cells;
}

// The object is left out of the sentence, so rows for different tables read alike.
std::vector<std::string> describe_grant_row(const std::vector<GrantRow>& rows) {
  std::vector<std::string> lines;
  for (const GrantRow& row : rows) {
    lines.push_back(row.denied ? row.principal + " is DENIED " + row.privilege + ": " + row.via
                               : row.principal + " can " + row.privilege + ": " + row.via);
  }
  return lines;
}

// Works on principals, not grant rows. The last cell stays empty for one without memberships,
// where describe_principal_row writes a dash.
std::vector<PrincipalCells> describe_grant_rows(const std::vector<Principal>& principals) {
  std::vector<PrincipalCells> cells;
  for (const Principal& principal : principals) {
    cells.push_back({principal.name, principal.kind, principal.can_login, principal.superuser,
                     join_texts(principal.member_of, ", ")});
  }
  return cells;
}

std::vector<std::string> describe_principal_row(const std::vector<Principal>& principals) {
  std::vector<std::string> lines;
  for (const Principal& principal : principals) {
    const std::string roles = principal.member_of.empty() ? "-" : join_texts(principal.member_of, ", ");
    lines.push_back(principal.name + " (" + principal.kind + (principal.can_login ? ", can log in" : "") +
                    (principal.superuser ? ", superuser" : "") + ") member of: " + roles);
  }
  return lines;
}

}  // namespace pelmar

/*
 * Builds a grant catalog by running fixed catalog statements and turning their rows into
 * principals, owners and grants. load_grant_catalog refuses SQLite and Redis, then picks the
 * PostgreSQL, SQL Server or MySQL loader. The two loaders defined here read the database name
 * first, then principals, then permissions, and a failed statement returns its error in place of a
 * partly filled catalog. Rows are read by column position, so a SELECT list and the function that
 * converts its rows must change together.
 */
#include "roles/grant_catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "drivers/catalog/catalog_queries.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kPgDatabase = "SELECT current_database()::text";
// Column order matters to pg_principal: 0 name, 1 login, 2 superuser, 3 inherit, 4 to 7 the
// attribute flags, 8 the roles this one is a direct member of. COALESCE gives a role without
// memberships an empty list instead of null.
constexpr std::string_view kPgRoles =
    "SELECT r.rolname::text, r.rolcanlogin, r.rolsuper, r.rolinherit, r.rolcreatedb, r.rolcreaterole, "
    "r.rolreplication, r.rolbypassrls, COALESCE((SELECT string_agg(g.rolname::text, ',' ORDER BY g.rolname) "
    "FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid WHERE m.member = r.oid), '') FROM pg_roles r "
    "ORDER BY r.rolname";
// Yields one row per access list entry. The LEFT JOIN on aclexplode keeps a relation whose relacl
// is null as a single row with a null privilege, so its owner is still reported. A grantee without
// a pg_roles row, as with grants to everyone, becomes 'PUBLIC'; since the null-privilege row also
// reads 'PUBLIC', only the privilege column tells the two apart. The text ends in AND and needs
// one of the two filters below.
constexpr std::string_view kPgPermissionsHead =
    "SELECT n.nspname::text, c.relname::text, pg_get_userbyid(c.relowner)::text, COALESCE(g.rolname::text, "
    "'PUBLIC'), a.privilege_type::text, a.is_grantable FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN LATERAL aclexplode(c.relacl) a ON true LEFT JOIN pg_roles g ON g.oid = a.grantee "
    "WHERE c.relkind IN ('r','v','m','p','f') AND ";
// to_regclass gives null for a name that doesn't resolve, so an absent table produces no rows
// rather than a failed statement.
constexpr std::string_view kPgOneTable = "c.oid = to_regclass($1)";
constexpr std::string_view kPgUserSchemas =
    "n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname NOT "
    "LIKE 'pg_temp%'";
constexpr std::string_view kPgPermissionsTail = " ORDER BY 1, 2 LIMIT 20000";

constexpr std::string_view kMssqlDatabase = "SELECT DB_NAME()";
// The subquery builds ",a,b" and STUFF removes the first comma, leaving "a,b" for split_role_list;
// a principal in no role gets null.
constexpr std::string_view kMssqlPrincipals =
    "SELECT p.name, p.type_desc, CAST(p.is_fixed_role AS int), STUFF((SELECT ',' + r.name FROM "
    "sys.database_role_members m JOIN sys.database_principals r ON r.principal_id = m.role_principal_id WHERE "
    "m.member_principal_id = p.principal_id ORDER BY r.name FOR XML PATH('')), 1, 1, '') FROM "
    "sys.database_principals p WHERE p.type IN ('S','U','G','R','E','X','C','K') AND p.name NOT IN "
    "('INFORMATION_SCHEMA','sys','guest') ORDER BY p.name";
// Class 0 is the database, 1 an object or one of its columns, 3 a schema. The last three columns
// are schema, object and column name; those that don't apply to the class stay null, and a column
// name is present only when minor_id is above 0.
constexpr std::string_view kMssqlPermissions =
    "SELECT pr.name, dp.class, dp.permission_name, dp.state, CASE dp.class WHEN 1 THEN "
    "OBJECT_SCHEMA_NAME(dp.major_id) WHEN 3 THEN SCHEMA_NAME(dp.major_id) END, CASE dp.class WHEN 1 THEN "
    "OBJECT_NAME(dp.major_id) END, CASE WHEN dp.class = 1 AND dp.minor_id > 0 THEN COL_NAME(dp.major_id, "
    "dp.minor_id) END FROM sys.database_permissions dp JOIN sys.database_principals pr ON pr.principal_id = "
    "dp.grantee_principal_id WHERE dp.class IN (0, 1, 3)";
// A table's own principal_id is null unless it was given a separate owner, so the schema's owner
// is the fallback.
constexpr std::string_view kMssqlOwners =
    "SELECT s.name, t.name, COALESCE(USER_NAME(t.principal_id), USER_NAME(s.principal_id)) FROM sys.tables t JOIN "
    "sys.schemas s ON s.schema_id = t.schema_id";

std::optional<std::string> first_value(const std::vector<ResultRow>& rows) {
  if (rows.empty()) return std::nullopt;
  return json_as_text(cell_at(rows.front(), 0));
}

// Both parts are folded to lower case, so a lookup in owners has to fold its schema and table the
// same way: "Sales", "Bare" is stored under "sales", "bare".
std::pair<std::string, std::string> owner_key(std::string_view schema, std::string_view table) {
  return {unicode_lower(schema), unicode_lower(table)};
}

Principal pg_principal(const ResultRow& row) {
  Principal principal;
  principal.name = text_or_empty(row, 0);
  const bool can_login = json_as_bool(cell_at(row, 1));
  // pg_ is reserved for the server's own roles; the test is exact-case.
  if (principal.name.starts_with("pg_"))
    principal.kind = "builtin";
  else
    principal.kind = can_login ? "user" : "role";
  // Indexes are columns of kPgRoles, and the order here is the order in which the words appear in
  // attributes.
  constexpr std::pair<std::size_t, std::string_view> kFlags[] = {
      {4, "CREATEDB"}, {5, "CREATEROLE"}, {6, "REPLICATION"}, {7, "BYPASSRLS"}};
  for (const auto& [index, word] : kFlags) {
    if (json_as_bool(cell_at(row, index))) principal.attributes.emplace_back(word);
  }
  // Inheriting is PostgreSQL's default, so the word is added only when the flag is off.
  if (!json_as_bool(cell_at(row, 3))) principal.attributes.emplace_back("NOINHERIT");
  principal.can_login = can_login;
  principal.superuser = json_as_bool(cell_at(row, 2));
  principal.member_of = split_role_list(text_or_empty(row, 8));
  return principal;
}

// Records the owner before looking at the privilege, so a relation that yields no grant still gets
// its owner. Several rows for one relation write the same owner again. The names are moved into
// the grant last, after owner_key has read them.
void add_pg_permission(GrantCatalog& catalog, const ResultRow& row) {
  std::string schema = text_or_empty(row, 0);
  std::string table = text_or_empty(row, 1);
  if (auto owner = json_as_text(cell_at(row, 2))) catalog.owners[owner_key(schema, table)] = std::move(*owner);
  // A relation without an access list: only its owner's privileges apply.
  auto privilege = json_as_text(cell_at(row, 4));
  if (!privilege) return;
  catalog.grants.push_back(Grant{json_as_text(cell_at(row, 3)).value_or("PUBLIC"), std::move(*privilege),
                                 grant_object::Table{std::move(table), std::move(schema)},
                                 json_as_bool(cell_at(row, 5)), false});
}

Result<GrantCatalog> load_postgres_grant_catalog(SqlSession& session, const TableInfo* table) {
  GrantCatalog catalog;
  catalog.public_role = "PUBLIC";
  catalog.implied_privileges = {{"pg_read_all_data", {"SELECT"}},
                                {"pg_write_all_data", {"INSERT", "UPDATE", "DELETE"}}};
  auto database = catalog_rows(session, kPgDatabase);
  if (!database) return fail(std::move(database).error());
  catalog.database = first_value(*database);

  auto roles = catalog_rows(session, kPgRoles);
  if (!roles) return fail(std::move(roles).error());
  for (const ResultRow& row : *roles) catalog.principals.push_back(pg_principal(row));

  std::string sql(kPgPermissionsHead);
  std::vector<ParamValue> params;
  // The filter decides the parameters too: the one-table form binds $1, the schema form takes
  // none.
  if (table != nullptr) {
    sql += kPgOneTable;
    params.emplace_back(qualify_default_schema(*table));
  } else {
    sql += kPgUserSchemas;
  }
  sql += kPgPermissionsTail;
  auto permissions = catalog_rows(session, sql, params);
  if (!permissions) return fail(std::move(permissions).error());
  for (const ResultRow& row : *permissions) add_pg_permission(catalog, row);
  return catalog;
}

Principal mssql_principal(const ResultRow& row) {
  const std::string type = text_or_empty(row, 1);
  const bool is_role = type.find("ROLE") != std::string::npos;
  Principal principal;
  principal.name = text_or_empty(row, 0);
  // Fixed roles are tested first because their type_desc contains ROLE as well and would otherwise
  // come out as "role".
  if (json_as_bool(cell_at(row, 2)))
    principal.kind = "builtin";
  else if (is_role)
    principal.kind = "role";
  else if (type.find("GROUP") != std::string::npos)
    principal.kind = "group";
  else
    principal.kind = "user";
  principal.can_login = !is_role;
  principal.superuser = equals_ignoring_ascii_case(principal.name, "dbo");
  principal.attributes = {ascii_lowered(type)};
  principal.member_of = split_role_list(text_or_empty(row, 3));
  return principal;
}

// Chooses the object from the class, then from which names are filled in. Class 1 with column "c"
// gives a Column; with a null column it gives a Table. A class 0 row carries no name, so the
// catalog's database must already be set.
GrantObject mssql_object(const GrantCatalog& catalog, const ResultRow& row) {
  const std::optional<std::int64_t> object_class = json_as_i64(cell_at(row, 1));
  if (object_class == 3) return grant_object::Schema{text_or_empty(row, 4)};
  if (object_class == 0) return grant_object::Database{catalog.database.value_or("")};
  if (auto column = json_as_text(cell_at(row, 6))) {
    return grant_object::Column{text_or_empty(row, 5), std::move(*column), json_as_text(cell_at(row, 4))};
  }
  return grant_object::Table{text_or_empty(row, 5), json_as_text(cell_at(row, 4))};
}

// State W is a grant with grant option and D is a DENY. One row has one state, so a grant is never
// both grantable and denied.
Grant mssql_grant(const GrantCatalog& catalog, const ResultRow& row) {
  const std::string state = text_or_empty(row, 3);
  return Grant{text_or_empty(row, 0), ascii_uppered(text_or_empty(row, 2)), mssql_object(catalog, row), state == "W",
               state == "D"};
}

Result<GrantCatalog> load_mssql_grant_catalog(SqlSession& session) {
  GrantCatalog catalog;
  catalog.public_role = "public";
  catalog.implied_privileges = {
      {"db_owner", {"ALL"}}, {"db_datawriter", {"INSERT", "UPDATE", "DELETE"}}, {"db_datareader", {"SELECT"}}};
  auto database = catalog_rows(session, kMssqlDatabase);
  if (!database) return fail(std::move(database).error());
  catalog.database = first_value(*database);

  auto principals = catalog_rows(session, kMssqlPrincipals);
  if (!principals) return fail(std::move(principals).error());
  for (const ResultRow& row : *principals) catalog.principals.push_back(mssql_principal(row));

  auto permissions = catalog_rows(session, kMssqlPermissions);
  if (!permissions) return fail(std::move(permissions).error());
  for (const ResultRow& row : *permissions) catalog.grants.push_back(mssql_grant(catalog, row));

  auto owners = catalog_rows(session, kMssqlOwners);
  if (!owners) return fail(std::move(owners).error());
  for (const ResultRow& row : *owners) {
    if (auto owner = json_as_text(cell_at(row, 2))) {
      catalog.owners[owner_key(text_or_empty(row, 0), text_or_empty(row, 1))] = std::move(*owner);
    }
  }
  return catalog;
}

}  // namespace

std::optional<std::string_view> roles_unavailable_note(Engine engine) {
  if (engine == Engine::sqlite) return kSqliteRolesNote;
  if (engine == Engine::redis) return kRedisRolesNote;
  return std::nullopt;
}

Result<GrantCatalog> load_grant_catalog(SqlSession& session, Engine engine, const TableInfo* table) {
  // Refusing comes before the switch, so no statement is sent and the default branch is not
  // reached by SQLite or Redis.
  if (auto note = roles_unavailable_note(engine)) return fail(AppError::query(std::string(*note)));
  switch (engine) {
    case Engine::postgres: return load_postgres_grant_catalog(session, table);
    case Engine::mssql: return load_mssql_grant_catalog(session);
    default: return load_mysql_grant_catalog(session);
  }
}

// Quoting keeps the spelling: unquoted, PostgreSQL would fold Sales to sales and look for another
// relation.
std::string qualify_default_schema(const TableInfo& table) {
  return quote_ident_double(table.schema.value_or("public")) + "." + quote_ident_double(table.name);
}

// For "a,,b," the pieces start at 0, 2, 3 and 5; those at 2 and 5 are empty and skipped, leaving
// "a" and "b". With no comma left, the end of the text serves as one, and start then passes the
// size and ends the loop.
std::vector<std::string> split_role_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) names.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

}  // namespace pelmar

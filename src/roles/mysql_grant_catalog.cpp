// The grant catalog of MySQL and MariaDB: accounts from mysql.user, role
// edges from mysql.role_edges, privileges as information_schema shows them to
// the connected account. MariaDB keeps lock state and roles elsewhere
// (mysql.global_priv, is_role, mysql.roles_mapping): its reads are tried
// when MySQL's fail. A MariaDB role is an account with an empty host, as
// information_schema names it.
#include <nlohmann/json.hpp>

#include <map>

#include "drivers/catalog/catalog_queries.hpp"
#include "roles/grant_catalog.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kDatabase = "SELECT DATABASE()";
// add_user_row reads these columns by position: user, host, lock flag, Super_priv. The host must
// directly follow the user, since account_at joins a cell with its right neighbour.
constexpr std::string_view kUsers =
    "SELECT CAST(User AS CHAR), CAST(Host AS CHAR), CAST(account_locked AS CHAR), CAST(Super_priv AS CHAR) FROM "
    "mysql.user ORDER BY 1, 2";
// The FROM side is the granted role and the TO side the account that receives it, so the role
// starts at cell 0 and the member at cell 2.
constexpr std::string_view kRoleEdges =
    "SELECT CAST(FROM_USER AS CHAR), CAST(FROM_HOST AS CHAR), CAST(TO_USER AS CHAR), CAST(TO_HOST AS CHAR) FROM "
    "mysql.role_edges";
// The first four columns match kUsers, so add_user_row can read both results; is_role comes fifth.
// The LEFT JOIN keeps accounts without a global_priv row: their lock expression is NULL, which IF
// turns into 'N'.
constexpr std::string_view kMariadbUsers =
    "SELECT CAST(u.User AS CHAR), CAST(u.Host AS CHAR), IF(JSON_EXTRACT(g.Priv, '$.account_locked') = 'true', 'Y', "
    "'N'), CAST(u.Super_priv AS CHAR), CAST(u.is_role AS CHAR) FROM mysql.user u LEFT JOIN mysql.global_priv g ON "
    "g.User = u.User AND g.Host = u.Host ORDER BY 1, 2";
constexpr std::string_view kMariadbRoleEdges =
    "SELECT CAST(Role AS CHAR), CAST(User AS CHAR), CAST(Host AS CHAR) FROM mysql.roles_mapping";
constexpr std::string_view kUserPrivileges =
    "SELECT GRANTEE, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.USER_PRIVILEGES";
constexpr std::string_view kSchemaPrivileges =
    "SELECT GRANTEE, TABLE_SCHEMA, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.SCHEMA_PRIVILEGES";
// DATABASE() is NULL when the session has no default database; the comparison then matches nothing
// and no table rows come back. The filter is also why TABLE_NAME alone is enough to name the
// table.
constexpr std::string_view kTablePrivileges =
    "SELECT GRANTEE, TABLE_NAME, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.TABLE_PRIVILEGES WHERE "
    "TABLE_SCHEMA = DATABASE()";
constexpr std::string_view kColumnPrivileges =
    "SELECT GRANTEE, TABLE_NAME, COLUMN_NAME, PRIVILEGE_TYPE FROM information_schema.COLUMN_PRIVILEGES WHERE "
    "TABLE_SCHEMA = DATABASE()";

constexpr std::string_view kNoUserTableNote =
    "This account can't read mysql.user: only the accounts its own privileges mention are listed.";
constexpr std::string_view kActiveRolesNote =
    "MySQL roles apply only when active (SET ROLE or default roles); \"via\" a role assumes it is active.";

// Accounts by lower-cased name: accounts differing only in case share a key.
using AccountMap = std::map<std::string, Principal>;

// The at sign stays even when the host is empty: user staff with host '' gives "staff@", the
// spelling a MariaDB role has throughout the catalog.
std::string account_at(const ResultRow& row, std::size_t user_index) {
  return text_or_empty(row, user_index) + "@" + text_or_empty(row, user_index + 1);
}

// Accepts a lone y or Y, as mysql.user writes its flags. The word YES of information_schema is not
// a match; privilege_grant compares that itself.
bool is_single_yes(const nlohmann::json& cell) {
  const auto text = json_as_text(cell);
  return text && (*text == "y" || *text == "Y");
}

// Finds an account or creates it as an ordinary user that can log in. An existing entry is left
// untouched, so a grantee found later can't reset the lock state or spelling read from mysql.user.
// The reference survives further inserts because std::map doesn't move its nodes.
Principal& account_entry(AccountMap& accounts, const std::string& name) {
  auto [entry, inserted] = accounts.try_emplace(unicode_lower(name));
  if (inserted) entry->second = Principal{name, "user", true, false, {}, {}};
  return entry->second;
}

// Assigns the whole Principal, which also clears member_of, so user rows must be loaded before
// role edges.
void add_user_row(AccountMap& accounts, const ResultRow& row) {
  const std::string name = account_at(row, 0);
  const bool locked = is_single_yes(cell_at(row, 2));
  std::vector<std::string> attributes;
  if (locked) attributes.emplace_back("ACCOUNT LOCK");
  accounts[unicode_lower(name)] =
      Principal{name, "user", !locked, is_single_yes(cell_at(row, 3)), {}, std::move(attributes)};
}

// Builds the entry as a user first, then turns it into a role when is_role is Y. An ACCOUNT LOCK
// attribute from the first step is kept.
void add_mariadb_user_row(AccountMap& accounts, const ResultRow& row) {
  add_user_row(accounts, row);
  if (!is_single_yes(cell_at(row, 4))) return;
  Principal& role = accounts[unicode_lower(account_at(row, 0))];
  role.kind = "role";
  role.can_login = false;
}

// A role that mysql.user didn't supply is created as one that can't log in. A known account just
// changes its kind and keeps its login state, attributes and own memberships.
void add_role_edge(AccountMap& accounts, const std::string& role, const std::string& member) {
  auto [entry, inserted] = accounts.try_emplace(unicode_lower(role));
  if (inserted)
    entry->second = Principal{role, "role", false, false, {}, {}};
  else
    entry->second.kind = "role";
  account_entry(accounts, member).member_of.push_back(role);
}

// The information_schema privilege rows: which cell holds the privilege and
// the grant option (none for columns), and how a row names its object.
struct PrivilegeRead {
  std::string_view sql;
  std::size_t privilege_index;
  std::optional<std::size_t> grantable_index;
  // A plain function pointer is enough because the lambdas below capture nothing, and it lets the
  // whole table be constexpr.
  GrantObject (*object)(const ResultRow& row);
};

// The order of the entries is the order of catalog.grants: global, database, table, then column
// privileges. The indexes count the columns of the matching query from 0 and must change with it.
constexpr PrivilegeRead kPrivilegeReads[] = {
    {kUserPrivileges, 1, 2, [](const ResultRow&) -> GrantObject { return grant_object::Global{}; }},
    {kSchemaPrivileges, 2, 3,
     [](const ResultRow& row) -> GrantObject { return grant_object::Database{text_or_empty(row, 1)}; }},
    {kTablePrivileges, 2, 3,
     [](const ResultRow& row) -> GrantObject {
       return grant_object::Table{text_or_empty(row, 1), std::nullopt};
     }},
    {kColumnPrivileges, 3, std::nullopt,
     [](const ResultRow& row) -> GrantObject {
       return grant_object::Column{text_or_empty(row, 1), text_or_empty(row, 2), std::nullopt};
     }},
};

// Registers the grantee as a principal too, so accounts show up even when mysql.user can't be
// read. Column rows have no grantable index and so are reported as not grantable.
Grant privilege_grant(AccountMap& accounts, const PrivilegeRead& read, const ResultRow& row) {
  std::string account = normalize_mysql_grantee(text_or_empty(row, 0));
  account_entry(accounts, account);
  const bool grantable = read.grantable_index && json_as_text(cell_at(row, *read.grantable_index)) == "YES";
  return Grant{std::move(account), ascii_uppered(text_or_empty(row, read.privilege_index)), read.object(row), grantable,
               false};
}

// Removes repeated quotes at both ends and leaves inner ones alone. Text made of quotes alone
// becomes empty: the host '' of a role ends up as an empty string.
std::string_view strip_edges(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

std::string_view unquoted_part(std::string_view part) { return strip_edges(strip_edges(part, '\''), '`'); }

}  // namespace

// Splits at the last at sign, since a user name may contain one: 'at@sign'@'%' becomes at@sign@%,
// with host %. Text without an at sign is returned without one.
std::string normalize_mysql_grantee(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::string(strip_edges(trimmed, '\''));
  return std::string(unquoted_part(trimmed.substr(0, at))) + "@" + std::string(unquoted_part(trimmed.substr(at + 1)));
}

// Accounts come first, then role edges, then privileges, as later steps add to entries made by
// earlier ones. A failed read of the database name or of information_schema fails the load; failed
// reads of the mysql tables don't.
Result<GrantCatalog> load_mysql_grant_catalog(SqlSession& session) {
  GrantCatalog catalog;
  auto database = catalog_rows(session, kDatabase);
  if (!database) return fail(std::move(database).error());
  if (!database->empty()) catalog.database = json_as_text(cell_at(database->front(), 0));

  AccountMap accounts;
  if (auto users = catalog_rows(session, kUsers)) {
    for (const ResultRow& row : *users) add_user_row(accounts, row);
  } else if (auto mariadb_users = catalog_rows(session, kMariadbUsers)) {
    for (const ResultRow& row : *mariadb_users) add_mariadb_user_row(accounts, row);
  } else {
    // The principals then come from whatever the role edges and privilege rows below mention.
    catalog.notes.emplace_back(kNoUserTableNote);
  }
  // Servers without roles have neither table; that is no failure.
  if (auto edges = catalog_rows(session, kRoleEdges)) {
    for (const ResultRow& row : *edges) add_role_edge(accounts, account_at(row, 0), account_at(row, 2));
    catalog.notes.emplace_back(kActiveRolesNote);
  } else if (auto mappings = catalog_rows(session, kMariadbRoleEdges)) {
    // The added at sign gives the role the same key as its mysql.user row with an empty host;
    // without it the role would appear twice.
    for (const ResultRow& row : *mappings) add_role_edge(accounts, text_or_empty(row, 0) + "@", account_at(row, 1));
    catalog.notes.emplace_back(kActiveRolesNote);
  }
  for (const PrivilegeRead& read : kPrivilegeReads) {
    auto rows = catalog_rows(session, read.sql);
    if (!rows) return fail(std::move(rows).error());
    for (const ResultRow& row : *rows) catalog.grants.push_back(privilege_grant(accounts, read, row));
  }
  catalog.notes.push_back("Grants are read from information_schema as this account sees them (database " +
                          catalog.database.value_or("") + ").");
  // The map yields its entries by lower-cased name, so the list is sorted: alice@%,
  // alice@localhost, clerks@. The accounts are moved out, so the map must not be read after this.
  for (auto& [key, principal] : accounts) catalog.principals.push_back(std::move(principal));
  return catalog;
}

}  // namespace pelmar

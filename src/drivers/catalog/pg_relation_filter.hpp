// The condition over pg_class c and pg_namespace n that every PostgreSQL
// list of relations shares, so that the table list and the table details
// always show the same relations.
#pragma once

#include <string_view>

namespace pelmar {

// Relations a user may see: no partitions (their parent is listed), no
// system, TOAST or temporary schemas, and only where the user has the
// owner's role or some table or column privilege.
inline constexpr std::string_view kPgRelationFilter =
    "c.relkind IN ('r', 'p', 'v', 'm', 'f') AND NOT c.relispartition AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname NOT LIKE 'pg_temp%' AND "
    "(pg_has_role(c.relowner, 'USAGE') OR has_table_privilege(c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, "
    "REFERENCES, TRIGGER') OR has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES'))";

}  // namespace pelmar

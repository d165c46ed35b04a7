/*
 * Builds the bracketed two-part name and the type-code CASE as plain text; no schema and the name
 * a]b give [dbo].[a]]b].
 */
#include "drivers/mssql/mssql_object_names.hpp"

#include <fmt/format.h>

#include "sql_text/quoting.hpp"

namespace pelmar {

std::string bracketed_object_name(const std::optional<std::string>& schema, std::string_view name) {
  const std::string_view owner = schema && !schema->empty() ? std::string_view(*schema) : "dbo";
  return quote_ident_brackets(owner) + "." + quote_ident_brackets(name);
}

std::string object_kind_expression(std::string_view column) {
  // `column` is pasted unquoted at every {0}, so it must be a SQL expression. A padded code such
  // as 'U ' still matches, as = ignores trailing spaces.
  return fmt::format(
      "CASE WHEN {0} = 'U' THEN 'table' WHEN {0} = 'V' THEN 'view' WHEN {0} IN ('P', 'PC') THEN 'procedure' WHEN {0} "
      "IN ('FN', 'IF', 'TF', 'FS', 'FT') THEN 'function' WHEN {0} = 'TR' THEN 'trigger' WHEN {0} = 'SO' THEN "
      "'sequence' WHEN {0} = 'SN' THEN 'synonym' ELSE 'table' END",
      column);
}

}  // namespace pelmar

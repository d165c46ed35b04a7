/*
 * Finds the one listed table that a set of JSON arguments names. The request is first split into a
 * table name and an optional schema, then the driver's list is filtered by both. Exactly one
 * remaining entry is returned as listed; none or several end in an error that quotes the name as
 * it was given.
 */
#include "drivers/catalog/table_resolution.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/mod/driver.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

std::optional<std::string> string_member(const Json& arguments, std::string_view name) {
  // A non-object, an absent member and a member of another type all read as nothing, so a `schema`
  // of 42 counts as no schema given.
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Result<TableInfo> resolve_table_arg(SqlDriver& driver, const Json& arguments) {
  const std::optional<std::string> table = string_member(arguments, "table");
  if (!table || trim_unicode_white_space(*table).empty()) {
    return fail(AppError::query("missing required argument 'table'"));
  }
  const std::optional<std::string> schema = string_member(arguments, "schema");
  std::optional<std::string> wanted_schema;
  std::string wanted_name = *table;
  // A non-empty separate schema leaves dots in the name alone. Without one the first dot splits:
  // "a.b.c" means schema "a" and table "b.c".
  if (schema && !schema->empty()) {
    wanted_schema = *schema;
  } else if (const auto dot = table->find('.'); dot != std::string::npos) {
    wanted_schema = table->substr(0, dot);
    wanted_name = table->substr(dot + 1);
  }
  auto tables = driver.list_tables();
  if (!tables) return fail(std::move(tables).error());
  std::vector<TableInfo> matches;
  for (const TableInfo& candidate : *tables) {
    if (!equals_ignoring_ascii_case(candidate.name, wanted_name)) continue;
    // An entry listed without a schema cannot satisfy a wanted one; a request without a schema
    // accepts entries from every schema.
    if (wanted_schema && (!candidate.schema || !equals_ignoring_ascii_case(*candidate.schema, *wanted_schema))) {
      continue;
    }
    matches.push_back(candidate);
  }
  if (matches.empty() && wanted_schema && driver.engine() == SqlEngine::mysql) {
    // Its tables are listed without their database, which is the connection's own.
    return fail(AppError::query("table '" + *table +
                                "' not found: a MySQL/MariaDB connection's tools read the tables of its own database, "
                                "so name the table without \u201c" +
                                *wanted_schema + ".\u201d (check list_tables)"));
  }
  if (matches.empty()) return fail(AppError::query("table '" + *table + "' not found (check list_tables)"));
  // With `orders` in both sales and hr, a bare "orders" ends here and the error lists
  // "sales.orders, hr.orders".
  if (matches.size() > 1) {
    std::string listed;
    for (const TableInfo& match : matches) {
      listed += (listed.empty() ? "" : ", ") + match.schema.value_or("") + "." + match.name;
    }
    return fail(AppError::query("'" + *table + "' is ambiguous — qualify it: " + listed));
  }
  return matches.front();
}

}  // namespace pelmar

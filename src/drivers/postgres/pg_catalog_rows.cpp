#include "drivers/postgres/pg_catalog_rows.hpp"

#include <nlohmann/json.hpp>

#include "drivers/postgres/pg_types.hpp"
#include "drivers/postgres/pg_values.hpp"

namespace pelmar {

std::string pg_text_array_literal(const std::vector<std::string>& elements) {
  std::string text = "{";
  for (const std::string& element : elements) {
    if (text.size() > 1) text.push_back(',');
    text.push_back('"');
    for (char c : element) {
      if (c == '"' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('"');
  }
  return text + "}";
}

Result<std::vector<ResultRow>> pg_catalog_rows(PostgresConnection& connection, std::string_view sql,
                                               const std::vector<PgParam>& params) {
  auto result = connection.exec_params(sql, params);
  if (!result) return fail(std::move(result).error());
  // Domains of the information schema and other non-built-in column types
  // are described by the server before their values can be decoded.
  if (auto resolved = resolve_column_types(connection, *result); !resolved) return fail(std::move(resolved).error());
  return pg_rows_values(pg_result_columns(*result, *connection.type_catalog()), *result);
}

}  // namespace pelmar

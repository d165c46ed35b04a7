// The one way the catalog readers of this engine talk to the server: a
// fixed statement with bound parameters, answered as rows of JSON cells
// decoded exactly as every other result of the engine, read with the
// framework's lenient cell readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// A condition on `n.nspname` (pg_namespace n) that keeps the schemas users made.
inline constexpr std::string_view kPgUserSchemas =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname NOT "
    "LIKE 'pg_temp%'";

// A text[] literal of the elements, each quoted, any bytes kept: the one
// parameter of the statements that read many objects at once.
std::string pg_text_array_literal(const std::vector<std::string>& elements);

// Runs one statement (extended protocol, binary results) and answers all
// rows of its result, or the statement's AppError.
Result<std::vector<ResultRow>> pg_catalog_rows(PostgresConnection& connection, std::string_view sql,
                                               const std::vector<PgParam>& params = {});

}  // namespace pelmar

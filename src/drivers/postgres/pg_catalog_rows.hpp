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

// Runs one statement (extended protocol, binary results) and answers all
// rows of its result, or the statement's AppError.
Result<std::vector<ResultRow>> pg_catalog_rows(PostgresConnection& connection, std::string_view sql,
                                               const std::vector<PgParam>& params = {});

}  // namespace pelmar

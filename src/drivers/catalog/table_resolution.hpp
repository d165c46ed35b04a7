// A table as an agent names it in a tool call ("orders", "sales.orders", or
// `table` with a separate `schema`) turned into the one entry of the
// driver's table list it means, or a refusal that points to list_tables.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlDriver;

// Reads only the `table` and `schema` members. Names compare ignoring ASCII
// case; nothing is trimmed or unquoted.
Result<TableInfo> resolve_table_arg(SqlDriver& driver, const nlohmann::json& arguments);

}  // namespace pelmar

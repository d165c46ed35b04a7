// A SQL text's results as the JSON a program receives (an outside agent's
// query, the catalog reads), with at most `row_limit` rows kept per result
// set. One result set: {affectedRows?, columns, hint?, messages, rowCount,
// rows, truncated}; none or several: {affectedRows?, messages, resultSets:
// [{columns, rows, truncated}]}. Columns are {name, type}. Once a set passes
// the limit nothing more is collected and the run is told to stop, so the
// memory stays bounded by the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

class SqlSession;
struct ColumnBrief;

// What happens past the limit: `stop` refuses further events (the run stops
// fetching); `drain` keeps reading and dropping the rows, for a statement that
// changes data, which stopping would cancel halfway.
enum class PastLimit : std::uint8_t { stop, drain };

// `on_truncated` is called once, on the sending thread, when a set passes the
// limit under `stop`: a caller whose session is inside a transaction (where
// the engine only drains the rest) can have the server stop the statement.
Result<nlohmann::json> result_sets_to_json(SqlSession& session, std::string_view sql, std::uint64_t row_limit,
                                           const std::function<void()>& on_truncated = {},
                                           PastLimit past_limit = PastLimit::stop);

// {name, type} per column, in order.
nlohmann::json column_type_json(const std::vector<ColumnBrief>& columns);

}  // namespace pelmar

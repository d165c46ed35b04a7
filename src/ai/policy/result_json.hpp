// A statement's results as JSON, with at most `row_limit` rows kept per
// result set: {columns, rows, truncated}, or {resultSets: [...]} when the
// statement gave several.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

class SqlSession;

Result<nlohmann::json> result_sets_to_json(SqlSession& session, std::string_view sql, std::uint64_t row_limit);

}  // namespace pelmar

// Whole small results of the driver's own reads (catalog rows, plans, grid
// pages): one text run on a borrowed connection, every row converted to
// JSON values as it arrives.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/mysql/my_client.hpp"
#include "errors/app_error.hpp"
#include "params/param_value.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {

struct MyRows {
  std::vector<ColumnBrief> columns;  // of the first result set
  std::vector<std::vector<nlohmann::json>> rows;
};

// The first result set of a text: prepared with the parameters bound in
// order, or, when `unprepared`, sent as plain text (no parameters). Later
// result sets are read away.
Result<MyRows> mysql_query_rows(MysqlConnection& connection, std::string_view sql,
                                const std::vector<ParamValue>& params, bool unprepared = false);

}  // namespace pelmar

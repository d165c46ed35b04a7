/*
 * Drains one MySQL reply step by step, turning the rows of its first result set into JSON values
 * and reading past whatever follows.
 */
#include "drivers/mysql/my_rows.hpp"

#include <nlohmann/json.hpp>

#include "drivers/mysql/my_values.hpp"

namespace pelmar {

Result<MyRows> mysql_query_rows(MysqlConnection& connection, std::string_view sql,
                                const std::vector<ParamValue>& params, bool unprepared) {
  auto reply = unprepared ? MyReply::start_text(connection, sql) : MyReply::start_prepared(connection, sql, params);
  if (!reply) return fail(std::move(reply).error());
  MyRows rows;
  bool first_done = false;
  std::uint64_t affected = 0;
  for (;;) {
    auto step = (*reply)->next(affected);
    if (!step) return fail(std::move(step).error());
    if (*step == MyReply::Step::end) break;
    if (*step == MyReply::Step::statementDone) {
      // A first result set without rows never reaches the push below, so its column names are
      // picked up here.
      if (!(*reply)->columns().empty() && rows.columns.empty() && !first_done) {
        rows.columns = mysql_column_briefs((*reply)->columns());
      }
      first_done = true;
      continue;
    }
    // Later rows are dropped but still fetched, so the loop leaves only at the reply's end or on
    // an error.
    if (first_done) continue;
    if (rows.columns.empty()) rows.columns = mysql_column_briefs((*reply)->columns());
    rows.rows.push_back(mysql_row_values((*reply)->columns(), (*reply)->cells()));
  }
  return rows;
}

}  // namespace pelmar

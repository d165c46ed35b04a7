/*
 * Opens the pool, gathers the state the driver's parts share and hands both to a new MysqlDriver;
 * a pool that can't be opened ends the call with its error.
 */
#include "drivers/mysql/my_connect.hpp"

#include <utility>

#include "drivers/mysql/my_driver.hpp"
#include "drivers/mysql/my_pool.hpp"

namespace pelmar {

Result<std::unique_ptr<SqlDriver>> connect_mysql(const ConnectParams& params,
                                                 std::shared_ptr<const std::atomic<bool>> warnings) {
  auto pool = open_mysql_pool(mysql_connect_options(params), params.read_only, params.session_defaults);
  if (!pool) return fail(std::move(pool).error());
  MySharedState shared{std::move(*pool), new_read_only_flag(params.read_only),
                       std::make_shared<std::atomic<AccessModeProbe>>(AccessModeProbe::unknown), std::move(warnings)};
  // The connection is held only for this statement. If none can be had, maria_db keeps its initial
  // value and connecting still succeeds.
  if (auto first = shared.pool->acquire()) shared.maria_db = (*first)->is_maria_db();
  return std::make_unique<MysqlDriver>(params.database, std::move(shared));
}

}  // namespace pelmar

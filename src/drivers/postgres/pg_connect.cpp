/*
 * Opens a pool from the connect parameters and hands it to a new PostgresDriver, together with a
 * shared read-only flag. If the pool can't be opened, its error is returned and no driver exists.
 */
#include "drivers/postgres/pg_connect.hpp"

#include <utility>

#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"

namespace pelmar {

Result<std::unique_ptr<SqlDriver>> connect_postgres(const ConnectParams& params) {
  Result<PgOpenedPool> opened = open_postgres_pool_for(
      pg_connect_options(params), pg_session_limit_statements(params.session_defaults), params.read_only);
  if (!opened) return fail(std::move(opened).error());
  return std::make_unique<PostgresDriver>(std::move(opened->pool), new_read_only_flag(params.read_only),
                                          opened->startup_read_only);
}

}  // namespace pelmar

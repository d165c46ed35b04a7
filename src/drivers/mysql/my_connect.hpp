// The MySQL / MariaDB engine's set-up: from the connect parameters to a live
// MysqlDriver whose pool prepares every new connection (read-only default,
// session limits).
#pragma once

#include <atomic>
#include <memory>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// The client's own errors; the connecting step words them for the user.
// `warnings` is the process-wide switch for listing the server's warnings
// after a statement (null: always on); it must outlive the driver.
Result<std::unique_ptr<SqlDriver>> connect_mysql(const ConnectParams& params,
                                                 std::shared_ptr<const std::atomic<bool>> warnings = nullptr);

}  // namespace pelmar

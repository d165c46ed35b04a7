// The PostgreSQL engine's set-up: from the connect parameters to a live
// PostgresDriver, with the read-only start and its fallback for servers or
// poolers that refuse or ignore the start-up option.
#pragma once

#include <memory>
#include <string_view>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// The client's own errors; the connecting step words them for the user.
Result<std::unique_ptr<SqlDriver>> connect_postgres(const ConnectParams& params);

}  // namespace pelmar

// The Redis engine's set-up: from the connect parameters to a live
// RedisConnection, opened within 10 seconds. The connecting step checks the
// TLS files before and words the failures for the user after.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

Result<std::unique_ptr<KvDriver>> connect_redis(const ConnectParams& params);

// The database text, trimmed, as a signed 64-bit number with an optional
// sign; anything else (empty, not a number, overflowing) is 0.
std::int64_t redis_database_index(std::string_view database);

}  // namespace pelmar

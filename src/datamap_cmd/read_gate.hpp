// The gate every data-map statement that reads rows passes before it is sent.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "errors/app_error.hpp"
#include "params/param_value.hpp"

namespace pelmar {

// The read-only gate's decision over one row read, with the values it binds:
// success when what it reaches stays in this session and transaction. Each
// engine read of the decision is bounded by `limit`.
using ReadGate = std::function<Result<void>(std::string_view sql, std::span<const ParamValue> values,
                                            std::chrono::nanoseconds limit)>;

}  // namespace pelmar

// The conversion of each text parameter typed by the user into a value by
// its declared type.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "errors/app_error.hpp"
#include "params/param_value.hpp"

namespace pelmar {

struct ParamInput;

// The value converted by its declared type (trimmed, ASCII lower case):
// "null"; empty or "auto" (guessed); text, string, varchar; int, bigint,
// integer; float, number, double, numeric, decimal; bool, boolean; date;
// datetime, timestamp; json. Errors name the parameter by `display_name`.
Result<ParamValue> check_param_values(const ParamInput& param, std::string_view display_name);

// The value of an untyped parameter: a number, then a date, a timestamp, a
// boolean, else the text exactly as received.
ParamValue guess_param_value(std::string_view text);

// The trimmed text as "%Y-%m-%d".
std::optional<std::chrono::year_month_day> parse_param_date(std::string_view text);
// The trimmed text as "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f",
// "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M" or, at midnight, "%Y-%m-%d".
std::optional<ParamTimestamp> parse_param_timestamp(std::string_view text);

}  // namespace pelmar

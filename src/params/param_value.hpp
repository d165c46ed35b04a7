// The typed values bound to a statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace pelmar {

struct ParamNull {
  bool operator==(const ParamNull&) const = default;
};

// A date and time without zone; fractional seconds kept to the nanosecond.
struct ParamTimestamp {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time_of_day{0};

  bool operator==(const ParamTimestamp&) const = default;
};

// A JSON document as compact text, checked when it was read; kept as text
// because every client binds it as text and this header stays light.
struct ParamJson {
  std::string text;

  bool operator==(const ParamJson&) const = default;
};

// In this order: JSON, Null, Text, Int, Float (always finite), Bool, Date,
// Timestamp. How each reaches an engine's client is the session's business.
using ParamValue = std::variant<ParamJson, ParamNull, std::string, std::int64_t, double, bool,
                                std::chrono::year_month_day, ParamTimestamp>;

}  // namespace pelmar

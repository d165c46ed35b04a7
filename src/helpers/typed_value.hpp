// A date, timestamp or decimal as the number a file stores it as. It stands for its text, which a loader makes
// only where a target takes text, written straight into what the target sends.
#pragma once

#include <cstdint>
#include <string>

namespace pelmar {

struct TypedValue {
  enum class Kind : std::uint8_t { date, timestamp, decimal };
  Kind kind = Kind::date;
  // Timestamps: fraction digits of a tick (3, 6 or 9) and whether "+00" follows; decimals: the scale.
  std::int32_t detail = 0;
  bool utc = false;
  std::int64_t value = 0;  // days since 1970-01-01, ticks since its midnight, or the unscaled decimal

  bool operator==(const TypedValue&) const = default;
};

inline TypedValue typed_date(std::int64_t days) { return {TypedValue::Kind::date, 0, false, days}; }
inline TypedValue typed_timestamp(std::int64_t ticks, std::int32_t fraction_digits, bool utc) {
  return {TypedValue::Kind::timestamp, fraction_digits, utc, ticks};
}
inline TypedValue typed_decimal(std::int64_t unscaled, std::int32_t scale) {
  return {TypedValue::Kind::decimal, scale, false, unscaled};
}

// "2024-01-02", "0044-03-15 (BC)"; "2024-01-02 03:04:05.5", with "+00" for UTC values; "-1.50", "0.05".
void append_typed_text(std::string& out, const TypedValue& value);
std::string typed_text(const TypedValue& value);

void append_date_text(std::string& out, std::int64_t days);
// `ticks` since 1970-01-01 00:00:00, each 10^-fraction_digits of a second.
void append_timestamp_text(std::string& out, std::int64_t ticks, std::int32_t fraction_digits, bool utc);
void append_decimal_text(std::string& out, std::int64_t unscaled, std::int32_t scale);
__extension__ typedef unsigned __int128 DecimalMagnitude;
// A decimal's magnitude of up to 128 bits, its sign and scale.
void append_scaled_text(std::string& out, DecimalMagnitude magnitude, bool negative, std::int32_t scale);
// The same for the decimal digits of a magnitude of any length.
std::string scaled_digits_text(std::string digits, bool negative, std::int32_t scale);

// The quotient rounded down, as dates before 1970 need.
std::int64_t floor_div(std::int64_t value, std::int64_t by);

}  // namespace pelmar

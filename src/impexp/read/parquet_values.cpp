/*
 * Turns values as Parquet stores them into the text or integer cells an import loads. Calendar and
 * clock values are split with a flooring division, so a moment before the epoch still gets a
 * non-negative time within its day. Decimals take one of two routes by byte length, a 128-bit
 * integer or long division over bytes, and both end in a digit string with a scale. The functions
 * that read fixed binary layouts take their input length for granted, so callers must pass
 * complete values.
 */
#include "impexp/read/parquet_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace pelmar::parquet {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t ticks_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::millis: return 1000;
    case TimeUnit::micros: return 1000000;
    case TimeUnit::nanos: return 1000000000;
  }
  return 1;
}

// ".5", ".123456"; nothing for a whole second.
std::string fraction_text(std::int64_t fraction, int digits) {
  // The early return also keeps the trimming below from leaving a lone point, since it stops only
  // at a digit that is not zero. With three digits, 50 becomes ".050" and then ".05".
  if (fraction == 0) return {};
  std::string text = fmt::format(".{:0{}}", fraction, digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

// Hours are not wrapped at 24, so 90000 seconds print as "25:00:00".
std::string clock_text(std::int64_t seconds_of_day, std::int64_t fraction, int digits) {
  return fmt::format("{:02}:{:02}:{:02}{}", seconds_of_day / 3600, seconds_of_day / 60 % 60, seconds_of_day % 60,
                     fraction_text(fraction, digits));
}

// Copying the bytes allows a value at an unaligned offset; four bytes must be there from `at` on.
std::uint32_t little_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::string plural(std::int64_t count, std::string_view unit) {
  return fmt::format("{} {}{}", count, unit, count == 1 || count == -1 ? "" : "s");
}

}  // namespace

std::string date_text(std::int64_t days) {
  std::string text;
  append_date_text(text, days);
  return text;
}

std::string timestamp_text(std::int64_t ticks, TimeUnit unit, bool utc) {
  std::string text;
  append_timestamp_text(text, ticks, fraction_digits(unit), utc);
  return text;
}

int fraction_digits(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::millis: return 3;
    case TimeUnit::micros: return 6;
    case TimeUnit::nanos: return 9;
  }
  return 0;
}

std::string time_text(std::int64_t ticks, TimeUnit unit, bool utc) {
  const std::int64_t per_second = ticks_per_second(unit);
  // Flooring rather than truncating keeps the fraction non-negative: -1 millisecond gives second
  // -1 and fraction 999.
  const std::int64_t seconds = floor_div(ticks, per_second);
  return clock_text(seconds, ticks - seconds * per_second, fraction_digits(unit)) + (utc ? "+00" : "");
}

std::string decimal_text(std::int64_t unscaled, std::int32_t scale) {
  std::string text;
  // The qualification is needed because this namespace's own overload, which takes bytes, hides
  // the outer function of the same name.
  pelmar::append_decimal_text(text, unscaled, scale);
  return text;
}

void append_decimal_text(std::string& out, std::string_view big_endian, std::int32_t scale) {
  if (big_endian.size() > 16) {
    out += decimal_text(big_endian, scale);
    return;
  }
  // Up to 16 bytes fit one 128-bit integer, sign-extended from the first byte.
  const bool negative = !big_endian.empty() && (static_cast<std::uint8_t>(big_endian.front()) & 0x80) != 0;
  // Starting from all ones for a negative value makes the shifts extend its sign. The bytes FF 6A
  // thus read as -150, and inverting and adding one gives the magnitude 150.
  DecimalMagnitude value = negative ? ~DecimalMagnitude{0} : DecimalMagnitude{0};
  for (const char byte : big_endian) value = (value << 8) | static_cast<std::uint8_t>(byte);
  append_scaled_text(out, negative ? ~value + 1 : value, negative, scale);
}

std::string decimal_text(std::string_view big_endian, std::int32_t scale) {
  if (big_endian.empty()) return scaled_digits_text("0", false, scale);
  std::vector<std::uint8_t> magnitude(big_endian.begin(), big_endian.end());
  const bool negative = (magnitude.front() & 0x80) != 0;
  if (negative) {  // two's complement: invert and add one
    for (auto& byte : magnitude) byte = static_cast<std::uint8_t>(~byte);
    // The one is added at the last byte and carries on only while a byte wraps to zero: FF 00
    // inverts to 00 FF, then becomes 01 00, which is 256.
    for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
      if (++*it != 0) break;
    }
  }
  std::string digits;
  // Long division by ten, most significant byte first, until nothing is left.
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t byte) { return byte != 0; });
  // Each pass divides the whole number by ten in place and yields its lowest digit, so 256 gives
  // 6, 5, 2 and is reversed afterwards. The remainder is at most 9, so `current` is at most 2559
  // and the quotient fits a byte.
  while (first != magnitude.end()) {
    unsigned remainder = 0;
    for (auto it = first; it != magnitude.end(); ++it) {
      const unsigned current = remainder * 256 + *it;
      *it = static_cast<std::uint8_t>(current / 10);
      remainder = current % 10;
    }
    digits.push_back(static_cast<char>('0' + remainder));
    first = std::find_if(first, magnitude.end(), [](std::uint8_t byte) { return byte != 0; });
  }
  // A magnitude of zero never enters the loop and still needs one digit.
  if (digits.empty()) digits = "0";
  std::reverse(digits.begin(), digits.end());
  return scaled_digits_text(std::move(digits), negative, scale);
}

// Sixteen bytes give 32 hex digits and four dashes, grouped 8-4-4-4-12.
std::string uuid_text(std::string_view bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    fmt::format_to(std::back_inserter(text), "{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return text;
}

// The three parts are never converted into each other, because a month has no fixed number of
// days. Only months split into years: 14 months print as "1 year 2 months", while 90000000
// milliseconds stay "25:00:00".
std::string interval_text(std::string_view bytes) {
  const std::uint32_t months = little_u32(bytes, 0);
  const std::uint32_t days = little_u32(bytes, 4);
  const std::uint32_t millis = little_u32(bytes, 8);
  std::vector<std::string> parts;
  if (months / 12 != 0) parts.push_back(plural(months / 12, "year"));
  if (months % 12 != 0) parts.push_back(plural(months % 12, "month"));
  if (days != 0) parts.push_back(plural(days, "day"));
  // An interval of nothing but zeros still prints, as "00:00:00".
  if (millis != 0 || parts.empty()) {
    const std::int64_t seconds = millis / 1000;
    parts.push_back(clock_text(seconds, millis % 1000, 3));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

namespace {

constexpr std::int64_t kNanosPerDay = kSecondsPerDay * 1000000000;

std::int64_t int96_nanos_of_day(std::string_view bytes) {
  std::int64_t nanos_of_day = 0;
  std::memcpy(&nanos_of_day, bytes.data(), 8);
  return nanos_of_day;
}

}  // namespace

bool int96_time_of_day_valid(std::string_view bytes) {
  const std::int64_t nanos = int96_nanos_of_day(bytes);
  return nanos >= 0 && nanos < kNanosPerDay;
}

// The day and the time are written as they are, never through one 64-bit count of nanoseconds, which years
// before 1677 or after 2262 would overflow.
std::string int96_timestamp_text(std::string_view bytes) {
  const std::int64_t nanos_of_day = int96_nanos_of_day(bytes);
  const std::int64_t julian_day = little_u32(bytes, 8);  // unsigned: a day past 2^31 is no day before the era
  constexpr std::int64_t kUnixEpochJulianDay = 2440588;
  // A time past the day's end (which `int96_time_of_day_valid` refuses) carries into the next day.
  const std::int64_t days = julian_day - kUnixEpochJulianDay + floor_div(nanos_of_day, kNanosPerDay);
  // This is the remainder that matches the day carried above: -1 nanosecond moves the date back
  // one day and leaves 86399999999999 here.
  const std::int64_t nanos = nanos_of_day - floor_div(nanos_of_day, kNanosPerDay) * kNanosPerDay;
  std::string text;
  append_date_text(text, days);
  text += ' ';
  return text + clock_text(nanos / 1000000000, nanos % 1000000000, 9);
}

std::string blob_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5C, so one in the output always starts an escape.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += c;
    } else {
      fmt::format_to(std::back_inserter(text), "\\x{:02X}", byte);
    }
  }
  return text;
}

// A half-precision float has 1 sign bit, 5 exponent bits and 10 mantissa bits, and a float holds
// each of its values exactly. For 0x3C00 the exponent is 15 and the mantissa 0, so the result is
// 1024 * 2^-10 = 1.
std::string float16_text(std::uint16_t bits) {
  const bool negative = (bits & 0x8000) != 0;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  float value = 0;
  // Subnormal values have no implicit leading bit, so the 1024 is not added; zero comes out of
  // this branch as well.
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  } else {
    value = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  }
  if (negative) value = -value;
  // Tested before the sign is used, so a NaN prints the same with either sign.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return negative ? "-inf" : "inf";
  return fmt::format("{}", value);
}

CellValue integer_cell(std::int64_t stored, const SchemaElement& element) {
  const bool physical32 = element.type == PhysicalType::int32;
  if (element.logical == Logical::integer && !element.is_signed) {
    // Going through 32 bits first drops the sign extension of an INT32: a stored -1 becomes
    // 4294967295, not 2^64 - 1.
    const std::uint64_t value =
        physical32 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(stored)) : static_cast<std::uint64_t>(stored);
    if (element.bit_width < 32) {
      return static_cast<std::int64_t>(value & ((std::uint64_t{1} << element.bit_width) - 1));
    }
    // An unsigned value from 2^63 up does not fit the signed cell and is passed on as decimal
    // text.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(value);
    return static_cast<std::int64_t>(value);
  }
  if (element.logical == Logical::integer && element.bit_width < 32) {
    // Narrow signed values are stored sign-extended; keep only their width.
    const int shift = 64 - element.bit_width;
    // The left shift is done unsigned to avoid signed overflow, and the signed right shift copies
    // the top bit back down. With a width of 8, a stored 255 becomes -1.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(stored) << shift) >> shift;
  }
  return stored;
}

}  // namespace pelmar::parquet

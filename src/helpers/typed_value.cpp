/*
 * Turns stored numbers into date, timestamp and decimal text. The typed entry points switch on the
 * kind and pass on to one append function each. Dates and timestamps are split with floor_div and
 * civil_from_days, then put together in a ShortText; decimals are reduced to a magnitude and a
 * sign and get their point in append_scaled_text. Text is added to the end of the caller's string,
 * and what is already there stays.
 */
#include "helpers/typed_value.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace pelmar {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last, so it
  // shifts no month within the year.
  days += 719468;
  // An era is 400 years, or 146097 days. The subtraction makes the division round down for
  // negative days: -1 gives era -1, which keeps day_of_era within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. For 1970-01-01
  // day_of_era is 135080 and (135080 - 92 + 3 - 0) / 365 is 369, in era 4: the March-based year
  // 1969.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on span 153 days. Day 306 of the year gives index 10, which is January,
  // and day 1.
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February belong to the March-based year before, hence the added year: 1969 becomes
  // 1970.
  return {month <= 2 ? year + 1 : year, month, day};
}

// The result fits 64 bits for up to 18 digits.
std::int64_t ten_to(std::int32_t digits) {
  std::int64_t value = 1;
  for (std::int32_t i = 0; i < digits; ++i) value *= 10;
  return value;
}

// A text of bounded length put together on the stack and appended to a
// string at once: a cell's text costs one copy, not one per piece.
class ShortText {
 public:
  // The put methods do not check the room, so callers must bound what they add. The longest
  // decimal is 43 bytes: a sign, "0." and 40 places.
  static constexpr std::size_t kRoom = 96;
  void put(char c) { data_[size_++] = c; }
  void put(std::string_view text) {
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void put_zeros(std::size_t count) {
    std::memset(data_ + size_, '0', count);
    size_ += count;
  }
  // `value` in decimal, zero-padded to at least `width` digits (at most 20).
  void padded(std::uint64_t value, std::size_t width) {
    char digits[20];
    char* const end = digits + sizeof digits;
    char* at = end;
    do {
      *--at = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    const auto length = static_cast<std::size_t>(end - at);
    if (length < width) put_zeros(width - length);
    put({at, length});
  }
  void drop_trailing_zeros() {
    while (data_[size_ - 1] == '0') --size_;
  }
  void append_to(std::string& out) const { out.append(data_, size_); }

 private:
  char data_[kRoom];
  std::size_t size_ = 0;
};

// Years before 1 are written as their BC number with " (BC)" after the date.
void put_date(ShortText& text, const Civil& date) {
  const bool before_christ = date.year <= 0;
  // Year 0 is 1 BC, so year -43 is written as 0044.
  text.padded(static_cast<std::uint64_t>(before_christ ? 1 - date.year : date.year), 4);
  text.put('-');
  text.padded(date.month, 2);
  text.put('-');
  text.padded(date.day, 2);
  if (before_christ) text.put(" (BC)");
}

// The point `scale` places from the right of the digits from `first` on: "0.05" for 5 at scale 2.
void place_point(std::string& out, std::size_t first, std::int32_t scale) {
  if (scale <= 0) return;
  const auto places = static_cast<std::size_t>(scale);
  const std::size_t digits = out.size() - first;
  // Fills up with zeros until one digit stands before the point: "5" at scale 2 becomes "005",
  // then "0.05".
  if (digits <= places) out.insert(first, places - digits + 1, '0');
  out.insert(out.size() - places, 1, '.');
}

}  // namespace

std::int64_t floor_div(std::int64_t value, std::int64_t by) {
  // Division in C++ rounds toward zero, so an inexact quotient of operands with unlike signs is
  // one too high: -1 by 86400 gives 0, corrected to -1. `by` must not be 0.
  const std::int64_t quotient = value / by;
  return (value % by != 0 && ((value < 0) != (by < 0))) ? quotient - 1 : quotient;
}

void append_typed_text(std::string& out, const TypedValue& value) {
  switch (value.kind) {
    case TypedValue::Kind::date: append_date_text(out, value.value); return;
    case TypedValue::Kind::timestamp: append_timestamp_text(out, value.value, value.detail, value.utc); return;
    case TypedValue::Kind::decimal: append_decimal_text(out, value.value, value.detail); return;
  }
}

std::string typed_text(const TypedValue& value) {
  std::string text;
  append_typed_text(text, value);
  return text;
}

void append_date_text(std::string& out, std::int64_t days) {
  ShortText text;
  put_date(text, civil_from_days(days));
  text.append_to(out);
}

void append_timestamp_text(std::string& out, std::int64_t ticks, std::int32_t fraction_digits, bool utc) {
  const std::int64_t per_second = ten_to(fraction_digits);
  // Rounding down keeps the fraction and the time of day from going negative. For -500 ticks at 3
  // digits, seconds is -1, fraction 500, days -1 and of_day 86399: "1969-12-31 23:59:59.5".
  const std::int64_t seconds = floor_div(ticks, per_second);
  const auto fraction = static_cast<std::uint64_t>(ticks - seconds * per_second);
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const auto of_day = static_cast<std::uint64_t>(seconds - days * kSecondsPerDay);
  ShortText text;
  put_date(text, civil_from_days(days));
  text.put(' ');
  text.padded(of_day / 3600, 2);
  text.put(':');
  text.padded(of_day / 60 % 60, 2);
  text.put(':');
  text.padded(of_day % 60, 2);
  if (fraction != 0) {  // ".5", ".123456": the digits of the unit without the trailing zeros
    text.put('.');
    // The padding keeps leading zeros: 50 at 3 digits becomes "050", then ".05".
    text.padded(fraction, static_cast<std::size_t>(fraction_digits));
    text.drop_trailing_zeros();
  }
  if (utc) text.put("+00");
  text.append_to(out);
}

void append_decimal_text(std::string& out, std::int64_t unscaled, std::int32_t scale) {
  const bool negative = unscaled < 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the signed
  // type.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(unscaled) + 1 : static_cast<std::uint64_t>(unscaled);
  append_scaled_text(out, magnitude, negative, scale);
}

void append_scaled_text(std::string& out, DecimalMagnitude magnitude, bool negative, std::int32_t scale) {
  // The largest 128-bit magnitude has 39 digits.
  char buffer[40];
  char* const end = buffer + sizeof buffer;
  char* at = end;
  // Values that fit take the cheaper 64-bit division. The do loop writes one digit for zero, which
  // the wide branch never meets.
  if (magnitude <= std::numeric_limits<std::uint64_t>::max()) {
    auto narrow = static_cast<std::uint64_t>(magnitude);
    do {
      *--at = static_cast<char>('0' + narrow % 10);
      narrow /= 10;
    } while (narrow != 0);
  } else {
    for (; magnitude != 0; magnitude /= 10) *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
  }
  const std::string_view digits(at, static_cast<std::size_t>(end - at));
  const std::size_t places = scale > 0 ? static_cast<std::size_t>(scale) : 0;
  // More places could overrun the fixed room of ShortText, so such text is built in a string.
  if (places > 40) {
    out += scaled_digits_text(std::string(digits), negative, scale);
    return;
  }
  ShortText text;
  if (negative) text.put('-');
  if (places == 0) {
    text.put(digits);
  } else if (digits.size() > places) {
    text.put(digits.substr(0, digits.size() - places));
    text.put('.');
    text.put(digits.substr(digits.size() - places));
  } else {
    text.put("0.");
    text.put_zeros(places - digits.size());
    text.put(digits);
  }
  text.append_to(out);
}

std::string scaled_digits_text(std::string digits, bool negative, std::int32_t scale) {
  std::string text = negative ? "-" : "";
  // Remembers where the digits start, so that zeros are filled in after the sign: "-0.05".
  const std::size_t first = text.size();
  text += digits;
  place_point(text, first, scale);
  return text;
}

}  // namespace pelmar

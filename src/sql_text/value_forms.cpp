/*
 * Turns cell values into engine-specific SQL literals and recognises texts whose stored form would
 * differ. A type name is first mapped to a ValueForm, and append_form_literal then uses that form
 * to pick the binary, geometry or PostgreSQL array writer, falling back to the general literal
 * writer when the value does not suit. Beside this path stand a converter of timestamps to UTC and
 * checks for negative zero and for numbers that a double would alter. The functions keep no state;
 * those returning an optional leave it empty for input they do not accept or need not change.
 */
#include "sql_text/value_forms.hpp"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "helpers/base64.hpp"
#include "records/catalog_details.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/geometry_text.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::array<std::string_view, 8> kBinaryTypes = {"bytea",    "blob",   "tinyblob",  "mediumblob",
                                                          "longblob", "binary", "varbinary", "image"};

// The digits of a decimal text without its sign's plus, leading and
// trailing zeros, or a minus on zero.
std::string plain_decimal(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  // A leading zero is added so that ".50" and "0.5" both come out as "0.5".
  std::string digits = text.starts_with('.') ? "0" + std::string(text) : std::string(text);
  text = digits;
  while (text.size() > 1 && text[0] == '0' && text[1] != '.') text.remove_prefix(1);
  // Trailing zeros go only behind a point, otherwise "100" would become "1"; "-007.50" ends as
  // "-7.5".
  if (text.find('.') != std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  // Zero is settled before the sign is put back, so "-0.00" gives "0".
  if (text.empty() || text == "0") return "0";
  return (negative ? "-" : "") + std::string(text);
}

// PostgreSQL separates the elements of a box array with ";", since a box's own text contains
// commas.
char delimiter_of(ValueForm form) { return form == ValueForm::pg_box_array ? ';' : ','; }

// Declared ahead because arrays and elements call each other for nested arrays.
void append_element(const nlohmann::json& value, char delimiter, std::string& out);

void append_array(const nlohmann::json& array, char delimiter, std::string& out) {
  out += '{';
  bool first = true;
  for (const nlohmann::json& element : array) {
    if (!first) out += delimiter;
    first = false;
    append_element(element, delimiter, out);
  }
  out += '}';
}

void append_element(const nlohmann::json& value, char delimiter, std::string& out) {
  // NULL stays unquoted; the string "NULL" is quoted below, which is how PostgreSQL tells the two
  // apart.
  if (value.is_null()) {
    out += "NULL";
    return;
  }
  if (value.is_array()) {
    append_array(value, delimiter, out);
    return;
  }
  if (value.is_boolean()) {
    out += value.get<bool>() ? "t" : "f";
    return;
  }
  // Numbers and objects are written as their JSON text in quotes, so [1, null, [true, "a"]]
  // becomes {"1",NULL,{t,"a"}}.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  out += '"';
  for (const char byte : text) {
    if (byte == '"' || byte == '\\') out += '\\';
    out += byte;
  }
  out += '"';
}

// Exactly `count` digits at the front of `text`, taken off it.
std::optional<int> take_fixed_digits(std::string_view& text, std::size_t count) {
  // The text is shortened only on success; a failed call leaves it untouched.
  if (text.size() < count) return std::nullopt;
  int value = 0;
  for (std::size_t at = 0; at < count; ++at) {
    if (!is_ascii_digit(text[at])) return std::nullopt;
    value = value * 10 + (text[at] - '0');
  }
  text.remove_prefix(count);
  return value;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// The offset's minutes east of UTC: "Z", ±HH, ±HHMM or ±HH:MM, the whole rest of the text.
std::optional<int> offset_minutes(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
  const int sign = text.front() == '-' ? -1 : 1;
  text.remove_prefix(1);
  auto hours = take_fixed_digits(text, 2);
  if (!hours) return std::nullopt;
  int minutes = 0;
  if (!text.empty()) {
    // The colon is optional but the two digits after it are not: "+05:30" and "+0530" give 330,
    // "-03:30" gives -210, and "+05:" is refused.
    take_char(text, ':');
    auto taken = take_fixed_digits(text, 2);
    if (!taken || !text.empty()) return std::nullopt;
    minutes = *taken;
  }
  if (*hours > 15 || minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + minutes);
}

}  // namespace

std::optional<std::string> utc_timestamp_text(std::string_view text) {
  using namespace std::chrono;
  text = trim_unicode_white_space(text);
  const auto year_digits = take_fixed_digits(text, 4);
  if (!year_digits || !take_char(text, '-')) return std::nullopt;
  const auto month_digits = take_fixed_digits(text, 2);
  if (!month_digits || !take_char(text, '-')) return std::nullopt;
  const auto day_digits = take_fixed_digits(text, 2);
  if (!day_digits || !(take_char(text, ' ') || take_char(text, 'T'))) return std::nullopt;
  const auto hour = take_fixed_digits(text, 2);
  if (!hour || !take_char(text, ':')) return std::nullopt;
  const auto minute = take_fixed_digits(text, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  std::string fraction;
  if (take_char(text, ':')) {
    const auto seconds = take_fixed_digits(text, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
    if (take_char(text, '.')) {
      while (!text.empty() && is_ascii_digit(text.front())) {
        fraction += text.front();
        text.remove_prefix(1);
      }
      if (fraction.empty()) return std::nullopt;
    }
  }
  // What is left must be the offset, so a timestamp without one is refused instead of being taken
  // as UTC.
  const auto offset = offset_minutes(text);
  const year_month_day date{year(*year_digits), month(static_cast<unsigned>(*month_digits)),
                            day(static_cast<unsigned>(*day_digits))};
  // date.ok() rejects days that the month lacks, such as 30 February; a leap second written as 60
  // is refused too.
  if (!offset || !date.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  const sys_seconds local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(second);
  // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 2024-01-01
  // 00:30 at +05:30 gives 2023-12-31 19:00.
  const sys_seconds utc = local - minutes(*offset);
  // floor rounds down for times before 1970 as well, which keeps the time of day from going
  // negative.
  const auto utc_day = floor<days>(utc);
  const year_month_day utc_date(utc_day);
  const hh_mm_ss clock(utc - utc_day);
  const int utc_year = static_cast<int>(utc_date.year());
  // The shift can leave the accepted years: 0001-01-01 00:00 at +01:00 falls in year 0.
  if (utc_year < 1 || utc_year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc_year,
                                static_cast<unsigned>(utc_date.month()), static_cast<unsigned>(utc_date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Offsets are whole minutes, so the fraction can be copied digit by digit with no rounding.
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

ValueForm value_form_of(std::string_view type_name) {
  const std::string type = ascii_lowered(trim_unicode_white_space(type_name));
  // Tested before the general array rule, because "box[]" also ends with "[]".
  if (type.starts_with("box[")) return ValueForm::pg_box_array;
  if (type.ends_with("[]") || type == "array") return ValueForm::pg_array;
  // Cuts off a length or modifier: "varbinary(16)" is looked up as "varbinary".
  const std::string_view base = std::string_view(type).substr(0, type.find_first_of(" ("));
  if (base == "geometry") return ValueForm::geometry;
  for (const std::string_view binary : kBinaryTypes) {
    if (base == binary) return ValueForm::binary;
  }
  return ValueForm::plain;
}

bool is_json_document_type(std::string_view type_name) {
  const std::string type = ascii_lowered(trim_unicode_white_space(type_name));
  return type == "json" || type == "jsonb";
}

bool is_pg_array_form(ValueForm form) { return form == ValueForm::pg_array || form == ValueForm::pg_box_array; }

std::string pg_array_text(const nlohmann::json& array, ValueForm form) {
  std::string out;
  append_array(array, delimiter_of(form), out);
  return out;
}

std::optional<std::string> pg_array_from_json_text(std::string_view text, ValueForm form) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (!trimmed.starts_with('[')) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which is not an array and so
  // ends as no result.
  const nlohmann::json array = nlohmann::json::parse(trimmed, nullptr, false);
  if (!array.is_array()) return std::nullopt;
  return pg_array_text(array, form);
}

std::string binary_literal_of_hex(std::string_view hex, SqlEngine engine) {
  switch (engine) {
    case SqlEngine::postgres: return "'\\x" + std::string(hex) + "'::bytea";
    case SqlEngine::mssql: return "0x" + std::string(hex);
    case SqlEngine::mysql:
    case SqlEngine::sqlite: break;
  }
  return "X'" + std::string(hex) + "'";
}

std::optional<std::string> binary_literal_from_base64(std::string_view text, SqlEngine engine) {
  auto bytes = decode_base64(text);
  if (!bytes) return std::nullopt;
  return binary_literal_of_hex(hex_lower(*bytes), engine);
}

void append_form_literal(const nlohmann::json& value, ValueForm form, bool numeric, SqlEngine dialect,
                         std::string& out) {
  // Text that does not decode as base64 falls through to the general literal at the end.
  if (form == ValueForm::binary && value.is_string()) {
    if (auto literal = binary_literal_from_base64(value.get_ref<const std::string&>(), dialect)) {
      out += *literal;
      return;
    }
  }
  if (form == ValueForm::geometry && value.is_string() &&
      append_geometry_literal(value.get_ref<const std::string&>(), dialect, out))
    return;
  if (is_pg_array_form(form) && value.is_array() && dialect == SqlEngine::postgres) {
    append_quoted_sql_string(pg_array_text(value, form), dialect, out);
    return;
  }
  append_sql_value_literal(value, numeric, dialect, out);
}

bool is_negative_zero_text(std::string_view text) {
  if (!text.starts_with('-')) return false;
  double number = 1;
  const char* end = text.data() + text.size();
  const auto read = std::from_chars(text.data(), end, number);
  // The whole text must be read: "-0.0" counts, "-0x" does not, and a value too small for a double
  // sets an error instead of counting as zero.
  return read.ec == std::errc() && read.ptr == end && number == 0;
}

bool is_negative_zero(const nlohmann::json& value) {
  // Both zeros compare equal to 0, so signbit decides.
  if (value.is_number_float()) return value.get<double>() == 0 && std::signbit(value.get<double>());
  return value.is_string() && is_negative_zero_text(value.get_ref<const std::string&>());
}

std::string negative_zero_note(std::string_view column, SqlEngine engine) {
  if (engine == SqlEngine::sqlite) {
    return fmt::format(
        "column {}: SQLite stores a double's -0 as 0 in a column of a numeric type (a column without a "
        "type keeps it)",
        column);
  }
  return fmt::format("column {}: MariaDB stores a double's -0 as 0", column);
}

std::optional<std::string> sqlite_double_of_number_text(std::string_view text) {
  const std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  const std::size_t point = text.find('.');
  std::size_t digits = 0;
  for (std::size_t at = sign; at < text.size(); ++at) {
    if (at == point) continue;
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    ++digits;
  }
  // Refuses a lone sign or point; from here on the text is not empty, so text[0] may be read.
  if (digits == 0 || text.find('.', point == std::string_view::npos ? 0 : point + 1) != std::string_view::npos)
    return std::nullopt;
  std::int64_t whole = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a leading minus but no plus.
  const char* from = text.data() + (text[0] == '+' ? 1 : 0);
  // An integer that fits 64 bits needs no double, so nothing is reported.
  if (const auto read = std::from_chars(from, end, whole);
      point == std::string_view::npos && read.ec == std::errc() && read.ptr == end)
    return std::nullopt;
  double number = 0;
  if (const auto read = std::from_chars(from, end, number);
      read.ec != std::errc() || read.ptr != end || !std::isfinite(number))
    return std::nullopt;
  // Room for the fixed form of a finite double, the largest having 309 digits before the point.
  std::array<char, 512> fixed{};
  const auto written = std::to_chars(fixed.data(), fixed.data() + fixed.size(), number, std::chars_format::fixed);
  if (written.ec != std::errc()) return std::nullopt;
  // Both sides are normalised so that only a change of value counts: "1.10" reads back as "1.1"
  // and gives nothing, while "0.12345678901234567890" gives "0.12345678901234568".
  if (plain_decimal(std::string_view(fixed.data(), written.ptr)) == plain_decimal(text)) return std::nullopt;
  std::array<char, 32> shortest{};
  const auto short_end = std::to_chars(shortest.data(), shortest.data() + shortest.size(), number).ptr;
  return std::string(shortest.data(), short_end);
}

}  // namespace pelmar

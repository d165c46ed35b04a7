/*
 * Turns the column metadata and cells of a MySQL or MariaDB result into type names, JSON cells and
 * SQL literals. A cell either takes a shortcut in mysql_read_cell or walks the chain in
 * read_by_readers, where a reader answers with nothing to pass the value on; if the chain runs
 * out, a type marker takes its place. Exact rows, and literals that fall back to the cell, ask
 * server_text first, because a value such as YEAR 0000 would otherwise be read without complaint
 * and changed. Literals take two steps: a form chosen from the column, then applied to a value. No
 * state is kept between calls, but the buffers a caller passes in are reused.
 */
#include "drivers/mysql/my_values.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/mod/cell_values.hpp"
#include "helpers/base64.hpp"
#include "records/catalog_details.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/geometry_text.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Beyond this a double, the number type of JavaScript, can no longer hold every integer, so larger
// values leave unsigned_json as strings.
constexpr std::uint64_t kLargestExactInteger = 9007199254740992ULL;  // 2^53

bool has_flag(const MyColumn& column, unsigned flag) { return (column.flags & flag) != 0; }

bool is_integer_type(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_LONG || type == MYSQL_TYPE_INT24 ||
         type == MYSQL_TYPE_LONGLONG;
}

// The BLOB codes stand for TEXT columns as well as BLOB ones, so this test alone says nothing
// about text or bytes; holds_text decides that.
bool is_string_type(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING: return true;
    default: return false;
  }
}

// Types of MariaDB's own whose values come as their text in a binary column.
bool is_text_of_own_type(const MyColumn& column) {
  return column.own_type == "inet4" || column.own_type == "inet6" || column.own_type == "uuid";
}

// Guards the reads of cell.bytes: the number, time and null forms carry their value in other
// fields or have none.
bool has_bytes(const MyCell& cell) { return cell.form == MyCell::Form::text || cell.form == MyCell::Form::bytes; }

// The whole text has to be the number: "12a", " 12", "+12" and the empty text give nothing, and so
// does a value out of range for Number, rather than a clipped one.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// 9007199254740992 stays a JSON number, while 9007199254740993 becomes the string
// "9007199254740993", so no digit is lost on the way to the reader of the JSON.
nlohmann::json unsigned_json(std::uint64_t value) {
  if (value <= kLargestExactInteger) return value;
  return std::to_string(value);
}

// Reader 1: signed integers.
std::optional<nlohmann::json> read_signed(const MyColumn& column, const MyCell& cell) {
  // Unsigned columns are left to read_unsigned, since a BIGINT UNSIGNED value above the signed
  // maximum would not fit here.
  if (!is_integer_type(column.type) || has_flag(column, UNSIGNED_FLAG)) return std::nullopt;
  if (cell.form == MyCell::Form::signed_int) return json_from_i64(cell.signed_value);
  if (cell.form != MyCell::Form::text) return std::nullopt;
  auto value = parse_number<std::int64_t>(cell.bytes);
  if (!value) return std::nullopt;
  return json_from_i64(*value);
}

// Reader 2: unsigned integers, YEAR and BIT (a BIT value is its bytes as one
// big-endian number).
std::optional<nlohmann::json> read_unsigned(const MyColumn& column, const MyCell& cell) {
  const bool accepted = is_integer_type(column.type) || column.type == MYSQL_TYPE_YEAR || column.type == MYSQL_TYPE_BIT;
  if (!accepted || !has_flag(column, UNSIGNED_FLAG)) return std::nullopt;
  if (cell.form == MyCell::Form::unsigned_int) return unsigned_json(cell.unsigned_value);
  if (!has_bytes(cell)) return std::nullopt;
  // BIT comes before the digit parsing below because its bytes are the number itself, not decimal
  // digits.
  if (column.type == MYSQL_TYPE_BIT) {
    // A ninth byte would push the first one out of the 64-bit value, so longer input is refused
    // instead of cut.
    if (cell.bytes.size() > sizeof(std::uint64_t)) return std::nullopt;
    std::uint64_t value = 0;
    // The bytes 0x01 0x02 give (1 << 8) | 2 = 258. The cast to unsigned char matters: where char
    // is signed, 0xFF would widen to a negative number and set all the higher bits. An empty value
    // gives 0.
    for (char byte : cell.bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return unsigned_json(value);
  }
  auto value = parse_number<std::uint64_t>(cell.bytes);
  if (!value) return std::nullopt;
  return unsigned_json(*value);
}

// Reader 3: FLOAT and DOUBLE.
std::optional<nlohmann::json> read_float(const MyColumn& column, const MyCell& cell) {
  if (column.type != MYSQL_TYPE_FLOAT && column.type != MYSQL_TYPE_DOUBLE) return std::nullopt;
  if (cell.form == MyCell::Form::real) return json_from_f64(cell.real_value);
  if (cell.form != MyCell::Form::text) return std::nullopt;
  auto value = parse_number<double>(cell.bytes);
  if (!value) return std::nullopt;
  return json_from_f64(*value);
}

// A string column whose values are texts: not bytes, whatever the collation, and no JSON document.
bool holds_text(const MyColumn& column) {
  constexpr unsigned kBinaryCharset = 63;
  if (!is_string_type(column.type) || column.json) return false;
  // BINARY_FLAG alone does not prove bytes, since a text column with a binary collation carries it
  // as well. Such a column still counts as text if its character set is known and is not the
  // binary one; with the flag set and a character set of 0 it counts as bytes.
  return !has_flag(column, BINARY_FLAG) || (column.charset != 0 && column.charset != kBinaryCharset);
}

// Reader 4: text columns holding valid UTF-8.
std::optional<std::string> read_string(const MyColumn& column, const MyCell& cell) {
  if (!holds_text(column) || !has_bytes(cell)) return std::nullopt;
  // Invalid UTF-8 cannot go into a JSON string, so the value is passed on and ends up in
  // read_base64.
  if (!is_valid_utf8(cell.bytes)) return std::nullopt;
  return std::string(cell.bytes);
}

// Reader 5: decimals, as the server's exact text (both protocols send text).
std::optional<nlohmann::json> read_decimal(const MyColumn& column, const MyCell& cell) {
  if (column.type != MYSQL_TYPE_DECIMAL && column.type != MYSQL_TYPE_NEWDECIMAL) return std::nullopt;
  if (!has_bytes(cell) || cell.bytes.empty()) return std::nullopt;
  // Only the check works on this view without the sign; the result is the untouched text, so
  // "-12.50" keeps its sign and its last zero. "1e5", "1.2.3" and a lone "-" are refused.
  std::string_view digits = cell.bytes;
  if (digits.front() == '-') digits.remove_prefix(1);
  bool seen_point = false;
  bool seen_digit = false;
  for (char byte : digits) {
    if (byte == '.' && !seen_point) {
      seen_point = true;
    } else if (is_ascii_digit(byte)) {
      seen_digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!seen_digit) return std::nullopt;
  return std::string(cell.bytes);
}

// Fields as they were received, not yet checked: 0000-00-00 has to fit in here so that
// is_real_date can refuse it and server_text can recognise it.
struct DateTimeParts {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned long microsecond = 0;
};

// A zero month or day fails at once, and date.ok() adds the lengths of the months: 2024-02-29
// passes, 2023-02-29 does not. read_temporal needs a true answer and server_text a false one, so a
// change here moves dates between the two.
bool is_real_date(const DateTimeParts& parts) {
  if (parts.month < 1 || parts.month > 12 || parts.day < 1) return false;
  const std::chrono::year_month_day date{std::chrono::year{parts.year}, std::chrono::month{parts.month},
                                         std::chrono::day{parts.day}};
  return date.ok();
}

bool is_real_time(const DateTimeParts& parts) {
  return parts.hour < 24 && parts.minute < 60 && parts.second < 60 && parts.microsecond < 1'000'000;
}

// Reads exactly `count` digits. Text that is too short gives nothing, and callers rely on that as
// their proof of length before they index the text.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    if (!is_ascii_digit(text[index])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[index] - '0');
  }
  return value;
}

// "YYYY-MM-DD" with, when `with_time`, " HH:MM:SS" and an optional fraction.
std::optional<DateTimeParts> parse_date_time_text(std::string_view text, bool with_time) {
  DateTimeParts parts;
  auto year = fixed_digits(text, 0, 4);
  auto month = fixed_digits(text, 5, 2);
  auto day = fixed_digits(text, 8, 2);
  // The separators are looked at last on purpose: once `day` was read, the text has at least 10
  // characters, so text[4] and text[7] exist.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  parts.year = static_cast<int>(*year);
  parts.month = *month;
  parts.day = *day;
  // For a DATE anything after the tenth character makes the text invalid.
  if (!with_time) return text.size() == 10 ? std::optional(parts) : std::nullopt;
  auto hour = fixed_digits(text, 11, 2);
  auto minute = fixed_digits(text, 14, 2);
  auto second = fixed_digits(text, 17, 2);
  // As above, a `second` that was read proves 19 characters, which covers positions 10, 13 and 16.
  if (!hour || !minute || !second || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  if (text.size() == 19) return parts;
  // 19 characters of date and time, the point and up to 6 digits make 26 at most; a length of 20
  // is a point with no digit behind it.
  if (text[19] != '.' || text.size() > 26 || text.size() == 20) return std::nullopt;
  auto fraction = fixed_digits(text, 20, text.size() - 20);
  if (!fraction) return std::nullopt;
  parts.microsecond = *fraction;
  // Scales the fraction to microseconds: ".5" is read as 5 with one digit, then multiplied by 10
  // five times to give 500000.
  for (std::size_t digits = text.size() - 20; digits < 6; ++digits) parts.microsecond *= 10;
  return parts;
}

// Brings both protocols to one shape: text is parsed, a binary MYSQL_TIME is copied field by
// field. Neither path checks ranges, so callers have to apply is_real_date and is_real_time
// themselves.
std::optional<DateTimeParts> date_time_of(const MyCell& cell, bool with_time) {
  if (cell.form == MyCell::Form::text) return parse_date_time_text(cell.bytes, with_time);
  if (cell.form != MyCell::Form::time) return std::nullopt;
  const MYSQL_TIME& time = cell.time;
  return DateTimeParts{
      static_cast<int>(time.year), time.month, time.day, time.hour, time.minute, time.second, time.second_part};
}

std::string date_text(const DateTimeParts& parts) {
  return fmt::format("{:04}-{:02}-{:02}", parts.year, parts.month, parts.day);
}

// The fraction has no, three or six digits: 0 is left out, 500000 becomes ".500" and 500001
// becomes ".500001".
std::string time_of_day_text(const DateTimeParts& parts) {
  std::string text = fmt::format("{:02}:{:02}:{:02}", parts.hour, parts.minute, parts.second);
  if (parts.microsecond == 0) return text;
  if (parts.microsecond % 1000 == 0) return text + fmt::format(".{:03}", parts.microsecond / 1000);
  return text + fmt::format(".{:06}", parts.microsecond);
}

// Readers 6 to 8: DATETIME, TIMESTAMP (UTC, written with its offset) and DATE.
std::optional<nlohmann::json> read_temporal(const MyColumn& column, const MyCell& cell) {
  const bool date_only = column.type == MYSQL_TYPE_DATE;
  if (!date_only && column.type != MYSQL_TYPE_DATETIME && column.type != MYSQL_TYPE_TIMESTAMP) return std::nullopt;
  auto parts = date_time_of(cell, !date_only);
  // Zero and partial dates stop here and end as the type marker in a window read; server_text
  // keeps them for exact reads.
  if (!parts || !is_real_date(*parts)) return std::nullopt;
  if (date_only) return date_text(*parts);
  if (!is_real_time(*parts)) return std::nullopt;
  if (column.type == MYSQL_TYPE_DATETIME) return date_text(*parts) + " " + time_of_day_text(*parts);
  // Nothing is converted here: the offset is simply added to the value as it came, so it is true
  // only while the session's time zone is UTC.
  return date_text(*parts) + "T" + time_of_day_text(*parts) + "+00:00";
}

// Reader 9: TIME.
std::optional<nlohmann::json> read_time(const MyColumn& column, const MyCell& cell) {
  if (column.type != MYSQL_TYPE_TIME) return std::nullopt;
  // A TIME is a span rather than a time of day, so is_real_time is not asked and hours above 23
  // pass.
  if (has_bytes(cell) && is_time_text(cell.bytes)) return trim_time_fraction(cell.bytes);
  if (cell.form == MyCell::Form::time) return format_mysql_time(cell.time);
  return std::nullopt;
}

// Reader 10: JSON, and string columns whose bytes are one JSON document.
std::optional<nlohmann::json> read_json(const MyColumn& column, const MyCell& cell) {
  // A string column gets this far only if read_string refused it, so text that merely looks like
  // JSON in a VARCHAR stays a string.
  if (column.type != MYSQL_TYPE_JSON && !is_string_type(column.type)) return std::nullopt;
  if (!has_bytes(cell) || !is_valid_utf8(cell.bytes)) return std::nullopt;
  return json_cell_from_text(cell.bytes);
}

// Reader 11: the bytes of any string column, in base64.
std::optional<nlohmann::json> read_base64(const MyColumn& column, const MyCell& cell) {
  // Accepts any bytes, the empty value included, so it has to stay the last reader; placed earlier
  // it would hide JSON documents and readable text.
  if (!is_string_type(column.type) || !has_bytes(cell)) return std::nullopt;
  return encode_base64(cell.bytes);
}

std::string integer_name(std::string_view name, const MyColumn& column) {
  return has_flag(column, UNSIGNED_FLAG) ? std::string(name) + " UNSIGNED" : std::string(name);
}

}  // namespace

std::string mysql_type_name(const MyColumn& column) {
  const bool binary = has_flag(column, BINARY_FLAG);
  switch (column.type) {
    // A display width of 1 is taken as a boolean, before the unsigned flag is looked at. Only the
    // name changes: the value is still read as an integer.
    case MYSQL_TYPE_TINY: return column.length == 1 ? "BOOLEAN" : integer_name("TINYINT", column);
    case MYSQL_TYPE_SHORT: return integer_name("SMALLINT", column);
    case MYSQL_TYPE_LONG: return integer_name("INT", column);
    case MYSQL_TYPE_INT24: return integer_name("MEDIUMINT", column);
    case MYSQL_TYPE_LONGLONG: return integer_name("BIGINT", column);
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    // Its width tells a flag from a number of n bits.
    case MYSQL_TYPE_BIT: return column.length > 1 ? "BIT(" + std::to_string(column.length) + ")" : "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (binary) return "BINARY";
      // An ENUM may arrive under the code of a plain string, and then only its flag tells it from
      // a CHAR.
      return has_flag(column, ENUM_FLAG) ? "ENUM" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "UNKNOWN";
  }
}

std::vector<ColumnBrief> mysql_column_briefs(const std::vector<MyColumn>& columns) {
  std::vector<ColumnBrief> briefs;
  briefs.reserve(columns.size());
  for (const MyColumn& column : columns) briefs.push_back(ColumnBrief{column.name, mysql_type_name(column)});
  return briefs;
}

namespace {

// The readers in their order; none when no reader takes the value.
std::optional<nlohmann::json> read_by_readers(const MyColumn& column, const MyCell& cell) {
  // This is a filled result that holds JSON null, not an empty one: NULL counts as read and must
  // not turn into a type marker.
  if (cell.form == MyCell::Form::null) return nullptr;
  if (auto value = read_signed(column, cell)) return value;
  if (auto value = read_unsigned(column, cell)) return value;
  if (auto value = read_float(column, cell)) return value;
  if (auto value = read_string(column, cell)) return nlohmann::json(std::move(*value));
  if (auto value = read_decimal(column, cell)) return value;
  if (auto value = read_temporal(column, cell)) return value;
  if (auto value = read_time(column, cell)) return value;
  if (auto value = read_json(column, cell)) return value;
  if (auto value = read_base64(column, cell)) return value;
  return std::nullopt;
}

// The server's own text of a value whose window form would lose it: a zero
// or partial date the server keeps under a lax sql_mode, YEAR 0000 (which
// reads back as 2000 from the number 0), an address or UUID of MariaDB's own
// types (whose bytes are their text), a shape's WKT; none for every other value.
std::optional<std::string> server_text(const MyColumn& column, const MyCell& cell) {
  if (cell.form == MyCell::Form::null) return std::nullopt;
  if (column.type == MYSQL_TYPE_GEOMETRY && has_bytes(cell)) {
    return mariadb_geometry_text(
        std::span(reinterpret_cast<const std::uint8_t*>(cell.bytes.data()), cell.bytes.size()));
  }
  if (is_text_of_own_type(column) && has_bytes(cell) && is_valid_utf8(cell.bytes)) return std::string(cell.bytes);
  if (column.type == MYSQL_TYPE_YEAR) {
    const bool zero = cell.form == MyCell::Form::unsigned_int || cell.form == MyCell::Form::signed_int
                          ? cell.unsigned_value == 0 && cell.signed_value == 0
                          : has_bytes(cell) && parse_number<std::uint64_t>(cell.bytes) == 0U;
    // Only year zero needs the server's text; any other year gives none here and is read as a
    // number.
    return zero ? std::optional<std::string>("0000") : std::nullopt;
  }
  const bool date_only = column.type == MYSQL_TYPE_DATE;
  if (!date_only && column.type != MYSQL_TYPE_DATETIME && column.type != MYSQL_TYPE_TIMESTAMP) return std::nullopt;
  auto parts = date_time_of(cell, !date_only);
  // The date test is the reverse of the one in read_temporal: a real date needs no help, while
  // 2024-00-00 parses but is not real and is kept. Text that does not parse at all gives none.
  if (!parts || is_real_date(*parts)) return std::nullopt;
  if (cell.form == MyCell::Form::text) return std::string(cell.bytes);
  if (date_only) return date_text(*parts);
  return date_text(*parts) + " " + time_of_day_text(*parts);
}

}  // namespace

// Drops the answer of mysql_read_cell, so a caller cannot tell a type marker from a string value;
// use mysql_read_cell where that matters.
nlohmann::json mysql_row_value(const MyColumn& column, const MyCell& cell) {
  nlohmann::json value;
  mysql_read_cell(column, cell, value);
  return value;
}

// The switch is a shortcut for the common forms that writes into `value` without a temporary. Its
// conditions repeat those of read_signed, read_unsigned, read_float and read_string, so a change
// to one of these readers has to be made here too.
bool mysql_read_cell(const MyColumn& column, const MyCell& cell, nlohmann::json& value) {
  switch (cell.form) {
    case MyCell::Form::null: value = nullptr; return true;
    // The first reader that takes a bound number, written in place.
    case MyCell::Form::signed_int:
      if (is_integer_type(column.type) && !has_flag(column, UNSIGNED_FLAG)) {
        assign_integer_cell(value, cell.signed_value);
        return true;
      }
      break;
    case MyCell::Form::unsigned_int:
      if ((is_integer_type(column.type) || column.type == MYSQL_TYPE_YEAR || column.type == MYSQL_TYPE_BIT) &&
          has_flag(column, UNSIGNED_FLAG)) {
        assign_unsigned_cell(value, cell.unsigned_value);
        return true;
      }
      break;
    case MyCell::Form::real:
      if (column.type == MYSQL_TYPE_FLOAT || column.type == MYSQL_TYPE_DOUBLE) {
        assign_float_cell(value, cell.real_value);
        return true;
      }
      break;
    case MyCell::Form::text:
    case MyCell::Form::bytes:
      // Only reader 4 takes text columns: their strings are written in place.
      if (holds_text(column) && is_valid_utf8(cell.bytes)) {
        assign_string_cell(value, cell.bytes);
        return true;
      }
      break;
    default: break;
  }
  // Left for the chain: numbers, dates and decimals sent as text, binary times, bytes that are not
  // text, and numbers whose column type does not match their form.
  std::optional<nlohmann::json> read = read_by_readers(column, cell);
  value = read ? std::move(*read) : nlohmann::json("⟨" + mysql_type_name(column) + "⟩");
  return read.has_value();
}

void mysql_read_row(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells,
                    std::vector<nlohmann::json>& values) {
  const std::size_t count = std::min(columns.size(), cells.size());
  // Resizing only on a different count lets a caller pass the same vector for row after row and
  // keep its cells' storage. If columns and cells differ in number, the shorter one sets the
  // length.
  if (values.size() != count) values.resize(count);
  for (std::size_t index = 0; index < values.size(); ++index)
    mysql_read_cell(columns[index], cells[index], values[index]);
}

std::optional<std::size_t> mysql_read_exact_row(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells,
                                                std::vector<nlohmann::json>& values) {
  const std::size_t count = std::min(columns.size(), cells.size());
  if (values.size() != count) values.resize(count);
  std::optional<std::size_t> unread;
  for (std::size_t index = 0; index < values.size(); ++index) {
    // The server's text has to be asked for first: mysql_read_cell would accept YEAR 0000 as the
    // number 0 and report success.
    if (std::optional<std::string> text = server_text(columns[index], cells[index])) {
      assign_string_cell(values[index], *text);
    } else if (!mysql_read_cell(columns[index], cells[index], values[index]) && !unread) {
      // Only the first such column is remembered, but the loop goes on, so the rest of the row is
      // filled as well.
      unread = index;
    }
  }
  return unread;
}

// Goes by the column's json mark, not its type code, since MariaDB sends a JSON column as a text
// type and mysql_type_name would call it LONGTEXT. Briefs are matched by position and have to be
// in column order.
void name_json_columns(const std::vector<MyColumn>& columns, std::vector<ColumnBrief>& briefs) {
  for (std::size_t index = 0; index < columns.size() && index < briefs.size(); ++index) {
    if (columns[index].json) briefs[index].data_type = "JSON";
  }
}

// Runs after the row was read, because it overwrites cells already in `values`; a read that
// followed would undo it. NULL and invalid UTF-8 keep the cell they got.
void keep_json_cells(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells,
                     std::vector<nlohmann::json>& values) {
  for (std::size_t index = 0; index < columns.size() && index < cells.size() && index < values.size(); ++index) {
    const MyCell& cell = cells[index];
    if (columns[index].json && has_bytes(cell) && is_valid_utf8(cell.bytes))
      assign_string_cell(values[index], cell.bytes);
  }
}

std::vector<nlohmann::json> mysql_row_values(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells) {
  std::vector<nlohmann::json> values;
  mysql_read_row(columns, cells, values);
  return values;
}

namespace {

// Looks only at which characters occur, not at their order, and wants at least one digit: "1.5e-7"
// passes, "inf", "nan" and "-" do not.
bool is_float_text(std::string_view text) {
  if (text.empty()) return false;
  bool digit = false;
  for (const char byte : text) {
    if (is_ascii_digit(byte)) {
      digit = true;
    } else if (byte != '-' && byte != '+' && byte != '.' && byte != 'e' && byte != 'E') {
      return false;
    }
  }
  return digit;
}

}  // namespace

// Depends on the column and the caller's two switches only, so one answer serves all rows. The
// order of the tests counts: a string column the caller wants as binary is settled before the test
// for quoted text can claim it.
MyTextLiteral mysql_text_literal(const MyColumn& column, bool numeric, bool binary) {
  if (binary && is_string_type(column.type)) return MyTextLiteral::hex;
  // The server's own bytes of a shape load back into its column as they are;
  // so do a BIT's, whose number past 2^63 a quoted text would not be.
  if (column.type == MYSQL_TYPE_GEOMETRY || column.type == MYSQL_TYPE_BIT) return MyTextLiteral::hex;
  // The session's text of a TIMESTAMP, in its time zone, is a literal the column reads back.
  if (column.type == MYSQL_TYPE_TIMESTAMP) return MyTextLiteral::quoted;
  const bool exact =
      is_integer_type(column.type) || column.type == MYSQL_TYPE_DECIMAL || column.type == MYSQL_TYPE_NEWDECIMAL;
  // A numeric column's number text is written bare: what its cell would give.
  if (exact) return numeric ? MyTextLiteral::bare : MyTextLiteral::cell;
  if (column.type == MYSQL_TYPE_FLOAT || column.type == MYSQL_TYPE_DOUBLE) return MyTextLiteral::bare;
  // With BINARY_FLAG set, or when the caller wants numbers, a string column goes through its cell
  // instead.
  if (is_string_type(column.type) && !has_flag(column, BINARY_FLAG) && !numeric) return MyTextLiteral::quoted;
  return MyTextLiteral::cell;
}

// The form is a wish, not a promise: bare and quoted check the bytes first, and a value that fails
// leaves the switch and takes the path through the cell.
bool append_mysql_text_literal(const MyColumn& column, const MyCell& cell, MyTextLiteral form, bool numeric,
                               nlohmann::json& scratch, std::string& out) {
  if (cell.form == MyCell::Form::null) {
    out += "NULL";
    return true;
  }
  switch (form) {
    case MyTextLiteral::bare:
      // The condition of the ?: is both type tests together. FLOAT and DOUBLE may carry an
      // exponent, as in 1e+30, so they have their own check; the exact types use the one for plain
      // numbers. Text that passes neither is never written unquoted.
      if (column.type == MYSQL_TYPE_FLOAT || column.type == MYSQL_TYPE_DOUBLE ? is_float_text(cell.bytes)
                                                                              : is_plain_number_text(cell.bytes)) {
        out += cell.bytes;
        return true;
      }
      break;
    case MyTextLiteral::quoted:
      if (is_valid_utf8(cell.bytes)) {
        append_quoted_sql_string(cell.bytes, SqlEngine::mysql, out);
        return true;
      }
      break;
    case MyTextLiteral::hex:
      out += "X'";
      out += hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(cell.bytes.data()), cell.bytes.size()));
      out += '\'';
      // No check and no fallback here: X'..' can carry any bytes.
      return true;
    case MyTextLiteral::cell: break;
  }
  // A zero date, YEAR 0000 and MariaDB's own types load back from the server's text, not the cell's.
  if (std::optional<std::string> text = server_text(column, cell)) {
    append_quoted_sql_string(*text, SqlEngine::mysql, out);
    return true;
  }
  // Returning before the append keeps a type marker out of the script. `scratch` holds that marker
  // afterwards, so it is not a value to read after false.
  if (!mysql_read_cell(column, cell, scratch)) return false;
  append_sql_value_literal(scratch, numeric, SqlEngine::mysql, out);
  return true;
}

std::optional<std::string> mysql_row_text(const MyColumn& column, const MyCell& cell) {
  if (cell.form == MyCell::Form::null) return std::nullopt;
  if (auto text = read_string(column, cell)) return text;
  // Reached by text with invalid UTF-8, by binary columns and by columns marked json, all of which
  // read_string refuses.
  if (is_string_type(column.type) && has_bytes(cell)) return lossy_utf8(cell.bytes);
  return std::nullopt;
}

bool is_time_text(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  std::size_t hours = 0;
  while (hours < text.size() && is_ascii_digit(text[hours])) ++hours;
  // At least one hour digit is needed, but there is no upper limit, as a TIME can be "838:59:59".
  if (hours == 0) return false;
  text.remove_prefix(hours);
  // ":MM:SS" takes 6 characters, so the length test also covers the look at positions 0 and 3.
  if (text.size() < 6 || text[0] != ':' || text[3] != ':') return false;
  if (!fixed_digits(text, 1, 2) || !fixed_digits(text, 4, 2)) return false;
  text.remove_prefix(6);
  if (text.empty()) return true;
  if (text.front() != '.' || text.size() == 1) return false;
  return std::all_of(text.begin() + 1, text.end(), is_ascii_digit);
}

std::string trim_time_fraction(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point nothing may be trimmed, or "10:00:00" would lose the zeros of its seconds.
  if (point == std::string_view::npos) return std::string(text);
  std::string_view fraction = text.substr(point + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // "10:00:00.000" ends here as "10:00:00", while "10:00:00.500000" goes on to become
  // "10:00:00.5".
  if (fraction.empty()) return std::string(text.substr(0, point));
  return std::string(text.substr(0, point)) + "." + std::string(fraction);
}

std::string format_mysql_time(const MYSQL_TIME& time) {
  // Days are folded into the hours, as in the server's text form: 34 days and 22 hours give 34 *
  // 24 + 22 = 838.
  const unsigned long hours = static_cast<unsigned long>(time.day) * 24 + time.hour;
  std::string text = fmt::format("{}{:02}:{:02}:{:02}", time.neg != 0 ? "-" : "", hours, time.minute, time.second);
  // The padding to six digits gives each digit its place: 1500 microseconds are ".001500", trimmed
  // to ".0015"; unpadded they would read as ".15".
  if (time.second_part != 0) text += fmt::format(".{:06}", time.second_part);
  return trim_time_fraction(text);
}

}  // namespace pelmar

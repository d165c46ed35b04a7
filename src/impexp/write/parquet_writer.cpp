/*
 * Writes a Parquet file of nullable columns, with one Snappy-compressed page per column for each
 * batch of rows. The first batch waits in `pending` until flush has settled each column's kind
 * from its values; later rows are encoded straight into the column batches. flush turns the
 * batches into pages, and close_row_group writes the gathered pages to the file and keeps their
 * offsets for the footer. begin must come before the rows, and finish last: it writes the
 * remainder and the footer, without which no reader can find the pages.
 */
#include "impexp/write/parquet_writer.hpp"

#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "helpers/varint.hpp"
#include "impexp/write/export_file.hpp"
#include "impexp/write/text_writer.hpp"
#include "sql_text/cell_text.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// --- Kinds and values ------------------------------------------------------

bool in_list(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const std::string_view candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

// Reads the whole text as a signed 64-bit number or refuses it. from_chars takes no leading plus,
// so one is removed first: "+12" gives 12, while "++12", "12.0", an empty text and a number out of
// range give none.
std::optional<std::int64_t> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Follows the rules of whole_number for doubles. from_chars also reads "inf" and "nan", so such
// texts become those values; "1e999" is out of range and refused.
std::optional<double> float_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the end: February 2024 belongs to
  // year 2023 here.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted to round down: year -1 gives
  // (-1 - 399) / 400 = -1, not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Days since 1 March: month 3, day 1 gives 0, and month 1, day 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool valid_date(std::int64_t year, unsigned month, unsigned day) {
  // February has 29 here; the last line takes the day back outside leap years, so 1900-02-29 is
  // refused and 2000-02-29 accepted.
  static constexpr std::array<unsigned, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day <= 28 || leap;
}

class Cursor {
 public:
  // A reading position over text it doesn't own, so the text must outlive it. A failed `take`
  // leaves the position alone, while the larger readers below may stop halfway, which is why their
  // callers start again with a new Cursor.
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  std::string_view rest() const { return text_.substr(at_); }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view chars) {
    if (at_ < text_.size() && chars.find(text_[at_]) != std::string_view::npos) {
      ++at_;
      return true;
    }
    return false;
  }
  // 1 to `most` digits.
  std::optional<std::int64_t> digits(std::size_t most, std::size_t* count = nullptr) {
    // Stops after `most` digits and leaves further ones for the next step to refuse. Callers ask
    // for 18 at most, which fits in 64 bits.
    std::size_t taken = 0;
    std::int64_t value = 0;
    while (at_ < text_.size() && taken < most && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + (text_[at_++] - '0');
      ++taken;
    }
    if (count != nullptr) *count = taken;
    if (taken == 0) return std::nullopt;
    return value;
  }
  std::size_t position() const { return at_; }
  void reset(std::size_t at) { at_ = at; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Takes a year of up to six digits, with a minus for years before 0, and a month and day of one or
// two digits. It doesn't check what follows the day; that is for the caller.
std::optional<std::int64_t> read_date_days(Cursor& in) {
  const bool negative = in.take('-');
  const auto year = in.digits(6);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day) return std::nullopt;
  const std::int64_t signed_year = negative ? -*year : *year;
  if (!valid_date(signed_year, static_cast<unsigned>(*month), static_cast<unsigned>(*day))) return std::nullopt;
  return days_from_civil(signed_year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// "HH:MM" with optional ":SS" and fraction (finer than a microsecond cut off).
std::optional<std::int64_t> read_clock_micros(Cursor& in, bool seconds_required) {
  const auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.take(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || *minute > 59) return std::nullopt;
  std::int64_t micros = (*hour * 3600 + *minute * 60) * kMicrosPerSecond;
  if (!in.take(':')) return seconds_required ? std::nullopt : std::optional<std::int64_t>(micros);
  const auto second = in.digits(2);
  // Second 60 is let through for leap seconds: "23:59:60" gives 86400 seconds, which is midnight
  // of the next day.
  if (!second || *second > 60) return std::nullopt;
  micros += *second * kMicrosPerSecond;
  if (in.take('.')) {
    // The fraction is read twice: once to count its digits, then one at a time to keep the first
    // six. ".5" gives 5 and is padded to 500000; ".1234567" gives 123456.
    std::size_t count = 0;
    const std::size_t start = in.position();
    if (!in.digits(18, &count)) return std::nullopt;
    in.reset(start);
    std::int64_t fraction = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t digit = *in.digits(1);
      if (i < 6) fraction = fraction * 10 + digit;
    }
    for (std::size_t i = count; i < 6; ++i) fraction *= 10;
    micros += fraction;
  }
  return micros;
}

// "+hh", "+hhmm" or "+hh:mm" as seconds east of UTC.
std::optional<std::int64_t> read_offset_seconds(Cursor& in) {
  const std::size_t start = in.position();
  const bool west = in.take('-');
  if (!west && !in.take('+')) return std::nullopt;
  std::size_t count = 0;
  const auto hours = in.digits(2, &count);
  if (!hours || count != 2) {
    in.reset(start);
    return std::nullopt;
  }
  std::int64_t minutes = 0;
  const std::size_t before_minutes = in.position();
  const bool colon = in.take(':');
  // Minutes need two digits. After a colon their absence is an error; without one the position
  // goes back behind the hours, so "+05" is whole and "+053" leaves a "3" that the caller's done()
  // refuses.
  if (auto found = in.digits(2, &count); found && count == 2) {
    minutes = *found;
  } else if (colon) {
    in.reset(before_minutes);
    return std::nullopt;
  } else {
    in.reset(before_minutes);
  }
  if (*hours > 23 || minutes > 59) return std::nullopt;
  // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-08" gives -28800.
  const std::int64_t seconds = *hours * 3600 + minutes * 60;
  return west ? -seconds : seconds;
}

// A date, a separator from `separators`, and a clock: microseconds since 1970.
std::optional<std::int64_t> read_date_time(Cursor& in, std::string_view separators, bool seconds_required) {
  const auto days = read_date_days(in);
  if (!days || !in.take_any(separators)) return std::nullopt;
  const auto clock = read_clock_micros(in, seconds_required);
  if (!clock) return std::nullopt;
  // The clock counts forward from midnight before 1970 as well: 1969-12-31 23:59:59 is day -1 plus
  // 86399 seconds, one second before zero.
  return *days * kMicrosPerDay + *clock;
}

// Reads a time without a zone, trying a space, then "T", then a date alone, which becomes its
// midnight. done() refuses leftovers, so a text with an offset gives none instead of losing it.
std::optional<std::int64_t> timestamp_micros(std::string_view text) {
  for (const std::string_view separators : {std::string_view(" "), std::string_view("T")}) {
    Cursor in(text);
    if (auto value = read_date_time(in, separators, false); value && in.done()) return value;
  }
  Cursor in(text);
  if (auto days = read_date_days(in); days && in.done()) return *days * kMicrosPerDay;
  return std::nullopt;
}

std::optional<std::int64_t> timestamp_tz_micros(std::string_view text) {
  // With an offset right after the time, or after one space.
  for (const std::string_view separators : {std::string_view(" "), std::string_view("T")}) {
    for (const bool spaced : {false, true}) {
      Cursor in(text);
      auto value = read_date_time(in, separators, true);
      if (!value || (spaced && !in.take(' '))) continue;
      // The offset is subtracted to reach UTC: "2024-01-01 02:00:00+02" becomes midnight UTC.
      if (auto offset = read_offset_seconds(in); offset && in.done()) return *value - *offset * kMicrosPerSecond;
    }
  }
  // RFC 3339: "T", "t" or a space, then "Z" or an offset with minutes.
  Cursor in(text);
  if (auto value = read_date_time(in, "Tt ", true)) {
    if (in.take_any("Zz") && in.done()) return value;
    if (auto offset = read_offset_seconds(in); offset && in.done()) return *value - *offset * kMicrosPerSecond;
  }
  // A text with no offset is taken as UTC already.
  return timestamp_micros(text);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- Thrift compact encoding -----------------------------------------------

class ThriftWriter {
 public:
  // Open to callers, who append structs encoded elsewhere and the stop byte of the outermost
  // struct.
  std::string& bytes() { return out_; }

  // Field ids are written as the distance from the previous id in the same struct, so each nested
  // struct starts again from 0 on its own stack entry. Every begin needs its end_struct, or later
  // ids are counted from the wrong field.
  void begin_struct() { last_ids_.push_back(0); }
  void end_struct() {
    out_ += '\0';
    last_ids_.pop_back();
  }
  void i32(std::int16_t id, std::int64_t value) {
    header(id, 5);
    zigzag(value);
  }
  void i64(std::int16_t id, std::int64_t value) {
    header(id, 6);
    zigzag(value);
  }
  // A boolean field has no body: the type code in the header, 1 or 2, is the value.
  void boolean(std::int16_t id, bool value) { header(id, value ? 1 : 2); }
  void binary(std::int16_t id, std::string_view value) {
    header(id, 8);
    varint(value.size());
    out_ += value;
  }
  void struct_field(std::int16_t id) {
    header(id, 12);
    begin_struct();
  }
  void list_field(std::int16_t id, std::uint8_t element_type, std::size_t size) {
    header(id, 9);
    // Sizes below 15 share a byte with the element type: 3 structs give 0x3c. From 15 on, the high
    // half is all ones and the size follows: 20 structs give 0xfc, then 0x14.
    if (size < 15) {
      out_ += static_cast<char>((size << 4) | element_type);
    } else {
      out_ += static_cast<char>(0xf0 | element_type);
      varint(size);
    }
  }
  // A struct as a list element has no field header.
  void list_struct() { begin_struct(); }
  void list_i32(std::int64_t value) { zigzag(value); }
  void list_binary(std::string_view value) {
    varint(value.size());
    out_ += value;
  }

 private:
  void header(std::int16_t id, std::uint8_t type) {
    std::int16_t& last = last_ids_.back();
    const int delta = id - last;
    // Id 3 after id 1 with type 5 becomes the single byte 0x25. A step of more than 15, or one
    // backwards, needs the type byte and the id in full.
    if (delta > 0 && delta <= 15) {
      out_ += static_cast<char>((delta << 4) | type);
    } else {
      out_ += static_cast<char>(type);
      zigzag(id);
    }
    last = id;
  }
  void varint(std::uint64_t value) { append_varint(out_, value); }
  void zigzag(std::int64_t value) { append_varint(out_, zigzag_encode(value)); }

  std::string out_;
  // Starts with an entry for the outermost struct, which no begin_struct opens; code that writes
  // such a struct adds its closing zero byte by hand.
  std::vector<std::int16_t> last_ids_{0};
};

constexpr std::uint8_t kListI32 = 5;
constexpr std::uint8_t kListBinary = 8;
constexpr std::uint8_t kListStruct = 12;

// These numbers go into the file as Parquet defines them, so they can't be renumbered.
enum Physical : std::int32_t { kBoolean = 0, kInt32 = 1, kInt64 = 2, kDouble = 5, kByteArray = 6 };
constexpr std::int32_t kOptional = 1;
constexpr std::int32_t kPlain = 0;
constexpr std::int32_t kRle = 3;
constexpr std::int32_t kSnappy = 1;

Physical physical_of(ParquetKind kind) {
  switch (kind) {
    case ParquetKind::int64:
    case ParquetKind::timestamp:
    case ParquetKind::timestamp_tz: return kInt64;
    case ParquetKind::float64: return kDouble;
    case ParquetKind::boolean: return kBoolean;
    case ParquetKind::date: return kInt32;
    case ParquetKind::text:
    case ParquetKind::bytes: return kByteArray;
  }
  return kByteArray;
}

// Describes a column twice where its kind needs it: field 6 is the older converted type, field 10
// the newer logical type, so readers that know just one still understand it. Numbers, booleans and
// raw bytes need neither.
void write_schema_element(ThriftWriter& out, const std::string& name, ParquetKind kind) {
  out.list_struct();
  out.i32(1, physical_of(kind));
  out.i32(3, kOptional);
  out.binary(4, name);
  switch (kind) {
    case ParquetKind::date:
      out.i32(6, 6);  // DATE
      out.struct_field(10);
      // The logical type is a union: the id of the inner field picks the member, and for a date
      // that member is an empty struct.
      out.struct_field(6);
      out.end_struct();
      out.end_struct();
      break;
    case ParquetKind::timestamp:
    case ParquetKind::timestamp_tz:
      // The older TIMESTAMP_MICROS implies UTC, so a timestamp without a zone goes without it and
      // relies on the logical type.
      if (kind == ParquetKind::timestamp_tz) out.i32(6, 10);  // TIMESTAMP_MICROS
      out.struct_field(10);
      out.struct_field(8);
      out.boolean(1, kind == ParquetKind::timestamp_tz);
      out.struct_field(2);
      out.struct_field(2);  // MICROS
      out.end_struct();
      out.end_struct();
      out.end_struct();
      out.end_struct();
      break;
    case ParquetKind::text:
      out.i32(6, 0);  // UTF8
      out.struct_field(10);
      out.struct_field(1);
      out.end_struct();
      out.end_struct();
      break;
    default: break;
  }
  out.end_struct();
}

// --- Pages -----------------------------------------------------------------

// Definition levels of a nullable column as bit-packed groups of eight.
void append_levels(std::string& out, const std::vector<bool>& present) {
  // A level is 1 for a value and 0 for null, so one bit per row is enough. Ten rows make 2 groups,
  // a header of (2 << 1) | 1 = 5 and two bytes of bits, the last six of them zero.
  const std::size_t groups = (present.size() + 7) / 8;
  std::string levels;
  append_varint(levels, (static_cast<std::uint64_t>(groups) << 1) | 1);
  std::string bits(groups, '\0');
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (present[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  }
  levels += bits;
  const auto length = static_cast<std::uint32_t>(levels.size());
  // The length goes out in the machine's byte order. Parquet wants little-endian, so this and
  // append_plain count on a little-endian host.
  out.append(reinterpret_cast<const char*>(&length), 4);
  out += levels;
}

template <typename T>
void append_plain(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

// The encoded pages of one column in the open row group.
struct ParquetExportWriter::ColumnChunkBytes {
  std::string pages;  // page headers and compressed bodies, in order
  // Counts rows with nulls, as the chunk's metadata expects.
  std::int64_t values = 0;
  std::int64_t uncompressed = 0;
};

using ColumnChunkBytes = ParquetExportWriter::ColumnChunkBytes;

// One column's part of the batch being gathered: definition levels and the plain values.
struct ParquetColumnBatch {
  // Has an entry for each row, while `values` holds the cells that aren't null; a reader pairs the
  // two through the levels.
  std::vector<bool> present;
  std::string values;
  std::vector<bool> booleans;  // packed into `values` when the page is made
};

struct ParquetMisfit {
  std::size_t column;
  std::string message;
};

using ColumnBatch = ParquetColumnBatch;

// Goes by the first word, up to a space or a bracket. A type not listed, decimals among them,
// becomes text, which keeps its digits as they came: "decimal(10,2)" is text. This is a first
// choice that flush may change once it has seen values.
ParquetKind parquet_column_kind(std::string_view type_name) {
  const std::string lowered = ascii_lowered(type_name);
  const std::string_view base = std::string_view(lowered).substr(0, lowered.find_first_of(" ("));
  if (in_list(base, {"bit", "bool", "bitn", "boolean"})) return ParquetKind::boolean;
  if (in_list(base, {"int", "int2", "int4", "int8", "intn", "bigint", "serial", "integer", "tinyint", "smallint",
                     "mediumint", "bigserial"})) {
    // The display width tells a MySQL flag from a number: "tinyint(1)" is boolean, "tinyint(4)" an
    // integer.
    return lowered.size() >= 10 && lowered.starts_with("tinyint(1)") ? ParquetKind::boolean : ParquetKind::int64;
  }
  if (in_list(base, {"real", "float", "float4", "float8", "floatn", "double"})) return ParquetKind::float64;
  if (in_list(base, {"date", "daten"})) return ParquetKind::date;
  if (in_list(base, {"datetime", "datetime2", "datetimen", "smalldatetime"})) return ParquetKind::timestamp;
  if (base == "timestamp") {
    // The zone words may come after a precision, as in "timestamp(3) with time zone", so the whole
    // name is searched, not the first word.
    return lowered.find("with time zone") != std::string::npos ? ParquetKind::timestamp_tz : ParquetKind::timestamp;
  }
  if (base == "timestamptz") return ParquetKind::timestamp_tz;
  return ParquetKind::text;
}

// Converts a cell to what the kind stores, or answers none when it can't be held. Callers deal
// with null before this, since the text kind would store it as the word "null".
std::optional<ParquetStored> parquet_stored_value(ParquetKind kind, const nlohmann::json& value) {
  const std::string_view text =
      value.is_string() ? trim_unicode_white_space(value.get_ref<const std::string&>()) : std::string_view();
  switch (kind) {
    case ParquetKind::int64:
      if (value.is_boolean()) return std::int64_t{value.get<bool>() ? 1 : 0};
      if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // A larger unsigned number would turn negative in the cast.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
      }
      if (value.is_number_integer()) return value.get<std::int64_t>();
      if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound lies just below 2^53, up to which doubles hold each whole number exactly. NaN
        // fails the first comparison and infinities the second, so neither reaches the cast.
        if (std::trunc(number) != number || std::fabs(number) >= 9e15) return std::nullopt;
        return static_cast<std::int64_t>(number);
      }
      if (value.is_string()) {
        if (auto number = whole_number(text)) return *number;
      }
      return std::nullopt;
    case ParquetKind::float64:
      if (value.is_number()) return value.get<double>();
      if (value.is_string()) {
        if (auto number = float_number(text)) return *number;
      }
      return std::nullopt;
    case ParquetKind::boolean:
      if (value.is_boolean()) return value.get<bool>();
      if (value.is_number_integer() || value.is_number_unsigned()) {
        // Other numbers are refused, not taken as true, so a 2 shows that the column is no flag.
        if (value == 0 || value == 1) return value == 1;
        return std::nullopt;
      }
      if (value.is_string()) {
        const std::string lowered = ascii_lowered(text);
        if (in_list(lowered, {"1", "t", "true"})) return true;
        if (in_list(lowered, {"0", "f", "false"})) return false;
      }
      return std::nullopt;
    case ParquetKind::date: {
      if (!value.is_string() || text.size() < 10) return std::nullopt;
      // Past the day only a time of day may follow, which the date drops: PostgreSQL's " BC" may not.
      if (text.size() > 10 && ((text[10] != ' ' && text[10] != 'T') || text.size() < 12 || !is_ascii_digit(text[11])))
        return std::nullopt;
      // Just the first ten characters are read and all must be used: "2024-01-05 10:30" keeps its
      // date and drops the time, while "2024-1-5 10:30" is refused.
      Cursor in(text.substr(0, 10));
      auto days = read_date_days(in);
      if (!days || !in.done() || *days < std::numeric_limits<std::int32_t>::min() ||
          *days > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(*days);
    }
    case ParquetKind::timestamp:
      if (!value.is_string()) return std::nullopt;
      if (auto micros = timestamp_micros(text)) return *micros;
      return std::nullopt;
    case ParquetKind::timestamp_tz:
      if (!value.is_string()) return std::nullopt;
      if (auto micros = timestamp_tz_micros(text)) return *micros;
      return std::nullopt;
    case ParquetKind::text:
      if (value.is_string()) return value.get<std::string>();
      if (value.is_binary()) return marked_blob_text(value);
      return compact_json(value);
    case ParquetKind::bytes: {
      // This kind comes from kind_of_untyped_values, for columns whose first batch held blobs
      // alone; a later text or number is a misfit.
      if (!value.is_binary()) return std::nullopt;
      const auto& bytes = value.get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return std::nullopt;
}

struct ParquetExportWriter::State {
  std::unique_ptr<ExportFile> file;
  std::vector<ColumnBrief> columns;
  std::vector<std::string> names;
  std::vector<ParquetKind> kinds;
  std::vector<bool> untyped;          // columns whose type keeps no storage class: their kind comes from the values
  std::vector<bool> untyped_numbers;  // of those written as text, columns that held a number
  std::vector<bool> text_blobs;       // columns written as text that held a blob, as its base64 text
  // date and time columns written as text, with the first value their Parquet type couldn't hold
  std::vector<std::optional<nlohmann::json>> text_moments;
  std::vector<std::vector<nlohmann::json>> pending;  // the first batch, held until the kinds are settled
  bool settled = false;
  std::vector<ColumnBatch> batches;  // after that, each row goes straight into its columns' values
  std::size_t batch_rows = 0;
  std::optional<ParquetMisfit> misfit;  // the batch's first failure, told when the batch is written
  std::uint64_t rows_written = 0;
  std::uint64_t offset = 0;  // bytes written to the file so far
  std::vector<ColumnChunkBytes> group_chunks;
  std::int64_t group_rows = 0;
  std::int64_t group_bytes = 0;
  std::string row_groups;  // the encoded RowGroup structs of the footer
  std::size_t row_group_count = 0;
  std::int64_t total_rows = 0;

  // All output has to pass through here: the footer's page positions are taken from `offset`,
  // which counts a write once it has succeeded.
  Result<void> write(std::string_view bytes) {
    if (auto written = file->write(bytes); !written) return written;
    offset += bytes.size();
    return {};
  }
};

ParquetExportWriter::ParquetExportWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ParquetExportWriter::~ParquetExportWriter() = default;

Result<std::unique_ptr<ParquetExportWriter>> ParquetExportWriter::create(const std::filesystem::path& target) {
  auto file = ExportFile::create(target, false);
  if (!file) return fail(std::move(file).error());
  auto state = std::make_unique<State>();
  state->file = std::move(*file);
  return std::unique_ptr<ParquetExportWriter>(new ParquetExportWriter(std::move(state)));
}

Result<void> ParquetExportWriter::begin(const std::vector<ColumnBrief>& columns) {
  state_->columns = columns;
  // These names go into the file's schema, while messages use the names in `columns`.
  state_->names = export_json_keys(columns);
  state_->kinds.clear();
  state_->untyped.clear();
  for (const ColumnBrief& column : columns) {
    state_->kinds.push_back(parquet_column_kind(column.data_type));
    state_->untyped.push_back(holds_any_storage_class(column.data_type));
  }
  state_->untyped_numbers.assign(columns.size(), false);
  state_->text_blobs.assign(columns.size(), false);
  state_->text_moments.assign(columns.size(), std::nullopt);
  state_->group_chunks.assign(columns.size(), {});
  // The opening mark of a Parquet file. It counts towards `offset`, so the first page lies at 4.
  return state_->write("PAR1");
}

namespace {

// A row shorter than the column list reads as nulls at its end. The null is static, so the
// reference stays valid after the call.
const nlohmann::json& cell_at(const std::vector<nlohmann::json>& row, std::size_t column) {
  static const nlohmann::json kNull;
  return column < row.size() ? row[column] : kNull;
}

std::string misfit_message(const ColumnBrief& column, const nlohmann::json& value) {
  return fmt::format(
      "column {}: {} doesn't fit the Parquet column's type (decided from the first {} rows) — export as CSV, or cast "
      "the column in the query",
      column.name, compact_json(value), kParquetBatchRows);
}

// Adds a cell to its column's batch; false when the column's kind does not take it.
bool add_cell(ColumnBatch& batch, ParquetKind kind, const nlohmann::json& cell) {
  // A null leaves its level and no bytes among the values.
  if (cell.is_null()) {
    batch.present.push_back(false);
    return true;
  }
  if (kind == ParquetKind::text) {
    // Text is stored as it came; JSON values are written compact straight behind their length.
    batch.present.push_back(true);
    const std::size_t at = batch.values.size();
    // Holds the place of the length, which is known only once the text is behind it. This spares a
    // temporary string for each cell.
    append_plain(batch.values, std::uint32_t{0});
    if (cell.is_string()) {
      batch.values += cell.get_ref<const std::string&>();
    } else if (cell.is_binary()) {
      batch.values += marked_blob_text(cell);
    } else {
      append_json_text(cell, batch.values);
    }
    const auto length = static_cast<std::uint32_t>(batch.values.size() - at - sizeof(std::uint32_t));
    // Copied byte by byte, since the place in the buffer needn't be aligned for a 32-bit write.
    std::memcpy(batch.values.data() + at, &length, sizeof length);
    return true;
  }
  auto stored = parquet_stored_value(kind, cell);
  // A cell that doesn't fit still gets a level, so the columns keep the same number of rows until
  // flush reports it.
  batch.present.push_back(stored.has_value());
  if (!stored) return false;
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_plain(batch.values, static_cast<std::uint32_t>(held.size()));
          batch.values += held;
        } else if constexpr (std::is_same_v<T, bool>) {
          batch.booleans.push_back(held);
        } else {
          append_plain(batch.values, held);
        }
      },
      *stored);
  return true;
}

// One data page of a batch of one column: levels, plain values, Snappy.
Result<void> append_page(ColumnChunkBytes& chunk, ParquetKind kind, const ColumnBrief& column, ColumnBatch& batch,
                         std::string& body, std::string& compressed) {
  // Taken now because `present` is cleared before the count goes into the page header.
  const std::size_t rows = batch.present.size();
  if (kind == ParquetKind::boolean) {
    // Booleans take one bit each, lowest bit first, so they can be packed only once the batch is
    // complete: true, false, true gives 5.
    batch.values.assign((batch.booleans.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < batch.booleans.size(); ++i) {
      if (batch.booleans[i]) batch.values[i / 8] = static_cast<char>(batch.values[i / 8] | (1 << (i % 8)));
    }
  }
  body.clear();
  append_levels(body, batch.present);
  body += batch.values;
  // Cleared and not replaced, so the next batch can use the same memory.
  batch.present.clear();
  batch.values.clear();
  batch.booleans.clear();
  // The page header stores sizes as signed 32-bit numbers, so a larger body couldn't be described.
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(AppError::internal(fmt::format("{}column {}: the text of {} rows passes 2 GB; export as CSV instead",
                                               kExportWriteFailed, column.name, rows)));
  }
  compressed.clear();
  snappy::Compress(body.data(), body.size(), &compressed);
  ThriftWriter header;
  header.i32(1, 0);  // DATA_PAGE
  header.i32(2, static_cast<std::int64_t>(body.size()));
  header.i32(3, static_cast<std::int64_t>(compressed.size()));
  header.struct_field(5);
  // The count includes nulls. The encodings after it are plain for the values and RLE for both
  // kinds of level.
  header.i32(1, static_cast<std::int64_t>(rows));
  header.i32(2, kPlain);
  header.i32(3, kRle);
  header.i32(4, kRle);
  header.end_struct();
  // Closes the outermost struct; without this byte a reader would take the compressed body for
  // more header fields.
  header.bytes() += '\0';
  chunk.pages += header.bytes();
  chunk.pages += compressed;
  chunk.values += static_cast<std::int64_t>(rows);
  // Parquet counts page headers in both totals of a chunk. The compressed total needs no counter,
  // since it is the size of `pages`.
  chunk.uncompressed += static_cast<std::int64_t>(header.bytes().size() + body.size());
  return {};
}

}  // namespace

namespace {

// The rows of a batch are written column by column, so of several misfits the
// one told is that of the first column, then of the first row.
void add_row(ParquetExportWriter::State& state, const std::vector<nlohmann::json>& row) {
  for (std::size_t column = 0; column < state.batches.size(); ++column) {
    // Encodes a row's cells into the batches and notes what the warnings will need. The flags are
    // set here, so they cover the first batch, replayed by flush, as well as later rows.
    const nlohmann::json& cell = cell_at(row, column);
    if (state.untyped[column] && state.kinds[column] == ParquetKind::text && cell.is_number())
      state.untyped_numbers[column] = true;
    if (state.kinds[column] == ParquetKind::text && cell.is_binary()) state.text_blobs[column] = true;
    if (add_cell(state.batches[column], state.kinds[column], cell)) continue;
    // The strict comparison keeps the earliest row within a column: after a misfit in column 3,
    // one in column 1 replaces it, but another in column 3 doesn't.
    if (!state.misfit || column < state.misfit->column)
      state.misfit = ParquetMisfit{column, misfit_message(state.columns[column], cell)};
  }
  ++state.batch_rows;
}

}  // namespace

Result<void> ParquetExportWriter::write_row(const std::vector<nlohmann::json>& row) {
  if (!take_row(row)) return {};
  return flush();
}

Result<void> ParquetExportWriter::write_rows(const std::vector<std::vector<nlohmann::json>>& rows) {
  return take_batch(
      rows, [this](const auto& row) { return take_row(row); }, [this] { return flush(); });
}

// Keeps a row and answers whether a batch is full; the caller must then call flush. The first
// batch is kept as JSON because its columns can't be encoded before their kinds are known.
bool ParquetExportWriter::take_row(const std::vector<nlohmann::json>& row) {
  State& state = *state_;
  ++state.rows_written;
  if (!state.settled) {
    state.pending.push_back(row);
    return state.pending.size() >= kParquetBatchRows;
  }
  add_row(state, row);
  return state.batch_rows >= kParquetBatchRows;
}

namespace {

// Numbers of a column without a type keep their own Parquet type when every
// value of the first batch is one, and so do blobs; any mix, or a text,
// makes the column text.
ParquetKind kind_of_untyped_values(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t column) {
  // `any` means that a number was seen. The values 1, 2.5 and null give float64; 1 and a blob, in
  // either order, give text; a column of nulls alone gives text too.
  bool any = false;
  bool fractional = false;
  bool blobs = false;
  for (const auto& row : rows) {
    const nlohmann::json& cell = cell_at(row, column);
    if (cell.is_null()) continue;
    if (cell.is_binary()) {
      if (any) return ParquetKind::text;
      blobs = true;
      continue;
    }
    if (blobs) return ParquetKind::text;
    if (!cell.is_number()) return ParquetKind::text;
    // Such a number fits no signed 64-bit column, and a double could lose digits, so the column
    // becomes text.
    if (cell.is_number_unsigned() &&
        cell.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return ParquetKind::text;
    any = true;
    fractional = fractional || cell.is_number_float();
  }
  if (blobs) return ParquetKind::bytes;
  if (!any) return ParquetKind::text;
  return fractional ? ParquetKind::float64 : ParquetKind::int64;
}

// The batch's first value of the column that the kind can't hold.
const nlohmann::json* first_unheld(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t column,
                                   ParquetKind kind) {
  // The answer points into `rows`, so it is valid only while they are kept. Nulls are passed over,
  // since any kind holds them.
  for (const auto& row : rows) {
    const nlohmann::json& cell = cell_at(row, column);
    if (!cell.is_null() && !parquet_stored_value(kind, cell)) return &cell;
  }
  return nullptr;
}

bool kind_holds_batch(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t column, ParquetKind kind) {
  return first_unheld(rows, column, kind) == nullptr;
}

// The words of a date or time kind, whose column goes as text where a value
// is one Parquet can't hold (the server's "… BC", an infinity); none for others.
std::optional<std::string_view> moment_kind_words(ParquetKind kind) {
  switch (kind) {
    case ParquetKind::date: return "date";
    case ParquetKind::timestamp: return "timestamp";
    case ParquetKind::timestamp_tz: return "timestamp with a time zone";
    default: return std::nullopt;
  }
}

// Asks about the JSON type, not about what could be read as a number: the text "0101" is no number
// here.
bool numbers_only(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t column) {
  return std::all_of(rows.begin(), rows.end(), [&](const auto& row) {
    const nlohmann::json& cell = cell_at(row, column);
    return cell.is_null() || cell.is_number();
  });
}

// A BIT is a flag on SQL Server, a number on MySQL, whose BIT(n) holds n of
// them, and a string of bits on PostgreSQL: its values tell which.
bool is_bit_type(std::string_view type_name) {
  // The bracket is part of the test, so "bit varying(8)" doesn't match.
  const std::string lowered = ascii_lowered(type_name);
  return lowered == "bit" || lowered.starts_with("bit(");
}

// A BIT(n) of more than one bit is never a flag, whatever its first rows hold.
bool is_wide_bit_type(std::string_view type_name) {
  const std::string lowered = ascii_lowered(type_name);
  return lowered.starts_with("bit(") && lowered != "bit(1)";
}

ParquetKind settled_bit_kind(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t column) {
  // The values must come as numbers. A bit string such as "0101" would also parse as an integer,
  // and storing 101 would lose its leading zero.
  return numbers_only(rows, column) && kind_holds_batch(rows, column, ParquetKind::int64) ? ParquetKind::int64
                                                                                          : ParquetKind::text;
}

}  // namespace

std::vector<std::string> ParquetExportWriter::warnings() const {
  std::vector<std::string> out;
  for (std::size_t column = 0; column < state_->untyped_numbers.size(); ++column) {
    if (!state_->untyped_numbers[column]) continue;
    out.push_back("column " + state_->columns[column].name +
                  ": declared without a type and holding texts or blobs too, its numbers are written as text");
  }
  for (std::size_t column = 0; column < state_->text_blobs.size(); ++column) {
    if (state_->text_blobs[column])
      out.push_back(blobs_as_text_note(state_->columns[column].name, state_->columns[column].data_type));
  }
  for (std::size_t column = 0; column < state_->text_moments.size(); ++column) {
    const std::optional<nlohmann::json>& value = state_->text_moments[column];
    if (!value) continue;
    // The kind is worked out again from the type name, because the one in the state is text by
    // now.
    out.push_back(fmt::format("column {}: {} is no {} Parquet holds, so the column is written as text",
                              state_->columns[column].name, compact_json(*value),
                              moment_kind_words(parquet_column_kind(state_->columns[column].data_type)).value_or("")));
  }
  return out;
}

// Writes the open row group's column chunks and records them for the footer.
Result<void> close_row_group(ParquetExportWriter::State& state);

// Ends a batch: settles the kinds the first time, reports a misfit, then makes one page per
// column. finish calls it too, so it must cope with a short batch and with none.
Result<void> ParquetExportWriter::flush() {
  State& state = *state_;
  if (!state.settled) {
    for (std::size_t column = 0; column < state.kinds.size(); ++column) {
      // Comes first, so the checks below see the kind found from the values. For these columns the
      // type name tells nothing.
      if (state.untyped[column]) state.kinds[column] = kind_of_untyped_values(state.pending, column);
      if (state.kinds[column] == ParquetKind::text) continue;
      const std::string& type_name = state.columns[column].data_type;
      // Tested before the values are: a BIT(8) whose first rows hold 0 and 1 would pass as
      // boolean, and a later 5 would then fail the export.
      if (is_wide_bit_type(type_name)) {
        state.kinds[column] = settled_bit_kind(state.pending, column);
      } else if (const nlohmann::json* unheld = first_unheld(state.pending, column, state.kinds[column])) {
        // Copied for the warning, since `pending` is emptied below, and noted before the kind that
        // tells a date from other columns is replaced.
        if (moment_kind_words(state.kinds[column])) state.text_moments[column] = *unheld;
        state.kinds[column] = is_bit_type(type_name) ? settled_bit_kind(state.pending, column) : ParquetKind::text;
      }
    }
    state.settled = true;
    state.batches.assign(state.columns.size(), {});
    // Replays the held rows under the settled kinds. They can't misfit, as each kind was just
    // checked against them or is text.
    for (const auto& row : state.pending) add_row(state, row);
    state.pending.clear();
    // Gives back the memory of the held rows, which aren't needed again.
    state.pending.shrink_to_fit();
  }
  // Checked before pages are made, so a batch with a misfit adds none. The misfit isn't cleared,
  // so a further flush fails as well.
  if (state.misfit) return fail(AppError::internal(std::string(kExportWriteFailed) + state.misfit->message));
  // An export without rows stops here, with its kinds settled for the schema.
  if (state.batch_rows == 0) return {};
  // Shared by all columns, so the buffers grow to the largest page and are reused.
  std::string body;
  std::string compressed;
  for (std::size_t column = 0; column < state.columns.size(); ++column) {
    auto added = append_page(state.group_chunks[column], state.kinds[column], state.columns[column],
                             state.batches[column], body, compressed);
    if (!added) return added;
  }
  state.group_rows += static_cast<std::int64_t>(state.batch_rows);
  state.batch_rows = 0;
  // Row groups end at batch borders, so a group may pass the limit by part of a batch. Until then
  // its pages stay in memory.
  if (state.group_rows < static_cast<std::int64_t>(kParquetRowGroupRows)) return {};

  return close_row_group(state);
}

Result<void> close_row_group(ParquetExportWriter::State& state) {
  ThriftWriter group;
  group.list_struct();
  group.list_field(1, kListStruct, state.columns.size());
  std::int64_t group_bytes = 0;
  for (std::size_t column = 0; column < state.columns.size(); ++column) {
    ColumnChunkBytes& chunk = state.group_chunks[column];
    // Read before the write moves the offset, so it marks the first byte of the chunk.
    const auto start = static_cast<std::int64_t>(state.offset);
    if (auto written = state.write(chunk.pages); !written) return written;
    group.list_struct();
    group.i64(2, start);
    group.struct_field(3);
    group.i32(1, physical_of(state.kinds[column]));
    group.list_field(2, kListI32, 2);
    group.list_i32(kPlain);
    group.list_i32(kRle);
    group.list_field(3, kListBinary, 1);
    // The path of a column in the schema; a flat table has just this one name in it.
    group.list_binary(state.names[column]);
    group.i32(4, kSnappy);
    group.i64(5, chunk.values);
    group.i64(6, chunk.uncompressed);
    group.i64(7, static_cast<std::int64_t>(chunk.pages.size()));
    // The first data page starts where the chunk does, since no dictionary page comes before it.
    group.i64(9, start);
    // The first end closes the column's metadata, the second the chunk around it.
    group.end_struct();
    group.end_struct();
    group_bytes += chunk.uncompressed;
    // Empties the chunk, so the next row group starts its pages and totals from zero.
    chunk = {};
  }
  group.i64(2, group_bytes);
  group.i64(3, state.group_rows);
  group.end_struct();
  // Kept encoded, with its own stop byte, so that finish can put it into the footer's list
  // unchanged.
  state.row_groups += group.bytes();
  ++state.row_group_count;
  state.total_rows += state.group_rows;
  state.group_rows = 0;
  return {};
}

Result<std::uint64_t> ParquetExportWriter::finish() {
  State& state = *state_;
  // Errors of the last batch and of closing name the Parquet file, not the export file.
  const auto prefixed = [](AppError error) {
    std::string_view detail = error.message;
    // Removes the general prefix before adding the Parquet one, so a message doesn't carry both.
    if (detail.starts_with(kExportWriteFailed)) detail.remove_prefix(kExportWriteFailed.size());
    error.message = std::string(kParquetWriteFailed) + std::string(detail);
    return fail(std::move(error));
  };
  // Needed even when no row came: it settles the kinds that the schema below writes.
  if (auto flushed = flush(); !flushed) return prefixed(flushed.error());
  // flush may have closed the last group already, and an empty group would add nothing.
  if (state.group_rows > 0) {
    if (auto closed = close_row_group(state); !closed) return prefixed(closed.error());
  }
  ThriftWriter footer;
  footer.i32(1, 1);
  // One more than the columns, for the root, which comes first.
  footer.list_field(2, kListStruct, state.columns.size() + 1);
  footer.list_struct();
  footer.binary(4, "arrow_schema");
  // The number of children tells readers that the elements after the root are its columns; the
  // root itself has no type.
  footer.i32(5, static_cast<std::int64_t>(state.columns.size()));
  footer.end_struct();
  for (std::size_t column = 0; column < state.columns.size(); ++column) {
    write_schema_element(footer, state.names[column], state.kinds[column]);
  }
  footer.i64(3, state.total_rows);
  footer.list_field(4, kListStruct, state.row_group_count);
  // The list header above gives the count, and the finished structs follow as its elements. They
  // leave the footer's last id at 4, so field 6 is still encoded correctly.
  footer.bytes() += state.row_groups;
  footer.binary(6, "Pelmar");
  footer.bytes() += '\0';
  // Measured after the stop byte and without the eight bytes that follow. A reader starts at the
  // end of the file, checks the mark, reads this length and steps back by it to the footer.
  const auto length = static_cast<std::uint32_t>(footer.bytes().size());
  std::string tail = footer.bytes();
  tail.append(reinterpret_cast<const char*>(&length), 4);
  tail += "PAR1";
  if (auto written = state.write(tail); !written) return prefixed(written.error());
  // The last step, once every byte is written: an error before it returns without a commit, so the
  // target stays as it was.
  if (auto committed = state.file->commit(); !committed) return prefixed(committed.error());
  return state.rows_written;
}

}  // namespace pelmar

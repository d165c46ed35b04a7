/*
 * Turns SQL Server wire bytes into typed cells and typed cells into JSON. The decoders build
 * calendar dates, clock times, decimals and money from raw integers; variant_from_tds picks among
 * them by the base type byte inside a sql_variant. On the way out, mssql_row_values hands each
 * cell with its column type to mssql_value_json, which visits the variant and calls the matching
 * text function. Dates meet in one form, days since 0001-01-01, whatever epoch they were stored
 * with. Input that variant_from_tds can't read becomes MssqlOpaque, which is shown as a
 * placeholder naming the column type.
 */
#include "drivers/mssql/mssql_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "drivers/mod/cell_values.hpp"
#include "helpers/base64.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

struct TypeEntry {
  TdsType type;
  std::string_view name;
};

// The one table behind both lookups: type to name and wire byte to type. A TdsType without an
// entry here gets an empty name and its byte is rejected. money and moneyn share a name, so a name
// does not identify a single type.
constexpr std::array kTypes{
    TypeEntry{TdsType::null, "Null"},
    TypeEntry{TdsType::bit, "Bit"},
    TypeEntry{TdsType::int1, "Int1"},
    TypeEntry{TdsType::int2, "Int2"},
    TypeEntry{TdsType::int4, "Int4"},
    TypeEntry{TdsType::int8, "Int8"},
    TypeEntry{TdsType::datetim4, "Datetime4"},
    TypeEntry{TdsType::flt4, "Float4"},
    TypeEntry{TdsType::flt8, "Float8"},
    TypeEntry{TdsType::money, "Money"},
    TypeEntry{TdsType::moneyn, "Money"},
    TypeEntry{TdsType::datetime, "Datetime"},
    TypeEntry{TdsType::money4, "Money4"},
    TypeEntry{TdsType::guid, "Guid"},
    TypeEntry{TdsType::intn, "Intn"},
    TypeEntry{TdsType::bitn, "Bitn"},
    TypeEntry{TdsType::decimaln, "Decimaln"},
    TypeEntry{TdsType::numericn, "Numericn"},
    TypeEntry{TdsType::fltn, "Floatn"},
    TypeEntry{TdsType::datetimn, "Datetimen"},
    TypeEntry{TdsType::daten, "Daten"},
    TypeEntry{TdsType::timen, "Timen"},
    TypeEntry{TdsType::datetime2n, "Datetime2"},
    TypeEntry{TdsType::datetimeoffsetn, "DatetimeOffsetn"},
    TypeEntry{TdsType::bigvarbinary, "BigVarBin"},
    TypeEntry{TdsType::bigvarchar, "BigVarChar"},
    TypeEntry{TdsType::bigbinary, "BigBinary"},
    TypeEntry{TdsType::bigchar, "BigChar"},
    TypeEntry{TdsType::nvarchar, "NVarchar"},
    TypeEntry{TdsType::nchar, "NChar"},
    TypeEntry{TdsType::xml, "Xml"},
    TypeEntry{TdsType::udt, "Udt"},
    TypeEntry{TdsType::text, "Text"},
    TypeEntry{TdsType::image, "Image"},
    TypeEntry{TdsType::ntext, "NText"},
    TypeEntry{TdsType::ssvariant, "SSVariant"},
};

constexpr std::int64_t kDaysTo1900 = 693595;  // 0001-01-01 to 1900-01-01
constexpr std::int64_t kDaysTo1970 = 719162;  // 0001-01-01 to 1970-01-01
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Picks the shortest of zero, three, six or nine digits that loses nothing: 10,000,000 ns gives
// ".010", while 123,456,700 ns needs all nine and gives ".123456700".
std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// Days since 0001-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_of(const MssqlDate& date) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no later month.
  const std::int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero; subtracting 399 first makes a negative year round down to its
  // 400-year era, which keeps year_of_era within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t month = date.month;
  // From March on, month lengths repeat every five months with 153 days, so (153 * m + 2) / 5 is
  // the number of days before month m: April (m = 1) gives 31, May (m = 2) gives 61.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // The sum so far counts from 0000-03-01. Taking off 719468 moves the origin to 1970-01-01, and
  // adding kDaysTo1970 moves it to 0001-01-01.
  return era * 146097 + day_of_era - 719468 + kDaysTo1970;
}

// Starts at the last, most significant byte: 46 46 0B becomes 0x0B4646 = 738886. Empty input gives
// 0. At most eight bytes fit; with more, the highest would be shifted out.
std::uint64_t le_uint(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t index = bytes.size(); index > 0; --index) value = (value << 8) | bytes[index - 1];
  return value;
}

// Shifts a date and time by minutes, carrying into the date in either direction. Seconds and
// nanoseconds stay as they are, since the shift is in whole minutes.
MssqlDateTime add_minutes(MssqlDateTime value, std::int64_t minutes) {
  std::int64_t total = value.time.hour * 60 + value.time.minute + minutes;
  // Rounds down for negative totals too, so the remainder is a valid minute of the day. A total of
  // -30 gives a shift of -1 and leaves 1410, which is 23:30 on the previous day.
  std::int64_t day_shift = total >= 0 ? total / 1440 : -((-total + 1439) / 1440);
  total -= day_shift * 1440;
  value.date = date_from_days(days_of(value.date) + day_shift);
  value.time.hour = static_cast<std::uint8_t>(total / 60);
  value.time.minute = static_cast<std::uint8_t>(total % 60);
  return value;
}

std::string opaque_text(TdsType column_type) { return fmt::format("⟨Some({})⟩", tds_type_name(column_type)); }

// Visitor with an overload for each alternative of MssqlValue, so a new alternative needs one
// here. column_type matters only to the MssqlOpaque overload, as the other values carry all they
// need.
struct ValueJson {
  TdsType column_type;

  nlohmann::json operator()(std::monostate) const { return nullptr; }
  nlohmann::json operator()(std::int32_t value) const { return value; }
  // Integers beyond 2^53 come out as text, since a reader that keeps numbers as doubles would
  // round them: 9007199254740992 stays a number, 9007199254740993 becomes a string.
  nlohmann::json operator()(std::int64_t value) const { return json_from_i64(value); }
  nlohmann::json operator()(std::int16_t value) const { return value; }
  nlohmann::json operator()(std::uint8_t value) const { return value; }
  nlohmann::json operator()(MssqlBit value) const { return value.value ? 1 : 0; }
  // Widening is exact, so the digits show the float's real value: 0.1F reads 0.10000000149011612.
  nlohmann::json operator()(float value) const { return json_from_f64(static_cast<double>(value)); }
  nlohmann::json operator()(double value) const { return json_from_f64(value); }
  // Text rather than a number, to keep all digits and the trailing zeros of the scale.
  nlohmann::json operator()(const MssqlDecimal& value) const { return mssql_decimal_text(value.value, value.scale); }
  nlohmann::json operator()(const std::string& value) const { return value; }
  nlohmann::json operator()(const MssqlGuid& value) const { return mssql_guid_text(value); }
  nlohmann::json operator()(const MssqlDateTime& value) const { return mssql_datetime_text(value); }
  nlohmann::json operator()(const MssqlDate& value) const { return mssql_date_text(value); }
  nlohmann::json operator()(const MssqlTime& value) const { return mssql_time_text(value); }
  nlohmann::json operator()(const MssqlDateTimeOffset& value) const { return mssql_datetimeoffset_text(value); }
  nlohmann::json operator()(const MssqlBytes& value) const {
    return encode_base64(std::string_view(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()));
  }
  nlohmann::json operator()(MssqlOpaque) const { return opaque_text(column_type); }
};

// Decodes the date and time kinds inside a sql_variant. The bytes lie as time, then three of date,
// then two of offset, and each part's length is checked before it is read. Too few bytes give
// MssqlOpaque.
MssqlValue variant_time_kind(TdsType base, std::uint8_t scale, std::span<const std::uint8_t> data) {
  // The width of the time part follows from the scale: three bytes up to 2, four up to 4, five
  // above that.
  const std::size_t time_bytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
  // A date has no time part, so it must return before the time bytes are checked and read.
  if (base == TdsType::daten) {
    if (data.size() < 3) return MssqlOpaque{};
    return date_from_days(static_cast<std::int64_t>(le_uint(data.first(3))));
  }
  if (data.size() < time_bytes) return MssqlOpaque{};
  MssqlTime time = time_from_units(le_uint(data.first(time_bytes)), scale);
  if (base == TdsType::timen) return time;
  if (data.size() < time_bytes + 3) return MssqlOpaque{};
  MssqlDateTime value{date_from_days(static_cast<std::int64_t>(le_uint(data.subspan(time_bytes, 3)))), time};
  if (base == TdsType::datetime2n) return value;
  if (data.size() < time_bytes + 5) return MssqlOpaque{};
  // The cast to 16 bits restores the sign: 0xFEB6 becomes -330.
  auto offset = static_cast<std::int16_t>(le_uint(data.subspan(time_bytes + 3, 2)));
  // The wire holds UTC while MssqlDateTimeOffset holds local time, so the offset is added here:
  // 03:04:05 with 120 becomes 05:04:05+02:00.
  return MssqlDateTimeOffset{add_minutes(value, offset), offset};
}

}  // namespace

// The result views a string literal in the table, so it stays valid for the whole run.
std::string_view tds_type_name(TdsType type) {
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == type) return entry.name;
  }
  return {};
}

// Goes through the table instead of casting, so a byte outside it gives nullopt and never an enum
// value without a name.
std::optional<TdsType> tds_type_from_byte(std::uint8_t byte) {
  for (const TypeEntry& entry : kTypes) {
    if (static_cast<std::uint8_t>(entry.type) == byte) return entry.type;
  }
  return std::nullopt;
}

std::vector<ColumnBrief> mssql_columns(const std::vector<MssqlColumn>& columns) {
  std::vector<ColumnBrief> briefs;
  briefs.reserve(columns.size());
  for (const MssqlColumn& column : columns) briefs.push_back({column.name, std::string(tds_type_name(column.type))});
  return briefs;
}

nlohmann::json mssql_value_json(const MssqlValue& value, TdsType column_type) {
  return std::visit(ValueJson{column_type}, value);
}

// The result has one entry per value, even when columns is shorter. A cell past the last column is
// treated as TdsType::null, which changes the output only for an opaque cell.
nlohmann::json mssql_row_values(const std::vector<MssqlValue>& values, const std::vector<MssqlColumn>& columns) {
  nlohmann::json row = nlohmann::json::array();
  for (std::size_t index = 0; index < values.size(); ++index) {
    row.push_back(mssql_value_json(values[index], index < columns.size() ? columns[index].type : TdsType::null));
  }
  return row;
}

std::string mssql_decimal_text(MssqlInt128 value, std::uint8_t scale) {
  const bool negative = value < 0;
  // The lowest 128-bit value has no positive counterpart, so negating it directly would overflow.
  // Adding 1 before negating and again afterwards, in unsigned form, gives the right magnitude.
  MssqlUint128 magnitude = negative ? static_cast<MssqlUint128>(-(value + 1)) + 1 : static_cast<MssqlUint128>(value);
  std::string digits;
  // Runs at least once, so zero yields the digit "0". Digits come out lowest first and are
  // reversed below.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  std::reverse(digits.begin(), digits.end());
  std::string sign = negative ? "-" : "";
  if (scale == 0) return sign + digits;
  // Pads to at least one digit more than the scale, so a digit always stands before the point: 5
  // at scale 3 becomes "0005" and then "0.005".
  if (digits.size() < std::size_t{scale} + 1) digits.insert(0, std::size_t{scale} + 1 - digits.size(), '0');
  const std::size_t point = digits.size() - scale;
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

// The first three groups are stored little-endian and are printed in reverse byte order: 5b ad 8f
// 0f reads "0f8fad5b". The last eight bytes keep their order.
std::string mssql_guid_text(const MssqlGuid& guid) {
  const auto& b = guid.bytes;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[3],
      b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string mssql_date_text(const MssqlDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string mssql_time_text(const MssqlTime& time) {
  return fmt::format("{:02}:{:02}:{:02}{}", time.hour, time.minute, time.second, fraction_text(time.nanos));
}

std::string mssql_datetime_text(const MssqlDateTime& value) {
  return mssql_date_text(value.date) + " " + mssql_time_text(value.time);
}

std::string mssql_datetimeoffset_text(const MssqlDateTimeOffset& value) {
  // The sign is printed apart from the digits. Otherwise -330 would put a minus on both hours and
  // minutes, and -30 would lose it in the zero hour; here they give -05:30 and -00:30.
  const int magnitude = value.offset_minutes < 0 ? -value.offset_minutes : value.offset_minutes;
  return fmt::format("{}T{}{}{:02}:{:02}", mssql_date_text(value.local.date), mssql_time_text(value.local.time),
                     value.offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// The inverse of days_of, using the same years that start in March. For 738886, days is 739192,
// era 5 and day_of_era 8707; that gives year_of_era 23, day_of_year 307 and month_index 10, so
// 2024-01-02.
MssqlDate date_from_days(std::int64_t days_since_0001_01_01) {
  const std::int64_t days = days_since_0001_01_01 - kDaysTo1970 + 719468;
  // Rounds down for days before 0000-03-01, so day_of_era stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days gathered so far before dividing by 365; without this, days late in an
  // era would land in the following year.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<std::uint8_t>(day_of_year - (153 * month_index + 2) / 5 + 1);
  // month_index 0 is March, so 10 and 11 are January and February, which the next line moves into
  // the following calendar year.
  const auto month = static_cast<std::uint8_t>(month_index < 10 ? month_index + 3 : month_index - 9);
  const auto year = static_cast<std::int32_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

MssqlDateTime datetime_from_ticks(std::int32_t days_since_1900, std::uint32_t ticks_300) {
  const std::uint64_t seconds = ticks_300 / 300;
  // The product needs 64 bits, as 299 * 10^9 overflows 32. The division cuts off rather than
  // rounds: 299 ticks give 996666666 ns.
  const auto nanos = static_cast<std::uint32_t>((std::uint64_t{ticks_300 % 300} * kNanosPerSecond) / 300);
  MssqlTime time{static_cast<std::uint8_t>(seconds / 3600), static_cast<std::uint8_t>(seconds / 60 % 60),
                 static_cast<std::uint8_t>(seconds % 60), nanos};
  return {date_from_days(kDaysTo1900 + days_since_1900), time};
}

MssqlDateTime smalldatetime_from_minutes(std::uint16_t days_since_1900, std::uint16_t minutes) {
  MssqlTime time{static_cast<std::uint8_t>(minutes / 60), static_cast<std::uint8_t>(minutes % 60), 0, 0};
  return {date_from_days(kDaysTo1900 + days_since_1900), time};
}

// Splits units into whole seconds and a rest scaled to nanoseconds. At scale 7 a unit is 100 ns,
// so 110451234567 gives 11045 s and 123456700 ns. The scale must not exceed 9, or a unit would be
// less than a nanosecond and the factor would become 0.
MssqlTime time_from_units(std::uint64_t units, std::uint8_t scale) {
  std::uint64_t per_second = 1;
  for (std::uint8_t digit = 0; digit < scale; ++digit) per_second *= 10;
  const std::uint64_t seconds = units / per_second;
  const auto nanos = static_cast<std::uint32_t>((units % per_second) * (kNanosPerSecond / per_second));
  return {static_cast<std::uint8_t>(seconds / 3600 % 24), static_cast<std::uint8_t>(seconds / 60 % 60),
          static_cast<std::uint8_t>(seconds % 60), nanos};
}

MssqlDecimal decimal_from_tds(std::uint8_t sign, std::span<const std::uint8_t> magnitude_le, std::uint8_t scale) {
  MssqlUint128 magnitude = 0;
  // Bytes after the sixteenth are ignored, as they lie above what 128 bits hold.
  for (std::size_t index = std::min<std::size_t>(magnitude_le.size(), 16); index > 0; --index) {
    magnitude = (magnitude << 8) | magnitude_le[index - 1];
  }
  // A decimal(38) magnitude stays below 10^38 < 2^127; the top bit of a
  // malformed one is dropped so that the value fits and negates safely.
  magnitude &= ~MssqlUint128{0} >> 1;
  auto value = static_cast<MssqlInt128>(magnitude);
  // Only a sign byte of 0 makes the value negative; other values count as positive.
  return {sign == 0 ? -value : value, scale};
}

// A length other than 8 or 4 leaves units at 0 and so returns 0.0.
double money_from_tds(std::span<const std::uint8_t> bytes) {
  std::int64_t units = 0;
  if (bytes.size() == 8) {
    // Each half is little-endian, but the high half comes first, so the eight bytes can't be read
    // in one go. A high half of 0 and a low half 08 E2 01 00 give 123400, which is 12.34.
    units = static_cast<std::int64_t>((le_uint(bytes.first(4)) << 32) | le_uint(bytes.subspan(4, 4)));
  } else if (bytes.size() == 4) {
    // Passing through 32 bits extends the sign: F0 D8 FF FF becomes -10000, not 4294957296, and
    // reads as -1.0.
    units = static_cast<std::int32_t>(le_uint(bytes));
  }
  return static_cast<double>(units) / 10000.0;
}

// Byte 0 is the base type, byte 1 the count of property bytes; those follow, and the rest is data.
MssqlValue variant_from_tds(std::span<const std::uint8_t> bytes) {
  // Must come before the subspan calls, whose offsets and counts have to lie within the input.
  if (bytes.size() < 2 || std::size_t{bytes[1]} + 2 > bytes.size()) return MssqlOpaque{};
  auto base = tds_type_from_byte(bytes[0]);
  std::span<const std::uint8_t> props = bytes.subspan(2, bytes[1]);
  std::span<const std::uint8_t> data = bytes.subspan(2 + std::size_t{bytes[1]});
  if (!base) return MssqlOpaque{};
  switch (*base) {
    // The integer kinds need their exact width. le_uint returns unsigned, so the casts in the
    // signed cases bring back negative values.
    case TdsType::int1: return data.size() == 1 ? MssqlValue{data[0]} : MssqlOpaque{};
    case TdsType::int2: return data.size() == 2 ? MssqlValue{static_cast<std::int16_t>(le_uint(data))} : MssqlOpaque{};
    case TdsType::int4: return data.size() == 4 ? MssqlValue{static_cast<std::int32_t>(le_uint(data))} : MssqlOpaque{};
    case TdsType::int8: return data.size() == 8 ? MssqlValue{static_cast<std::int64_t>(le_uint(data))} : MssqlOpaque{};
    case TdsType::bit: return data.size() == 1 ? MssqlValue{MssqlBit{data[0] != 0}} : MssqlOpaque{};
    case TdsType::flt4: {
      if (data.size() != 4) return MssqlOpaque{};
      auto raw = static_cast<std::uint32_t>(le_uint(data));
      float value = 0;
      // Copies the bit pattern into the float; a cast would convert the integer's numeric value
      // instead.
      std::memcpy(&value, &raw, sizeof value);
      return value;
    }
    case TdsType::flt8: {
      if (data.size() != 8) return MssqlOpaque{};
      std::uint64_t raw = le_uint(data);
      double value = 0;
      std::memcpy(&value, &raw, sizeof value);
      return value;
    }
    case TdsType::money:
    case TdsType::money4: return money_from_tds(data);
    case TdsType::datetime:
      if (data.size() != 8) return MssqlOpaque{};
      return datetime_from_ticks(static_cast<std::int32_t>(le_uint(data.first(4))),
                                 static_cast<std::uint32_t>(le_uint(data.subspan(4, 4))));
    case TdsType::datetim4:
      if (data.size() != 4) return MssqlOpaque{};
      return smalldatetime_from_minutes(static_cast<std::uint16_t>(le_uint(data.first(2))),
                                        static_cast<std::uint16_t>(le_uint(data.subspan(2, 2))));
    case TdsType::guid: {
      if (data.size() != 16) return MssqlOpaque{};
      MssqlGuid guid;
      std::copy(data.begin(), data.end(), guid.bytes.begin());
      return guid;
    }
    case TdsType::decimaln:
    case TdsType::numericn:
      // The properties are precision and scale, of which only the scale is used. The data starts
      // with the sign byte: properties 10, 2 and data 1, D2, 04, 0, 0 give 1234 at scale 2, or
      // 12.34.
      if (props.size() != 2 || data.empty()) return MssqlOpaque{};
      return decimal_from_tds(data[0], data.subspan(1), props[1]);
    case TdsType::bigvarchar:
    case TdsType::bigchar: return lossy_utf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    case TdsType::nvarchar:
    case TdsType::nchar: return utf8_from_utf16le(data);
    case TdsType::bigvarbinary:
    case TdsType::bigbinary: return MssqlBytes{{data.begin(), data.end()}};
    case TdsType::daten: return variant_time_kind(*base, 0, data);
    case TdsType::timen:
    case TdsType::datetime2n:
    case TdsType::datetimeoffsetn:
      // The single property byte is the scale. Limiting it to 7 keeps time_from_units within its
      // range and the time part within five bytes.
      if (props.size() != 1 || props[0] > 7) return MssqlOpaque{};
      return variant_time_kind(*base, props[0], data);
    default: return MssqlOpaque{};
  }
}

}  // namespace pelmar

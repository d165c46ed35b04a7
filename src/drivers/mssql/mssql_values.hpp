// SQL Server result columns and cells as the shared JSON forms: the TDS type
// names that columns carry, and one conversion per value kind that the
// client layer decodes a cell into. The client layer (FreeTDS) only decodes
// bytes into MssqlValue; every text the user sees is made here.
// Pure functions: any thread. A conversion never fails.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmar {

struct ColumnBrief;

// A decimal(38) magnitude needs 127 bits.
__extension__ typedef __int128 MssqlInt128;
__extension__ typedef unsigned __int128 MssqlUint128;

// The TDS data types of column metadata (MS-TDS TYPE_INFO), by wire byte.
enum class TdsType : std::uint8_t {
  null = 0x1F,
  image = 0x22,
  text = 0x23,
  guid = 0x24,
  intn = 0x26,
  daten = 0x28,
  timen = 0x29,
  datetime2n = 0x2A,
  datetimeoffsetn = 0x2B,
  int1 = 0x30,
  bit = 0x32,
  int2 = 0x34,
  int4 = 0x38,
  datetim4 = 0x3A,
  flt4 = 0x3B,
  money = 0x3C,
  datetime = 0x3D,
  flt8 = 0x3E,
  ssvariant = 0x62,
  ntext = 0x63,
  bitn = 0x68,
  decimaln = 0x6A,
  numericn = 0x6C,
  fltn = 0x6D,
  moneyn = 0x6E,
  datetimn = 0x6F,
  money4 = 0x7A,
  int8 = 0x7F,
  bigvarbinary = 0xA5,
  bigvarchar = 0xA7,
  bigbinary = 0xAD,
  bigchar = 0xAF,
  nvarchar = 0xE7,
  nchar = 0xEF,
  udt = 0xF0,
  xml = 0xF1,
};

// "Int4", "Intn", "NVarchar", ...; the empty text for a byte that is no TDS
// type.
std::string_view tds_type_name(TdsType type);
std::optional<TdsType> tds_type_from_byte(std::uint8_t byte);

struct MssqlColumn {
  std::string name;
  TdsType type = TdsType::null;
};

struct MssqlBit {
  bool value = false;
  bool operator==(const MssqlBit&) const = default;
};
struct MssqlDecimal {
  MssqlInt128 value = 0;
  std::uint8_t scale = 0;
  bool operator==(const MssqlDecimal&) const = default;
};
// Bytes as TDS sends them: the first three groups little-endian.
struct MssqlGuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const MssqlGuid&) const = default;
};
struct MssqlDate {
  std::int32_t year = 1;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  bool operator==(const MssqlDate&) const = default;
};
struct MssqlTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanos = 0;
  bool operator==(const MssqlTime&) const = default;
};
struct MssqlDateTime {
  MssqlDate date;
  MssqlTime time;
  bool operator==(const MssqlDateTime&) const = default;
};
// datetime as stored: days from 1900-01-01 and ticks of 1/300 s since midnight.
struct MssqlDatetimeTicks {
  std::int32_t days = 0;
  std::int32_t ticks = 0;
  bool operator==(const MssqlDatetimeTicks&) const = default;
};
// Local date and time of the offset.
struct MssqlDateTimeOffset {
  MssqlDateTime local;
  std::int16_t offset_minutes = 0;
};
struct MssqlBytes {
  std::vector<std::uint8_t> bytes;
};
// A kind no conversion reads (xml, CLR types): shown by the column's type.
struct MssqlOpaque {};

// One decoded cell; monostate is NULL. Money arrives as a double, as the
// client delivers it.
using MssqlValue = std::variant<std::monostate, std::int32_t, std::int64_t, std::int16_t, std::uint8_t, MssqlBit, float,
                                double, MssqlDecimal, std::string, MssqlGuid, MssqlDateTime, MssqlDate, MssqlTime,
                                MssqlDateTimeOffset, MssqlBytes, MssqlOpaque>;

std::vector<ColumnBrief> mssql_columns(const std::vector<MssqlColumn>& columns);
nlohmann::json mssql_value_json(const MssqlValue& value, TdsType column_type);
// One row's cells, in column order; `values` and `columns` are parallel.
nlohmann::json mssql_row_values(const std::vector<MssqlValue>& values, const std::vector<MssqlColumn>& columns);

// Digits of the magnitude with the point `scale` digits from the right;
// trailing zeros kept.
std::string mssql_decimal_text(MssqlInt128 value, std::uint8_t scale);
std::string mssql_guid_text(const MssqlGuid& guid);
std::string mssql_date_text(const MssqlDate& date);
std::string mssql_time_text(const MssqlTime& time);
std::string mssql_datetime_text(const MssqlDateTime& value);
std::string mssql_datetimeoffset_text(const MssqlDateTimeOffset& value);

// Decoders of the stored forms.
MssqlDate date_from_days(std::int64_t days_since_0001_01_01);
// datetime: days since 1900-01-01 and 1/300 seconds since midnight.
MssqlDateTime datetime_from_ticks(std::int32_t days_since_1900, std::uint32_t ticks_300);
// smalldatetime: days since 1900-01-01 and minutes since midnight.
MssqlDateTime smalldatetime_from_minutes(std::uint16_t days_since_1900, std::uint16_t minutes);
// time, datetime2, datetimeoffset: units of 10^-scale seconds since midnight.
MssqlTime time_from_units(std::uint64_t units, std::uint8_t scale);
// A decimal's sign byte (1 positive, 0 negative) and little-endian magnitude
// of up to 16 bytes.
MssqlDecimal decimal_from_tds(std::uint8_t sign, std::span<const std::uint8_t> magnitude_le, std::uint8_t scale);
// money (8 bytes: high then low 32-bit halves) and smallmoney (4 bytes), in
// units of 1/10000.
double money_from_tds(std::span<const std::uint8_t> bytes);
// A sql_variant value (base type, property bytes, data) decoded as the kind
// it holds.
MssqlValue variant_from_tds(std::span<const std::uint8_t> bytes);

}  // namespace pelmar

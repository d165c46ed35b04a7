/*
 * Checks the conversions through tables of inputs and expected results, mostly by comparing final
 * JSON. Many cases pass a decoder's result straight to mssql_value_json, so a failure may lie in
 * either the decoding or the text step. The sql_variant cases build raw bytes with a helper and go
 * through the whole path from wire form to JSON. Each failing JSON comparison in the value and
 * variant tables prints its expected value, which identifies the case.
 */
#include "drivers/mssql/mssql_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

// Goes from byte to type to name, so it covers both lookups. A type added to the table needs a row
// here as well to be covered.
TEST(MssqlValues, EveryTdsTypeByteHasItsName) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0x1F, "Null"},      {0x32, "Bit"},        {0x30, "Int1"},      {0x34, "Int2"},
      {0x38, "Int4"},      {0x7F, "Int8"},       {0x3A, "Datetime4"}, {0x3B, "Float4"},
      {0x3E, "Float8"},    {0x3C, "Money"},      {0x6E, "Money"},     {0x3D, "Datetime"},
      {0x7A, "Money4"},    {0x24, "Guid"},       {0x26, "Intn"},      {0x68, "Bitn"},
      {0x6A, "Decimaln"},  {0x6C, "Numericn"},   {0x6D, "Floatn"},    {0x6F, "Datetimen"},
      {0x28, "Daten"},     {0x29, "Timen"},      {0x2A, "Datetime2"}, {0x2B, "DatetimeOffsetn"},
      {0xA5, "BigVarBin"}, {0xA7, "BigVarChar"}, {0xAD, "BigBinary"}, {0xAF, "BigChar"},
      {0xE7, "NVarchar"},  {0xEF, "NChar"},      {0xF1, "Xml"},       {0xF0, "Udt"},
      {0x23, "Text"},      {0x22, "Image"},      {0x63, "NText"},     {0x62, "SSVariant"},
  };
  for (auto [byte, name] : cases) {
    auto type = tds_type_from_byte(byte);
    // ASSERT rather than EXPECT, because the next line dereferences the optional. The cast to int
    // prints the byte as a number, not as a character.
    ASSERT_TRUE(type) << int(byte);
    EXPECT_EQ(tds_type_name(*type), name);
  }
  // Zero is in no table entry and must be refused. The briefs below show that an empty column name
  // passes through unchanged.
  EXPECT_FALSE(tds_type_from_byte(0x00));
  std::vector<ColumnBrief> briefs = mssql_columns({{"a", TdsType::int4}, {"", TdsType::intn}});
  EXPECT_EQ(briefs, (std::vector<ColumnBrief>{{"a", "Int4"}, {"", "Intn"}}));
}

// The type is the column's, which shows in the result only when the value is MssqlOpaque.
struct ValueCase {
  MssqlValue value;
  TdsType type;
  json expected;
};

// Takes at most 16 bytes, since the copy doesn't check the target's size; with fewer, the rest
// stay zero.
MssqlGuid guid_of(std::initializer_list<std::uint8_t> bytes) {
  MssqlGuid guid;
  std::copy(bytes.begin(), bytes.end(), guid.bytes.begin());
  return guid;
}

// Covers the edges of each kind. The two large integers lie on either side of the switch from
// number to text at 2^53, the money cases cover both widths and a negative amount, and the
// decimals need kept zeros and left padding.
TEST(MssqlValues, EachKindGivesItsJsonValue) {
  const ValueCase cases[] = {
      {std::monostate{}, TdsType::intn, nullptr},
      {std::int32_t{-7}, TdsType::int4, -7},
      {std::int64_t{9007199254740993}, TdsType::int8, "9007199254740993"},
      {std::int64_t{9007199254740992}, TdsType::int8, 9007199254740992},
      {std::int16_t{-300}, TdsType::int2, -300},
      {std::uint8_t{255}, TdsType::int1, 255},
      {MssqlBit{true}, TdsType::bit, 1},
      {MssqlBit{false}, TdsType::bitn, 0},
      {0.1F, TdsType::flt4, 0.10000000149011612},
      {money_from_tds(std::vector<std::uint8_t>{0, 0, 0, 0, 0x08, 0xE2, 0x01, 0x00}), TdsType::money, 12.34},
      {money_from_tds(std::vector<std::uint8_t>{0xF0, 0xD8, 0xFF, 0xFF}), TdsType::money4, -1.0},
      {MssqlDecimal{700, 2}, TdsType::decimaln, "7.00"},
      {MssqlDecimal{1, 5}, TdsType::decimaln, "0.00001"},
      {std::string("héllo"), TdsType::nvarchar, "héllo"},
      {guid_of({0x5b, 0xad, 0x8f, 0x0f, 0xcb, 0xd9, 0x9f, 0x46, 0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e}),
       TdsType::guid, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {MssqlBytes{{0x00, 0x01, 0x02}}, TdsType::bigvarbinary, "AAEC"},
      {MssqlBytes{}, TdsType::bigvarbinary, ""},
      {MssqlOpaque{}, TdsType::xml, "⟨Some(Xml)⟩"},
      {MssqlOpaque{}, TdsType::udt, "⟨Some(Udt)⟩"},
  };
  for (const ValueCase& entry : cases) {
    EXPECT_EQ(mssql_value_json(entry.value, entry.type), entry.expected) << entry.expected.dump();
  }
}

TEST(MssqlValues, DecimalTextKeepsScaleAndSign) {
  // There is no 128-bit literal, so the number is put together as (10^19 - 1) * 10^19 + (10^19 -
  // 1) = 10^38 - 1. The first cast makes the multiplication run in 128 bits; in 64 it would wrap.
  const MssqlInt128 max38 = static_cast<MssqlInt128>(9999999999999999999ULL) * 10000000000000000000ULL +
                            static_cast<MssqlInt128>(9999999999999999999ULL);  // 38 nines
  // Scale 38 with 38 digits is the case where every digit falls behind the point and a zero must
  // be put in front.
  const std::tuple<MssqlInt128, std::uint8_t, std::string_view> cases[] = {
      {12345, 2, "123.45"},
      {5, 3, "0.005"},
      {-150, 2, "-1.50"},
      {0, 2, "0.00"},
      {0, 0, "0"},
      {-1, 0, "-1"},
      {max38, 0, "99999999999999999999999999999999999999"},
      {-max38, 38, "-0.99999999999999999999999999999999999999"},
  };
  for (auto [value, scale, text] : cases) EXPECT_EQ(mssql_decimal_text(value, scale), text);
  // 0x0A = 10, little-endian, negative sign byte.
  MssqlDecimal negative = decimal_from_tds(0, std::vector<std::uint8_t>{0x0A, 0, 0, 0}, 1);
  EXPECT_EQ(mssql_decimal_text(negative.value, negative.scale), "-1.0");
}

// Ticks of 1/300 s show the cut to nine digits: 299 give .996666666 and 1 gives .003333333, while
// 3 are exactly 10 ms and shorten to .010. Negative days reach back before 1900, and days 0 and
// 3652058 are the first and last dates of years 1 to 9999.
TEST(MssqlValues, DateAndTimeTextsFollowTheStoredPrecision) {
  // 2024-01-02 is day 45291 after 1900-01-01; 03:04:05 is 11045 s.
  const std::pair<MssqlValue, std::string_view> cases[] = {
      {datetime_from_ticks(45291, 11045 * 300 + 299), "2024-01-02 03:04:05.996666666"},
      {datetime_from_ticks(45291, 11045 * 300 + 1), "2024-01-02 03:04:05.003333333"},
      {datetime_from_ticks(45291, 11045 * 300 + 3), "2024-01-02 03:04:05.010"},
      {datetime_from_ticks(0, 0), "1900-01-01 00:00:00"},
      {datetime_from_ticks(-53690, 0), "1753-01-01 00:00:00"},
      {smalldatetime_from_minutes(45291, 13 * 60 + 45), "2024-01-02 13:45:00"},
      {MssqlDateTime{date_from_days(738886), time_from_units(110451234567, 7)}, "2024-01-02 03:04:05.123456700"},
      {MssqlDateTime{date_from_days(738886), time_from_units(11045, 0)}, "2024-01-02 03:04:05"},
      {MssqlDateTime{date_from_days(738886), time_from_units(11045123, 3)}, "2024-01-02 03:04:05.123"},
      {MssqlDateTime{date_from_days(738886), time_from_units(11045123400, 6)}, "2024-01-02 03:04:05.123400"},
      {time_from_units(13 * 3600 + 45 * 60, 0), "13:45:00"},
      {date_from_days(738886), "2024-01-02"},
      {date_from_days(0), "0001-01-01"},
      {date_from_days(3652058), "9999-12-31"},
      {MssqlDateTimeOffset{{date_from_days(738886), time_from_units(11045, 0)}, 120}, "2024-01-02T03:04:05+02:00"},
      {MssqlDateTimeOffset{{date_from_days(738886), time_from_units(11045, 0)}, 0}, "2024-01-02T03:04:05+00:00"},
      {MssqlDateTimeOffset{{date_from_days(738886), time_from_units(110451, 1)}, -330},
       "2024-01-02T03:04:05.100-05:30"},
  };
  // One column type serves for all cases, because none of these values is opaque and the type
  // therefore leaves no trace in the text.
  for (const auto& [value, text] : cases) EXPECT_EQ(mssql_value_json(value, TdsType::datetime2n), text);
}

// Puts together the layout variant_from_tds reads: base type, property count, properties, data.
// The count is a single byte, so props may hold at most 255 entries.
std::vector<std::uint8_t> variant(std::uint8_t base, std::vector<std::uint8_t> props, std::vector<std::uint8_t> data) {
  // Sized up front: GCC 12 at -O3 misreads an insert that grows a braced vector (-Warray-bounds).
  std::vector<std::uint8_t> bytes(2 + props.size() + data.size());
  bytes[0] = base;
  bytes[1] = static_cast<std::uint8_t>(props.size());
  // The inner copy runs first and returns the position after the properties, which is where the
  // data begins.
  std::copy(data.begin(), data.end(), std::copy(props.begin(), props.end(), bytes.begin() + 2));
  return bytes;
}

TEST(MssqlValues, SqlVariantReadsAsTheKindItHolds) {
  const std::vector<std::uint8_t> collation{0x09, 0x04, 0xD0, 0x00, 0x34};
  // Adds two length bytes to the five of the collation, making seven properties. The decoder steps
  // over them by count and doesn't read their values for text kinds.
  auto with_length = [&](std::uint8_t low) {
    std::vector<std::uint8_t> props = collation;
    props.push_back(low);
    props.push_back(0);
    return props;
  };
  // In the 0x2B case the time bytes are 11045 s, or 03:04:05, and the offset 0x78 is 120 minutes,
  // so local time is 05:04:05. The last four cases must all end as opaque: data of the wrong
  // width, an unknown base byte, input too short to hold a property count, and a decimal with one
  // property instead of two.
  const std::pair<std::vector<std::uint8_t>, json> cases[] = {
      {variant(0x38, {}, {0x2A, 0, 0, 0}), 42},
      {variant(0x7F, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
      {variant(0x32, {}, {1}), 1},
      {variant(0x6A, {10, 2}, {1, 0xD2, 0x04, 0, 0}), "12.34"},
      {variant(0xE7, with_length(4), {'h', 0, 'i', 0}), "hi"},
      {variant(0xA7, with_length(2), {'o', 'k'}), "ok"},
      {variant(0xA5, {8, 0}, {0, 1, 2}), "AAEC"},
      {variant(0x28, {}, {0x46, 0x46, 0x0B}), "2024-01-02"},
      {variant(0x2B, {0}, {0x25, 0x2B, 0x00, 0x46, 0x46, 0x0B, 0x78, 0x00}), "2024-01-02T05:04:05+02:00"},
      {variant(0x3D, {}, {0xEB, 0xB0, 0, 0, 0, 0, 0, 0}), "2024-01-02 00:00:00"},
      {variant(0x24, {},
               {0x5b, 0xad, 0x8f, 0x0f, 0xcb, 0xd9, 0x9f, 0x46, 0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e}),
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {variant(0x38, {}, {1, 2}), "⟨Some(SSVariant)⟩"},
      {variant(0x99, {}, {1}), "⟨Some(SSVariant)⟩"},
      {{0x38}, "⟨Some(SSVariant)⟩"},
      {variant(0x6A, {10}, {1}), "⟨Some(SSVariant)⟩"},
  };
  for (const auto& [bytes, expected] : cases) {
    // Passing ssvariant as the column type makes rejected input show that name, not the base type
    // inside the bytes.
    EXPECT_EQ(mssql_value_json(variant_from_tds(bytes), TdsType::ssvariant), expected) << expected.dump();
  }
}

// The middle cell proves that each value is paired with the column at its own index, since its
// text comes from that column's type. The last shows that NULL stays null whatever the type.
TEST(MssqlValues, RowValuesFollowTheirColumns) {
  const std::vector<MssqlColumn> columns{{"a", TdsType::int4}, {"x", TdsType::xml}, {"n", TdsType::intn}};
  EXPECT_EQ(mssql_row_values({std::int32_t{1}, MssqlOpaque{}, std::monostate{}}, columns),
            json::parse(R"([1, "⟨Some(Xml)⟩", null])"));
}

}  // namespace
}  // namespace pelmar

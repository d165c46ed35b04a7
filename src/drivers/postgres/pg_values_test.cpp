/*
 * Feeds hand-built PostgreSQL binary values to the decoders and compares the JSON, text or marker
 * that comes back. Small builders lay out the wire bytes, and other helpers make the type and
 * column that say how to read them. Tables of cases then drive the parameterised tests, while
 * single tests cover what a table can't show. The decoders are reached at three depths: by OID
 * alone through pg_decode_value, by column type through pg_row_value, and by whole row through
 * pg_read_cells and pg_split_copy_row.
 */
#include "drivers/postgres/pg_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace pelmar {
namespace {

using nlohmann::json;

// Big-endian bytes of a list of integer fields, each with its width.
struct Field {
  std::int64_t value;
  // Width in bytes, from 1 to 8; a wider field would shift a 64-bit value by 64 or more, which C++
  // leaves undefined.
  int width;
};

// Writes each field from its highest byte down and joins them without padding, so one call can lay
// out a header of mixed widths. Bits above the width are dropped: {-5, 2} gives FF FB.
std::string be(std::initializer_list<Field> fields) {
  std::string bytes;
  for (const Field& field : fields) {
    for (int shift = (field.width - 1) * 8; shift >= 0; shift -= 8) {
      // The cast to unsigned keeps the two's complement bits, so negative values need no case of
      // their own.
      bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(field.value) >> shift) & 0xFF));
    }
  }
  return bytes;
}

// Takes 64 bits so that one helper serves signed and unsigned fields: -1 as a NULL length and
// 0xFFFFFFFF as the highest OID both give FF FF FF FF.
std::string i32(std::int64_t value) { return be({{value, 4}}); }
std::string i64(std::int64_t value) { return be({{value, 8}}); }

// A numeric value: digits base 10000.
std::string numeric(std::int16_t weight, std::uint16_t sign, std::int16_t scale, std::vector<std::int16_t> digits) {
  // The header is four 2-byte fields: digit count, weight, sign and scale. The weight is the power
  // of 10000 of the first digit, so weight -1 with the digit 1 is 0.0001, and weight 0 with {1,
  // 5000} and scale 2 is 1.50 in 12 bytes.
  std::string bytes = be({{static_cast<std::int64_t>(digits.size()), 2}, {weight, 2}, {sign, 2}, {scale, 2}});
  for (std::int16_t digit : digits) bytes += be({{digit, 2}});
  return bytes;
}

// A one-dimensional array of int4 elements (none for NULL).
std::string int4_array(std::vector<std::optional<std::int32_t>> items, std::int32_t lower = 1) {
  // Five header fields: dimensions, NULL flag, element OID, item count and lower bound. The flag
  // stays 0 even when an item is none, so the cases with a NULL built here also show that the
  // length of -1 alone marks it.
  std::string bytes = i32(1) + i32(0) + i32(23) + i32(static_cast<std::int64_t>(items.size())) + i32(lower);
  // A NULL item is the length -1 with no bytes after it: {1, none} makes 20 header bytes, then 8,
  // then 4.
  for (const auto& item : items) bytes += item ? i32(4) + i32(*item) : i32(-1);
  return bytes;
}

struct OidCase {
  // Printed when a case fails. It may hold spaces because it is not used as the test's name.
  const char* name;
  Oid oid;
  // Bytes that include a zero are built with an explicit length or through the helpers, since a
  // plain literal converted to std::string ends at its first zero.
  std::string bytes;
  std::optional<json> expected;  // none: the decoder gives nothing
};

class DecodeValueTest : public testing::TestWithParam<OidCase> {};

TEST_P(DecodeValueTest, GivesTheStatedForm) {
  const OidCase& c = GetParam();
  // Both sides are optional, so a decoder that gives nothing differs from one that gives JSON
  // null. Numbers compare by value whatever integer kind json holds, but a number never equals a
  // text of the same digits, which is what the cases around 2^53 rely on.
  EXPECT_EQ(pg_decode_value(c.oid, c.bytes), c.expected) << c.name;
}

// Many inputs can be checked by hand. Date 8826 is 24 years of 365 days, 6 leap days and 60 days
// of 2024, so March 1. A timetz offset counts seconds west, so 12600 reads as -03:30. Bit strings
// carry a bit count first: 3 bits of A0 (1010 0000) are 101. The numrange bound has length 10,
// which is the 8-byte numeric header and one digit. Malformed lengths, counts and versions must
// give nothing at all, not a partial value.
const std::vector<OidCase> kOidCases = {
    {"bool", 16, std::string(1, '\1'), json(true)},
    {"bool wrong length", 16, std::string(2, '\1'), std::nullopt},
    {"bytea base64", 17, "hello", json("aGVsbG8=")},
    {"char high byte", 18, std::string(1, '\xE9'), json("é")},
    {"text", 25, "abc", json("abc")},
    {"text invalid utf-8", 25, "\xFF", std::nullopt},
    {"int8 exact", 20, i64(9007199254740992), json(9007199254740992)},
    {"int8 beyond 2^53", 20, i64(9007199254740993), json("9007199254740993")},
    {"int8 negative edge", 20, i64(-9007199254740992), json(-9007199254740992)},
    {"int2", 21, be({{-5, 2}}), json(-5)},
    {"oid unsigned", 26, i32(0xFFFFFFFF), json(4294967295U)},
    {"json", 114, R"({"b":1,"a":[true]})", json::parse(R"({"a":[true],"b":1})")},
    {"jsonb version byte", 3802, std::string(1, '\1') + "[1]", json::array({1})},
    {"jsonb beyond 2^53 as its text", 3802, std::string(1, '\1') + R"({"id": 12345678901234567890})",
     json(R"({"id": 12345678901234567890})")},
    {"jsonb bad version", 3802, std::string(1, '\2') + "[1]", std::nullopt},
    {"json with UTF-8 text", 114, "[\"\xC3\xA9\"]", json::array({"\xC3\xA9"})},
    {"json with an overlong sequence", 114, "[\"\xC0\xAF\"]", std::nullopt},
    {"json with a surrogate", 114, "[\"\xED\xA0\x80\"]", std::nullopt},
    {"json with a stray continuation byte", 114, "[\"a\x80\"]", std::nullopt},
    {"json with a bad byte outside strings", 114, "[1,\xFF]", std::nullopt},
    {"point", 600, be({{0x4008000000000000, 8}, {0x3FE0000000000000, 8}}), json("(3,0.5)")},
    {"float8 NaN", 701, i64(0x7FF8000000000000), json("NaN")},
    {"float8 -inf", 701, i64(static_cast<std::int64_t>(0xFFF0000000000000ULL)), json("-inf")},
    {"float4 widened", 700, i32(0x3DCCCCCD), json(0.10000000149011612)},
    {"macaddr", 829, std::string("\x08\x00\x2b\x01\x02\x03", 6), json("08:00:2b:01:02:03")},
    {"money", 790, i64(-1234), json("-12.34")},
    {"money whole", 790, i64(100), json("1.00")},
    {"money at its lowest", 790, i64(-0x7FFFFFFFFFFFFFFF - 1), json("-92233720368547758.08")},
    {"money at its highest", 790, i64(0x7FFFFFFFFFFFFFFF), json("92233720368547758.07")},
    {"money below one", 790, i64(-5), json("-0.05")},
    {"date", 1082, i32(8826), json("2024-03-01")},
    {"date year 0", 1082, i32(-730485), json("0000-01-01")},
    {"date year 10000", 1082, i32(2921940), json("+10000-01-01")},
    {"date infinity", 1082, i32(0x7FFFFFFF), std::nullopt},
    {"time millis", 1083, i64(45'000'250'000), json("12:30:00.250")},
    {"time micros", 1083, i64(45'000'000'001), json("12:30:00.000001")},
    {"time 24:00", 1083, i64(86'400'000'000), std::nullopt},
    {"timestamp", 1114, i64(762'611'400'250'000), json("2024-03-01 12:30:00.250")},
    {"timestamp before 2000", 1114, i64(-1), json("1999-12-31 23:59:59.999999")},
    {"timestamp infinity", 1114, i64(0x7FFFFFFFFFFFFFFF), std::nullopt},
    {"timestamptz", 1184, i64(762'604'200'250'000), json("2024-03-01T10:30:00.250+00:00")},
    {"interval", 1186, i64(3'000'000) + i32(2) + i32(1), json("1 mon 2 days 3000000 us")},
    {"timetz west", 1266, i64(43'200'000'000) + i32(12'600), json("12:00:00-03:30")},
    {"timetz east", 1266, i64(43'200'000'000) + i32(-7200), json("12:00:00+02")},
    {"timetz offset with seconds", 1266, i64(43'200'000'000) + i32(-(2 * 3600 + 30 * 60 + 15)),
     json("12:00:00+02:30:15")},
    {"timetz offset of seconds only", 1266, i64(0) + i32(5), json("00:00:00-00:00:05")},
    {"bit", 1560, i32(3) + std::string(1, '\xA0'), json("101")},
    {"varbit empty", 1562, i32(0), json("")},
    {"bit short", 1560, i32(9) + std::string(1, '\xA0'), std::nullopt},
    {"uuid", 2950, std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78\x9a\xbc\xde\xf0", 16),
     json("12345678-9abc-def0-1234-56789abcdef0")},
    {"inet full prefix", 869, std::string("\x02\x20\x00\x04\x0a\x00\x00\x01", 8), json("10.0.0.1")},
    {"inet short prefix", 869, std::string("\x02\x08\x00\x04\x0a\x00\x00\x01", 8), json("10.0.0.1/8")},
    {"cidr full prefix", 650, std::string("\x02\x20\x01\x04\x0a\x00\x00\x00", 8), json("10.0.0.0/32")},
    {"inet6 compressed", 869,
     std::string("\x03\x80\x00\x10\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 20),
     json("2001:db8::1")},
    {"inet6 mapped", 869,
     std::string("\x03\x80\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x01\x02\x03\x04", 20),
     json("::ffff:1.2.3.4")},
    {"inet truncated", 869, std::string("\x02\x20\x00\x04\x0a", 5), std::nullopt},
    {"int4range", 3904, std::string(1, '\x02') + i32(4) + i32(1) + i32(4) + i32(10), json("[1,10)")},
    {"range empty", 3904, std::string(1, '\x01'), json("empty")},
    {"numrange open lower", 3906, std::string(1, '\x0C') + i32(10) + numeric(0, 0, 0, {5}), json("(,5]")},
    {"range bound past end", 3904, std::string(1, '\x02') + i32(400) + i32(1), std::nullopt},
    {"int4[] with NULL", 1007, int4_array({1, std::nullopt}), json::parse("[1,null]")},
    {"array lower bound 0", 1007, int4_array({7, 8}, 0), json::parse("[7,8]")},
    {"array empty", 1007, i32(0) + i32(0) + i32(23), json::array()},
    {"array count beyond bytes", 1007, i32(1) + i32(0) + i32(23) + i32(1'000'000'000) + i32(1), std::nullopt},
    {"array two dimensions", 1007,
     i32(2) + i32(1) + i32(23) + i32(2) + i32(1) + i32(2) + i32(1) + i32(4) + i32(1) + i32(4) + i32(2) + i32(4) +
         i32(3) + i32(-1),
     json::parse("[[1,2],[3,null]]")},
    {"record", 2249, i32(2) + i32(23) + i32(4) + i32(2) + i32(25) + i32(1) + "x", json::parse(R"({"f1":2,"f2":"x"})")},
    {"record field unknown", 2249, i32(1) + i32(99999) + i32(1) + "x", std::nullopt},
    {"tsvector", 3614,
     i32(2) + "fat" + std::string(1, '\0') + be({{2, 2}, {2, 2}, {(3 << 14) | 11, 2}}) + "ra't" + std::string(1, '\0') +
         be({{0, 2}}),
     json("'fat':2,11A 'ra''t'")},
    {"numeric nan", 1700, numeric(0, 0xC000, 0, {}), json("NaN")},
    {"numeric -infinity", 1700, numeric(0, 0xF000, 0, {}), json("-Infinity")},
    {"numeric scale padding", 1700, numeric(0, 0x4000, 4, {1234, 5600}), json("-1234.5600")},
    {"numeric small fraction", 1700, numeric(-1, 0, 4, {1}), json("0.0001")},
    {"numeric zero with scale", 1700, numeric(0, 0, 2, {}), json("0.00")},
    {"numeric too short", 1700, std::string(7, '\0'), std::nullopt},
    {"unknown oid", 3220, i64(1), std::nullopt},
};

// Without a name generator the tests are numbered by position, so inserting a case renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Oids, DecodeValueTest, testing::ValuesIn(kOidCases));

// Builds a type as a catalogue would describe it, for types that have no built-in entry. Only the
// five members given here are set and the rest keep their defaults. Fields are in wire order,
// because a composite value is matched to them by position.
PgTypeRef make_type(Oid oid, std::string name, PgTypeKind kind, PgTypeRef element = nullptr,
                    std::vector<PgField> fields = {}) {
  auto type = std::make_shared<PgType>();
  type->oid = oid;
  type->name = std::move(name);
  type->kind = kind;
  type->element = std::move(element);
  type->fields = std::move(fields);
  return type;
}

// Leaves the exact flag and the money scale at their defaults, so reads through this column give
// the window's form.
PgColumn binary_column(PgTypeRef type) { return PgColumn{"c", std::move(type), PgFormat::binary}; }

// Each value here has a different result in the typed reader and in the general decoder, so the
// expected JSON tells which of the two ran.
TEST(PgRowValueTest, TypedReadersComeBeforeTheDecoder) {
  // int8[] without NULL keeps every element a number; with one NULL it goes
  // through the decoder, which writes large integers as text.
  const std::string big = i64(9007199254740993);
  // One dimension, no NULL flag, element OID 20, one item, lower bound 1, then the length 8 and
  // the number itself.
  const std::string plain = i32(1) + i32(0) + i32(20) + i32(1) + i32(1) + i32(8) + big;
  const std::string with_null = i32(1) + i32(1) + i32(20) + i32(2) + i32(1) + i32(8) + big + i32(-1);
  const PgColumn int8_array = binary_column(builtin_pg_type(1016));
  EXPECT_EQ(pg_row_value(int8_array, plain), json::parse("[9007199254740993]"));
  EXPECT_EQ(pg_row_value(int8_array, with_null), json::parse(R"(["9007199254740993",null])"));

  const std::string nan = i64(0x7FF8000000000000);
  const std::string floats = i32(1) + i32(0) + i32(701) + i32(1) + i32(1) + i32(8) + nan;
  // The element must be a real JSON null: a json number holding NaN would not compare equal to it.
  // By contrast, pg_decode_value gives the text NaN for a single float8.
  EXPECT_EQ(pg_row_value(binary_column(builtin_pg_type(1022)), floats), json::parse("[null]"));

  // Zero reads as 0 whatever its scale; 1.50 keeps its scale; 40 digits do
  // not fit the reader and keep all their digits.
  const PgColumn number = binary_column(builtin_pg_type(1700));
  // The same bytes give 0.00 through pg_decode_value, as the numeric zero case in the table
  // states.
  EXPECT_EQ(pg_row_value(number, numeric(0, 0, 2, {})), json("0"));
  EXPECT_EQ(pg_row_value(number, numeric(0, 0, 2, {1, 5000})), json("1.50"));
  // Ten base-10000 digits with weight 9 put the last digit at 10000^0, so this is a whole number
  // of 40 decimal digits.
  EXPECT_EQ(pg_row_value(number, numeric(9, 0, 0, {1234, 5678, 9012, 3456, 7890, 1234, 5678, 9012, 3456, 7890})),
            json("1234567890123456789012345678901234567890"));

  // A cell without a value is SQL NULL and reads as JSON null, not as a type marker.
  EXPECT_EQ(pg_row_value(number, std::nullopt), json(nullptr));
}

// When no reader can give a value, the cell shows the type's display name in angle brackets
// instead of failing the row. That covers a known type with an unshowable value, a type without a
// decoder, and an empty cell that is present and so is not NULL.
TEST(PgRowValueTest, UnreadableValuesShowTheTypeMarker) {
  EXPECT_EQ(pg_row_value(binary_column(builtin_pg_type(1082)), i32(0x7FFFFFFF)), json("⟨DATE⟩"));
  EXPECT_EQ(pg_row_value(binary_column(make_type(3220, "pg_lsn", PgTypeKind::simple)), i64(5)), json("⟨pg_lsn⟩"));
  EXPECT_EQ(pg_row_value(binary_column(builtin_pg_type(2278)), ""), json("⟨VOID⟩"));
}

// These types carry OIDs that a server hands out when a type is created, so no fixed OID table can
// list them. The kind, element, fields or name of the type must lead to the right reader.
TEST(PgRowValueTest, DecodesByKind) {
  const PgTypeRef int4 = builtin_pg_type(23);
  const PgTypeRef text = builtin_pg_type(25);
  const PgTypeRef mood = make_type(70001, "mood", PgTypeKind::enumeration);
  const PgTypeRef positive = make_type(70002, "positive", PgTypeKind::domain, int4);
  // The value carries only field OIDs, so the names b and a have to come from the type. An
  // anonymous record has no such names and gets f1 and f2.
  const PgTypeRef pair = make_type(70003, "pair", PgTypeKind::composite, nullptr, {{"b", text}, {"a", int4}});
  const PgTypeRef with_enum = make_type(70004, "with_enum", PgTypeKind::composite, nullptr, {{"m", mood}});
  // An extension type is of the simple kind and has no fixed OID, which leaves its name to tell it
  // apart.
  const PgTypeRef hstore = make_type(70005, "hstore", PgTypeKind::simple);
  const PgTypeRef ltree = make_type(70006, "ltree", PgTypeKind::simple);
  const PgTypeRef mood_array = make_type(70007, "_mood", PgTypeKind::array, mood);

  EXPECT_EQ(pg_row_value(binary_column(mood), "happy"), json("happy"));
  EXPECT_EQ(pg_row_value(binary_column(positive), i32(7)), json(7));
  EXPECT_EQ(pg_row_value(binary_column(pair), i32(2) + i32(25) + i32(1) + "x" + i32(23) + i32(-1)),
            json::parse(R"({"a":null,"b":"x"})"));
  // One field that can't be read turns the whole composite into a marker, so no partly filled
  // object is ever expected.
  EXPECT_EQ(pg_row_value(binary_column(with_enum), i32(1) + i32(70001) + i32(2) + "ok"), json("⟨with_enum⟩"));
  // After the pair count come a length and bytes for each key and each value; the value length -1
  // is a NULL, while keys have a real length.
  EXPECT_EQ(pg_row_value(binary_column(hstore), i32(2) + i32(1) + "a" + i32(1) + "1" + i32(1) + "b" + i32(-1)),
            json::parse(R"({"a":"1","b":null})"));
  // The first byte is a version number and must not appear in the text.
  EXPECT_EQ(pg_row_value(binary_column(ltree), std::string(1, '\1') + "a.b"), json("a.b"));
  EXPECT_EQ(pg_row_value(binary_column(mood_array), i32(1) + i32(0) + i32(70001) + i32(1) + i32(1) + i32(2) + "ok"),
            json::parse(R"(["ok"])"));
}

// Same column as binary_column, but asking for the form that a file, copy or compare reads.
PgColumn exact_column(PgTypeRef type) {
  PgColumn column = binary_column(std::move(type));
  column.exact = true;
  return column;
}

// Microseconds from 2000-01-01 of a day count and a clock.
std::int64_t micros_at(std::int64_t days, std::int64_t seconds, std::int64_t micros = 0) {
  // The clock always counts forward from the start of the day, also for days before 2000: day -1
  // at 86399 seconds is one second before 2000-01-01. The last timestamp case comes to
  // 9223371331199999999, which still fits in 64 bits.
  return (days * 86'400 + seconds) * 1'000'000 + micros;
}

// One value read twice, first for display and then exactly. Equal window and exact values state
// that the exact read must leave the form alone.
struct ExactCase {
  const char* name;
  PgTypeRef type;
  std::string bytes;
  json window;  // what the window shows
  json exact;   // what a file, copy or compare reads
};

// Serves two tables, whose instantiations need different prefixes to keep their test names apart.
class ExactValueTest : public testing::TestWithParam<ExactCase> {};

TEST_P(ExactValueTest, TakesTheServersTextWhereTheWindowsFormLosesTheValue) {
  const ExactCase& c = GetParam();
  EXPECT_EQ(pg_row_value(binary_column(c.type), c.bytes), c.window) << c.name;
  EXPECT_EQ(pg_row_value(exact_column(c.type), c.bytes), c.exact) << c.name;
}

// Constants at namespace scope are initialised from top to bottom within a file. Each of these
// types and byte strings must therefore stand above those that use it, or a table would copy an
// empty pointer or string.
const PgTypeRef kMood = make_type(70001, "mood", PgTypeKind::enumeration);
const PgTypeRef kWithEnum = make_type(70004, "cm", PgTypeKind::composite, nullptr,
                                      {{"n", builtin_pg_type(23)}, {"m", kMood}, {"t", builtin_pg_type(25)}});
const PgTypeRef kWithEnumArray = make_type(70008, "_cm", PgTypeKind::array, kWithEnum);
// Field count, then OID, length and bytes for each field. The text is five bytes long and holds a
// space, a quote and a backslash, each of which forces quoting in the composite's text form.
const std::string kRecord =
    i32(3) + i32(23) + i32(4) + i32(7) + i32(70001) + i32(2) + "ok" + i32(25) + i32(5) + std::string("a \"b\\");
// A NULL field and an empty text side by side: the text form leaves nothing between the separators
// for NULL and writes a pair of quotes for the empty text.
const std::string kRecordWithNulls = i32(3) + i32(23) + i32(-1) + i32(70001) + i32(3) + "sad" + i32(25) + i32(0);

// The window counts years with a year 0, so 44 BC shows as -0043, while the exact text writes the
// era. Intervals are split into units: 14 months are 1 year 2 mons, and 14706789000 microseconds
// are 04:05:06.789. Hours are not carried into days, so 90000000000 microseconds stay 25:00:00. A
// pg_lsn is its high and low 32 bits in hex, 16 and B374D848.
const std::vector<ExactCase> kExactCases = {
    {"date infinity", builtin_pg_type(1082), i32(0x7FFFFFFF), json("⟨DATE⟩"), json("infinity")},
    {"date -infinity", builtin_pg_type(1082), i32(-0x80000000LL), json("⟨DATE⟩"), json("-infinity")},
    {"date in 44 BC", builtin_pg_type(1082), i32(-746'117), json("-0043-03-15"), json("0044-03-15 BC")},
    {"date in 4713 BC", builtin_pg_type(1082), i32(-2'451'507), json("-4712-01-01"), json("4713-01-01 BC")},
    {"date of year 10000", builtin_pg_type(1082), i32(2'921'940), json("+10000-01-01"), json("10000-01-01")},
    {"last date", builtin_pg_type(1082), i32(2'145'031'948), json("⟨DATE⟩"), json("5874897-12-31")},
    {"date in the window's years", builtin_pg_type(1082), i32(0), json("2000-01-01"), json("2000-01-01")},
    {"timestamp infinity", builtin_pg_type(1114), i64(0x7FFFFFFFFFFFFFFF), json("⟨TIMESTAMP⟩"), json("infinity")},
    {"timestamp BC", builtin_pg_type(1114), i64(micros_at(-746'117, 12 * 3600)), json("-0043-03-15 12:00:00"),
     json("0044-03-15 12:00:00 BC")},
    {"last timestamp", builtin_pg_type(1114), i64(micros_at(106'751'982, 86'399, 999'999)), json("⟨TIMESTAMP⟩"),
     json("294276-12-31 23:59:59.999999")},
    {"timestamptz past 9999", builtin_pg_type(1184), i64(micros_at(3'778'591, 8 * 3600 + 9 * 60 + 10, 500'000)),
     json("+12345-06-07T08:09:10.500+00:00"), json("12345-06-07 08:09:10.500+00")},
    {"timestamptz -infinity", builtin_pg_type(1184), i64(-0x7FFFFFFFFFFFFFFF - 1), json("⟨TIMESTAMPTZ⟩"),
     json("-infinity")},
    {"timestamptz in the window's years", builtin_pg_type(1184), i64(0), json("2000-01-01T00:00:00+00:00"),
     json("2000-01-01T00:00:00+00:00")},
    {"interval of every unit", builtin_pg_type(1186), i64(14'706'789'000) + i32(3) + i32(14),
     json("14 mon 3 days 14706789000 us"), json("1 year 2 mons 3 days 04:05:06.789")},
    {"interval of one day", builtin_pg_type(1186), i64(0) + i32(1) + i32(0), json("0 mon 1 days 0 us"), json("1 day")},
    {"empty interval", builtin_pg_type(1186), i64(0) + i32(0) + i32(0), json("0 mon 0 days 0 us"), json("00:00:00")},
    {"interval of mixed signs", builtin_pg_type(1186), i64(-3'600'000'000) + i32(2) + i32(-13),
     json("-13 mon 2 days -3600000000 us"), json("-1 years -1 mons +2 days -01:00:00")},
    {"interval past a day of hours", builtin_pg_type(1186), i64(90'000'000'000) + i32(0) + i32(0),
     json("0 mon 0 days 90000000000 us"), json("25:00:00")},
    {"pg_lsn", make_type(3220, "pg_lsn", PgTypeKind::simple), i64(0x16B374D848LL), json("⟨pg_lsn⟩"),
     json("16/B374D848")},
    {"composite with an enum field", kWithEnum, kRecord, json("⟨cm⟩"), json(R"x((7,ok,"a \"b\\"))x")},
    {"composite with NULL and empty fields", kWithEnum, kRecordWithNulls, json("⟨cm⟩"), json(R"((,sad,""))")},
    {"array of composites", kWithEnumArray,
     i32(1) + i32(1) + i32(70004) + i32(2) + i32(1) + i32(static_cast<std::int64_t>(kRecordWithNulls.size())) +
         kRecordWithNulls + i32(-1),
     json("⟨_cm⟩"), json(R"x({"(,sad,\"\")",NULL})x")},
};

// One-dimensional arrays of an element OID, lower bound 1, each element's bytes (none for NULL).
std::string array_of(Oid element, std::vector<std::optional<std::string>> items) {
  std::string bytes = i32(1) + i32(0) + i32(element) + i32(static_cast<std::int64_t>(items.size())) + i32(1);
  // The length is taken from the item, so an empty text is sent as length 0 and stays distinct
  // from NULL, which is -1.
  for (const auto& item : items) bytes += item ? i32(static_cast<std::int64_t>(item->size())) + *item : i32(-1);
  return bytes;
}

const PgTypeRef kMoodArray = make_type(70002, "_mood", PgTypeKind::array, kMood);
const PgTypeRef kPositive = make_type(70010, "positive", PgTypeKind::domain, builtin_pg_type(23));
const PgTypeRef kPositiveArray = make_type(70011, "_positive", PgTypeKind::array, kPositive);
// A simple type with no built-in entry. Its array case holds the text NULL, which must be quoted
// in array text so that it does not load back as a missing element.
const PgTypeRef kCitext = make_type(70020, "citext", PgTypeKind::simple);
const PgTypeRef kCitextArray = make_type(70021, "_citext", PgTypeKind::array, kCitext);
// Checks that the money reading is found through the domain's base type: 50 units read as 0.50.
const PgTypeRef kMoneyDomain = make_type(70030, "price", PgTypeKind::domain, builtin_pg_type(790));

// Arrays whose JSON form would not load back as the same array, read as the server's array text.
const std::vector<ExactCase> kExactArrayCases = {
    {"bytea[] elements as hex", builtin_pg_type(1001), array_of(17, {std::string("\x01\x02", 2), std::nullopt}),
     json::parse(R"(["AQI=",null])"), json(R"({"\\x0102",NULL})")},
    {"float8[] NaN and infinities", builtin_pg_type(1022),
     array_of(701, {i64(0x7FF8000000000000), i64(0x7FF0000000000000),
                    i64(static_cast<std::int64_t>(0xFFF0000000000000ULL)), i64(0x3FF8000000000000)}),
     json::parse("[null,null,null,1.5]"), json("{NaN,inf,-inf,1.5}")},
    {"int4[] with lower bound 0", builtin_pg_type(1007), int4_array({1, 2}, 0), json::parse("[1,2]"),
     json("[0:1]={1,2}")},
    {"int4[] with lower bound 1 stays JSON", builtin_pg_type(1007), int4_array({1, 2}), json::parse("[1,2]"),
     json::parse("[1,2]")},
    {"enum[]", kMoodArray, array_of(70001, {std::string("ok"), std::string("so sad")}),
     json::parse(R"(["ok","so sad"])"), json(R"({ok,"so sad"})")},
    {"domain[]", kPositiveArray, array_of(23, {i32(5)}), json::parse("[5]"), json("{5}")},
    {"citext[]", kCitextArray, array_of(70020, {std::string("Ab"), std::string("NULL")}),
     json::parse(R"(["Ab","NULL"])"), json(R"({Ab,"NULL"})")},
    {"xml[]", make_type(70041, "_xml", PgTypeKind::array, make_type(142, "xml", PgTypeKind::simple)),
     array_of(142, {std::string("<a x=\"1\"/>")}), json::parse(R"(["<a x=\"1\"/>"])"), json(R"({"<a x=\"1\"/>"})")},
    {"jsonb[] documents as written", builtin_pg_type(3807),
     array_of(3802, {std::string("\x01{\"a\": 1}"), std::string("\x01\"s\"")}), json::parse(R"([{"a":1},"s"])"),
     json(R"({"{\"a\": 1}","\"s\""})")},
    {"date[] before 1 AD and after 9999", builtin_pg_type(1182), array_of(1082, {i32(-746'117), i32(2'921'940)}),
     json::parse(R"(["-0043-03-15","+10000-01-01"])"), json(R"({"0044-03-15 BC",10000-01-01})")},
    {"daterange bounds before 1 AD and after 9999", builtin_pg_type(3912),
     std::string(1, '\x02') + i32(4) + i32(-746'117) + i32(4) + i32(2'921'940), json("[-0043-03-15,+10000-01-01)"),
     json(R"(["0044-03-15 BC",10000-01-01))")},
    {"money at its lowest", builtin_pg_type(790), i64(-0x7FFFFFFFFFFFFFFF - 1), json("-92233720368547758.08"),
     json("-92233720368547758.08")},
    {"money[]", builtin_pg_type(791), array_of(790, {i64(123'456), std::nullopt}), json::parse(R"(["1234.56",null])"),
     json("{1234.56,NULL}")},
    {"a domain over money", kMoneyDomain, i64(50), json("0.50"), json("0.50")},
};

// The index is used because test names may hold only letters, digits and underscores, while the
// case names have spaces and brackets. The failure message still prints the case name.
INSTANTIATE_TEST_SUITE_P(Arrays, ExactValueTest, testing::ValuesIn(kExactArrayCases),
                         [](const testing::TestParamInfo<ExactCase>& info) { return std::to_string(info.index); });

// The server sends money in units of its lc_monetary's fraction digits, which an exact read asks for.
TEST(PgRowValueTest, ExactMoneyTakesTheSessionsFractionDigits) {
  PgColumn column = exact_column(builtin_pg_type(790));
  // The same -1234 is divided by a different power of ten each time. Scale 0 writes no point at
  // all, and scale 5 has more digits than the number, so zeros are filled in after the point:
  // -0.01234.
  for (const auto& [scale, text] :
       std::vector<std::pair<int, std::string>>{{0, "-1234"}, {2, "-12.34"}, {3, "-1.234"}, {5, "-0.01234"}}) {
    column.money_scale = scale;
    EXPECT_EQ(pg_row_value(column, i64(-1234)), json(text)) << scale;
  }
  column.money_scale = 3;
  const PgTypeRef money_array = builtin_pg_type(791);
  PgColumn array_column = exact_column(money_array);
  // The scale is set on the array's column and has to reach its elements: 7 units with no fraction
  // digits read as 7, not 0.07.
  array_column.money_scale = 0;
  EXPECT_EQ(pg_row_value(array_column, array_of(790, {i64(7)})), json("{7}"));
  // The check looks through array elements and domain bases. The last type is an array of a
  // composite whose fields are an integer, an enum and a text, so the search finds no money there.
  EXPECT_TRUE(pg_type_holds_money(*money_array));
  EXPECT_TRUE(pg_type_holds_money(*kMoneyDomain));
  EXPECT_FALSE(pg_type_holds_money(*kWithEnumArray));
}

INSTANTIATE_TEST_SUITE_P(Values, ExactValueTest, testing::ValuesIn(kExactCases),
                         [](const testing::TestParamInfo<ExactCase>& info) { return std::to_string(info.index); });

// The void column in the middle has no exact form, and pg_read_cells answers with its index, 1.
// The infinite date after it must still be read, so the row is filled to the end and not cut at
// the first marker.
TEST(PgRowValueTest, ExactRowsNameTheColumnOnlyAMarkerShows) {
  const std::vector<PgColumn> columns = {exact_column(builtin_pg_type(23)), exact_column(builtin_pg_type(2278)),
                                         exact_column(builtin_pg_type(1082))};
  // Kept in named strings because the cells are views; a view of a temporary would dangle before
  // the read.
  const std::string int4 = i32(1);
  const std::string date = i32(0x7FFFFFFF);
  // The middle cell is empty but present. A default string_view inside an optional is a value, and
  // only an optional without one means NULL.
  std::vector<std::optional<std::string_view>> cells = {int4, std::string_view(), date};
  ResultRow row;
  EXPECT_EQ(pg_read_cells(columns, cells, row), 1U);
  EXPECT_EQ(row[2], json("infinity"));
  // Now the void cell is NULL, which reads as JSON null, so no column is left to name.
  cells[1].reset();
  EXPECT_EQ(pg_read_cells(columns, cells, row), std::nullopt);
}

// In the text format the cell already holds the server's text. The type still matters, since an
// integer becomes a JSON number while a date stays text.
TEST(PgRowValueTest, TextFormRowsReadAsTheirTexts) {
  const PgColumn int4{"c", builtin_pg_type(23), PgFormat::text};
  const PgColumn date{"c", builtin_pg_type(1082), PgFormat::text};
  EXPECT_EQ(pg_row_value(int4, std::string_view("42")), json(42));
  EXPECT_EQ(pg_row_value(date, std::string_view("2024-03-01")), json("2024-03-01"));
}

std::string i16(std::int64_t value) { return be({{value, 2}}); }

// The signature is 11 bytes and ends in a zero byte, so its length is given explicitly. The flags
// and the extension length follow, both zero, which makes 19 bytes.
const std::string kCopyHeader = std::string("PGCOPY\n\xff\r\n\0", 11) + i32(0) + i32(0);

struct CopyRowCase {
  const char* name;
  std::string bytes;
  // Whether the row is read as the first of the stream, where the header must come before the
  // tuple.
  bool header;
  std::size_t columns;
  bool read;
  // Separates a proper end from bad bytes, since read is false for both: at the end mark this is
  // true, for malformed input it is false.
  bool at_end;
  std::vector<std::optional<std::string>> cells;
};

class CopyRowTest : public testing::TestWithParam<CopyRowCase> {};

TEST_P(CopyRowTest, SplitsOnlyWholeTuples) {
  const CopyRowCase& row = GetParam();
  // The outputs start with wrong contents on purpose: a leftover cell and at_end set to true. A
  // splitter that appended to the cells or left the flag untouched would fail.
  std::vector<std::optional<std::string_view>> cells = {std::string_view("left over")};
  bool at_end = true;
  EXPECT_EQ(pg_split_copy_row(row.bytes, row.header, row.columns, cells, at_end), row.read);
  EXPECT_EQ(at_end, row.at_end);
  // Cells are compared only for a row that was read; nothing is stated about their contents
  // otherwise.
  if (!row.read) return;
  std::vector<std::optional<std::string>> got;
  // Copies the views into strings so that they can be compared with the expected cells, keeping
  // NULL apart from an empty cell.
  for (const auto& cell : cells) got.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
  EXPECT_EQ(got, row.cells);
}

// A tuple is a 2-byte cell count, then a length and bytes for each cell. A count of -1 is the end
// mark and must be the last thing in the buffer. The rejected rows each break one rule: wrong cell
// count, a length below -1, a length cut short, a cell longer than the bytes left, or bytes after
// the last cell.
const CopyRowCase kCopyRowCases[] = {
    {"FirstRowAfterTheHeader",
     kCopyHeader + i16(2) + i32(4) + i32(7) + i32(-1),
     true,
     2,
     true,
     false,
     {i32(7), std::nullopt}},
    {"HeaderExtensionSkipped",
     std::string("PGCOPY\n\xff\r\n\0", 11) + i32(0) + i32(3) + "abc" + i16(1) + i32(0),
     true,
     1,
     true,
     false,
     {""}},
    {"LaterRowWithoutHeader", i16(1) + i32(2) + "hi", false, 1, true, false, {"hi"}},
    {"EmptyResultIsHeaderAndEnd", kCopyHeader + i16(-1), true, 1, false, true, {}},
    {"EndMark", i16(-1), false, 3, false, true, {}},
    {"BytesAfterTheEndMark", i16(-1) + "x", false, 3, false, false, {}},
    {"HeaderMissing", i16(1) + i32(2) + "hi", true, 1, false, false, {}},
    {"RowsWithOids",
     std::string("PGCOPY\n\xff\r\n\0", 11) + i32(0x10000) + i32(0) + i16(1) + i32(0),
     true,
     1,
     false,
     false,
     {}},
    {"OtherColumnCount", i16(2) + i32(0) + i32(0), false, 1, false, false, {}},
    {"CellPastTheEnd", i16(1) + i32(5) + "abc", false, 1, false, false, {}},
    {"NegativeLength", i16(1) + i32(-2), false, 1, false, false, {}},
    {"TruncatedLength", i16(1) + std::string(2, '\0'), false, 1, false, false, {}},
    {"BytesAfterTheLastCell", i16(1) + i32(1) + "ab", false, 1, false, false, {}},
};

// Here the case name becomes the test name, so it must be unique in the table and made of letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(Tuples, CopyRowTest, testing::ValuesIn(kCopyRowCases),
                         [](const testing::TestParamInfo<CopyRowCase>& info) { return info.param.name; });

TEST(PgFloatTextTest, WholeNumbersAndShortestDigits) {
  EXPECT_EQ(pg_float_text(3.0), "3");
  EXPECT_EQ(pg_float_text(-0.5), "-0.5");
  // Large whole numbers are written out in full, without an exponent.
  EXPECT_EQ(pg_float_text(1e20), "100000000000000000000");
  // The shortest digits that read back as the same double, not the longer decimal expansion of its
  // stored value.
  EXPECT_EQ(pg_float_text(0.1), "0.1");
  EXPECT_EQ(pg_float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(PgTypesTest, BuiltinDisplayNames) {
  EXPECT_EQ(builtin_pg_type(18)->name, "\"CHAR\"");
  EXPECT_EQ(builtin_pg_type(1014)->name, "CHAR[]");
  // A range keeps its bound type in the same element member that an array uses for its items.
  EXPECT_EQ(builtin_pg_type(3904)->element->name, "INT4");
  // No built-in entry exists for this OID, which is why the pg_lsn cases make the type themselves.
  EXPECT_EQ(builtin_pg_type(3220), nullptr);
  EXPECT_TRUE(is_pg_array_oid(3643));
  EXPECT_FALSE(is_pg_array_oid(1008));
}

// A type sends in binary only where everything it holds does; what was not read sends as text.
TEST(PgTypesTest, SendsBinaryOnlyWhereEveryTypeItHoldsDoes) {
  // Copied into an object of its own so that the flag can be changed before other types refer to
  // it.
  auto without_send = std::make_shared<PgType>(*make_type(90001, "box2d", PgTypeKind::simple));
  without_send->sends_binary = false;
  const PgTypeRef int4 = builtin_pg_type(23);
  const PgTypeRef aclitem = builtin_pg_type(1033);
  // Nothing is loaded into this catalogue, yet type_of must still return a type: the loop below
  // dereferences it.
  const PgTypeCatalog catalog;
  // The false cases show the answer passing outwards: an array, domain or composite fails as soon
  // as one type inside it does. A field without a type and an array without an element count as
  // unable to send binary, so what is unknown falls back to text.
  const std::vector<std::pair<PgTypeRef, bool>> cases = {
      {int4, true},
      {builtin_pg_type(3904), true},  // int4range
      {aclitem, false},
      {builtin_pg_type(1034), false},  // aclitem[]
      {builtin_pg_type(2277), false},  // anyarray
      {without_send, false},
      {make_type(90002, "_box2d", PgTypeKind::array, without_send), false},
      {make_type(90003, "acl_domain", PgTypeKind::domain, aclitem), false},
      {make_type(90004, "pair", PgTypeKind::composite, nullptr, {{"a", int4}, {"b", int4}}), true},
      {make_type(90005, "holder", PgTypeKind::composite, nullptr, {{"a", int4}, {"b", aclitem}}), false},
      {make_type(90006, "unread", PgTypeKind::composite, nullptr, {{"a", nullptr}}), false},
      {make_type(90007, "_unread", PgTypeKind::array), false},
      {catalog.type_of(90008), false},
  };
  for (const auto& [type, sends] : cases) EXPECT_EQ(pg_type_sends_binary(*type), sends) << type->name;
}

}  // namespace
}  // namespace pelmar

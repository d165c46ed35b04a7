/*
 * Pins the type mapping's observable results with tables of inputs and expected values, from the
 * text reduction and the reading into families through to the final type text and its notes. The
 * tests call pure functions and share only the engine constants below, so they can run in any
 * order. Each one loops over its table with non-fatal checks that print the input text, so one run
 * lists the failing rows by name instead of stopping at the first. A changed mapping rule normally
 * means changing a row here on purpose.
 */
#include "typemap/type_mapping.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

using namespace family;
using Notes = std::vector<std::string>;

// Short names keep a table row on one line; the rows differ mainly in engine and text, so the pair
// of engines has to be easy to read.
constexpr SqlEngine kMysql = SqlEngine::mysql;
constexpr SqlEngine kPostgres = SqlEngine::postgres;
constexpr SqlEngine kSqlite = SqlEngine::sqlite;
constexpr SqlEngine kMssql = SqlEngine::mssql;

// The reduced text serves as a lookup key, so differences in case, spacing, length or collation
// must not produce different keys, while words such as unsigned and a trailing [] must survive
// because they change the type.
TEST(TypeKey, DropsClausesAndParameters) {
  // Pairs of input and expected key. The unbalanced row fits a signed depth count: in "a) b (c) d"
  // the first ")" takes the depth to -1, so " b " is dropped, "(" brings it back to 0 and c is
  // kept, then the next ")" drops the rest, leaving "ac". Malformed text therefore still gives a
  // key and no error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "varchar"},
      {"INT(10) UNSIGNED ZEROFILL", "int unsigned zerofill"},
      {"  character   varying(5) ", "character varying"},
      {"text charset latin1", "text"},
      {"a) b (c) d", "ac"},
      {"integer[]", "integer[]"},
      {"numeric(10,2)[][]", "numeric[][]"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(type_key(text), key) << text;
  // Both array suffixes go, not just the last one: "numeric(10,2)[][]" is first "numeric[][]" and
  // then "numeric". The second check shows that a text without brackets comes out as its plain
  // key.
  EXPECT_EQ(reduced_type_key("numeric(10,2)[][]"), "numeric");
  EXPECT_EQ(reduced_type_key("VARCHAR(20) COLLATE x"), "varchar");
}

// The source engine decides the meaning of a spelling, so several texts appear more than once. A
// bare tinyint is unsigned in SQL Server, while MySQL's tinyint(4) is signed; float is 4 bytes in
// MySQL but 8 in PostgreSQL and SQL Server.
TEST(NormalizeColumnType, ReadsTypesIntoFamilies) {
  struct Case {
    std::string text;
    SqlEngine source;
    // Compared as a whole variant, so both the alternative and its fields must match: Integer{4,
    // true} differs from Integer{4, false} and from any Decimal.
    TypeFamily family;
  };
  // SQLite accepts free-form type names, so its rows go by fragments: "my_datetime" reads as
  // DateTime, and "geometry" ends as Decimal where PostgreSQL gives Custom. Parameters that can't
  // be read are dropped one by one: in decimal(99999999999,2) the precision exceeds the 32-bit
  // maximum of 4294967295 and becomes empty, yet the scale 2 is kept. Likewise varchar(x) is a
  // Varchar without length, not a Custom. A type in no family keeps its text, including its
  // parameters, as bit(8) does.
  const std::vector<Case> cases = {
      {"INT(10) UNSIGNED ZEROFILL", kMysql, Integer{4, true}},
      {"tinyint(1)", kMysql, Bool{}},
      {"tinyint(4)", kMysql, Integer{1, false}},
      {"tinyint", kMssql, Integer{1, true}},
      {"int1", kMssql, Integer{1, true}},
      {"bit(8)", kMysql, Custom{"bit(8)"}},
      {"bit(1)", kMysql, Bool{}},
      {"bit", kMssql, Bool{}},
      {"bit(5)", kPostgres, Custom{"bit(5)"}},
      {"bit", kPostgres, Custom{"bit"}},
      {"integer[]", kPostgres, Custom{"integer[]"}},
      {"_int4", kPostgres, Custom{"_int4"}},
      {"INTEGER", kSqlite, Integer{8, false}},
      {"", kSqlite, Text{}},
      {"NUMBER", kSqlite, Decimal{}},
      {"REAL", kSqlite, Float64{}},  // SQLite's REAL is 8 bytes
      {"real", kPostgres, Float32{}},
      {"DOUBLE PRECISION", kSqlite, Float64{}},
      {"VARYING CHARACTER(70)", kSqlite, Text{}},
      {"UNSIGNED BIG INT", kSqlite, Integer{8, false}},
      {"BOOLEANISH", kSqlite, Bool{}},
      {"my_datetime", kSqlite, DateTime{}},
      {"datestamp", kSqlite, Date{}},
      {"timeofday", kSqlite, Time{}},
      {"nullable", kSqlite, Text{}},
      {"geometry", kSqlite, Decimal{}},
      {"geometry", kPostgres, Custom{"geometry"}},
      {"float", kMysql, Float32{}},
      {"float(53)", kMysql, Float64{}},
      {"float(10,2)", kMysql, Float64{}},
      {"float", kMssql, Float64{}},
      {"float(24)", kMssql, Float32{}},
      {"float", kPostgres, Float64{}},
      {"VARCHAR(MAX)", kMssql, Text{}},
      {"nvarchar(40)", kMssql, Varchar{40}},
      {"varchar(x)", kPostgres, Varchar{}},
      {"char(+12)", kPostgres, Char{12}},
      {"numeric(10, 2)", kPostgres, Decimal{10, 2}},
      {"numeric", kPostgres, Decimal{}},
      {"decimal(99999999999,2)", kMysql, Decimal{std::nullopt, 2}},
      {"smallmoney", kMssql, Decimal{19, 4}},
      {"timestamp with time zone", kPostgres, DateTimeTz{}},
      {"time with time zone", kPostgres, Time{}},
      {"year", kMysql, Integer{2, false}},
      {"mediumint unsigned", kMysql, Integer{3, true}},
      {"enum('a','b')", kMysql, Text{}},
      {"uniqueidentifier", kMssql, Uuid{}},
      {"jsonb", kPostgres, Json{}},
      {"image", kMssql, Blob{}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(normalize_column_type(test.text, test.source), test.family) << test.text;
  }
}

// Runs the whole path from source text to target text without overrides. The rows sit on both
// sides of the limits where the target type changes, so moving a limit by one breaks a row.
TEST(MapColumnType, WritesTheFamilyInTheTargetsDialect) {
  struct Case {
    std::string text;
    SqlEngine source;
    SqlEngine target;
    // A key column needs a type of bounded length in MySQL and SQL Server: PostgreSQL text becomes
    // nvarchar(450) instead of nvarchar(max) when this is true.
    bool is_key;
    // Matters when source and target are the same engine. With true, "INT(10) UNSIGNED ZEROFILL"
    // stays as written; with false it goes through its family and comes back as "int unsigned".
    bool keep_same_engine;
    // The notes are compared along with the type text, so an empty list is a claim of its own:
    // that row must not produce a note.
    TypeMapping expected;
  };
  // Unsigned integers widen to hold their full range: int unsigned reaches 4294967295, past a
  // signed 4-byte integer, so it becomes bigint, and bigint unsigned reaches 20 digits, so it
  // becomes numeric(20,0). Decimals are clamped in both parts, and the scale also stays within the
  // precision: for MySQL decimal(70,40) gives (65,30), and decimal(10,40) gives (10,10). A type
  // text that isn't plain doesn't pass unchanged even within one engine with keep_same_engine set;
  // it becomes text with a note.
  const std::vector<Case> cases = {
      {"INT(10) UNSIGNED ZEROFILL", kMysql, kPostgres, false, false, {"bigint", {}}},
      {"INT(10) UNSIGNED ZEROFILL", kMysql, kMssql, false, false, {"bigint", {}}},
      {"INT(10) UNSIGNED ZEROFILL", kMysql, kMysql, false, true, {"INT(10) UNSIGNED ZEROFILL", {}}},
      {"INT(10) UNSIGNED ZEROFILL", kMysql, kMysql, false, false, {"int unsigned", {}}},
      {"tinyint(1)", kMysql, kPostgres, false, false, {"boolean", {}}},
      {"tinyint(4)", kMysql, kPostgres, false, false, {"smallint", {}}},
      {"tinyint", kMssql, kPostgres, false, false, {"smallint", {}}},
      {"tinyint", kMssql, kMysql, false, false, {"tinyint unsigned", {}}},
      {"bit(8)",
       kMysql,
       kPostgres,
       false,
       false,
       {"text", Notes{"bit(8): no PostgreSQL equivalent known; stored as text"}}},
      {"numeric",
       kPostgres,
       kMysql,
       false,
       false,
       {"decimal(65,30)", Notes{"a numeric without precision became decimal(65,30)"}}},
      {"numeric",
       kPostgres,
       kMssql,
       false,
       false,
       {"decimal(38,10)", Notes{"a numeric without precision became decimal(38,10)"}}},
      {"numeric",
       kPostgres,
       kSqlite,
       false,
       false,
       {"text", {"a numeric without precision may hold more digits than SQLite keeps in a number; stored as text"}}},
      {"numeric(30,10)",
       kPostgres,
       kSqlite,
       false,
       false,
       {"text", {"decimal(30,10) holds more digits than SQLite keeps in a number (15); stored as text"}}},
      {"numeric(15,2)", kPostgres, kSqlite, false, false, {"decimal(15,2)", {}}},
      {"REAL", kSqlite, kPostgres, false, false, {"double precision", {}}},
      {"decimal(70,40)",
       kSqlite,
       kMysql,
       false,
       false,
       {"decimal(65,30)", Notes{"decimal(70,40) is above MySQL's limits; became decimal(65,30)"}}},
      {"decimal(10,40)",
       kSqlite,
       kMysql,
       false,
       false,
       {"decimal(10,10)", Notes{"decimal(10,40) is above MySQL's limits; became decimal(10,10)"}}},
      {"decimal(40,10)",
       kSqlite,
       kMssql,
       false,
       false,
       {"decimal(38,10)", Notes{"decimal(40,10) is above SQL Server's 38 digits; became decimal(38,10)"}}},
      {"decimal(1200,4)",
       kSqlite,
       kPostgres,
       false,
       false,
       {"numeric(1000,4)", Notes{"precision 1200 is above PostgreSQL's 1000; clamped"}}},
      {"decimal(10)", kMysql, kPostgres, false, false, {"numeric(10,0)", {}}},
      {"decimal(5,9)", kMysql, kPostgres, false, false, {"numeric(5,5)", {}}},
      {"decimal(10)", kMysql, kSqlite, false, false, {"decimal(10,0)", {}}},
      {"VARCHAR(MAX)", kMssql, kMysql, false, false, {"longtext", {}}},
      {"VARCHAR(MAX)",
       kMssql,
       kMysql,
       true,
       false,
       {"varchar(255)", Notes{"a key column can't be TEXT in MySQL; became varchar(255)"}}},
      {"text",
       kPostgres,
       kMssql,
       true,
       false,
       {"nvarchar(450)", Notes{"a key column can't be nvarchar(max) in SQL Server; became nvarchar(450)"}}},
      {"varchar(20000)", kPostgres, kMssql, false, false, {"nvarchar(max)", {}}},
      {"varchar(4000)", kPostgres, kMssql, false, false, {"nvarchar(4000)", {}}},
      {"varchar(16384)", kPostgres, kMysql, false, false, {"longtext", {}}},
      {"varchar(16383)", kPostgres, kMysql, false, false, {"varchar(16383)", {}}},
      {"char(255)", kPostgres, kMysql, false, false, {"char(255)", {}}},
      {"char(256)", kPostgres, kMysql, false, false, {"longtext", {}}},
      {"varchar(10485761)", kMysql, kPostgres, false, false, {"text", {}}},
      {"char", kMssql, kSqlite, false, false, {"text", {}}},
      {"char(3)", kMssql, kMssql, false, false, {"nchar(3)", {}}},
      {"timestamp with time zone",
       kPostgres,
       kMysql,
       false,
       false,
       {"datetime(6)", Notes{"MySQL has no time-zone-aware timestamp: datetime(6), values converted to the session's "
                             "time zone"}}},
      {"timestamp with time zone", kPostgres, kSqlite, false, false, {"timestamp", {}}},
      {"timestamp with time zone", kPostgres, kMssql, false, false, {"datetimeoffset", {}}},
      {"integer[]",
       kPostgres,
       kMysql,
       false,
       false,
       {"longtext", Notes{"integer[]: no MySQL equivalent known; stored as text"}}},
      {"_int4",
       kPostgres,
       kMysql,
       true,
       false,
       {"varchar(255)", Notes{"_int4: no MySQL equivalent known; stored as text"}}},
      {"geometry", kPostgres, kSqlite, false, false, {"text", Notes{"geometry: stored as text"}}},
      {"geometry",
       kPostgres,
       kMssql,
       true,
       false,
       {"nvarchar(450)", Notes{"geometry: no SQL Server equivalent known; stored as text"}}},
      {"INTEGER", kSqlite, kPostgres, false, false, {"bigint", {}}},
      {"NUMBER", kSqlite, kPostgres, false, false, {"numeric", {}}},
      {"bigint unsigned", kMysql, kPostgres, false, false, {"numeric(20,0)", {}}},
      {"bigint unsigned", kMysql, kMssql, false, false, {"decimal(20,0)", {}}},
      {"bigint unsigned",
       kMysql,
       kSqlite,
       false,
       false,
       {"text", {"bigint unsigned holds values past SQLite's 64-bit integers; stored as text"}}},
      {"int unsigned", kMysql, kSqlite, false, false, {"integer", {}}},
      {"year(4)",
       kMysql,
       kSqlite,
       false,
       false,
       {"text", {"year: stored as text, which keeps YEAR 0000 (as a number it would read back as 2000)"}}},
      {"year", kMysql, kPostgres, false, false, {"smallint", {}}},
      {"smallint unsigned", kMysql, kPostgres, false, false, {"integer", {}}},
      {"mediumint", kMysql, kMssql, false, false, {"int", {}}},
      {"bool", kPostgres, kMssql, false, false, {"bit", {}}},
      {"bool", kPostgres, kMysql, false, false, {"tinyint(1)", {}}},
      {"float4", kPostgres, kMysql, false, false, {"float", {}}},
      {"double", kMysql, kMssql, false, false, {"float", {}}},
      {"double", kMysql, kSqlite, false, false, {"real", {}}},
      {"time", kPostgres, kMysql, false, false, {"time(6)", {}}},
      {"datetime", kMysql, kPostgres, false, false, {"timestamp", {}}},
      {"datetime", kMysql, kMssql, false, false, {"datetime2", {}}},
      {"json", kMysql, kMssql, false, false, {"nvarchar(max)", {}}},
      {"uuid", kPostgres, kMysql, false, false, {"char(36)", {}}},
      {"bytea", kPostgres, kMysql, true, false, {"varbinary(255)", {}}},
      {"bytea", kPostgres, kMssql, false, false, {"varbinary(max)", {}}},
      {"bytea", kPostgres, kMssql, true, false, {"varbinary(900)", {}}},
      {"blob", kMysql, kSqlite, false, false, {"blob", {}}},
      {"text; drop table x",
       kPostgres,
       kPostgres,
       false,
       true,
       {"text", Notes{"text; drop table x: no PostgreSQL equivalent known; stored as text"}}},
      {" varchar(20) ", kPostgres, kPostgres, false, true, {"varchar(20)", {}}},
      // A SQLite column without a type stays so in SQLite, so its values keep their storage classes.
      {"", kSqlite, kSqlite, false, true, {"", {}}},
      {"", kSqlite, kSqlite, false, false, {"text", {}}},
      {"", kSqlite, kPostgres, false, true, {"text", {}}},
  };
  // The override list is empty here, so the built-in mapping alone decides the result.
  for (const Case& test : cases) {
    // The target is printed too because one source text appears with several targets. Indexing the
    // names by the enum's value relies on them being in the order of its enumerators.
    EXPECT_EQ(map_column_type(test.text, test.source, test.target, test.is_key, test.keep_same_engine, {}),
              test.expected)
        << test.text << " -> " << enum_names(test.target)[static_cast<int>(test.target)];
  }
}

// Covers which rule wins when several match, and that a rule's target is used without notes. The
// list's order matters only between equally good rules.
TEST(MapColumnType, AppliesTheBestUserOverrideFirst) {
  // For MySQL's tinyint(1) the second rule wins over the first because it names the source engine,
  // and its target comes out trimmed as "boolean". The rule for "VARCHAR(20)  " matches
  // varchar(20) despite case and trailing blanks, and beats the later, more general varchar rule.
  // The two money rules tie, so the later one applies.
  const std::vector<TypeOverride> overrides = {
      {"*", "*", "tinyint(1)", "smallint"},       {"mysql", "*", "tinyint(1)", " boolean "},
      {"*", "postgres", "VARCHAR(20)  ", "text"}, {"*", "*", "varchar", "citext"},
      {"*", "*", "money", "numeric(12,2)"},       {"*", "*", "money", "numeric(14,2)"},
  };
  struct Case {
    std::string text;
    SqlEngine source;
    SqlEngine target;
    std::string type_text;
  };
  // "varchar(30) collate x" equals no rule's full text, but its key is "varchar", which finds
  // citext. SQLite's tinyint(1) can't use the MySQL rule and falls back to the one with two
  // wildcards.
  const std::vector<Case> cases = {
      {"tinyint(1)", kMysql, kMssql, "boolean"},     {"tinyint(1)", kSqlite, kMssql, "smallint"},
      {"varchar(20)", kMysql, kPostgres, "text"},    {"varchar(30) collate x", kMysql, kSqlite, "citext"},
      {"money", kMssql, kPostgres, "numeric(14,2)"},
  };
  // Expecting an empty note list shows that a user's choice is taken as it is, with no remark
  // about loss.
  for (const Case& test : cases) {
    EXPECT_EQ(map_column_type(test.text, test.source, test.target, false, true, overrides),
              (TypeMapping{test.type_text, {}}))
        << test.text;
  }
  // Without a match the result is empty, which leaves the column to the built-in mapping.
  EXPECT_EQ(find_type_override(overrides, "int", kMysql, kPostgres), std::nullopt);
}

// This reading takes no engine, so one answer has to serve for a spelling wherever it comes from.
// It is looser than the families: "int4range" counts as a number here.
TEST(TypeKindOf, ReadsTypesCoarsely) {
  // The near misses matter most. "interval day" and "point" contain the letters int but aren't
  // numbers, and "in" is too short to be one. "daten" is a date while "date with time" is not, and
  // a bare time is other, not dateTime. "money4" is a number but "moneyn" isn't, although "intn"
  // is. Loosening a pattern is likely to break one of these.
  const std::vector<std::pair<std::string, TypeKind>> cases = {
      {"timestamp with time zone", TypeKind::dateTime},
      {"datetime2", TypeKind::dateTime},
      {"DATE", TypeKind::date},
      {"daten", TypeKind::date},
      {"date with time", TypeKind::other},
      {"time", TypeKind::other},
      {"numeric(10,2)", TypeKind::number},
      {"int4range", TypeKind::number},
      {"character varying", TypeKind::other},
      {"intn", TypeKind::number},
      {"moneyn", TypeKind::other},
      {"money4", TypeKind::number},
      {"interval day", TypeKind::other},
      {"point", TypeKind::other},
      {"bigint unsigned", TypeKind::number},
      {"uint64", TypeKind::number},
      {"float64", TypeKind::number},
      {"in", TypeKind::other},
      {"double precision", TypeKind::number},
      {" date", TypeKind::date},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(type_kind_of(text), kind) << text;
}

}  // namespace
}  // namespace pelmar

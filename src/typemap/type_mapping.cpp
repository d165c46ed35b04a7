/*
 * Turns a column type written for one engine into the type text for another, with a note on some
 * conversions. map_column_type tries the user's overrides first, then a few special cases, and
 * otherwise goes through a neutral TypeFamily: normalize_column_type parses the text into a family
 * and target_type writes that family for the target. Names are looked up by type_key, which strips
 * parameters and clauses, while type_params reads the parameters from the full text. type_kind_of
 * stands apart and sorts a type roughly into number, date, date-time or other. The functions keep
 * no state between calls.
 */
#include "typemap/type_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "drivers/mod/column_type_details.hpp"
#include "drivers/mod/type_override_choice.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using namespace family;

constexpr std::uint32_t kMysqlCharLimit = 256;       // char(n) below this
constexpr std::uint32_t kMysqlVarcharLimit = 16384;  // varchar(n) below this
constexpr std::uint32_t kPostgresLengthMax = 10485760;
constexpr std::uint32_t kMssqlLengthMax = 4000;
constexpr std::uint32_t kMysqlPrecisionMax = 65;
constexpr std::uint32_t kMysqlScaleMax = 30;
constexpr std::uint32_t kPostgresPrecisionMax = 1000;
constexpr std::uint32_t kMssqlPrecisionMax = 38;
constexpr std::uint32_t kDoublePrecisionFrom = 25;  // float(p) with p >= 25 is a double

// The parameters written in parentheses after the type name.
struct TypeParams {
  // Empty when the parameter is missing or isn't a plain number. For varchar(max), first stays
  // empty and is_max is set.
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> second;
  std::size_t count = 0;
  bool is_max = false;
};

// Reads a whole decimal number with an optional leading plus. Empty text, other characters and
// values above 4294967295 give nullopt instead of a partial or wrapped number, so callers treat
// such a parameter as not given.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits what lies between the first '(' and the last ')' at its commas: "decimal(10, 2)" gives
// count 2, first 10 and second 2. Without such a pair the result stays empty with count 0.
TypeParams type_params(std::string_view text) {
  TypeParams params;
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return params;
  std::vector<std::string_view> pieces;
  std::string_view inside = text.substr(open + 1, close - open - 1);
  // The last piece has no comma after it, and substr(0, npos) takes all that remains. Even "()"
  // yields one empty piece, which keeps pieces[0] below valid.
  for (std::size_t comma = inside.find(',');; comma = inside.find(',')) {
    pieces.push_back(trim_unicode_white_space(inside.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  params.count = pieces.size();
  params.first = read_u32(pieces[0]);
  params.is_max = equals_ignoring_ascii_case(pieces[0], "max");
  if (pieces.size() > 1) params.second = read_u32(pieces[1]);
  return params;
}

void remove_all(std::string& text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// Looks up a lowercased name that has lost its parameters and sign words. Some names mean
// different things in different engines, so source and params also have a say. nullopt means that
// the name isn't in the table and leaves the fallback to the caller; text is the full type, kept
// for Custom.
std::optional<TypeFamily> family_by_name(std::string_view base, SqlEngine source, const TypeParams& params,
                                         bool is_unsigned, const std::string& text) {
  if (is_one_of(base, {"bool", "boolean", "bitn"})) return Bool{};
  if (base == "bit") {
    // PostgreSQL's bit(n) is a string of bits, never a flag.
    if (source == SqlEngine::postgres) return Custom{text};
    // MySQL's bit(8) holds eight bits and can't become a flag, while bit and bit(1) go on to Bool.
    if (source == SqlEngine::mysql && params.first && *params.first > 1) return Custom{text};
    return Bool{};
  }
  if (base == "tinyint" || base == "int1") {
    // SQL Server's tinyint runs from 0 to 255, so it counts as unsigned although its name doesn't
    // say so.
    if (source == SqlEngine::mssql) return Integer{1, true};
    // MySQL's boolean is an alias of tinyint(1), so the display width decides here: tinyint(4)
    // stays a one-byte integer.
    if (base == "tinyint" && source == SqlEngine::mysql && params.first == 1U) return Bool{};
    return Integer{1, is_unsigned};
  }
  if (is_one_of(base, {"smallint", "int2", "year", "serial2", "smallserial"})) return Integer{2, is_unsigned};
  if (is_one_of(base, {"mediumint", "int3"})) return Integer{3, is_unsigned};
  if (is_one_of(base, {"int", "integer"})) {
    // SQLite stores integers of up to 8 bytes under this name, so a 4-byte family would be too
    // narrow for its values.
    return Integer{source == SqlEngine::sqlite ? std::uint8_t{8} : std::uint8_t{4}, is_unsigned};
  }
  if (is_one_of(base, {"int4", "serial", "serial4"})) return Integer{4, is_unsigned};
  if (is_one_of(base, {"bigint", "int8", "intn", "serial8", "bigserial", "oid"})) return Integer{8, is_unsigned};
  if (is_one_of(base, {"decimal", "numeric", "dec", "fixed", "decimaln", "numericn"})) {
    return Decimal{params.first, params.second};
  }
  if (is_one_of(base, {"money", "money4", "smallmoney"})) return Decimal{19, 4};
  // SQLite's REAL is an 8-byte float.
  if (base == "real" && source == SqlEngine::sqlite) return Float64{};
  if (is_one_of(base, {"real", "float4"})) return Float32{};
  // A bare float is single precision in MySQL but double in the other engines. With a parameter,
  // SQL Server's float(24) is single and float(25) is double.
  if (base == "float") {
    if (source == SqlEngine::mysql) {
      if (params.count >= 2 || (params.first && *params.first >= kDoublePrecisionFrom)) return Float64{};
      return Float32{};
    }
    if (source == SqlEngine::mssql && params.first && *params.first < kDoublePrecisionFrom) return Float32{};
    return Float64{};
  }
  if (is_one_of(base, {"double", "double precision", "float8", "floatn"})) return Float64{};
  if (is_one_of(base, {"char", "nchar", "bpchar", "character", "bigchar", "national char", "national character"})) {
    return Char{params.first};
  }
  if (is_one_of(base,
                {"varchar", "nvarchar", "varchar2", "string", "bigvarchar", "character varying", "national varchar"})) {
    // varchar(max) has no length to carry over, so it joins the unbounded Text family.
    if (params.is_max) return Text{};
    return Varchar{params.first};
  }
  if (is_one_of(base, {"text", "ntext", "tinytext", "mediumtext", "longtext", "clob", "citext", "name", "enum", "set",
                       "xml"})) {
    return Text{};
  }
  if (is_one_of(base, {"date", "daten"})) return Date{};
  if (is_one_of(base, {"time", "timen", "timetz", "time with time zone", "time without time zone"})) return Time{};
  if (is_one_of(base, {"datetime", "datetime2", "datetime4", "datetimen", "smalldatetime", "timestamp",
                       "timestamp without time zone"})) {
    return DateTime{};
  }
  if (is_one_of(base, {"timestamptz", "timestamp with time zone", "datetimeoffset", "datetimeoffsetn"})) {
    return DateTimeTz{};
  }
  if (is_one_of(base, {"json", "jsonb"})) return Json{};
  if (is_one_of(base, {"uuid", "guid", "uniqueidentifier"})) return Uuid{};
  if (is_one_of(base, {"blob", "tinyblob", "mediumblob", "longblob", "bytea", "binary", "varbinary", "bigbinary",
                       "bigvarbin", "image"})) {
    return Blob{};
  }
  return std::nullopt;
}

// SQLite's type affinity for a declared name outside the table.
TypeFamily sqlite_family(std::string_view base) {
  const auto has = [base](std::string_view part) { return base.find(part) != std::string_view::npos; };
  // The order decides when a name holds several of the parts: "charint" is an integer because int
  // is tested first. Likewise datetime has to come before date and time, both of which it
  // contains.
  if (has("int")) return Integer{8, false};
  if (has("char") || has("clob") || has("text")) return Text{};
  if (has("blob")) return Blob{};
  if (base.empty()) return Text{};
  if (has("real") || has("floa") || has("doub")) return Float64{};
  if (has("bool")) return Bool{};
  if (has("datetime") || has("timestamp")) return DateTime{};
  if (has("date")) return Date{};
  if (has("time")) return Time{};
  if (has("null")) return Text{};
  // A name that matches nothing has numeric affinity, expressed here as a decimal without
  // precision.
  return Decimal{};
}

TypeMapping noted(std::string type_text, std::string note) {
  return TypeMapping{std::move(type_text), {std::move(note)}};
}
TypeMapping plain(std::string type_text) { return TypeMapping{std::move(type_text), {}}; }

// Relies on the SqlEngine enumerators having the values 0 to 3 in the order PerEngine uses. With
// another order the tables would give a different engine's text, and nothing would report it.
constexpr std::size_t engine_index(SqlEngine engine) { return static_cast<std::size_t>(engine); }

// One text per engine, in SqlEngine order: mysql, postgres, sqlite, mssql.
using PerEngine = std::array<std::string_view, 4>;

// PostgreSQL and SQLite accept their text type in a key, so is_key changes nothing for them.
TypeMapping text_mapping(SqlEngine target, bool is_key) {
  switch (target) {
    case SqlEngine::mysql:
      if (is_key) return noted("varchar(255)", "a key column can't be TEXT in MySQL; became varchar(255)");
      return plain("longtext");
    case SqlEngine::mssql:
      if (is_key)
        return noted("nvarchar(450)", "a key column can't be nvarchar(max) in SQL Server; became nvarchar(450)");
      return plain("nvarchar(max)");
    case SqlEngine::postgres:
    case SqlEngine::sqlite: break;
  }
  return plain("text");
}

// Each branch ends in a text type with a note that quotes the source type, so the loss of the
// original type isn't silent. Keys get the same bounded lengths as in text_mapping.
TypeMapping custom_mapping(const Custom& custom, SqlEngine target, bool is_key) {
  switch (target) {
    case SqlEngine::mysql:
      return noted(is_key ? "varchar(255)" : "longtext",
                   fmt::format("{}: no MySQL equivalent known; stored as text", custom.text));
    case SqlEngine::postgres:
      return noted("text", fmt::format("{}: no PostgreSQL equivalent known; stored as text", custom.text));
    case SqlEngine::sqlite: return noted("text", fmt::format("{}: stored as text", custom.text));
    case SqlEngine::mssql: break;
  }
  return noted(is_key ? "nvarchar(450)" : "nvarchar(max)",
               fmt::format("{}: no SQL Server equivalent known; stored as text", custom.text));
}

// Picks a row by width and sign and then the target's column in it. An unsigned value may need a
// wider type: int unsigned reaches 4294967295, which is past a signed 4-byte integer, so it
// becomes bigint in PostgreSQL.
TypeMapping integer_mapping(const Integer& integer, SqlEngine target) {
  constexpr PerEngine kOne = {"tinyint", "smallint", "integer", "smallint"};
  constexpr PerEngine kTwo = {"smallint", "smallint", "integer", "smallint"};
  constexpr PerEngine kThree = {"mediumint", "integer", "integer", "int"};
  constexpr PerEngine kFour = {"int", "integer", "integer", "int"};
  constexpr PerEngine kEight = {"bigint", "bigint", "integer", "bigint"};
  // Where an unsigned integer needs a wider type than the signed one.
  constexpr PerEngine kOneUnsigned = {"tinyint", "smallint", "integer", "tinyint"};
  constexpr PerEngine kTwoUnsigned = {"smallint", "integer", "integer", "int"};
  constexpr PerEngine kFourUnsigned = {"int", "bigint", "integer", "bigint"};
  // The largest 8-byte unsigned value, 18446744073709551615, has 20 digits, hence a precision of
  // 20 with no scale.
  constexpr PerEngine kEightUnsigned = {"bigint", "numeric(20,0)", "integer", "decimal(20,0)"};
  const bool wide = integer.is_unsigned;
  // SQLite's integers stop at 2^63 - 1 and larger ones become doubles.
  if (wide && integer.bytes == 8 && target == SqlEngine::sqlite)
    return noted("text", "bigint unsigned holds values past SQLite's 64-bit integers; stored as text");
  const PerEngine* row = &kFour;
  switch (integer.bytes) {
    case 1: row = wide ? &kOneUnsigned : &kOne; break;
    case 2: row = wide ? &kTwoUnsigned : &kTwo; break;
    // Needs no unsigned row: the largest value, 16777215, fits the signed integer types used
    // outside MySQL.
    case 3: row = &kThree; break;
    case 8: row = wide ? &kEightUnsigned : &kEight; break;
    default: row = wide ? &kFourUnsigned : &kFour; break;
  }
  std::string name((*row)[engine_index(target)]);
  // The unsigned rows hold the same MySQL names as the signed ones, and this suffix is what gives
  // the column its unsigned range.
  if (target == SqlEngine::mysql && integer.is_unsigned) name += " unsigned";
  return plain(std::move(name));
}

// A missing scale counts as 0. A missing precision means that the number of digits is unknown, and
// the engines differ in what they can offer for that.
TypeMapping decimal_mapping(const Decimal& decimal, SqlEngine target) {
  const std::uint32_t scale = decimal.scale.value_or(0);
  switch (target) {
    case SqlEngine::mysql: {
      if (!decimal.precision) return noted("decimal(65,30)", "a numeric without precision became decimal(65,30)");
      const std::uint32_t precision = std::min(*decimal.precision, kMysqlPrecisionMax);
      // The scale may not exceed the precision either, so the smallest of the three values is
      // kept. decimal(100,40) becomes decimal(65,30), with a note because it was over the limits.
      const std::uint32_t kept_scale = std::min({scale, kMysqlScaleMax, precision});
      std::string text = fmt::format("decimal({},{})", precision, kept_scale);
      if (*decimal.precision > kMysqlPrecisionMax || scale > kMysqlScaleMax) {
        return noted(std::move(text), fmt::format("decimal({},{}) is above MySQL's limits; became decimal({},{})",
                                                  *decimal.precision, scale, precision, kept_scale));
      }
      return plain(std::move(text));
    }
    case SqlEngine::postgres: {
      if (!decimal.precision) return plain("numeric");
      // numeric(1200,5) becomes numeric(1000,5) and gets a note; the scale is kept as long as it
      // fits the clamped precision.
      const std::uint32_t precision = std::min(*decimal.precision, kPostgresPrecisionMax);
      const std::uint32_t kept_scale = decimal.scale ? std::min(*decimal.scale, precision) : 0;
      std::string text = fmt::format("numeric({},{})", precision, kept_scale);
      if (*decimal.precision > kPostgresPrecisionMax) {
        return noted(std::move(text),
                     fmt::format("precision {} is above PostgreSQL's 1000; clamped", *decimal.precision));
      }
      return plain(std::move(text));
    }
    case SqlEngine::sqlite:
      // SQLite stores a number that fits no integer as an 8-byte float: text keeps every digit.
      if (!decimal.precision)
        return noted("text",
                     "a numeric without precision may hold more digits than SQLite keeps in a number; "
                     "stored as text");
      // A precision equal to the limit still gives a decimal; only one above it turns into text.
      if (*decimal.precision > kSqliteExactDigits) {
        return noted("text", fmt::format("decimal({},{}) holds more digits than SQLite keeps in a number ({}); "
                                         "stored as text",
                                         *decimal.precision, scale, kSqliteExactDigits));
      }
      return plain(fmt::format("decimal({},{})", *decimal.precision, scale));
    case SqlEngine::mssql: break;
  }
  if (!decimal.precision) return noted("decimal(38,10)", "a numeric without precision became decimal(38,10)");
  const std::uint32_t precision = std::min(*decimal.precision, kMssqlPrecisionMax);
  // Bounded by the clamped precision, not the one asked for: decimal(50,40) becomes
  // decimal(38,38).
  const std::uint32_t kept_scale = std::min(scale, precision);
  std::string text = fmt::format("decimal({},{})", precision, kept_scale);
  if (*decimal.precision > kMssqlPrecisionMax) {
    return noted(std::move(text), fmt::format("decimal({},{}) is above SQL Server's 38 digits; became decimal(38,{})",
                                              *decimal.precision, scale, kept_scale));
  }
  return plain(std::move(text));
}

// Char (fixed) or Varchar: the engine's sized type while the length fits,
// else the Text rule (or plain text where the engine has one).
TypeMapping character_mapping(std::optional<std::uint32_t> length, bool fixed, SqlEngine target, bool is_key) {
  // A missing length skips the sized types, and one that is too long breaks out of the switch.
  // Both end in the Text rule: char(256) bound for MySQL becomes longtext, or varchar(255) in a
  // key.
  if (length) {
    const std::uint32_t n = *length;
    switch (target) {
      case SqlEngine::mysql:
        if (fixed && n < kMysqlCharLimit) return plain(fmt::format("char({})", n));
        if (!fixed && n < kMysqlVarcharLimit) return plain(fmt::format("varchar({})", n));
        break;
      case SqlEngine::postgres:
        if (n <= kPostgresLengthMax) return plain(fmt::format("{}({})", fixed ? "char" : "varchar", n));
        break;
      case SqlEngine::sqlite: return plain(fmt::format("{}({})", fixed ? "char" : "varchar", n));
      case SqlEngine::mssql:
        // The national types hold Unicode text whatever the column's collation is.
        if (n <= kMssqlLengthMax) return plain(fmt::format("{}({})", fixed ? "nchar" : "nvarchar", n));
        break;
    }
  }
  return text_mapping(target, is_key);
}

TypeMapping fixed_mapping(SqlEngine target, const PerEngine& names) {
  return plain(std::string(names[engine_index(target)]));
}

}  // namespace

// Reduces a type to the bare name used for lookups: "VARCHAR(20) COLLATE nocase" gives "varchar".
// Words after the parentheses are kept because they can change the type, so "timestamp(6) with
// time zone" gives "timestamp with time zone".
std::string type_key(std::string_view type_text) {
  std::string text = ascii_lowered(trim_unicode_white_space(type_text));
  // The spaces around each clause keep it from matching inside a longer word. Everything from the
  // clause to the end is cut off.
  for (std::string_view clause : {" collate ", " character set ", " charset "}) {
    if (const std::size_t at = text.find(clause); at != std::string::npos) text.resize(at);
  }
  std::string outside;
  int depth = 0;
  for (char byte : text) {
    if (byte == '(') {
      ++depth;
    } else if (byte == ')') {
      --depth;
    } else if (depth == 0) {
      outside.push_back(byte);
    }
  }
  std::string key;
  // Joining the words again with single spaces removes line breaks, tabs and the gaps left by the
  // parentheses, so that the result can match a table name exactly.
  for (std::string_view word : white_space_words(outside)) {
    if (!key.empty()) key.push_back(' ');
    key.append(word);
  }
  return key;
}

// Drops array marks as well, one pair at a time: "numeric(10,2)[][]" becomes "numeric".
std::string reduced_type_key(std::string_view type_text) {
  std::string key = type_key(type_text);
  while (key.ends_with("[]")) key.resize(key.size() - 2);
  return std::string(trim_unicode_white_space(key));
}

// Works on two forms of the type: key gives the name, while text keeps its case and parentheses
// for the parameters and for Custom.
TypeFamily normalize_column_type(std::string_view type_text, SqlEngine source) {
  const std::string text(trim_unicode_white_space(type_text));
  const std::string key = type_key(text);
  // Without this check an array type from SQLite, such as integer[], would reach sqlite_family and
  // be taken for an integer.
  if (key.ends_with("[]")) return Custom{text};
  // PostgreSQL names its array types with a leading underscore, such as _int4 for int4[].
  if (source == SqlEngine::postgres && text.starts_with('_')) return Custom{text};
  const TypeParams params = type_params(text);
  const std::vector<std::string_view> words = white_space_words(key);
  // The sign is noted before its word is stripped below. "int(10) unsigned zerofill" is then
  // looked up as "int" and still becomes an unsigned Integer.
  const bool is_unsigned = std::find(words.begin(), words.end(), "unsigned") != words.end();
  std::string base = key;
  remove_all(base, " unsigned");
  remove_all(base, " zerofill");
  remove_all(base, " signed");
  if (auto found = family_by_name(base, source, params, is_unsigned, text)) return *found;
  // The table goes first for SQLite too, and affinity decides only the names it lacks. "unsigned
  // big int" is one of them and becomes an 8-byte integer through its int.
  if (source == SqlEngine::sqlite) return sqlite_family(base);
  return Custom{text};
}

TypeMapping target_type(const TypeFamily& family, SqlEngine target, bool is_key) {
  // std::visit needs an overload for each alternative, so a family added to TypeFamily won't
  // compile until it is handled here.
  struct Visitor {
    SqlEngine target;
    bool is_key;
    TypeMapping operator()(const Bool&) const {
      return fixed_mapping(target, {"tinyint(1)", "boolean", "boolean", "bit"});
    }
    TypeMapping operator()(const Integer& integer) const { return integer_mapping(integer, target); }
    TypeMapping operator()(const Decimal& decimal) const { return decimal_mapping(decimal, target); }
    TypeMapping operator()(const Float32&) const { return fixed_mapping(target, {"float", "real", "real", "real"}); }
    TypeMapping operator()(const Float64&) const {
      return fixed_mapping(target, {"double", "double precision", "real", "float"});
    }
    TypeMapping operator()(const Char& character) const {
      return character_mapping(character.length, true, target, is_key);
    }
    TypeMapping operator()(const Varchar& character) const {
      return character_mapping(character.length, false, target, is_key);
    }
    TypeMapping operator()(const Text&) const { return text_mapping(target, is_key); }
    TypeMapping operator()(const Date&) const { return plain("date"); }
    TypeMapping operator()(const Time&) const { return fixed_mapping(target, {"time(6)", "time", "time", "time"}); }
    TypeMapping operator()(const DateTime&) const {
      return fixed_mapping(target, {"datetime(6)", "timestamp", "datetime", "datetime2"});
    }
    TypeMapping operator()(const DateTimeTz&) const {
      if (target == SqlEngine::mysql) {
        return noted(
            "datetime(6)",
            "MySQL has no time-zone-aware timestamp: datetime(6), values converted to the session's time zone");
      }
      // MySQL has returned above, so its slot is empty and isn't reached.
      return fixed_mapping(target, {"", "timestamptz", "timestamp", "datetimeoffset"});
    }
    TypeMapping operator()(const Json&) const {
      return fixed_mapping(target, {"json", "jsonb", "text", "nvarchar(max)"});
    }
    TypeMapping operator()(const Uuid&) const {
      return fixed_mapping(target, {"char(36)", "uuid", "text", "uniqueidentifier"});
    }
    TypeMapping operator()(const Blob&) const {
      // A key needs a bounded length in these two engines, as it does for text.
      if (target == SqlEngine::mysql) return plain(is_key ? "varbinary(255)" : "longblob");
      if (target == SqlEngine::mssql) return plain(is_key ? "varbinary(900)" : "varbinary(max)");
      // The two empty slots belong to the engines handled just above.
      return fixed_mapping(target, {"", "bytea", "blob", ""});
    }
    TypeMapping operator()(const Custom& custom) const { return custom_mapping(custom, target, is_key); }
  };
  return std::visit(Visitor{target, is_key}, family);
}

// Hands best_type_override both the normalized text and the reduced key, which for "numeric(10,2)"
// is "numeric". nullopt means that no rule was chosen.
std::optional<TypeOverride> find_type_override(const std::vector<TypeOverride>& overrides, std::string_view type_text,
                                               SqlEngine source, SqlEngine target) {
  return best_type_override(overrides, source, target, normalize_type_text(type_text), reduced_type_key(type_text));
}

// The order of the checks matters. An override wins even over a same-engine copy, and its target
// is used as written, with no adjustment for keys and no note. The cases after it return early
// where the detour through a family would change or lose something.
TypeMapping map_column_type(std::string_view type_text, SqlEngine source, SqlEngine target, bool is_key,
                            bool keep_same_engine, const std::vector<TypeOverride>& overrides) {
  if (auto chosen = find_type_override(overrides, type_text, source, target)) {
    return plain(std::string(trim_unicode_white_space(chosen->target)));
  }
  // With keep_same_engine off, a same-engine type goes through the families as well and may come
  // back under another name: PostgreSQL's int4 becomes integer.
  if (source == target && keep_same_engine && is_plain_column_type(type_text)) {
    return plain(std::string(trim_unicode_white_space(type_text)));
  }
  // A SQLite column without a type keeps each value's storage class, which no type does.
  if (source == SqlEngine::sqlite && target == SqlEngine::sqlite && keep_same_engine && is_blank(type_text)) {
    return plain("");
  }
  // SQLite's integer would take MariaDB's YEAR 0000 as 0, which MariaDB reads back as 2000; text keeps it.
  if (source == SqlEngine::mysql && target == SqlEngine::sqlite && reduced_type_key(type_text) == "year") {
    return noted("text", "year: stored as text, which keeps YEAR 0000 (as a number it would read back as 2000)");
  }
  return target_type(normalize_column_type(type_text, source), target, is_key);
}

// Looks mostly at the words in the text rather than at the whole of it, so parameters don't get in
// the way: "numeric(10,2)" splits into numeric, 10 and 2, and the first word makes it a number.
TypeKind type_kind_of(std::string_view type_text) {
  std::string text = ascii_lowered(type_text);
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kWireNames = {{{"intn", "int"},
                                                                                        {"bitn", "bit"},
                                                                                        {"daten", "date"},
                                                                                        {"floatn", "float"},
                                                                                        {"money4", "money"},
                                                                                        {"decimaln", "decimal"},
                                                                                        {"numericn", "numeric"}}};
  for (const auto& [wire, name] : kWireNames) {
    if (text == wire) text = std::string(name);
  }
  const auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  // Has to come before the number tests, because interval starts with int and would be taken for a
  // number at the end.
  if (has("interval") || has("point")) return TypeKind::other;
  if (text == "date") return TypeKind::date;
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, which would otherwise not be stored.
  for (char byte : text + " ") {
    if (is_ascii_letter(byte) || is_ascii_digit(byte)) {
      word.push_back(byte);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  const auto has_word = [&words](std::string_view name) {
    return std::find(words.begin(), words.end(), name) != words.end();
  };
  // Finds date as a word within a longer type. Text that also contains time is left to the tests
  // below.
  if (has_word("date") && !has("time")) return TypeKind::date;
  if (has("timestamp") || has("datetime")) return TypeKind::dateTime;
  for (std::string_view name :
       {"int",  "integer", "tinyint",   "smallint",    "mediumint", "bigint", "int2",       "int4",
        "int8", "serial",  "bigserial", "smallserial", "decimal",   "dec",    "numeric",    "number",
        "real", "float",   "float4",    "float8",      "double",    "money",  "smallmoney", "unsigned"}) {
    if (has_word(name)) return TypeKind::number;
  }
  // Sized names such as int16 or uint64 form single words that aren't in the list above, so the
  // start of the text decides for them.
  if (text.starts_with("int") || text.starts_with("uint") || text.starts_with("float")) return TypeKind::number;
  return TypeKind::other;
}

}  // namespace pelmar

/*
 * Checks the value form rules, mostly through tables of inputs and expected outputs that a loop
 * feeds to one function. A type name is mapped to a form, and append_form_literal turns a cell of
 * that form into the literal of one engine; the array, minus zero, SQLite number and timestamp
 * helpers are checked directly. An expected std::nullopt means that the helper has no answer for
 * the text. The loops use EXPECT and print the input, so one failing row doesn't hide those after
 * it.
 */
#include "sql_text/value_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

TEST(ValueForms, FromTheTypeName) {
  // Letter case and a length in parentheses make no difference, while "binary_float" shows that a
  // name that merely starts with "binary" isn't a bytes type.
  const std::vector<std::pair<std::string, ValueForm>> cases = {
      {"bytea", ValueForm::binary},       {"VARBINARY(16)", ValueForm::binary}, {"longblob", ValueForm::binary},
      {"text[]", ValueForm::pg_array},    {"integer[]", ValueForm::pg_array},   {"ARRAY", ValueForm::pg_array},
      {"box[]", ValueForm::pg_box_array}, {"text", ValueForm::plain},           {"binary_float", ValueForm::plain},
      {"jsonb", ValueForm::plain},        {"GEOMETRY", ValueForm::geometry},
  };
  for (const auto& [type, form] : cases) EXPECT_EQ(value_form_of(type), form) << type;
}

// The literals each engine reads back to the bytes and elements the cells held.
TEST(ValueForms, LiteralsOfBytesAndArrays) {
  struct Case {
    Json value;
    ValueForm form;
    SqlEngine dialect;
    std::string literal;
  };
  // A value that doesn't fit its form or engine falls back to an ordinary literal: "not base64!"
  // stays quoted text, and for MySQL an array stays its JSON text. In the E'' row backslashes are
  // doubled a second time: q"u is q\"u as array input and q\\"u in the literal. A null is a bare
  // NULL, the string "NULL" a quoted one.
  const std::vector<Case> cases = {
      {"AP8KDSInXA==", ValueForm::binary, SqlEngine::postgres, "'\\x00ff0a0d22275c'::bytea"},
      {"AP8KDSInXA==", ValueForm::binary, SqlEngine::mysql, "X'00ff0a0d22275c'"},
      {"AP8KDSInXA==", ValueForm::binary, SqlEngine::sqlite, "X'00ff0a0d22275c'"},
      {"AP8KDSInXA==", ValueForm::binary, SqlEngine::mssql, "0x00ff0a0d22275c"},
      {"", ValueForm::binary, SqlEngine::postgres, "'\\x'::bytea"},
      {"not base64!", ValueForm::binary, SqlEngine::postgres, "'not base64!'"},
      {Json::parse(R"(["a b", "q\"u", "back\\slash", null, "", "NULL"])"), ValueForm::pg_array, SqlEngine::postgres,
       R"(E'{"a b","q\\"u","back\\\\slash",NULL,"","NULL"}')"},
      {Json::parse("[[1, 2], [], [null]]"), ValueForm::pg_array, SqlEngine::postgres, R"('{{"1","2"},{},{NULL}}')"},
      {Json::parse("[true, 1.5]"), ValueForm::pg_array, SqlEngine::postgres, R"('{t,"1.5"}')"},
      {Json::parse(R"j(["((0,0),(1,1))", null])j"), ValueForm::pg_box_array, SqlEngine::postgres,
       R"j('{"((0,0),(1,1))";NULL}')j"},
      {Json::parse("[1, 2]"), ValueForm::pg_array, SqlEngine::mysql, "'[1,2]'"},
  };
  for (const Case& test : cases) {
    std::string out;
    append_form_literal(test.value, test.form, false, test.dialect, out);
    EXPECT_EQ(out, test.literal) << test.value.dump();
  }
}

TEST(ValueForms, ArrayInputOfJsonText) {
  // White space around the JSON is accepted; an array cut short gives nothing rather than its
  // first elements.
  EXPECT_EQ(pg_array_from_json_text(R"( ["x", null] )", ValueForm::pg_array), R"({"x",NULL})");
  EXPECT_EQ(pg_array_from_json_text("{a,b}", ValueForm::pg_array), std::nullopt);
  EXPECT_EQ(pg_array_from_json_text("[1,", ValueForm::pg_array), std::nullopt);
}

// The instant kept across days, months and years, the fraction's digits as written; what has no offset, or is
// no timestamp, gives none.
TEST(ValueForms, NegativeZeros) {
  // An integer 0 has no sign, so only the double counts. A text needs the minus directly before
  // its zeros, and a space on either side of the digits rules it out.
  const std::vector<std::pair<Json, bool>> cases = {
      {-0.0, true},   {"-0", true},      {"-0.000", true}, {"-0e7", true},  {0.0, false},    {"0", false},
      {"+0", false},  {0, false},        {"-0.1", false},  {"-", false},    {"-0x0", false}, {"- 0", false},
      {"-0 ", false}, {"-0.0e-3", true}, {"-00", true},    {Json(), false},
  };
  for (const auto& [value, negative] : cases) EXPECT_EQ(is_negative_zero(value), negative) << value.dump();
}

// SQLite stores a number text of a numeric column as a 64-bit integer where
// it is one, else as a double: named where that double is another number.
TEST(ValueForms, NumbersSqliteRounds) {
  // 18446744073709551615 is 2^64 - 1, past the signed 64-bit range, and its nearest double is
  // 2^64. The two texts with std::nullopt below it are the ends of that range and stay integers.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1234567890.123456789012345678901234567890", "1234567890.1234567"},
      {"18446744073709551615", "18446744073709551616"},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"0.30000000000000004", std::nullopt},
      {"1.50000", std::nullopt},
      {"+.5", std::nullopt},
      {"1.000000000000000000001", "1"},
      {"abc", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, stored] : cases) EXPECT_EQ(sqlite_double_of_number_text(text), stored) << text;
}

TEST(ValueForms, TimestampsWithAnOffsetInUtc) {
  // UTC is the written time minus the offset: 23:59:59.5 at -02:30 gains two and a half hours and
  // lands on 1 March, since 2024 has a 29 February. At +01 the first hour of year 1 would fall
  // before that year, so it gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024-02-29 23:59:59.123456+02", "2024-02-29 21:59:59.123456"},
      {"2024-02-29T23:59:59.5-02:30", "2024-03-01 02:29:59.5"},
      {"2024-01-01T00:00:00Z", "2024-01-01 00:00:00"},
      {"2023-12-31T23:30:00-0100", "2024-01-01 00:30:00"},
      {"2024-03-01 00:15+00:30", "2024-02-29 23:45:00"},
      {"0001-01-01 00:00:00+00", "0001-01-01 00:00:00"},
      {"2024-02-29 23:59:59", std::nullopt},
      {"2023-02-29 10:00:00+00", std::nullopt},
      {"2024-01-01 24:00:00+00", std::nullopt},
      {"2024-01-01 10:00:00+2", std::nullopt},
      {"2024-01-01 10:00:00+02:00 x", std::nullopt},
      {"0001-01-01 00:00:00+01", std::nullopt},
      {"12:00:00+02", std::nullopt},
  };
  for (const auto& [text, utc] : cases) EXPECT_EQ(utc_timestamp_text(text), utc) << text;
}

}  // namespace
}  // namespace pelmar

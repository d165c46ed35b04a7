/*
 * Checks the conversion of parameter text, mostly with tables of input and expected result that
 * one loop runs through, printing the row on failure. Declared types go through
 * check_param_values, guesses and date formats through their own functions. Expected values carry
 * an explicit kind, and variants of different kinds never compare equal, so an integer 12 in place
 * of a text "12" fails a row.
 */
#include "params/param_values.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "params/param_test_support.hpp"
#include "records/query_records.hpp"

namespace pelmar {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// The name is "x" while the tests pass ":x" as display name, so an expected message also shows
// which of the two was used.
ParamInput input(std::string type, std::optional<std::string> value) {
  ParamInput param;
  param.name = "x";
  param.type = std::move(type);
  param.value = std::move(value);
  return param;
}

// The sum has the unit of its finest part, nanoseconds, which is also the unit of time_of_day.
ParamTimestamp timestamp(int y, unsigned m, unsigned d, int h, int min, int s, std::int64_t nanos = 0) {
  return ParamTimestamp{
      year_month_day{year(y), month(m), day(d)},
      std::chrono::hours(h) + std::chrono::minutes(min) + std::chrono::seconds(s) + std::chrono::nanoseconds(nanos)};
}

using test::boolean;
using test::floating;
using test::integer;
using test::text;

// Several rows sit on an edge: the largest 64-bit integer with a plus sign, "1e-400" underflowing
// to zero, and "007", which is 7 as an INT but stays text as auto. The " NULL " row has a value,
// 5, that must be ignored.
TEST(CheckParamValues, ConvertsByTheDeclaredType) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, ParamValue>> cases = {
      {"null", std::nullopt, ParamNull{}},
      {" NULL ", std::string("5"), ParamNull{}},
      {"INT", std::string("007"), integer(7)},
      {"bigint", std::string(" -42 "), integer(-42)},
      {"integer", std::string("+9223372036854775807"), integer(9223372036854775807)},
      {"auto", std::string("007"), text("007")},
      {"", std::string("12"), integer(12)},
      {"text", std::string("  padded "), text("  padded ")},
      {"varchar", std::string(""), text("")},
      {"float", std::string(" 1.5e3 "), floating(1500.0)},
      {"numeric", std::string("-.5"), floating(-0.5)},
      {"decimal", std::string("1e-400"), floating(0.0)},
      {"bool", std::string("yes"), boolean(true)},
      {"boolean", std::string(" OFF "), boolean(false)},
      {"Date", std::string(" 2024-02-29 "), year_month_day{year(2024), month(2), day(29)}},
      {"timestamp", std::string("2024-01-31 10:00"), timestamp(2024, 1, 31, 10, 0, 0)},
      {"datetime", std::string("2024-01-31T10:00:05.25"), timestamp(2024, 1, 31, 10, 0, 5, 250000000)},
      {"json", std::string(" {\"a\": [1, null]} "), ParamJson{R"({"a":[1,null]})"}},
      {"json", std::string("\"s\""), ParamJson{R"("s")"}},
  };
  for (const auto& [type, value, expected] : cases) {
    auto converted = check_param_values(input(type, value), ":x");
    // Has to be an ASSERT: it leaves the test before the next line reads a value that isn't there.
    ASSERT_TRUE(converted.has_value()) << type << " " << value.value_or("(none)") << ": " << converted.error().message;
    EXPECT_EQ(*converted, expected) << type << " " << value.value_or("(none)");
  }
}

// The number rows separate two refusals: "1e" has no exponent digit and is not a number, while
// "1e400" is well formed but overflows, so it is not a finite number. 9223372036854775808 is one
// past the largest 64-bit integer.
TEST(CheckParamValues, RefusesWithTheParametersDisplayName) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"int", std::nullopt, "No value for parameter :x — enter one, or choose NULL."},
      {"int", std::string("1.5"), "Parameter :x: “1.5” is not a whole number."},
      {"int", std::string("9223372036854775808"), "Parameter :x: “9223372036854775808” is not a whole number."},
      {"int", std::string("+-1"), "Parameter :x: “+-1” is not a whole number."},
      {"float", std::string("abc"), "Parameter :x: “abc” is not a number."},
      {"float", std::string("inf"), "Parameter :x: “inf” is not a finite number."},
      {"double", std::string("-Infinity"), "Parameter :x: “-Infinity” is not a finite number."},
      {"number", std::string("NaN"), "Parameter :x: “NaN” is not a finite number."},
      {"float", std::string("1e400"), "Parameter :x: “1e400” is not a finite number."},
      {"float", std::string("1e"), "Parameter :x: “1e” is not a number."},
      {"bool", std::string("maybe"), "Parameter :x: “maybe” is not true or false."},
      {"date", std::string("2024-02-30"), "Parameter :x: “2024-02-30” is not a date (YYYY-MM-DD)."},
      {"date", std::string("2024-01-31 10:00"), "Parameter :x: “2024-01-31 10:00” is not a date (YYYY-MM-DD)."},
      {"timestamp", std::string("2024-01-31 25:00"),
       "Parameter :x: “2024-01-31 25:00” is not a timestamp (YYYY-MM-DD HH:MM[:SS])."},
      {"json", std::string("{\"a\":"), "Parameter :x: “{\"a\":” is not valid JSON."},
      {" UUID ", std::string("x"), "Parameter :x: unknown type “uuid”."},
  };
  for (const auto& [type, value, message] : cases) {
    auto converted = check_param_values(input(type, value), ":x");
    ASSERT_FALSE(converted.has_value()) << type << " " << value.value_or("(none)");
    EXPECT_EQ(converted.error().message, message);
    // Every refusal in the table, whatever its cause, is a query error without a detail.
    EXPECT_EQ(converted.error().kind, ErrorKind::queryError);
    EXPECT_FALSE(converted.error().detail.has_value());
  }
}

// Rows come in near pairs that show where the kind changes: "0.5" is a number but "00.5" and "0e5"
// are text, for their leading zero; "2024-01-31" is a date but "2024-1-31" is too short to be
// guessed as one. The twelve fractional digits of one timestamp are cut to nine.
TEST(GuessParamValue, TriesNumberDateTimestampBooleanThenText) {
  const std::vector<std::pair<std::string, ParamValue>> cases = {
      {"42", integer(42)},
      {" -7 ", integer(-7)},
      {"+3", integer(3)},
      {"0", integer(0)},
      {"007", text("007")},
      {"00.5", text("00.5")},
      {"0.5", floating(0.5)},
      {"0e5", text("0e5")},
      {"1e5", floating(100000.0)},
      {"9223372036854775808", floating(9223372036854775808.0)},
      {"1e400", text("1e400")},
      {"1-2", text("1-2")},
      {"2024-01-31", year_month_day{year(2024), month(1), day(31)}},
      {"2024-1-31", text("2024-1-31")},
      {"2024-02-30", text("2024-02-30")},
      {"2024-01-31 10:00", timestamp(2024, 1, 31, 10, 0, 0)},
      {"2024-01-31T10:00:59.123456789123", timestamp(2024, 1, 31, 10, 0, 59, 123456789)},
      {"TRUE", boolean(true)},
      {" false ", boolean(false)},
      {" text ", text(" text ")},
      {"", text("")},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(guess_param_value(value), expected) << value;
}

TEST(ParseParamTimestamp, ReadsEachFormatInTurn) {
  EXPECT_EQ(parse_param_timestamp("2024-01-31"), timestamp(2024, 1, 31, 0, 0, 0));
  EXPECT_EQ(parse_param_timestamp(" 2024-01-31 10:00:05 "), timestamp(2024, 1, 31, 10, 0, 5));
  EXPECT_EQ(parse_param_timestamp("2024-01-31T10:00"), timestamp(2024, 1, 31, 10, 0, 0));
  // A point with no digit after it is refused, not read as a zero fraction.
  EXPECT_EQ(parse_param_timestamp("2024-01-31 10:00:05."), std::nullopt);
  // An hour without minutes fits none of the formats.
  EXPECT_EQ(parse_param_timestamp("2024-01-31 10"), std::nullopt);
  EXPECT_EQ(parse_param_timestamp("2024-01-31 10:60"), std::nullopt);
  // A signed year may have up to five digits. The parentheses around the expected date keep the
  // macro from splitting it at the commas inside the braces.
  EXPECT_EQ(parse_param_date("+12024-01-31"), (year_month_day{year(12024), month(1), day(31)}));
  EXPECT_EQ(parse_param_date("-0044-03-15"), (year_month_day{year(-44), month(3), day(15)}));
  EXPECT_EQ(parse_param_date("2024-13-01"), std::nullopt);
  // Fails at once, as the year needs four digits.
  EXPECT_EQ(parse_param_date(""), std::nullopt);
}

}  // namespace
}  // namespace pelmar

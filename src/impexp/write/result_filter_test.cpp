/*
 * Checks the parsing of decimal texts, their order, the cleaning of list items and the filter
 * operators, mostly through tables of cases. The operator test runs its filters against one shared
 * row, so a case is just a column, an operator, a value and the expected answer.
 */
#include "impexp/write/result_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

using nlohmann::json;

TEST(ResultFilter, DecimalTexts) {
  // "1e401" is one past the largest exponent, and "+-1" and "--1" fail because a single sign is
  // taken off.
  for (const char* bad : {"", ".", "1e", "1.2.3", "0x10", "1e401", "+-1", "1e+", "--1"})
    EXPECT_FALSE(parse_decimal_text(bad)) << bad;
  EXPECT_EQ(parse_decimal_text("  -0012.3400e1 "), (DecimalText{true, "123", "4"}));
  EXPECT_EQ(parse_decimal_text("-0"), parse_decimal_text("0.000"));
  EXPECT_EQ(parse_decimal_text("1.5e-3"), (DecimalText{false, "", "0015"}));
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  // "1e400" has to win by its number of digits, while "10a" and "ab" take the byte comparison.
  for (const Case& test : std::vector<Case>{{"10", "9", std::strong_ordering::greater},
                                            {"1e3", "1000.0", std::strong_ordering::equal},
                                            {"-2", "-1.5", std::strong_ordering::less},
                                            {"0.5", "0.45", std::strong_ordering::greater},
                                            {"-0", "0", std::strong_ordering::equal},
                                            {"1e400", "9", std::strong_ordering::greater},
                                            {"10a", "9", std::strong_ordering::less},
                                            {"ab", "abc", std::strong_ordering::less}}) {
    EXPECT_EQ(compare_numeric_text(test.a, test.b), test.expected) << test.a << " " << test.b;
  }
  EXPECT_EQ(collect_list_items({" x\r", "", "y "}), (std::vector<std::string>{"x", "y"}));
}

TEST(ResultFilter, RowsAgainstEachOperator) {
  // One cell for each kind of value: text, number, null, boolean and array. Column 9 in the cases
  // lies past the end and has to read as null.
  const std::vector<json> row{"Straße", 10, json(), true, json::array({1})};
  struct Case {
    ClientFilter filter;
    bool expected;
  };
  // Lowering keeps "ß" as it is and doesn't turn it into "ss", so "SSE" is not the end of
  // "Straße", and the list with "STRASSE" matches through its third item. The boolean is compared
  // as the text "true", which the lowered "TRUE" equals, so notIn fails.
  const std::vector<Case> cases = {
      {{0, FilterOp::contains, " STRA "}, true}, {{0, FilterOp::notContains, "x"}, true},
      {{0, FilterOp::equals, "straße"}, true},   {{0, FilterOp::ne, "straße"}, false},
      {{0, FilterOp::startsWith, "st"}, true},   {{0, FilterOp::endsWith, "SSE"}, false},
      {{2, FilterOp::isNull, ""}, true},         {{9, FilterOp::isNull, ""}, true},
      {{1, FilterOp::notNull, ""}, true},        {{1, FilterOp::gt, "9"}, true},
      {{1, FilterOp::gte, "10.0"}, true},        {{1, FilterOp::lt, "9"}, false},
      {{1, FilterOp::lte, ""}, false},           {{2, FilterOp::gt, "0"}, false},
      {{1, FilterOp::in, "1, 10 ,x"}, true},     {{0, FilterOp::in, "a\nSTRASSE\nstraße\r"}, true},
      {{2, FilterOp::in, "x"}, false},           {{2, FilterOp::notIn, "x"}, true},
      {{3, FilterOp::notIn, "TRUE"}, false},     {{1, FilterOp::between, "9,11"}, true},
      {{1, FilterOp::between, "11\n20"}, false}, {{1, FilterOp::between, ",20"}, false},
      {{2, FilterOp::between, "1,2"}, false},    {{4, FilterOp::equals, "[1]"}, true},
      {{0, FilterOp::raw, "1=1"}, false},
  };
  for (const Case& test : cases) {
    // The operator is printed as its number, next to the column and value that identify the failed
    // case.
    EXPECT_EQ(row_matches_filter(test.filter, row), test.expected)
        << test.filter.column << " " << static_cast<int>(test.filter.op) << " " << test.filter.value;
  }
}

}  // namespace
}  // namespace pelmar

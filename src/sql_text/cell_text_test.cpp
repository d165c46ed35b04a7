/*
 * Runs cells through the functions that write CSV fields, SQL literals and ORDER BY terms and
 * compares the whole output text. Most checks are rows of a table holding the input, the numeric
 * flag or dialect, and the expected text, so a new rule can be covered by adding a row. The loops
 * over those tables print the input on a mismatch, as the rows carry no names. The checks after
 * the loops cover what a one-cell row can't show: other delimiters, and fewer flags than cells.
 */
#include "sql_text/cell_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/catalog_details.hpp"
#include "records/query_records.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

TEST(PlainNumberText, SignDigitsAndOnePoint) {
  // One side of the point may be empty, so "1." and ".5" pass; with both empty, as in ".", there
  // is no digit and the text is refused.
  for (const char* number : {"5", "-5", "+3.14", "1.", ".5", "+.5", "0.25"}) {
    EXPECT_TRUE(is_plain_number_text(number)) << number;
  }
  // The text is split at its first point: "1.2.3" leaves "2.3" as the fraction, which fails on the
  // second point.
  for (const char* text : {"", "+", "-", ".", "1.2.3", "1,5", "5e3", " 5", "5 ", "0x1F"}) {
    EXPECT_FALSE(is_plain_number_text(text)) << text;
  }
}

TEST(CsvRowFields, GuardQuotesAndNulls) {
  struct Case {
    json value;
    bool numeric;
    std::string field;
  };
  // The guard and the quoting are separate steps. In the second row the formula check skips the
  // blank, the double quote and the apostrophe, finds "+" and puts "'" in front; the double quote
  // inside then forces CSV quoting. The third row has nothing after the skipped characters, so it
  // is only quoted. "-12e5" is guarded even in a numeric column because an exponent is not plain
  // number text.
  const Case cases[] = {
      {"=SUM(A1)", false, "'=SUM(A1)"},
      {" \"'+1", false, "\"' \"\"'+1\""},
      {" \"' ", false, "\" \"\"' \""},
      {"-12.5", true, "-12.5"},
      {" -12.5 ", true, "\" -12.5 \""},
      {"-12.5", false, "'-12.5"},
      {"-12e5", true, "'-12e5"},
      {"@x", false, "'@x"},
      {"\tx", false, "'\tx"},
      {"\t", false, "'\t"},
      {"", false, "\"\""},
      {nullptr, false, ""},
      {" lead", false, "\" lead\""},
      {"a,b", false, "\"a,b\""},
      {"line\nnext", false, "\"line\nnext\""},
      {-3, true, "-3"},
      {5, false, "5"},
      {true, false, "true"},
      {json{{"a", 1}}, false, "\"{\"\"a\"\":1}\""},
      {"caf\u00e9", false, "caf\u00e9"},
  };
  for (const auto& [value, numeric, field] : cases) {
    EXPECT_EQ(csv_row_fields({value}, {numeric}, true, ','), std::vector<std::string>{field}) << value.dump();
  }
  // Unguarded texts are only quoted; the delimiter decides what needs quotes.
  EXPECT_EQ(csv_row_fields({"=1", "a,b"}, {}, false, '\t'), (std::vector<std::string>{"=1", "a,b"}));
  EXPECT_EQ(csv_row_fields({"a;b", "a,b"}, {}, false, ';'), (std::vector<std::string>{"\"a;b\"", "a,b"}));
  // Flags shorter than the row: the extra cells are text columns.
  EXPECT_EQ(csv_row_fields({"-1", "-1"}, {true}, true, ','), (std::vector<std::string>{"-1", "'-1"}));
}

// A row is appended onto what the line holds; a field quoted in place keeps
// the fields before it, whatever its position.
TEST(CsvRowFields, RowAppendedAfterTheLine) {
  struct Case {
    std::vector<json> row;
    std::string line;
  };
  // In the first row the object's JSON text holds six double quotes, so quoting it in place
  // lengthens the line by eight: six doubled and two enclosing. The cells before it must come
  // through that shift unchanged.
  const Case cases[] = {
      {{1, json{{"k", "v,\"w\""}}, "tail"}, R"(head;1,"{""k"":""v,\""w\""""}",tail)"},
      {{"plain", nullptr, json::array({"a", 2}), ""}, R"(head;plain,,"[""a"",2]","")"},
      {{-7, 2.5, false, "x\"y"}, R"(head;-7,2.5,false,"x""y")"},
  };
  for (const auto& [row, line] : cases) {
    std::string out = "head;";
    // With no flags the cells count as non-numeric, yet -7 gets no apostrophe: the guard looks at
    // string cells, not at JSON numbers.
    append_csv_row(row, {}, true, ',', out);
    EXPECT_EQ(out, line) << json(row).dump();
  }
}

TEST(SqlValueLiteral, EachDialectsLiteralSyntax) {
  struct Case {
    json value;
    bool numeric;
    SqlEngine dialect;
    std::string literal;
  };
  const Case cases[] = {
      {nullptr, false, SqlEngine::postgres, "NULL"},
      {true, false, SqlEngine::mssql, "1"},
      {false, false, SqlEngine::mssql, "0"},
      {true, false, SqlEngine::postgres, "TRUE"},
      {false, false, SqlEngine::mysql, "FALSE"},
      {1.5, false, SqlEngine::sqlite, "1.5"},
      {" 42 ", true, SqlEngine::postgres, "42"},
      {"-.5", true, SqlEngine::postgres, "-.5"},
      {"5e3", true, SqlEngine::postgres, "'5e3'"},
      // SQLite reads a literal as a 64-bit integer or a double: past those, text keeps the digits.
      {"12345678901234567890.1234567890", true, SqlEngine::sqlite, "'12345678901234567890.1234567890'"},
      {"12345678901234567890.1234567890", true, SqlEngine::postgres, "12345678901234567890.1234567890"},
      {"18446744073709551615", true, SqlEngine::sqlite, "'18446744073709551615'"},
      {"-9223372036854775808", true, SqlEngine::sqlite, "-9223372036854775808"},
      {"1234567890.12345", true, SqlEngine::sqlite, "1234567890.12345"},
      {"1234567890.123456", true, SqlEngine::sqlite, "'1234567890.123456'"},
      {"0.000000000001500", true, SqlEngine::sqlite, "0.000000000001500"},
      {"1.2.3", true, SqlEngine::postgres, "'1.2.3'"},
      // PostgreSQL's -0.0 is a numeric, which drops the sign.
      {-0.0, true, SqlEngine::postgres, "'-0'"},
      {0.0, true, SqlEngine::postgres, "0.0"},
      {-1.5, true, SqlEngine::postgres, "-1.5"},
      {"42", false, SqlEngine::postgres, "'42'"},
      {"it's", false, SqlEngine::postgres, "'it''s'"},
      // What MySQL and PostgreSQL read of a backslash hangs on a session setting: these read the same either way.
      {"a\\b'c", false, SqlEngine::mysql, "_utf8mb4 X'615c622763'"},
      {"it's", false, SqlEngine::mysql, "'it''s'"},
      {"a\\b'c", false, SqlEngine::postgres, "E'a\\\\b''c'"},
      {"a\\b'c", false, SqlEngine::sqlite, "'a\\b''c'"},
      {"caf\u00e9", false, SqlEngine::mssql, "N'caf\u00e9'"},
      {"cafe", false, SqlEngine::mssql, "'cafe'"},
      {"", false, SqlEngine::mssql, "''"},
      {"l1\nl2\r", false, SqlEngine::sqlite, "'l1\nl2' || char(13) || ''"},
      {"l1\r\nl2", false, SqlEngine::postgres, "'l1\r\nl2'"},
      {"l1\r\nl2", false, SqlEngine::mysql, "_utf8mb4 X'6c310d0a6c32'"},
      {json::array({1, 2}), false, SqlEngine::postgres, "'[1,2]'"},
      {json{{"k", "v'"}}, false, SqlEngine::postgres, "'{\"k\":\"v''\"}'"},
      {std::string("a\0b", 3), false, SqlEngine::mysql, "_utf8mb4 X'610062'"},
      {std::string("a\0b", 3), false, SqlEngine::sqlite, "'a' || char(0) || 'b'"},
      {std::string("a\0b", 3), false, SqlEngine::postgres, "'a' || chr(0) || 'b'"},
      {std::string("\u00e9\0", 3), false, SqlEngine::mssql, "N'\u00e9' + NCHAR(0) + N''"},
  };
  for (const auto& [value, numeric, dialect, literal] : cases) {
    EXPECT_EQ(sql_value_literal(value, numeric, dialect), literal) << value.dump();
  }
  // The second cell has no flag, so it is a text column's value and keeps its blanks inside the
  // quotes.
  EXPECT_EQ(row_sql_literals({" 7 ", " 7 "}, {true}, SqlEngine::postgres), (std::vector<std::string>{"7", "' 7 '"}));
}

TEST(OrderByTerms, SortColumnThenRemainingKeys) {
  const std::vector<std::string> keys = {"id", "tenant"};
  EXPECT_EQ(order_by_terms(std::nullopt, keys, &quote_ident_double),
            (std::vector<std::string>{"\"id\"", "\"tenant\""}));
  // "id" already sorts the rows, so it must not come again as a key term.
  EXPECT_EQ(order_by_terms(Sort{"id", true}, keys, &quote_ident_double),
            (std::vector<std::string>{"\"id\" DESC", "\"tenant\""}));
  // Names are compared byte by byte: "ID" is not "id", so the key column stays in the list.
  EXPECT_EQ(order_by_terms(Sort{"ID", false}, keys, &quote_ident_brackets),
            (std::vector<std::string>{"[ID] ASC", "[id]", "[tenant]"}));
}

}  // namespace
}  // namespace pelmar

/*
 * Checks the exact text of CSV fields and SQL literals, one value at a time. Each table row pairs
 * a JSON value and its column's numeric flag with the expected text, and the loops wrap them in
 * one-element vectors. The failing value is printed as a JSON dump, which keeps control characters
 * visible.
 */
#include "ai/allow/export_fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

TEST(CsvFields, GuardQuotesAndNulls) {
  const CsvSettings guarded{true, ','};
  struct Case {
    json value;
    bool numeric;
    std::string field;
  };
  // The guard looks past leading spaces and quotes: ` "'+1` still counts as a formula because of
  // its plus, gets an apostrophe in front of the whole text, and is then quoted with its inner
  // quote doubled. ` "' ` has nothing after them, so it is quoted without an apostrophe. An empty
  // string becomes `""` and null an empty field, which keeps the two apart.
  const Case cases[] = {
      {"=SUM(A1)", false, "'=SUM(A1)"},
      {" \"'+1", false, "\"' \"\"'+1\""},
      {" \"' ", false, "\" \"\"' \""},
      {"-12.5", true, "-12.5"},
      {"-12.5", false, "'-12.5"},
      {"@x", false, "'@x"},
      {"\tx", false, "'\tx"},
      {"", false, "\"\""},
      {nullptr, false, ""},
      {" lead", false, "\" lead\""},
      {"a,b", false, "\"a,b\""},
      {"line\nnext", false, "\"line\nnext\""},
      {-3, true, "-3"},
      {true, false, "true"},
      {json{{"a", 1}}, false, "\"{\"\"a\"\":1}\""},
      {"caf\u00e9", false, "caf\u00e9"},
  };
  for (const auto& [value, numeric, field] : cases) {
    EXPECT_EQ(csv_fields({value}, {numeric}, guarded), std::vector<std::string>{field}) << value.dump();
  }
  EXPECT_EQ(csv_fields({"=1"}, {false}, CsvSettings{false, '\t'}), std::vector<std::string>{"=1"});
  EXPECT_EQ(csv_fields({"a,b"}, {false}, CsvSettings{false, '\t'}), std::vector<std::string>{"a,b"});
  // A header is never numeric, so "-1" is guarded although it reads as a plain decimal.
  EXPECT_EQ(csv_header_fields({"-1"}, guarded), std::vector<std::string>{"'-1"});
}

TEST(SqlLiterals, EachDialectsLiteralSyntax) {
  struct Case {
    json value;
    bool numeric;
    Engine dialect;
    std::string literal;
  };
  const Case cases[] = {
      {nullptr, false, Engine::postgres, "NULL"},
      {true, false, Engine::mssql, "1"},
      {false, false, Engine::mssql, "0"},
      {true, false, Engine::postgres, "TRUE"},
      {1.5, false, Engine::sqlite, "1.5"},
      {" 42 ", true, Engine::postgres, "42"},
      {"42", false, Engine::postgres, "'42'"},
      {"it's", false, Engine::postgres, "'it''s'"},
      {"a\\'b", false, Engine::mysql, "'a\\\\''b'"},
      {"a\\b", false, Engine::postgres, "'a\\b'"},
      {"caf\u00e9", false, Engine::mssql, "N'caf\u00e9'"},
      {"cafe", false, Engine::mssql, "'cafe'"},
      {"l1\nl2\r", false, Engine::sqlite, "'l1\nl2\r'"},
      {json{{"k", "v'"}}, false, Engine::postgres, "'{\"k\":\"v''\"}'"},
      {std::string("a\0b", 3), false, Engine::mysql, "'a\\0b'"},
      {std::string("a\0b", 3), false, Engine::sqlite, "'a' || char(0) || 'b'"},
      {std::string("a\0b", 3), false, Engine::postgres, "'a' || chr(0) || 'b'"},
      {std::string("\u00e9\0", 3), false, Engine::mssql, "N'\u00e9' + NCHAR(0) + N''"},
  };
  for (const auto& [value, numeric, dialect, literal] : cases) {
    EXPECT_EQ(sql_literals({value}, {numeric}, dialect), std::vector<std::string>{literal}) << value.dump();
  }
}

}  // namespace
}  // namespace pelmar

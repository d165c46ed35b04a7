/*
 * Runs one table of input and expected cell through csv_escape_cell, covering the formula guard,
 * the quoting and both at once.
 */
#include "impexp/csv_cell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelmar {
namespace {

TEST(CsvEscapeCell, GuardsFormulasAndQuotesSeparators) {
  // The guard comes before the quoting, so "=1,2" first becomes "'=1,2" and the quotes then
  // enclose the apostrophe too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=1,2", "\"'=1,2\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"a=b", "a=b"},
      {" =1", "' =1"},
      {" pad ", "\" pad \""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(csv_escape_cell(text), cell) << text;
}

}  // namespace
}  // namespace pelmar

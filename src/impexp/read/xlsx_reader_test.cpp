/*
 * Builds small workbooks in memory as lists of archive paths and XML text, zips them into a
 * temporary folder, and checks what the reader returns for them. The shared builder gives a
 * one-sheet book; a test then replaces or adds single members before writing it. Results are
 * compared as text, with a type prefix such as "i:" or "f:" on typed values, beside the exact
 * error and warning messages. Date conversion is checked directly, with no workbook.
 */
#include "impexp/read/xlsx_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "impexp/read/read_test_support.hpp"

namespace pelmar {
namespace {

using namespace read_test_support;

// A format string with two slots: the date1904 flag, then the sheet elements. Any literal brace
// added here would have to be doubled.
constexpr std::string_view kWorkbook =
    R"(<workbook xmlns:r="r"><workbookPr date1904="{}"/><sheets>{}</sheets></workbook>)";

// A workbook of one sheet "S" whose sheetData is `rows`.
std::vector<std::pair<std::string, std::string>> book_members(const std::string& rows, const std::string& prolog = "",
                                                              bool date1904 = false) {
  // Order matters, because tests overwrite members by position: 0 is the workbook and 3 is the
  // sheet. A cell's s attribute counts from 0 within cellXfs, so s="1" is format 164, a date, and
  // s="2" is 165, whose d is quoted and so leaves a plain number. The lone xf in cellStyleXfs is a
  // date format that must stay out of that count; including it would shift every style by one and
  // turn the s="2" cell into a date.
  return {
      {"xl/workbook.xml",
       fmt::format(fmt::runtime(kWorkbook), date1904 ? 1 : 0, R"(<sheet name="S" sheetId="1" r:id="rId1"/>)")},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/styles.xml",
       R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="dd/mm/yyyy\ hh:mm"/><numFmt numFmtId="165" formatCode="&quot;d&quot;0.00"/><numFmt numFmtId="166" formatCode="[hh]:mm"/></numFmts>)"
       R"(<cellStyleXfs><xf numFmtId="14"/></cellStyleXfs><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/><xf numFmtId="166"/><xf numFmtId="46"/></cellXfs></styleSheet>)"},
      {"xl/worksheets/sheet1.xml",
       prolog + "<worksheet><dimension ref=\"A1:C9\"/><sheetData>" + rows + "</sheetData></worksheet>"},
  };
}

// The value goes in unescaped, so it must already be valid XML text. The extra attributes need
// their own leading space, as in " t=\"b\"".
std::string cell(const std::string& ref, const std::string& value, const std::string& extra = "") {
  return "<c r=\"" + ref + "\"" + extra + "><v>" + value + "</v></c>";
}

TEST(XlsxReader, SerialDates) {
  // The 1900 system counts a 29 February 1900 that didn't exist, so serial 60 has no date and 61
  // is 1 March. The fraction is the part of the day: .5 gives 12:00:00. Adding 1e-9 of a day is
  // under a tenth of a millisecond, so it rounds away and the text stays a bare date. Serial 0 is
  // a real day only in the 1904 system.
  const std::vector<std::tuple<double, bool, std::optional<std::string>>> cases{
      {1, false, "1900-01-01"},
      {59, false, "1900-02-28"},
      {60, false, std::nullopt},  // the day that never was
      {61, false, "1900-03-01"},
      {45356.5, false, "2024-03-05 12:00:00"},
      {45356 + (12 * 3600 + 30 * 60 + 15.25) / 86400.0, false, "2024-03-05 12:30:15.250"},
      {45356 + 1e-9, false, "2024-03-05"},
      {0, true, "1904-01-01"},
      {0.5, false, std::nullopt},
      {-1, true, std::nullopt},
  };
  for (const auto& [serial, date1904, text] : cases) EXPECT_EQ(serial_date_text(serial, date1904), text) << serial;
}

TEST(XlsxReader, CellsStylesAndRows) {
  TestFolder folder;
  // Row 1 gives the column names; C1 joins its two text runs into "note" and drops the phonetic
  // text in rPh. Row 3 holds just an error cell, which reads as NULL, and yields no row; neither
  // does the absent row 4. D5 lies past the three named columns and is dropped, while the missing
  // C5 becomes NULL. Styles 4 and 5 are elapsed-time formats, so A6 and B6 stay numbers. A7 keeps
  // its minus sign and is therefore a float, not an integer.
  const std::string rows = "<row r=\"1\">" + cell("A1", "id") + cell("B1", "when") +
                           "<c r=\"C1\" t=\"inlineStr\"><is><r><t>no</t></r><r>"
                           "<t>te</t></r><rPh><t>x</t></rPh></is></c></row>"
                           "<row r=\"2\">" +
                           cell("A2", "42.0") + cell("B2", "45356.5", " s=\"1\"") + cell("C2", "1", " t=\"b\"") +
                           "</row>"
                           "<row r=\"3\">" +
                           cell("A3", "#N/A", " t=\"e\"") +
                           "</row>"
                           "<row r=\"5\">" +
                           cell("A5", "1.5", " s=\"2\"") + cell("B5", "45356", " s=\"3\"") + cell("D5", "cut") +
                           "</row><row r=\"6\">" + cell("A6", "1.25", " s=\"4\"") + cell("B6", "0.5", " s=\"5\"") +
                           cell("C6", "45356.75", " s=\"3\"") + "</row><row r=\"7\">" + cell("A7", "-0") +
                           cell("B7", "0") + "</row>";
  auto members = book_members(rows);
  // The dimension stops at row 5 although the data runs to row 7. This shows that the total comes
  // from the dimension, 5 rows less the header, and that reading doesn't stop there.
  members[3].second = "<worksheet><dimension ref=\"A1:C5\"/><sheetData>" + rows + "</sheetData></worksheet>";
  write_zip(folder / "book.xlsx", members);
  const ReadAll all = read_all(folder / "book.xlsx", ReadOptions{});
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.columns, (Names{"id", "when", "note"}));
  EXPECT_EQ(all.rows, (Rows{{"i:42", "2024-03-05 12:00:00", "b:true"},
                            {"f:1.5", "2024-03-05", "<null>"},
                            {"f:1.25", "f:0.5", "2024-03-05 18:00:00"},
                            {"f:-0", "i:0", "<null>"}}));

  // No batch is pulled from this source, so the counters show their state before any row is read.
  auto source = read_import_rows(folder / "book.xlsx", ReadOptions{});
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->total_rows(), 4U);  // the dimension says A1:C5
  EXPECT_EQ((*source)->total_bytes(), std::filesystem::file_size(folder / "book.xlsx"));
  EXPECT_EQ((*source)->bytes_done(), 0U);
}

// A cell the reader can't read as its type refuses the file, naming the
// sheet, the cell and why; a number a double would round keeps its digits.
TEST(XlsxReader, DamagedCellsRefuseTheFile) {
  TestFolder folder;
  const std::string shared = "<sst><si><t>only</t></si></sst>";
  struct Case {
    std::string cell;
    bool with_shared_strings;
    std::string error;
  };
  // An empty error means the file must read. Shared text is indexed from 0, so index 1 is already
  // out of range in a table of one. AB2 lies far outside the two named columns, yet its bad number
  // still refuses the file. Underflow to zero is refused just like overflow.
  const std::vector<Case> cases{
      {R"(<c r="B2" t="s"><v>0</v></c>)", true, ""},
      {R"(<c r="B2" t="s"><v>1</v></c>)", true,
       "couldn't read sheet \"S\": cell B2: it refers to shared text 1, and the workbook has 1"},
      {R"(<c r="B2" t="s"><v>0</v></c>)", false,
       "couldn't read sheet \"S\": cell B2: it refers to shared text 0, and the workbook has none"},
      {R"(<c r="B2" t="s"><v>x</v></c>)", true,
       "couldn't read sheet \"S\": cell B2: it is a shared-text cell holding \"x\", which is no index"},
      {R"(<c r="B2" t="b"><v>2</v></c>)", false,
       "couldn't read sheet \"S\": cell B2: it is a boolean cell holding \"2\", which is neither 0 nor 1"},
      {R"(<c r="B2" t="b"><v>0</v></c>)", false, ""},
      {R"(<c r="B2"><v>1E+400</v></c>)", false,
       "couldn't read sheet \"S\": cell B2: it is a number cell holding \"1E+400\", beyond the range of a number"},
      {R"(<c r="AB2"><v>-1e400</v></c>)", false,
       "couldn't read sheet \"S\": cell AB2: it is a number cell holding \"-1e400\", beyond the range of a number"},
      {R"(<c r="B2"><v>1e-400</v></c>)", false,
       "couldn't read sheet \"S\": cell B2: it is a number cell holding \"1e-400\", beyond the range of a number"},
      {R"(<c r="B2"><v>1e-310</v></c>)", false, ""},  // subnormal, still a double
  };
  for (const Case& c : cases) {
    auto members = book_members("<row r=\"1\">" + cell("A1", "a") + cell("B1", "b", " t=\"str\"") +
                                "</row><row r=\"2\">" + cell("A2", "1") + c.cell + "</row>");
    // The relationships member has no entry for this table, so the reader must find it by its
    // path.
    if (c.with_shared_strings) members.emplace_back("xl/sharedStrings.xml", shared);
    write_zip(folder / "book.xlsx", members);
    EXPECT_EQ(read_all(folder / "book.xlsx", ReadOptions{}).error, c.error) << c.cell;
  }
}

TEST(XlsxReader, NumbersKeepTheirDigitsAndErrorCellsAreNamed) {
  TestFolder folder;
  const std::string decimal = "12345678901234567890123456789012345.123456789012345678901234567890";
  std::string rows = "<row r=\"1\">" + cell("A1", "n", " t=\"str\"") + "</row>";
  // Each pair is the cell's digits and the expected result; one without a prefix was kept as text.
  // Above 2^53 doubles are 2 apart here, so 12345678901234568 is exact and becomes a float, while
  // 12345678901234567 would round and stays text.
  const std::vector<std::pair<std::string, std::string>> numbers{
      {decimal, decimal},
      {"9223372036854775807", "9223372036854775807"},
      {"0.10000000000000001", "f:0.1"},  // a double's 17 digits read as that double
      {"0.1", "f:0.1"},
      {"12345678901234568", "f:12345678901234568"},
      {"12345678901234567", "12345678901234567"},
      {"42", "i:42"},
  };
  // Row 1 is the header, so the seven numbers fill rows 2 to 8. The counter carries on into the
  // next loop, which puts the error cells in A9 to A20, the references the warning expects.
  std::uint64_t row = 2;
  for (const auto& [digits, read] : numbers) {
    rows += "<row r=\"" + std::to_string(row) + "\">" + cell("A" + std::to_string(row), digits) + "</row>";
    ++row;
  }
  // Twelve errors are two more than the warning lists by name, which exercises its "and 2 more"
  // ending.
  for (std::uint64_t error = 0; error < 12; ++error, ++row) {
    rows += "<row r=\"" + std::to_string(row) + "\">" + cell("A" + std::to_string(row), "#N/A", " t=\"e\"") + "</row>";
  }
  auto members = book_members(rows);
  members[3].second = "<worksheet><dimension ref=\"A1:A30\"/><sheetData>" + rows + "</sheetData></worksheet>";
  write_zip(folder / "book.xlsx", members);
  const ReadAll all = read_all(folder / "book.xlsx", ReadOptions{});
  EXPECT_EQ(all.error, "");
  Rows expected;
  // Only the numbers are expected back, since a row whose single cell is an error yields nothing.
  for (const auto& number : numbers) expected.push_back({number.second});
  EXPECT_EQ(all.rows, expected);
  EXPECT_EQ(all.warnings,
            (Names{"sheet \"S\": error cells were read as NULL: A9 (#N/A), A10 (#N/A), A11 (#N/A), A12 (#N/A), A13 "
                   "(#N/A), A14 (#N/A), A15 (#N/A), A16 (#N/A), A17 (#N/A), A18 (#N/A) and 2 more"}));
}

TEST(XlsxReader, RefusalsAndLimits) {
  TestFolder folder;
  // Three cells spread over five columns, so the two limits can be told apart: E1 breaks a limit
  // of 4 columns, and the count of 3 breaks a limit of 2 cells.
  const std::string row = "<row r=\"1\">" + cell("A1", "1") + cell("B1", "2") + cell("E1", "3") + "</row>";
  write_zip(folder / "ok.xlsx", book_members(row));
  // The declaration sits in the sheet member alone, and no cell uses its entities, so declaring
  // them is enough to be refused.
  write_zip(
      folder / "dtd.xlsx",
      book_members(row, R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;">]>)"));
  auto no_sheets = book_members(row);
  no_sheets[0].second = fmt::format(fmt::runtime(kWorkbook), 0, "");
  write_zip(folder / "none.xlsx", no_sheets);
  // A ZIP archive keeps its directory at the end, so the first half can't be opened as one.
  const std::string whole = atomic_file::testing_support::read_bytes(folder / "ok.xlsx");
  write_bytes(folder / "cut.xlsx", whole.substr(0, whole.size() / 2));

  // The adjustment is optional and is tested before the call, because calling an empty
  // std::function throws.
  const auto error_of = [&](const char* name, const std::function<void(ReadOptions&)>& adjust = {}) {
    ReadOptions options;
    if (adjust) adjust(options);
    return read_all(folder / name, options).error;
  };
  EXPECT_EQ(error_of("ok.xlsx"), "");
  EXPECT_EQ(error_of("ok.xlsx", [](ReadOptions& o) { o.limits.max_columns = 4; }),
            "sheet \"S\" has more than 4 columns (the limit)");
  EXPECT_EQ(error_of("ok.xlsx", [](ReadOptions& o) { o.limits.sheet_cells = 2; }),
            "sheet \"S\" has more than 2 cells (the limit) \u2014 save it as CSV and import that");
  EXPECT_EQ(error_of("ok.xlsx", [](ReadOptions& o) { o.sheet = "T"; }), "the workbook has no sheet \"T\" (it has S)");
  EXPECT_EQ(error_of("dtd.xlsx"),
            "couldn't read sheet \"S\": xl/worksheets/sheet1.xml has a document type "
            "declaration, which workbooks never need");
  EXPECT_EQ(error_of("none.xlsx"), "the workbook has no sheets");
  EXPECT_TRUE(error_of("cut.xlsx").starts_with("couldn't open the workbook: ")) << error_of("cut.xlsx");
  auto sheets = list_workbook_sheets(folder / "ok.xlsx", ReadLimits{});
  ASSERT_TRUE(sheets);
  EXPECT_EQ(*sheets, (Names{"S"}));
}

}  // namespace
}  // namespace pelmar

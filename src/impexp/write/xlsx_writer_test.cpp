/*
 * Exercises XlsxExportWriter end to end: rows go in as JSON values, and the finished workbook is
 * read back with exceljs_book and compared as JSON. A writer is driven in the order create, begin,
 * write_row per row, finish; write_book wraps that sequence, while tests that need the writer's
 * warnings or the moment before finish drive it themselves. Read-back cells are arrays led by
 * their kind, which text and number build for the expected side. One test calls
 * read_cell_date_time directly, without a workbook. Each workbook lives in its test's own
 * TestFolder, so tests share no files.
 */
#include "impexp/write/xlsx_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "support/readback.hpp"

namespace pelmar {
namespace {

using atomic_file::testing_support::TestFolder;
using nlohmann::json;
using readback::exceljs_book;
using Rows = std::vector<std::vector<json>>;

// Stops at the first step that fails and returns that step's error, so a caller can't tell from
// the result alone which step refused. The writer is destroyed on return either way, which lets a
// caller look at the folder afterwards. The count on success is the one finish gives: data rows,
// without headers.
Result<std::uint64_t> write_book(const std::filesystem::path& path, const std::vector<ColumnBrief>& columns,
                                 const Rows& rows, std::uint32_t rows_per_sheet = kXlsxRowsPerSheet) {
  auto writer = XlsxExportWriter::create(path, rows_per_sheet);
  if (!writer) return fail(std::move(writer).error());
  if (auto begun = (*writer)->begin(columns); !begun) return fail(std::move(begun).error());
  for (const auto& row : rows)
    if (auto written = (*writer)->write_row(row); !written) return fail(std::move(written).error());
  return (*writer)->finish();
}

// Every sheet has its bold header frozen above the rows.
void expect_header_style(const json& book) {
  // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on with
  // its own checks.
  ASSERT_TRUE(book.is_object());
  for (const json& sheet : book["sheets"]) {
    EXPECT_EQ(sheet["frozen"], true) << sheet["name"];
    EXPECT_EQ(sheet["headerBold"], true) << sheet["name"];
  }
}

// The shape of a read-back cell: its kind, then its value. Date cells carry their number format as
// a third element, and a cell that was never written compares equal to null.
json text(std::string value) { return json::array({"string", std::move(value)}); }
// JSON numbers compare by value across integer and floating types, so number(1) also matches a
// cell read back as the integer 1.
json number(double value) { return json::array({"number", value}); }

// Cell kinds follow the value first; the column's type decides only for
// strings. exceljs reads a date cell as that wall time in UTC.
TEST(XlsxExportWriter, TypedCells) {
  const std::vector<ColumnBrief> columns{
      {"n", "numeric"}, {"d", "date"}, {"ts", "timestamp"}, {"t", "text"}, {"case", "text"}};
  const json day = "yyyy-mm-dd";
  const json moment = "yyyy-mm-dd hh:mm:ss";
  // A value that carried its offset is an instant: its cell says it is UTC.
  const json instant = "yyyy-mm-dd hh:mm:ss \"UTC\"";
  // One value put into the column at index `column` and the cell expected back from it. `what` is
  // written into the row's last column too, so `column` must stay below 4.
  struct Case {
    const char* what;
    std::size_t column;
    json value;
    json read;
  };
  // Fifteen significant decimal digits survive a double, sixteen may not, hence the limit for
  // numeric strings. " 000123.4500000000000000 " counts as five digits (12345) once blanks and
  // outer zeros are gone, so it becomes 123.45. The 1900 cases exist because Excel's serials
  // include a 29 February 1900 that never was: days before 1 March 1900 would be read differently
  // by different programs.
  const std::vector<Case> cases = {
      {"15-digit integer string", 0, "123456789012345", number(123456789012345.0)},
      {"16-digit integer string stays text", 0, "1234567890123456", text("1234567890123456")},
      {"zeros beyond 15 digits don't count", 0, " 000123.4500000000000000 ", number(123.45)},
      {"signed decimal", 0, "-0.5", number(-0.5)},
      {"exponent is no plain decimal", 0, "1e5", text("1e5")},
      {"boolean in a numeric column", 0, true, {"boolean", true}},
      {"number in a text column", 3, 2.5, number(2.5)},
      {"string in a text column", 3, "42", text("42")},
      {"null writes no cell", 3, json(), json()},
      {"an empty text is an empty string cell", 3, "", text("")},
      {"object as compact JSON", 3, json{{"a", 1}}, text("{\"a\":1}")},
      {"date", 1, "2024-02-29", {"date", "2024-02-29T00:00:00.000Z", day}},
      {"date with a time stays text", 1, "2024-02-29 10:00:00", text("2024-02-29 10:00:00")},
      {"no calendar day stays text", 1, "2023-02-29", text("2023-02-29")},
      {"a date before the sheet's serials stays text", 1, "0001-01-01", text("0001-01-01")},
      {"a date the serials misplace stays text", 1, "1900-02-28", text("1900-02-28")},
      {"the first day of the serials read alike", 1, "1900-03-01", {"date", "1900-03-01T00:00:00.000Z", day}},
      {"a time before the serials stays text", 2, "1899-12-31 23:59:59+00", text("1899-12-31 23:59:59+00")},
      {"microseconds stay text", 2, "2024-03-01 13:45:10.123456+00", text("2024-03-01 13:45:10.123456+00")},
      {"milliseconds padded with zeros", 2, "2024-03-01 13:45:10.250000", {"date", "2024-03-01T13:45:10.250Z", moment}},
      {"date-time", 2, "2024-03-01 13:45:10", {"date", "2024-03-01T13:45:10.000Z", moment}},
      {"zero offset", 2, "2024-03-01 13:45:10+00", {"date", "2024-03-01T13:45:10.000Z", instant}},
      {"other offset stays text", 2, "2024-03-01 13:45:10+02", text("2024-03-01 13:45:10+02")},
      {"Z", 2, "2024-03-01T13:45:10.250Z", {"date", "2024-03-01T13:45:10.250Z", instant}},
      {"bare date is midnight", 2, "2024-03-01", {"date", "2024-03-01T00:00:00.000Z", moment}},
      {"minutes only", 2, "2024-03-01T08:05", {"date", "2024-03-01T08:05:00.000Z", moment}},
  };
  Rows rows;
  for (const Case& c : cases) {
    // Default-constructed JSON values are null, so apart from the tested cell and the label the
    // row writes nothing.
    std::vector<json> row(columns.size());
    row[c.column] = c.value;
    row.back() = c.what;
    rows.push_back(row);
  }
  TestFolder folder;
  auto written = write_book(folder / "book.xlsx", columns, rows);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, cases.size());
  const json book = exceljs_book(folder / "book.xlsx");
  expect_header_style(book);
  ASSERT_EQ(book["sheets"].size(), 1U);
  const json& read = book["sheets"][0]["rows"];
  // Header names are string cells whatever the type of their column.
  EXPECT_EQ(read[0], json::array({text("n"), text("d"), text("ts"), text("t"), text("case")}));
  ASSERT_EQ(read.size(), cases.size() + 1);
  // Row 0 is the header, so case i sits in row i + 1. Checking the label first shows whether a
  // mismatch comes from the cell or from shifted rows.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(read[i + 1][4], text(cases[i].what));
    EXPECT_EQ(read[i + 1][cases[i].column], cases[i].read) << cases[i].what;
  }
}

// The library prints 16 digits; the doubles they don't hold get their
// shortest round-trip digits, on every sheet, and exceljs reads the same
// double that was written (Pelmar's own reader: the command line's round trip).
TEST(XlsxExportWriter, DoublesReadBackExactly) {
  // Picked for the edges: 0.30000000000000004 printed with 16 digits is 0.3, and the largest
  // double rounded to 16 digits, 1.797693134862316e308, lies beyond the range of a double. 5e-324
  // is the smallest subnormal, and 9007199254740993.0 is already rounded to the even neighbour
  // ending in 2 by the compiler.
  std::vector<double> values{0.30000000000000004,
                             0.1 + 0.7,
                             1.7976931348623157e308,
                             -1.7976931348623157e308,
                             2.2250738585072014e-308,
                             5e-324,
                             4.35,
                             123456789.12345679,
                             9007199254740993.0,
                             1.0 / 3.0,
                             -0.0,
                             1e22};
  // Doubles over the whole range, made the same each run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // Unsigned arithmetic wraps, so the sequence is the same on each platform. A pass adds two
  // values, or one when the bits are not finite, so the list ends at 1004 or 1005 entries.
  while (values.size() < 1004) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Taking the raw bits as a double spreads the values over all exponents and both signs; an
    // arithmetic conversion would give only large positive numbers.
    const double value = std::bit_cast<double>(state);
    if (std::isfinite(value)) values.push_back(value);
    // The shift leaves 53 bits, which a double holds exactly; dividing by 2 to the 53rd gives a
    // value from 0 up to but not including 1, with a full-length mantissa.
    values.push_back(static_cast<double>(state >> 11) / 9007199254740992.0);
  }
  Rows rows;
  for (const double value : values) rows.push_back({value, "row"});
  TestFolder folder;
  const auto path = folder / "doubles.xlsx";
  // The limit of 400 includes the header, so a sheet takes 399 values: 399 + 399 + the remaining
  // 206 or 207 make the three sheets expected below.
  auto written = write_book(path, {{"d", "double precision"}, {"t", "text"}}, rows, 400);
  ASSERT_TRUE(written) << written.error().message;
  const json book = exceljs_book(path);
  ASSERT_EQ(book["sheets"].size(), 3U);
  std::vector<double> excel;
  for (const json& sheet : book["sheets"])
    for (std::size_t row = 1; row < sheet["rows"].size(); ++row)
      excel.push_back(sheet["rows"][row][0][1].get<double>());
  ASSERT_EQ(excel.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Exact equality on purpose: a tolerance would hide a lost last digit.
    EXPECT_EQ(excel[i], values[i]) << "exceljs, row " << i;
    // -0.0 == 0.0 holds, so the comparison above can't notice a lost minus sign.
    EXPECT_EQ(std::signbit(excel[i]), std::signbit(values[i])) << "exceljs, row " << i;
  }
}

// NaN and infinities, as numbers or as the drivers' texts, are text cells,
// and the writer names each column that held one.
TEST(XlsxExportWriter, NumbersNoCellHoldsAreTextWithAWarning) {
  const double infinity = std::numeric_limits<double>::infinity();
  // Column c holds plain integers and must stay out of the warnings. The last row has finite
  // values: "1e308" becomes text merely because of its exponent, and "2.5" becomes a number
  // although earlier cells of its column were text.
  const Rows rows{{1.5, "NaN", 2}, {infinity, "inf", 3}, {-infinity, "-inf", 4}, {"1e308", "2.5", 5}};
  TestFolder folder;
  const auto path = folder / "odd.xlsx";
  auto writer = XlsxExportWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"a", "double precision"}, {"b", "float8"}, {"c", "integer"}}));
  for (const auto& row : rows) ASSERT_TRUE((*writer)->write_row(row));
  ASSERT_TRUE((*writer)->finish());
  // One warning per column, in column order, however many cells were affected: column b had three.
  // The warnings are asked for after finish, so the writer must still be alive here.
  EXPECT_EQ((*writer)->warnings(),
            (std::vector<std::string>{
                "column a: NaN and infinities have no number cell in Excel; they were written as text",
                "column b: NaN and infinities have no number cell in Excel; they were written as text"}));
  const json read = exceljs_book(path)["sheets"][0]["rows"];
  // Both sources end in one spelling: the double infinity and the text "inf" are each read back as
  // "Infinity".
  EXPECT_EQ(read[2][0], text("Infinity"));
  EXPECT_EQ(read[3][0], text("-Infinity"));
  EXPECT_EQ(read[1][1], text("NaN"));
  EXPECT_EQ(read[2][1], text("Infinity"));
  EXPECT_EQ(read[3][1], text("-Infinity"));
  EXPECT_EQ(read[4][0], text("1e308"));
  EXPECT_EQ(read[4][1], number(2.5));
}

// Tests the parser alone, and only whether it accepts a text, not the fields it fills. A six-digit
// fraction is accepted here, though TypedCells shows that such a value with nonzero microseconds
// stays a text cell. A blank before the offset is taken after a space-separated time but refused
// after a "T"; hour 24, a lone hour and a half-hour offset are refused too.
TEST(XlsxExportWriter, ReadsDateTimesOnlyWithoutShift) {
  struct Case {
    const char* text;
    bool date_time;
  };
  for (const Case& c : std::vector<Case>{{"2024-01-02 03:04:05.123456", true},
                                         {"2024-01-02T03:04:05+0000", true},
                                         {"2024-01-02 03:04:05 +00:00", true},
                                         {"2024-01-02 03:04:05-00", true},
                                         {"2024-01-02T03:04:05 +00:00", false},
                                         {"2024-01-02 03:04:05+00:30", false},
                                         {"2024-01-02 24:00", false},
                                         {"2024-01-02 03", false},
                                         {"2024-13-02", false},
                                         {"2024-01-02ZZ", false}}) {
    EXPECT_EQ(read_cell_date_time(c.text).has_value(), c.date_time) << c.text;
  }
}

TEST(XlsxExportWriter, FullSheetContinuesOnAnotherWithItsHeader) {
  TestFolder folder;
  // Three rows a sheet leave room for two data rows under the header, so five rows split into 2, 2
  // and 1.
  auto written = write_book(folder / "book.xlsx", {{"id", "integer"}}, {{1}, {2}, {3}, {4}, {5}}, 3);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 5U);
  const json book = exceljs_book(folder / "book.xlsx");
  expect_header_style(book);
  std::vector<json> sheets;
  for (const json& sheet : book["sheets"]) sheets.push_back({sheet["name"], sheet["rows"]});
  // Comparing the whole structure at once pins the sheet names, their order, the repeated header
  // and that no row is lost or doubled at a sheet's end.
  EXPECT_EQ(json(sheets), json::parse(R"([
    ["Sheet1", [[["string","id"]], [["number",1]], [["number",2]]]],
    ["Sheet2", [[["string","id"]], [["number",3]], [["number",4]]]],
    ["Sheet3", [[["string","id"]], [["number",5]]]]
  ])"));
}

// With no write_row call between begin and finish the result must still be a workbook with its
// header, not an error or a book without sheets.
TEST(XlsxExportWriter, ZeroRowsGiveTheHeaderSheet) {
  TestFolder folder;
  auto written = write_book(folder / "book.xlsx", {{"a", "text"}, {"b", "int"}}, {});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 0U);
  const json book = exceljs_book(folder / "book.xlsx");
  expect_header_style(book);
  ASSERT_EQ(book["sheets"].size(), 1U);
  EXPECT_EQ(book["sheets"][0]["rows"], json::array({json::array({text("a"), text("b")})}));
}

TEST(XlsxExportWriter, ColumnLimitAndLongTexts) {
  TestFolder folder;
  // One column over the limit, 16,385, so that removing a single one below gives the widest table
  // accepted.
  std::vector<ColumnBrief> columns(kXlsxMaxColumns + 1, ColumnBrief{"c", "text"});
  auto refused = write_book(folder / "wide.xlsx", columns, {{1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kXlsxTooManyColumns);
  // write_book has already destroyed the writer, so this also shows that a refused export leaves
  // no temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  columns.pop_back();
  // A row longer than the sheet's width loses its tail; the text is cut
  // after its 32,767th character, a two-byte one.
  std::vector<json> row(kXlsxMaxColumns + 2, 1);
  // The two-byte character is the 32,767th character but ends at byte 32,768: a limit counted in
  // bytes would cut through its middle.
  row[0] = std::string(kXlsxMaxTextChars - 1, 'x') + "\xC3\xA9" + "tail";
  auto accepted = write_book(folder / "wide.xlsx", columns, {row});
  ASSERT_TRUE(accepted) << accepted.error().message;
  const json book = exceljs_book(folder / "wide.xlsx");
  ASSERT_EQ(book["sheets"].size(), 1U);
  const json& rows = book["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].size(), kXlsxMaxColumns);
  EXPECT_EQ(rows[1].size(), kXlsxMaxColumns);
  EXPECT_EQ(rows[1][0], text(std::string(kXlsxMaxTextChars - 1, 'x') + "\xC3\xA9"));
  // The last column still has its value, so just the two surplus entries of the row were dropped.
  EXPECT_EQ(rows[1][kXlsxMaxColumns - 1], number(1));
}

// Repeats a whole UTF-8 sequence; the string constructor taking a count can repeat only a single
// byte.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t at = 0; at < count; ++at) out += piece;
  return out;
}

// Excel holds 32,767 characters a cell, counted as UTF-16 units: a longer text is cut there, never inside a
// character, and the export names each column and how many of its texts were cut.
TEST(XlsxExportWriter, LongTextsAreCutByCharactersAndSaid) {
  struct Case {
    const char* what;
    std::string value;
    std::string read;  // as exceljs reads the cell
  };
  // The four-byte character takes two UTF-16 units, so 16,383 of them fill 32,766 and one more
  // would need 32,768: the cut stops one unit short of the limit. The last case is 65,534 bytes
  // long yet exactly at the limit, so it must come back whole.
  const std::vector<Case> cases = {
      {"40,000 two-byte characters", repeated("\xD0\xB6", 40000), repeated("\xD0\xB6", kXlsxMaxTextChars)},
      {"three-byte characters", repeated("\xE6\x97\xA5", 33000), repeated("\xE6\x97\xA5", kXlsxMaxTextChars)},
      {"a pair is never split", repeated("\xF0\x9F\x90\xA2", 20000), repeated("\xF0\x9F\x90\xA2", 16383)},
      {"32,767 characters stay whole", repeated("\xC3\xA9", kXlsxMaxTextChars),
       repeated("\xC3\xA9", kXlsxMaxTextChars)},
  };
  TestFolder folder;
  auto writer = XlsxExportWriter::create(folder / "long.xlsx");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"body", "text"}, {"other", "text"}}));
  for (const Case& item : cases) ASSERT_TRUE((*writer)->write_row({item.value, item.value}));
  ASSERT_TRUE((*writer)->finish());
  // Three of the four texts exceed the limit, and each column counts its own cuts, so the notes
  // say 3 twice rather than 6.
  EXPECT_EQ((*writer)->warnings(),
            (std::vector<std::string>{
                "column body: 3 texts longer than Excel's 32,767 characters a cell were cut to that length",
                "column other: 3 texts longer than Excel's 32,767 characters a cell were cut to that length"}));
  const json book = exceljs_book(folder / "long.xlsx");
  ASSERT_EQ(book["sheets"].size(), 1U);
  const json& rows = book["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), cases.size() + 1);
  for (std::size_t at = 0; at < cases.size(); ++at) {
    EXPECT_EQ(rows[at + 1][0], text(cases[at].read)) << cases[at].what;
    EXPECT_EQ(rows[at + 1][1], text(cases[at].read)) << cases[at].what;
  }
}

TEST(XlsxExportWriter, TargetChangesOnlyAtFinish) {
  TestFolder folder;
  const std::filesystem::path target = folder / "book.xlsx";
  {
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the writer is created.
    std::ofstream(target) << "before";
    auto writer = XlsxExportWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin({{"a", "text"}}));
    ASSERT_TRUE((*writer)->write_row({"x"}));
    // Dropped without finish: the old file stays and nothing is left beside it.
  }
  EXPECT_EQ(atomic_file::testing_support::read_bytes(target), "before");
  // Counts the folder's entries: only the target itself may be left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  auto writer = XlsxExportWriter::create(target);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"a", "text"}}));
  ASSERT_TRUE((*writer)->write_row({"x"}));
  // Rows already written must not show in the target before finish.
  EXPECT_EQ(atomic_file::testing_support::read_bytes(target), "before");
  auto finished = (*writer)->finish();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(exceljs_book(target)["sheets"][0]["rows"].size(), 2U);
  // After a successful finish the temporary file has become the target, so again a single entry
  // remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(XlsxExportWriter, SaveFailureIsWorded) {
  TestFolder folder;
  // The parent folder doesn't exist, yet create and begin succeed: the failure is reported only by
  // finish, so a caller has to check that result.
  auto writer = XlsxExportWriter::create(folder / "missing" / "book.xlsx");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"a", "text"}}));
  auto finished = (*writer)->finish();
  ASSERT_FALSE(finished);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(finished.error().message.rfind(kXlsxSaveFailed, 0), 0u) << finished.error().message;
}

}  // namespace
}  // namespace pelmar

#include "impexp/write/xlsx_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "impexp/read/row_source.hpp"
#include "impexp/read/xlsx_reader.hpp"

namespace pelmar {
namespace {

using atomic_file::testing_support::TestFolder;
using nlohmann::json;
using Rows = std::vector<std::vector<json>>;

struct Sheet {
  std::vector<std::string> columns;
  std::vector<ImportRow> rows;
};

Result<std::uint64_t> write_book(const std::filesystem::path& path, const std::vector<ColumnBrief>& columns,
                                 const Rows& rows, std::uint32_t rows_per_sheet = kXlsxRowsPerSheet) {
  auto writer = XlsxExportWriter::create(path, rows_per_sheet);
  if (!writer) return fail(std::move(writer).error());
  if (auto begun = (*writer)->begin(columns); !begun) return fail(std::move(begun).error());
  for (const auto& row : rows)
    if (auto written = (*writer)->write_row(row); !written) return fail(std::move(written).error());
  return (*writer)->finish();
}

Sheet read_sheet(const std::filesystem::path& path, std::optional<std::string> name = std::nullopt) {
  ReadOptions options;
  options.limits.max_columns = kXlsxMaxColumns;
  options.sheet = std::move(name);
  options.empty_is_null = false;
  Sheet sheet;
  auto source = read_import_rows(path, options);
  EXPECT_TRUE(source) << (source ? "" : source.error().message);
  if (!source) return sheet;
  sheet.columns = (*source)->columns();
  for (;;) {
    auto batch = (*source)->next_batch(1000);
    EXPECT_TRUE(batch) << (batch ? "" : batch.error().message);
    if (!batch || batch->empty()) break;
    for (auto& row : *batch) sheet.rows.push_back(std::move(row));
  }
  return sheet;
}

std::string kind_and_text(const ImportValue& value) {
  return std::visit(
      [](const auto& cell) -> std::string {
        using T = std::decay_t<decltype(cell)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "null";
        else if constexpr (std::is_same_v<T, std::string>)
          return "text " + cell;
        else if constexpr (std::is_same_v<T, bool>)
          return cell ? "bool true" : "bool false";
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return "number " + json(cell).dump();
        else
          return "bytes";
      },
      value);
}

// Cell kinds follow the value first; the column's type decides only for strings.
TEST(XlsxExportWriter, TypedCells) {
  const std::vector<ColumnBrief> columns{
      {"n", "numeric"}, {"d", "date"}, {"ts", "timestamp"}, {"t", "text"}, {"case", "text"}};
  struct Case {
    const char* what;
    std::size_t column;
    json value;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"15-digit integer string", 0, "123456789012345", "number 123456789012345"},
      {"16-digit integer string stays text", 0, "1234567890123456", "text 1234567890123456"},
      {"zeros beyond 15 digits don't count", 0, " 000123.4500000000000000 ", "number 123.45"},
      {"signed decimal", 0, "-0.5", "number -0.5"},
      {"exponent is no plain decimal", 0, "1e5", "text 1e5"},
      {"boolean in a numeric column", 0, true, "bool true"},
      {"number in a text column", 3, 2.5, "number 2.5"},
      {"string in a text column", 3, "42", "text 42"},
      {"null writes no cell", 3, json(), "null"},
      {"object as compact JSON", 3, json{{"a", 1}}, "text {\"a\":1}"},
      {"date", 1, "2024-02-29", "text 2024-02-29"},
      {"date with a time stays text", 1, "2024-02-29 10:00:00", "text 2024-02-29 10:00:00"},
      {"no calendar day stays text", 1, "2023-02-29", "text 2023-02-29"},
      {"date-time", 2, "2024-03-01 13:45:10", "text 2024-03-01 13:45:10"},
      {"zero offset", 2, "2024-03-01 13:45:10+00", "text 2024-03-01 13:45:10"},
      {"other offset stays text", 2, "2024-03-01 13:45:10+02", "text 2024-03-01 13:45:10+02"},
      {"Z", 2, "2024-03-01T13:45:10.250Z", "text 2024-03-01 13:45:10.250"},
      {"bare date is midnight", 2, "2024-03-01", "text 2024-03-01"},
      {"minutes only", 2, "2024-03-01T08:05", "text 2024-03-01 08:05:00"},
  };
  Rows rows;
  for (const Case& c : cases) {
    std::vector<json> row(columns.size());
    row[c.column] = c.value;
    row.back() = c.what;  // keeps the row of a lone null
    rows.push_back(row);
  }
  TestFolder folder;
  auto written = write_book(folder / "book.xlsx", columns, rows);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, cases.size());
  const Sheet sheet = read_sheet(folder / "book.xlsx");
  EXPECT_EQ(sheet.columns, (std::vector<std::string>{"n", "d", "ts", "t", "case"}));
  ASSERT_EQ(sheet.rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ImportRow& row = sheet.rows[i];
    ASSERT_EQ(row.size(), columns.size());
    EXPECT_EQ(kind_and_text(row.back()), std::string("text ") + cases[i].what);
    EXPECT_EQ(kind_and_text(row[cases[i].column]), cases[i].read) << cases[i].what;
  }
}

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
  const std::vector<ColumnBrief> columns{{"id", "integer"}};
  auto written = write_book(folder / "book.xlsx", columns, {{1}, {2}, {3}, {4}, {5}}, 3);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 5u);
  auto sheets = list_workbook_sheets(folder / "book.xlsx", ReadLimits{});
  ASSERT_TRUE(sheets) << sheets.error().message;
  EXPECT_EQ(*sheets, (std::vector<std::string>{"Sheet1", "Sheet2", "Sheet3"}));
  const Sheet third = read_sheet(folder / "book.xlsx", "Sheet3");
  EXPECT_EQ(third.columns, std::vector<std::string>{"id"});
  ASSERT_EQ(third.rows.size(), 1u);
  EXPECT_EQ(kind_and_text(third.rows[0][0]), "number 5");
}

TEST(XlsxExportWriter, ZeroRowsGiveTheHeaderSheet) {
  TestFolder folder;
  auto written = write_book(folder / "book.xlsx", {{"a", "text"}, {"b", "int"}}, {});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 0u);
  const Sheet sheet = read_sheet(folder / "book.xlsx");
  EXPECT_EQ(sheet.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sheet.rows.empty());
}

TEST(XlsxExportWriter, ColumnLimitAndLongTexts) {
  TestFolder folder;
  std::vector<ColumnBrief> columns(kXlsxMaxColumns + 1, ColumnBrief{"c", "text"});
  auto refused = write_book(folder / "wide.xlsx", columns, {{1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kXlsxTooManyColumns);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  columns.pop_back();
  // A row longer than the sheet's width loses its tail; the text is cut
  // before the two-byte character that would cross 32,767 bytes.
  std::vector<json> row(kXlsxMaxColumns + 2, 1);
  row[0] = std::string(kXlsxMaxTextBytes - 1, 'x') + "\xC3\xA9" + "tail";
  auto accepted = write_book(folder / "wide.xlsx", columns, {row});
  ASSERT_TRUE(accepted) << accepted.error().message;
  const Sheet sheet = read_sheet(folder / "wide.xlsx");
  ASSERT_EQ(sheet.rows.size(), 1u);
  EXPECT_EQ(sheet.rows[0].size(), kXlsxMaxColumns);
  EXPECT_EQ(kind_and_text(sheet.rows[0][0]), "text " + std::string(kXlsxMaxTextBytes - 1, 'x'));
}

TEST(XlsxExportWriter, TargetChangesOnlyAtFinish) {
  TestFolder folder;
  const std::filesystem::path target = folder / "book.xlsx";
  {
    std::ofstream(target) << "before";
    auto writer = XlsxExportWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin({{"a", "text"}}));
    ASSERT_TRUE((*writer)->write_row({"x"}));
    // Dropped without finish: the old file stays and nothing is left beside it.
  }
  EXPECT_EQ(atomic_file::testing_support::read_bytes(target), "before");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  auto writer = XlsxExportWriter::create(target);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"a", "text"}}));
  ASSERT_TRUE((*writer)->write_row({"x"}));
  EXPECT_EQ(atomic_file::testing_support::read_bytes(target), "before");
  auto finished = (*writer)->finish();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(read_sheet(target).rows.size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(XlsxExportWriter, SaveFailureIsWorded) {
  TestFolder folder;
  auto writer = XlsxExportWriter::create(folder / "missing" / "book.xlsx");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"a", "text"}}));
  auto finished = (*writer)->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message.rfind(kXlsxSaveFailed, 0), 0u) << finished.error().message;
}

}  // namespace
}  // namespace pelmar

/*
 * Checks the store's two limits and its lookups, then the files written from a book. The store
 * tests use rowless books where only the count matters, and a book with one very long text where
 * bytes matter. The writing tests read the workbook back as JSON and compare names, cell types and
 * notes, and they also cover failures before and during the writing.
 */
#include "ai/spreadsheet/kept_books.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "atomic_file/test_folder.hpp"
#include "support/readback.hpp"

namespace pelmar {
namespace {

using atomic_file::testing_support::TestFolder;
using Json = nlohmann::json;
using readback::exceljs_book;

// The first sheet mixes values that fit their column with ones that need a decision: a
// 40,000-character text, the number 12 as text, a text that is no date, and a null. The second has
// a column but no rows.
Book two_sheet_book() {
  Book book;
  book.title = "Sales";
  BookSheet numbers{"Numbers", {{"n", "integer"}, {"day", "date"}, {"note", "text"}}, {}, "SELECT 1", false};
  numbers.rows.push_back({1, "2026-01-02", std::string(40000, 'x')});
  numbers.rows.push_back({"12", "not a day", nullptr});
  book.sheets.push_back(std::move(numbers));
  book.sheets.push_back(BookSheet{"Empty", {{"a", ""}}, {}, std::nullopt, false});
  return book;
}

TEST(KeptBooks, KeepsTwelveAndMatchesIdsExactly) {
  KeptBooks books;
  // These books have no sheets and weigh 0 bytes, so the drop of the first comes from the count
  // limit alone.
  for (int index = 1; index <= 13; ++index) books.keep_book("id-" + std::to_string(index), Book{"t", {}});
  EXPECT_EQ(books.find_kept_book("id-1"), nullptr);
  for (int index = 2; index <= 13; ++index) EXPECT_NE(books.find_kept_book("id-" + std::to_string(index)), nullptr);
  EXPECT_EQ(books.find_kept_book("ID-2"), nullptr);
  EXPECT_EQ(books.find_kept_book(" id-2"), nullptr);
}

TEST(KeptBooks, PassingTheByteBudgetDropsTheOldestButNeverTheNewest) {
  // With a budget of exactly two books, the third brings the sum to three and "a" goes. The
  // remaining two equal the budget, which is not over it, so "b" stays.
  const std::size_t one = book_bytes(two_sheet_book());
  ASSERT_GT(one, 40000U);
  KeptBooks books(2 * one);
  for (const char* id : {"a", "b", "c"}) books.keep_book(id, two_sheet_book());
  EXPECT_EQ(books.find_kept_book("a"), nullptr);
  EXPECT_NE(books.find_kept_book("b"), nullptr);
  EXPECT_NE(books.find_kept_book("c"), nullptr);
  // Each book alone is over this budget of one byte, so each new one pushes out its predecessor
  // and then stays as the last entry.
  KeptBooks tiny(1);
  tiny.keep_book("alone", two_sheet_book());
  tiny.keep_book("newest", two_sheet_book());
  EXPECT_EQ(tiny.find_kept_book("alone"), nullptr);
  EXPECT_NE(tiny.find_kept_book("newest"), nullptr);
}

TEST(KeptBooks, ALookedUpBookOutlivesItsEntry) {
  KeptBooks books;
  books.keep_book("first", two_sheet_book());
  const std::shared_ptr<const Book> held = books.find_kept_book("first");
  // Twelve more books make 13 entries, one over the limit, so "first" is dropped while `held`
  // still owns its book.
  for (int index = 0; index < 12; ++index) books.keep_book("later-" + std::to_string(index), Book{"t", {}});
  ASSERT_EQ(books.find_kept_book("first"), nullptr);
  TestFolder folder;
  auto written = write_book_file(*held, folder / "late.xlsx");
  ASSERT_TRUE(written) << written.error().message;
  // Both rows come from the first sheet; header rows are not counted.
  EXPECT_EQ(written->rows, 2U);
}

TEST(WriteBookFile, SheetsNamedTypedAndTextsCut) {
  TestFolder folder;
  const Book book = two_sheet_book();
  // The same book is written twice, so the comparison below also shows that writing leaves it
  // unchanged and gives equal content.
  for (const char* name : {"a.xlsx", "b.xlsx"}) {
    auto written = write_book_file(book, folder / name);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->rows, 2U);
    // The cut is on the first sheet: it is still said after the second sheet began.
    EXPECT_EQ(written->warnings, std::vector<std::string>{"sheet “Numbers”, column note: 1 text longer than Excel's "
                                                          "32,767 characters a cell was cut to that length"});
  }
  const Json read = exceljs_book(folder / "a.xlsx");
  EXPECT_EQ(read, exceljs_book(folder / "b.xlsx"));
  ASSERT_EQ(read["sheets"].size(), 2U);
  EXPECT_EQ(read["sheets"][0]["name"], "Numbers");
  EXPECT_EQ(read["sheets"][1]["name"], "Empty");
  const Json& rows = read["sheets"][0]["rows"];
  // The header row plus two data rows.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], Json::parse(R"([["string","n"],["string","day"],["string","note"]])"));
  EXPECT_EQ(rows[1][0], (Json{"number", 1}));
  EXPECT_EQ(rows[1][1], (Json{"date", "2026-01-02T00:00:00.000Z", "yyyy-mm-dd"}));
  EXPECT_EQ(rows[1][2][1].get<std::string>().size(), 32767U);
  // The text "12" becomes a number because its column is an integer one, while "not a day" stays
  // text in the date column.
  EXPECT_EQ(rows[2][0], (Json{"number", 12}));
  EXPECT_EQ(rows[2][1], (Json{"string", "not a day"}));
  EXPECT_EQ(read["sheets"][1]["rows"], Json::parse(R"([[["string","a"]]])"));
}

TEST(WriteBookFile, ABookOfOneSheetSaysItsCutsByColumnAlone) {
  TestFolder folder;
  Book book = two_sheet_book();
  // With one sheet left, the note loses its sheet prefix and starts at the column.
  book.sheets.pop_back();
  auto written = write_book_file(book, folder / "one.xlsx");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->warnings, std::vector<std::string>{"column note: 1 text longer than Excel's 32,767 characters "
                                                        "a cell was cut to that length"});
}

TEST(WriteBookFile, AFailureLeavesNoFile) {
  TestFolder folder;
  // A file where the folder should be: no one, root included, can write there.
  std::ofstream(folder / "plain").put('x');
  const std::filesystem::path unwritable = folder / "plain" / "book.xlsx";
  // The cleanup runs on this path too, and its own error is dropped.
  EXPECT_FALSE(write_book_file(two_sheet_book(), unwritable));
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  // Two sheets of one name: the writer refuses the second, and the file goes.
  Book clash = two_sheet_book();
  clash.sheets[1].name = "Numbers";
  const std::filesystem::path target = folder / "clash.xlsx";
  EXPECT_FALSE(write_book_file(clash, target));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace pelmar

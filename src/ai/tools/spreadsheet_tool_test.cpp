/*
 * Checks create_spreadsheet at two levels: the helpers that name and fill sheets are called
 * directly, and the whole tool is run through call_assistant_tool on a Redis connection, where
 * sheets can only be written and not queried. The fixture fills the store of kept books with
 * sentinels, and a call's effect on it is judged by whether the oldest sentinel is still there.
 * Refusals are compared word for word, because the message is the text the caller gets back.
 */
#include "ai/tools/spreadsheet_tool.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Json = nlohmann::json;

// The fallback is "Sheet3" in each case, so a result of "Sheet3" for "" or "'''" means that
// cleaning left nothing of the request.
TEST(UniqueSheetName, CleansAndNumbersRepeats) {
  // 31 is the longest name allowed. A repeat has to make room for its suffix: " (2)" takes 4
  // characters, so 27 of the letters stay and 27 + 4 is 31 again.
  const std::string thirty_one(31, 'n');
  struct Case {
    std::string requested;
    std::vector<std::string> used;
    std::string name;
  };
  // "DATA" becomes "DATA (3)" because "Data" and "data (2)" both count as taken when ASCII case is
  // ignored. "Ärger" stays as it is beside "ärger", since letters outside ASCII are not folded.
  // "HISTORY" first turns into "HISTORY data", and only then collides with "history data" and gets
  // its number.
  const Case cases[] = {
      {"Sales/2024: Q1?", {}, "Sales 2024 Q1"},
      {"Data", {}, "Data"},
      {"data", {"Data"}, "data (2)"},
      {"", {"Data", "data (2)"}, "Sheet3"},
      {"Sheet3", {"Sheet3"}, "Sheet3 (2)"},
      {"DATA", {"Data", "data (2)"}, "DATA (3)"},
      {thirty_one, {thirty_one}, std::string(27, 'n') + " (2)"},
      {thirty_one + "tail", {}, thirty_one},
      {"history", {}, "history data"},
      {"HISTORY", {"history data"}, "HISTORY data (2)"},
      {"'''", {}, "Sheet3"},
      {" 'Q1' ", {}, "Q1"},
      {"a\tb\x01[c]", {}, "a b c"},
      {"Ärger", {"ärger"}, "Ärger"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(unique_sheet_name(test_case.requested, "Sheet3", test_case.used), test_case.name) << test_case.requested;
  }
}

TEST(ClipOneLine, OneLineOfAtMostNChars) {
  EXPECT_EQ(clip_one_line("  \n ", 120), "");
  // The carriage return, line feed and space between a and b give one space, and the delete
  // character 0x7f counts as a control character too.
  EXPECT_EQ(clip_one_line(" a\r\n b\x7f c ", 120), "a b c");
  EXPECT_EQ(clip_one_line(std::string(200, 'x'), 120), std::string(120, 'x'));
  // The limit counts characters and not bytes: each é takes two bytes in UTF-8, so the result is
  // two characters in four bytes.
  EXPECT_EQ(clip_one_line("ééé", 2), "éé");
}

TEST(BuildWrittenSheet, RowsFitTheHeaders) {
  const std::vector<Json> headers = {"a", "b", "c"};
  struct Case {
    Json row;
    Json cells;
  };
  // A short row is padded with null and a long one loses its extra cells. In an object the cells
  // go by header, so "z" is dropped and the missing "c" becomes null. A nested array or object is
  // kept as its compact JSON text in a single cell.
  const Case cases[] = {
      {Json::array({1, 2}), Json::array({1, 2, nullptr})},
      {Json::array({1, 2, 3, 4}), Json::array({1, 2, 3})},
      {Json{{"b", 2}, {"a", 1}, {"z", 9}}, Json::array({1, 2, nullptr})},
      {Json::array({Json::array({1, 2}), Json{{"k", true}}, "t"}), Json::array({"[1,2]", R"({"k":true})", "t"})},
  };
  for (const Case& test_case : cases) {
    auto sheet = build_written_sheet("S", headers, {test_case.row});
    // ASSERT leaves the test here on a refusal, so the next line never reads a sheet that isn't
    // there.
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(Json(sheet->rows.at(0)), test_case.cells) << test_case.row;
  }
  // Headers need not be strings: a number or null becomes its JSON text, an object gives its
  // "name", an object without one gives an empty header, and a line break turns into a space.
  auto named = build_written_sheet("S", {5, Json{{"name", "Total"}}, Json{{"label", "x"}}, nullptr, "a\nb"}, {});
  ASSERT_TRUE(named);
  std::vector<std::string> names;
  for (const XlsxColumn& column : named->columns) names.push_back(column.name);
  EXPECT_EQ(names, (std::vector<std::string>{"5", "Total", "", "null", "a b"}));
  EXPECT_FALSE(named->sql);

  // Exactly 1000 columns and 5000 rows still pass; the refusals below start at 1001 and 5001.
  EXPECT_TRUE(build_written_sheet("S", std::vector<Json>(1000, "h"), std::vector<Json>(5000, Json::array())));
}

TEST(BuildWrittenSheet, Refusals) {
  struct Case {
    std::vector<Json> columns;
    std::vector<Json> rows;
    std::string message;
  };
  // Rows without headers are refused even though there is data. Row numbers in the messages count
  // from 1, so the bad second element is reported as row 2.
  const Case cases[] = {
      {{}, {Json::array({1})}, "sheet “S”: give `columns` (the headers) with its `rows`, or a `sql` query"},
      {std::vector<Json>(1001, "h"), {}, "sheet “S” has 1001 columns; at most 1000"},
      {{"h"},
       std::vector<Json>(5001, Json::array({1})),
       "sheet “S” has 5001 rows; a sheet you write holds at most 5000 — use `sql` for data from the database"},
      {{"h"}, {Json::array({1}), "text"}, "sheet “S”, row 2: a row is an array of cells"},
      {{"h"}, {Json::array({1}), 7}, "sheet “S”, row 2: a row is an array of cells"},
  };
  for (const Case& test_case : cases) {
    auto sheet = build_written_sheet("S", test_case.columns, test_case.rows);
    ASSERT_FALSE(sheet);
    EXPECT_EQ(sheet.error(), test_case.message);
  }
}

// Gives each test its own store, already filled with twelve books, and a context that points to
// it, so the tests can look into the store after a call.
class SpreadsheetTool : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.connection.engine = Engine::redis;  // no SQL driver: only written sheets
    context_.kept_books = books_;
    // Twelve sentinels: a call that kept anything drops the first.
    for (int index = 0; index < 12; ++index) books_->keep_book("sentinel-" + std::to_string(index), Book{"t", {}});
  }
  // Relies on the store dropping its oldest book when a thirteenth comes in. If the number of
  // books the store holds changes, the number of sentinels in SetUp has to change with it.
  bool kept_nothing() const { return books_->find_kept_book("sentinel-0") != nullptr; }

  std::shared_ptr<KeptBooks> books_ = std::make_shared<KeptBooks>();
  ToolContext context_;
};

TEST_F(SpreadsheetTool, BadInputKeepsNothing) {
  const Json written{{"name", "w"}, {"columns", {"a"}}, {"rows", Json::array({Json::array({1})})}};
  // One sheet more than the ten a file may hold; each of them would be valid by itself.
  Json eleven = Json::array();
  for (int index = 0; index < 11; ++index) eleven.push_back(written);
  // Two good sheets come before the bad one, to show that a late failure discards the whole file
  // and not just its last sheet.
  Json third_fails = Json::array({written, written, Json{{"name", "bad"}, {"columns", std::vector<Json>(1001, "h")}}});
  struct Case {
    Json arguments;
    std::string message;
  };
  // The missing `sheets` is caught by the argument reader, the other cases by the tool itself. SQL
  // of blanks counts as not given, and a sheet without a name is called by its position, "Sheet1",
  // in the message.
  const Case cases[] = {
      {Json{{"title", "t"}}, "invalid arguments: missing field `sheets`"},
      {Json{{"title", "t"}, {"sheets", Json::array()}}, "Give at least one sheet in `sheets`."},
      {Json{{"title", "t"}, {"sheets", eleven}}, "11 sheets; a file holds at most 10"},
      {Json{{"title", "t"}, {"sheets", Json::array({Json{{"name", "q"}, {"sql", "SELECT 1"}}})}},
       "This connection has no SQL: write the sheet's `columns` and `rows` yourself."},
      {Json{{"title", "t"}, {"sheets", Json::array({Json{{"name", "x"}, {"sql", "  "}}})}},
       "sheet “x”: give `sql`, or `columns` and `rows`"},
      {Json{{"title", "t"}, {"sheets", third_fails}}, "sheet “bad” has 1001 columns; at most 1000"},
      {Json{{"title", "t"}, {"sheets", Json::array({Json{{"columns", {"a"}}, {"rows", Json::array({"text"})}}})}},
       "sheet “Sheet1”, row 1: a row is an array of cells"},
  };
  for (const Case& test_case : cases) {
    const ToolCallResult result = call_assistant_tool(context_, "create_spreadsheet", test_case.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, test_case.message);
    // The store is shared by all the cases, so once one of them keeps a book, this check fails for
    // the later ones too; the first failure is the one to look at.
    EXPECT_TRUE(kept_nothing()) << test_case.message;
  }
}

// "steps" repeats "Steps" when case is ignored and becomes "steps (2)". Its blank SQL is passed
// over in favour of its columns, and without rows it is kept as a sheet of 0 rows.
TEST_F(SpreadsheetTool, WrittenSheetsAreKeptUnderTheFileId) {
  const Json arguments{
      {"title", "  Plan\nfor 2026 "},
      {"sheets", Json::array({Json{{"name", "Steps"},
                                   {"columns", {"step", "days"}},
                                   {"rows", Json::array({Json::array({"a", 2}), Json::array({"b", 3})})}},
                              Json{{"name", "steps"}, {"sql", " "}, {"columns", {"x"}}}})}};
  const ToolCallResult result = call_assistant_tool(context_, "create_spreadsheet", arguments);
  ASSERT_FALSE(result.is_error) << result.text;
  // The text holds titles, headers and row counts but no cells; those go to the card in `ui`. The
  // exact comparison works because nlohmann::json writes its keys in sorted order.
  EXPECT_EQ(result.text,
            R"j({"note":"The user sees a preview and saves the .xlsx with the card's Save button.","sheets":[)j"
            R"j({"columns":["step","days"],"name":"Steps","rows":2},{"columns":["x"],"name":"steps (2)","rows":0}],)j"
            R"j("title":"Plan for 2026"})j");
  EXPECT_EQ(result.ui["kind"], "spreadsheet");
  EXPECT_EQ(result.ui["sheets"][0],
            Json::parse(R"({"columns":[{"name":"step","type":""},{"name":"days","type":""}],"name":"Steps",)"
                        R"("rowCount":2,"rows":[["a",2],["b",3]],"sql":null,"truncated":false})"));
  // The file id in the card is the key to the kept book, so what the user saves is found by the id
  // the card was given.
  const auto book = books_->find_kept_book(result.ui["fileId"].get<std::string>());
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->title, "Plan for 2026");
  ASSERT_EQ(book->sheets.size(), 2U);
  EXPECT_EQ(book->sheets[1].name, "steps (2)");
  // Shows that the sentinel check can fail at all: this book was the thirteenth and pushed the
  // first one out.
  EXPECT_FALSE(kept_nothing());
}

// The flag decides whether the model is told of `sql` at all, so a chat without SQL isn't offered
// a field that the tool would refuse.
TEST(SpreadsheetToolDefinition, RedisChatsHaveNoSqlField) {
  EXPECT_TRUE(
      create_spreadsheet_tool(true)["inputSchema"]["properties"]["sheets"]["items"]["properties"].contains("sql"));
  EXPECT_FALSE(
      create_spreadsheet_tool(false)["inputSchema"]["properties"]["sheets"]["items"]["properties"].contains("sql"));
}

}  // namespace
}  // namespace pelmar

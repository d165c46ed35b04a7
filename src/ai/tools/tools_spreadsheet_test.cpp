// create_spreadsheet on the PostgreSQL test server: query sheets beside
// written ones, the masked sample against the unmasked preview, the row cap,
// and the kept workbook saved and read back by exceljs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ai/spreadsheet/kept_books.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "atomic_file/test_folder.hpp"
#include "dispatch/task_runtime.hpp"
#include "gate/policy/policy_loading.hpp"
#include "support/readback.hpp"

namespace pelmar::tools_spreadsheet_test {
namespace {

using Json = nlohmann::json;
using tools_testing::must_execute;

class SpreadsheetOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    auto driver = tools_testing::fresh_pg_database(admin_, database_);
    ASSERT_TRUE(driver);
    must_execute(*driver,
                 "CREATE TABLE items (id int, price numeric(10, 2), sold date, at timestamp, note text, secret text)");
    must_execute(*driver,
                 "INSERT INTO items SELECT n, n * 1.5, DATE '2026-01-01' + n, TIMESTAMP '2026-01-01 10:00' + n * "
                 "INTERVAL '1 hour', CASE WHEN n = 1 THEN repeat('é', 20000) ELSE 'note ' || n END, 'S-PLANTED-' || n "
                 "FROM generate_series(1, 25) AS n");
    context_ = tools_testing::test_context(Engine::postgres, driver, runtime_, nullptr);
    context_.connection.assistant.redact = {};
    context_.connection.assistant.data_mode = DataMode::schema_and_numbers;  // texts masked for the model
    context_.kept_books = books_;
  }
  void TearDown() override {
    context_.sql.reset();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  std::string database_ = "pelmar_tools_sheet_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> admin_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<KeptBooks> books_ = std::make_shared<KeptBooks>();
  ToolContext context_;
};

TEST_F(SpreadsheetOnPostgres, QueryAndWrittenSheetsSavedAndReadBack) {
  const Json arguments{
      {"title", "Items"},
      {"sheets", Json::array({Json{{"name", "Items"},
                                   {"sql", "SELECT id, price, sold, at, note, secret FROM items ORDER BY id"},
                                   {"columns", {"ignored"}}},
                              Json{{"name", "items"}, {"sql", "SELECT id FROM items WHERE false"}},
                              Json{{"name", "Plan"},
                                   {"columns", {"step", "when"}},
                                   {"rows", Json::array({Json::array({"check", "2026-02-01"})})}}})}};
  const ToolCallResult result = call_assistant_tool(context_, "create_spreadsheet", arguments);
  ASSERT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(result.text.find("S-PLANTED"), std::string::npos) << result.text;
  const Json model = Json::parse(result.text);
  const Json& items = model["sheets"][0];
  EXPECT_EQ(items["rows"], 25);
  EXPECT_EQ(items["columns"], (Json{"id", "price", "sold", "at", "note", "secret"}));
  ASSERT_EQ(items["sample"].size(), 3U);
  EXPECT_EQ(items["sample"][0][5], "‹redacted›");
  EXPECT_EQ(items["sample"][0][4], "‹redacted›");
  EXPECT_EQ(items["sample"][2][1], "4.50");  // a number stays
  EXPECT_TRUE(items.contains("redacted"));
  EXPECT_EQ(model["sheets"][1],
            (Json{{"columns", {"id"}}, {"name", "items (2)"}, {"rows", 0}, {"sample", Json::array()}}));
  EXPECT_EQ(model["sheets"][2]["rows"], 1);

  const Json& panel = result.ui["sheets"][0];
  EXPECT_EQ(panel["rows"].size(), 20U);
  EXPECT_EQ(panel["rowCount"], 25);
  EXPECT_EQ(panel["rows"][0][5], "S-PLANTED-1");
  EXPECT_EQ(panel["rows"][0][4].get<std::string>().size(), 40000U);  // whole in the preview
  EXPECT_EQ(panel["columns"][2], (Json{{"name", "sold"}, {"type", "DATE"}}));

  const auto book = books_->find_kept_book(result.ui["fileId"].get<std::string>());
  ASSERT_NE(book, nullptr);
  atomic_file::testing_support::TestFolder folder;
  auto written = write_book_file(*book, folder / "items.xlsx");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->rows, 26U);
  EXPECT_EQ(written->warnings, std::vector<std::string>());
  const Json read = readback::exceljs_book(folder / "items.xlsx");
  ASSERT_TRUE(read.is_object());
  ASSERT_EQ(read["sheets"].size(), 3U);
  EXPECT_EQ(read["sheets"][1]["name"], "items (2)");
  const Json& rows = read["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), 26U);
  EXPECT_EQ(rows[1][0], (Json{"number", 1}));
  EXPECT_EQ(rows[1][1], (Json{"number", 1.5}));
  EXPECT_EQ(rows[1][2], (Json{"date", "2026-01-02T00:00:00.000Z", "yyyy-mm-dd"}));
  EXPECT_EQ(rows[1][3], (Json{"date", "2026-01-01T11:00:00.000Z", "yyyy-mm-dd hh:mm:ss"}));
  EXPECT_EQ(rows[1][4][1].get<std::string>().size(), 40000U);  // 20,000 characters: under Excel's cell limit
  EXPECT_EQ(rows[1][5], (Json{"string", "S-PLANTED-1"}));
  EXPECT_EQ(rows[25][0], (Json{"number", 25}));
  EXPECT_EQ(read["sheets"][1]["rows"].size(), 1U);
  EXPECT_EQ(read["sheets"][2]["rows"][1], Json::parse(R"([["string","check"],["string","2026-02-01"]])"));
}

// 40,000 ASCII characters pass Excel's 32,767: the answer says so by column before the save, and the save again.
TEST_F(SpreadsheetOnPostgres, TextsPastACellsLengthAreSaidBySheetAndColumn) {
  const Json arguments{
      {"title", "Long"},
      {"sheets", Json::array({Json{{"name", "Query"},
                                   {"sql",
                                    "SELECT n AS id, repeat('x', 40000) AS long_note, 'short' AS brief "
                                    "FROM generate_series(1, 2) AS n"}},
                              Json{{"name", "Written"},
                                   {"columns", {"step", "body"}},
                                   {"rows", Json::array({Json::array({"one", std::string(40000, 'z')}),
                                                         Json::array({"two", std::string(32767, 'z')})})}}})}};
  const ToolCallResult result = call_assistant_tool(context_, "create_spreadsheet", arguments);
  ASSERT_FALSE(result.is_error) << result.text;
  const Json model = Json::parse(result.text);
  EXPECT_EQ(model["sheets"][0]["notes"],
            Json::array({"column long_note: 2 texts longer than Excel's 32,767 characters a cell were cut to that "
                         "length"}));
  EXPECT_EQ(model["sheets"][1]["notes"],
            Json::array({"column body: 1 text longer than Excel's 32,767 characters a cell was cut to that length"}));

  const auto book = books_->find_kept_book(result.ui["fileId"].get<std::string>());
  ASSERT_NE(book, nullptr);
  atomic_file::testing_support::TestFolder folder;
  auto written = write_book_file(*book, folder / "long.xlsx");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->warnings,
            (std::vector<std::string>{
                "sheet “Query”, column long_note: 2 texts longer than Excel's 32,767 characters a cell were cut to "
                "that length",
                "sheet “Written”, column body: 1 text longer than Excel's 32,767 characters a cell was cut to that "
                "length"}));
  const Json read = readback::exceljs_book(folder / "long.xlsx");
  ASSERT_EQ(read["sheets"].size(), 2U);
  EXPECT_EQ(read["sheets"][0]["rows"][1][1][1].get<std::string>(), std::string(32767, 'x'));
  EXPECT_EQ(read["sheets"][1]["rows"][1][1][1].get<std::string>(), std::string(32767, 'z'));
}

TEST_F(SpreadsheetOnPostgres, AQueryPastTheCapIsCutWithAWarning) {
  const ToolCallResult result = call_assistant_tool(
      context_, "create_spreadsheet",
      Json{{"title", "Big"},
           {"sheets", Json::array({Json{{"name", "n"}, {"sql", "SELECT generate_series(1, 100001)"}}})}});
  ASSERT_FALSE(result.is_error) << result.text;
  const Json model = Json::parse(result.text);
  EXPECT_EQ(model["sheets"][0]["rows"], 100000);
  EXPECT_EQ(model["sheets"][0]["warning"],
            "the query has more than 100000 rows; the sheet holds the first 100000. Filter or aggregate in SQL, or "
            "tell the user to export the full result from the grid.");
  EXPECT_EQ(result.ui["sheets"][0]["truncated"], true);
}

TEST_F(SpreadsheetOnPostgres, AFailingQuerySheetKeepsNothing) {
  for (int index = 0; index < 12; ++index) books_->keep_book("sentinel-" + std::to_string(index), Book{"t", {}});
  const Json written{{"name", "w"}, {"columns", {"a"}}};
  const ToolCallResult result = call_assistant_tool(
      context_, "create_spreadsheet",
      Json{{"title", "t"},
           {"sheets", Json::array({written, written, Json{{"name", "q"}, {"sql", "DELETE FROM items"}}})}});
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.text.starts_with("sheet “q”: ")) << result.text;
  EXPECT_NE(books_->find_kept_book("sentinel-0"), nullptr);
}

}  // namespace
}  // namespace pelmar::tools_spreadsheet_test

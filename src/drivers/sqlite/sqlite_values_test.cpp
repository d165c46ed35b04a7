/*
 * Checks value reading, type names, event streaming and parameter binding against a real in-memory
 * SQLite database. Most tests go through a session of the driver, so they cover the path from SQL
 * text to streamed events and not only the conversion functions. The type name test calls its
 * function directly and needs no database. Within a test the statements share one session, so
 * later expectations depend on the rows earlier ones left behind.
 */
#include "drivers/sqlite/sqlite_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/sqlite/sqlite_session.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar {
namespace {

using namespace sqlite_testing;
using nlohmann::json;

class SqliteValues : public ::testing::Test {
 protected:
  // The fatal assertions end the set-up before a null driver or session is dereferenced; the test
  // body is then skipped.
  void SetUp() override {
    driver_ = connect_driver(":memory:");
    ASSERT_TRUE(driver_);
    session_ = open_session(*driver_);
    ASSERT_TRUE(session_);
  }

  std::unique_ptr<SqlDriver> driver_;
  // Declared after the driver, so it is destroyed first, while the driver still exists.
  std::unique_ptr<SqlSession> session_;
};

TEST_F(SqliteValues, EachValueIsReadByItsStorageClass) {
  must_run(*session_, "CREATE TABLE typed (flag BOOLEAN, amount NUMERIC, born DATE)");
  // Numeric affinity can't turn '12.50x' into a number, so the cell stays text in a NUMERIC
  // column. The other two columns hold plain integers whatever their declared types suggest.
  must_run(*session_, "INSERT INTO typed VALUES (1, '12.50x', 19000)");
  struct Case {
    std::string sql;
    json expected;
  };
  // The integer pairs straddle 2^53 = 9007199254740992, the last value expected as a JSON number;
  // one more comes back as text. 1e999 overflows a double and becomes infinity. The bytes 00 ff 10
  // split into the six-bit groups 0, 15, 60 and 16, which base64 writes as "AP8Q".
  const std::vector<Case> cases = {
      {"SELECT NULL", nullptr},
      {"SELECT 42", 42},
      {"SELECT -7", -7},
      {"SELECT 9007199254740992", 9007199254740992},
      {"SELECT 9007199254740993", "9007199254740993"},
      {"SELECT -9007199254740993", "-9007199254740993"},
      {"SELECT -9223372036854775808", "-9223372036854775808"},
      {"SELECT 0.5", 0.5},
      {"SELECT 1e999", "inf"},
      {"SELECT -1e999", "-inf"},
      {"SELECT 'héllo'", "héllo"},
      {"SELECT x''", ""},
      {"SELECT CAST('abc' AS BLOB)", "YWJj"},
      {"SELECT x'00ff10'", "AP8Q"},
      {"SELECT CAST(x'ff' AS TEXT)", "/w=="},
      {"SELECT flag FROM typed", 1},
      {"SELECT amount FROM typed", "12.50x"},
      {"SELECT born FROM typed", 19000},
  };
  for (const Case& value_case : cases) {
    const RowsPage page = must_query(*session_, value_case.sql);
    ASSERT_EQ(page.rows.size(), 1U) << value_case.sql;
    EXPECT_EQ(page.rows[0][0], value_case.expected) << value_case.sql;
  }
}

TEST(SqliteTypeNames, DeclaredTypesMapToTheClosedList) {
  // The mixed-case entries show that case is ignored. "POINT" is INTEGER because it contains
  // "int", while DECIMAL and NUMERIC contain none of the known fragments.
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {nullptr, "NULL"},         {"", "NULL"},
      {"int4", "INTEGER"},       {"INT8", "INTEGER"},
      {"BIGINT", "INTEGER"},     {"bool", "BOOLEAN"},
      {"Boolean", "BOOLEAN"},    {"date", "DATE"},
      {"TIME", "TIME"},          {"datetime", "DATETIME"},
      {"timestamp", "DATETIME"}, {"VARCHAR(20)", "TEXT"},
      {"CLOB", "TEXT"},          {"text", "TEXT"},
      {"BLOB", "BLOB"},          {"REAL", "REAL"},
      {"FLOAT", "REAL"},         {"DOUBLE PRECISION", "REAL"},
      {"DECIMAL(10,2)", "NULL"}, {"NUMERIC", "NULL"},
      {"timestamptz", "NULL"},   {"POINT", "INTEGER"},
  };
  for (const auto& [declared, expected] : cases) {
    EXPECT_EQ(sqlite_type_name(declared), expected) << (declared ? declared : "(none)");
  }
}

TEST_F(SqliteValues, PreparedColumnsShowMappedTypesAndTableInfoTheDeclaredOnes) {
  must_run(*session_, "CREATE TABLE people (name VARCHAR(20), price DECIMAL(10,2), seen)");
  const RowsPage selected = must_query(*session_, "SELECT name, price, seen, 1 AS a FROM people");
  EXPECT_EQ(selected.columns,
            (std::vector<ColumnBrief>{{"name", "TEXT"}, {"price", "NULL"}, {"seen", "NULL"}, {"a", "NULL"}}));

  const RowsPage info = must_query(*session_, "PRAGMA table_info(people)");
  EXPECT_EQ(sqlite_table_info_columns(info.rows),
            (std::vector<ColumnBrief>{{"name", "VARCHAR(20)"}, {"price", "DECIMAL(10,2)"}, {"seen", ""}}));
}

// ------------------------------------------------------------ the stream --

std::vector<std::size_t> row_batch_sizes(const std::vector<ResultEvent>& events) {
  std::vector<std::size_t> sizes;
  for (const ResultEvent& event : events) {
    // Other kinds of event are passed over, so the sizes keep the order in which batches were
    // sent.
    if (const auto* rows = std::get_if<ResultEvent::Rows>(&event.value)) sizes.push_back(rows->rows.size());
  }
  return sizes;
}

// One Columns event opens each result set, so this counts the result sets of a run.
std::size_t column_lists(const std::vector<ResultEvent>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const ResultEvent& event) {
    return std::holds_alternative<ResultEvent::Columns>(event.value);
  }));
}

TEST_F(SqliteValues, RunsStreamColumnsBatchesAndOneDone) {
  must_run(*session_, "CREATE TABLE numbers (n INTEGER)");
  // Fills the table with 1 to 450, enough for two full batches of 200 and a remainder of 50.
  must_run(*session_,
           "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 450) INSERT INTO numbers SELECT n "
           "FROM c");

  RunOutcome selected = run_text(*session_, "SELECT n FROM numbers");
  ASSERT_TRUE(selected.result);
  EXPECT_EQ(column_lists(selected.events), 1U);
  EXPECT_EQ(row_batch_sizes(selected.events), (std::vector<std::size_t>{200, 200, 50}));
  // Done carries the rows streamed and the rows changed. The second is 0 here although the insert
  // before it wrote 450 rows.
  EXPECT_EQ(selected.events.back(), (ResultEvent{ResultEvent::Done{450, 0}}));

  // A statement without result columns sends neither Columns nor Rows. The values 1 to 5 become 2
  // to 6, so the rows above 400 that are deleted later are untouched.
  RunOutcome updated = run_text(*session_, "UPDATE numbers SET n = n + 1 WHERE n <= 5");
  ASSERT_TRUE(updated.result);
  EXPECT_EQ(updated.events, (std::vector<ResultEvent>{ResultEvent{ResultEvent::Done{0, 5}}}));

  RunOutcome empty = run_text(*session_, "SELECT n AS value FROM numbers WHERE n < 0");
  ASSERT_TRUE(empty.result);
  // An empty result still announces its columns, but no empty batch is sent.
  EXPECT_EQ(empty.events, (std::vector<ResultEvent>{ResultEvent{ResultEvent::Columns{{{"value", "INTEGER"}}}},
                                                    ResultEvent{ResultEvent::Done{0, 0}}}));

  // A SELECT after a write reports no rows changed of its own.
  RunOutcome mixed = run_text(*session_, "DELETE FROM numbers WHERE n > 400; SELECT 1; SELECT 2");
  ASSERT_TRUE(mixed.result);
  EXPECT_EQ(column_lists(mixed.events), 2U);
  // One Done closes the whole text and sums it up: two rows from the two SELECTs, and the 50
  // deleted rows 401 to 450.
  EXPECT_EQ(mixed.events.back(), (ResultEvent{ResultEvent::Done{2, 50}}));
}

TEST_F(SqliteValues, AnErrorInALaterStatementKeepsWhatWasSent) {
  RunOutcome outcome = run_text(*session_, "SELECT 1; SELEC 2");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::queryError);
  EXPECT_EQ(outcome.result.error().message, "near \"SELEC\": syntax error");
  ASSERT_TRUE(outcome.result.error().db);
  // SQLite's general error code, SQLITE_ERROR, is 1 and is carried as text.
  EXPECT_EQ(outcome.result.error().db->code, "1");
  EXPECT_EQ(column_lists(outcome.events), 1U);
  // The first SELECT's events remain, but a failed run never ends with Done.
  EXPECT_FALSE(std::holds_alternative<ResultEvent::Done>(outcome.events.back().value));
}

TEST_F(SqliteValues, ParametersAreBoundByTheirKinds) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  // JSON is bound as its text, true as the integer 1, and dates as ISO text. The timestamp's 30250
  // milliseconds are 30 seconds and 250 thousandths, hence "10:20:30.250".
  const std::vector<ParamValue> params = {
      ParamValue{ParamJson{R"({"a":1})"}},
      ParamValue{ParamNull{}},
      ParamValue{std::string("text")},
      ParamValue{std::int64_t{-5}},
      ParamValue{2.5},
      ParamValue{true},
      ParamValue{std::chrono::year_month_day{year{2024}, month{3}, day{1}}},
      ParamValue{ParamTimestamp{std::chrono::year_month_day{year{2024}, month{3}, day{1}},
                                std::chrono::hours{10} + std::chrono::minutes{20} + std::chrono::milliseconds{30250}}},
  };
  RunOutcome outcome = run_text(*session_, "SELECT ?, ?, ?, ?, ?, ?, ?, ?", params);
  ASSERT_TRUE(outcome.result) << error_message(outcome.result);
  // Event 0 is the Columns of the only result set and event 1 its rows.
  const auto& rows = std::get<ResultEvent::Rows>(outcome.events[1].value).rows;
  EXPECT_EQ(rows[0], (ResultRow{R"({"a":1})", nullptr, "text", -5, 2.5, 1, "2024-03-01", "2024-03-01 10:20:30.250"}));

  // Parameters are consumed in order across the statements of a text.
  RunOutcome spread = run_text(*session_, "SELECT ?; SELECT ?, ?",
                               {ParamValue{std::int64_t{1}}, ParamValue{std::int64_t{2}}, ParamValue{std::int64_t{3}}});
  ASSERT_TRUE(spread.result) << error_message(spread.result);
  // The events run Columns, Rows, Columns, Rows, so index 3 holds the second statement's row. The
  // first statement took the value 1, leaving 2 and 3.
  EXPECT_EQ(std::get<ResultEvent::Rows>(spread.events[3].value).rows[0], (ResultRow{2, 3}));
}

TEST_F(SqliteValues, UnpreparedTextsRefuseParametersButRunWithoutThem) {
  RunOutcome refused = run_text(*session_, "BEGIN", {ParamValue{std::int64_t{1}}});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message, kUnpreparedParamsRefusal);

  // Called directly because run_text switches to plain run when the list is empty. BEGIN
  // succeeding also shows that the refused one opened no transaction, since SQLite doesn't nest
  // them.
  EXPECT_TRUE(session_->run_with_params("BEGIN", {}, make_result_sink([](ResultEvent&&) { return true; })));
  EXPECT_TRUE(session_->run_with_params("COMMIT", {}, make_result_sink([](ResultEvent&&) { return true; })));
}

}  // namespace
}  // namespace pelmar

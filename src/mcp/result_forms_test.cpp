// The answer forms of a query as an outside agent receives them, on SQLite.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/result_json.hpp"

namespace pelmar {
namespace result_forms_test {
namespace {

using Json = nlohmann::json;

// Every test starts from a fresh database whose table t holds the ids 1 to 500, all named "n", so
// a change made by one test never shows in another. 500 is well above the default limit of 200,
// which makes an unfiltered SELECT a cut answer.
class ResultForms : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = folder_.path() / "forms.db";
    std::string script = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);";
    for (int id = 1; id <= 500; ++id) script += "INSERT INTO t VALUES (" + std::to_string(id) + ", 'n');";
    sqlite_testing::write_fixture(file, script);
    driver_ = sqlite_testing::connect_driver(file.string());
    ASSERT_TRUE(driver_);
    session_ = sqlite_testing::open_session(*driver_);
    ASSERT_TRUE(session_);
  }

  // A failed query is recorded with its message and gives a null Json, so the failure is reported
  // without ending the test here.
  Json answer(std::string_view sql, std::uint64_t limit = 200) {
    auto result = result_sets_to_json(*session_, sql, limit);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : Json();
  }

  // Members are destroyed in reverse order: the session first, then its driver, and the folder
  // with the database file last.
  sqlite_testing::TestFolder folder_;
  std::unique_ptr<SqlDriver> driver_;
  std::unique_ptr<SqlSession> session_;
};

TEST_F(ResultForms, OneResultSetAnswersItsRowsWithCountAndHintWhenCut) {
  EXPECT_EQ(answer("SELECT id, name FROM t WHERE id <= 3").dump(),
            R"({"columns":[{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT"}],"messages":[],"rowCount":3,)"
            R"("rows":[[1,"n"],[2,"n"],[3,"n"]],"truncated":false})");
  const Json cut = answer("SELECT id FROM t");
  EXPECT_EQ(cut["rowCount"], 200);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["hint"], "only the first 200 rows are shown; add a WHERE/LIMIT or raise `limit` (max 2000)");
  // With a limit of 0 no row is shown, yet the answer still tells whether there was one: true for
  // 500 rows, false for the empty result below.
  const Json none = answer("SELECT id FROM t", 0);
  EXPECT_EQ(none["rowCount"], 0);
  EXPECT_EQ(none["truncated"], true);
  EXPECT_EQ(answer("SELECT id FROM t WHERE id < 0", 0)["truncated"], false);
}

TEST_F(ResultForms, ChangesAndSeveralSetsTakeTheGeneralForm) {
  EXPECT_EQ(answer("UPDATE t SET name = 'm' WHERE id <= 5").dump(),
            R"({"affectedRows":5,"messages":[],"resultSets":[]})");
  // A change that matches no row still reports its count, as 0.
  EXPECT_EQ(answer("UPDATE t SET name = 'm' WHERE id < 0").dump(),
            R"({"affectedRows":0,"messages":[],"resultSets":[]})");
  const Json two = answer("SELECT 1 AS a; SELECT 2 AS b");
  ASSERT_TRUE(two.contains("resultSets"));
  EXPECT_EQ(two["resultSets"].size(), 2U);
  EXPECT_FALSE(two.contains("rowCount"));
  // The first set passes the limit: the second never arrives.
  const Json first_cut = answer("SELECT id FROM t; SELECT 2 AS b", 10);
  // Only one set arrived, so the answer has the single-set form with rowCount at the top and no
  // resultSets.
  EXPECT_EQ(first_cut["rowCount"], 10);
  EXPECT_EQ(first_cut["truncated"], true);
}

TEST_F(ResultForms, AChangeReadToItsEndPastTheLimit) {
  auto changed = result_sets_to_json(*session_, "UPDATE t SET name = 'z' RETURNING id", 10, {}, PastLimit::drain);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ((*changed)["rowCount"], 10);
  EXPECT_EQ((*changed)["truncated"], true);
  // Ten rows were shown, but the change reached all 500: the limit caps the answer and not the
  // update.
  EXPECT_EQ(answer("SELECT count(*) FROM t WHERE name = 'z'")["rows"], Json::parse("[[500]]"));
}

}  // namespace
}  // namespace result_forms_test
}  // namespace pelmar

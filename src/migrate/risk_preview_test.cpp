// The risk preview on SQLite through the dispatcher: seeded rows counted,
// a check that isn't a plain read never run, the baseline target without
// counts; and the reading of a count out of a result.
#include "migrate/risk_preview.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "migrate/diff_commands.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

TEST(RiskCount, FirstCellOfTheFirstRow) {
  // Wraps a cell as the only cell of the only row of the only result set. The cases that build
  // their JSON by hand cover the other shapes: top-level rows, no rows, no sets and an empty
  // object.
  const auto one = [](Json cell) { return Json{{"resultSets", {{{"rows", {{cell}}}}}}}; };
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // a signed literal. The cases sit on both sides of the upper limit, once as text and once as an
  // unsigned number, since those two take different paths through risk_count_of.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
      {one(42), 42},
      {one("42"), 42},
      {one(" 7 "), 7},
      {one("-3"), -3},
      {one("+5"), 5},
      {one(-9223372036854775807LL - 1), INT64_MIN},
      {one("9223372036854775807"), INT64_MAX},
      {one("9223372036854775808"), std::nullopt},
      {one(9223372036854775808ULL), std::nullopt},
      {one(1.5), std::nullopt},
      {one("1.5"), std::nullopt},
      {one("+"), std::nullopt},
      {one("12abc"), std::nullopt},
      {one(nullptr), std::nullopt},
      {one(true), std::nullopt},
      {Json{{"rows", {{11}}}}, 11},
      {Json{{"resultSets", {{{"rows", Json::array()}}}}}, std::nullopt},
      {Json{{"resultSets", Json::array()}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(risk_count_of(result), expected) << result;
}

class RiskPreviewSqlite : public ::testing::Test {
 protected:
  // The connection is registered as "lite" for the owner "main", so calls must come from a window
  // of that owner to reach it. The table gets four rows, three of them NULL, which is where the
  // count of 3 in the tests comes from.
  RiskPreviewSqlite() {
    app.states().manage(registry);
    app.states().manage(results);
    sqlite_testing::write_fixture(database,
                                  "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (NULL), (NULL), (NULL);");
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"),
                                     LiveConnection(sqlite_testing::connect_driver(database.string())));
  }

  // The four risks of the first item each take another way through the preview: a check that
  // counts, a note with no check, a statement that writes, and a plain read whose answer is no
  // number. The second item has a single note without a check.
  static std::vector<PlanItem> plan() {
    PlanItem not_null;
    not_null.id = "alter:t";
    not_null.summary = "t.x: set NOT NULL";
    not_null.risks = {
        PlanRisk{"rows with NULL in t.x make this fail", "SELECT count(*) FROM t WHERE x IS NULL", "row(s) with NULL"},
        PlanRisk{"rewrites the table", std::nullopt, std::nullopt}, PlanRisk{"sneaky", "DELETE FROM t", "row(s)"},
        PlanRisk{"text", "SELECT 'many'", "row(s)"}};
    PlanItem other;
    other.id = "create:u";
    other.summary = "create table u";
    other.risks = {PlanRisk{"note", std::nullopt, std::nullopt}};
    return {not_null, other};
  }

  // For calls expected to succeed; tests of a refusal use app.call directly and look at the error.
  Json preview(const std::string& diff_id, const Json& selected, std::string_view label = "main") {
    const Reply reply = app.call("diff_preview_risks", Json{{"diffId", diff_id}, {"selected", selected}}.dump(), label);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return Json::parse(reply.json);
  }

  // Member order matters: database is built from folder, so folder has to be declared first.
  // Destruction runs the other way round, so app and the registry go before the folder that holds
  // the database file.
  conn_io_test::TestFolder folder;
  std::filesystem::path database = folder.path() / "shop.db";
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DiffResults> results = std::make_shared<DiffResults>();
  TestApp app{migrate_commands()};
};

TEST_F(RiskPreviewSqlite, CountsWhatAPlainReadFindsAndRunsNothingElse) {
  const std::string diff_id = keep_schema_diff(*results, "main", KeptDiff{plan(), "lite", SqlEngine::sqlite});
  // Called from a tab window whose owner is "main", which still finds the diff and the connection.
  // The unknown id is ignored and the repeated one counts once, so four lines come back, not
  // eight.
  const Json previewed = preview(diff_id, {"alter:t", "nothing", "alter:t"}, "tab__main__2");
  EXPECT_EQ(previewed["counted"], true);
  EXPECT_EQ(previewed["suggestion"], std::string(RiskPreviewReply::kSuggestion));
  ASSERT_EQ(previewed["risks"].size(), 4U);
  EXPECT_EQ(previewed["risks"][0], (Json{{"itemId", "alter:t"},
                                         {"summary", "t.x: set NOT NULL"},
                                         {"text", "rows with NULL in t.x make this fail"},
                                         {"checkLabel", "row(s) with NULL"},
                                         {"count", 3},
                                         {"error", nullptr}}));
  // A note without a check has neither count nor error, even with a connected target.
  EXPECT_TRUE(previewed["risks"][1]["count"].is_null());
  EXPECT_TRUE(previewed["risks"][1]["error"].is_null());
  EXPECT_EQ(previewed["risks"][2]["error"], "the check isn't a plain read, so it wasn't run");
  EXPECT_EQ(previewed["risks"][3]["error"], "not a count");
  // An empty selection gives an empty array, not null.
  EXPECT_EQ(preview(diff_id, Json::array())["risks"], Json::array());
  // Had the first preview run the DELETE, the table would be empty and this count 0.
  EXPECT_EQ(preview(diff_id, {"alter:t"})["risks"][0]["count"], 3);  // the DELETE never ran

  // "main-2" is an owner of its own, not a tab of "main", so the same diff id is refused.
  const Reply foreign =
      app.call("diff_preview_risks", Json{{"diffId", diff_id}, {"selected", {"alter:t"}}}.dump(), "main-2");
  commands_test::expect_error(foreign, "queryError", std::string(kDiffGone));
}

TEST_F(RiskPreviewSqlite, BaselineTargetListsNotesWithoutCounts) {
  const std::string diff_id = keep_schema_diff(*results, "main", KeptDiff{plan(), std::nullopt, SqlEngine::sqlite});
  const Json previewed = preview(diff_id, {"alter:t", "create:u"});
  EXPECT_EQ(previewed["counted"], false);
  // Four notes from the first item and one from the second. The writing check gets no error here
  // either, because without a driver no check is even looked at.
  ASSERT_EQ(previewed["risks"].size(), 5U);
  for (const Json& line : previewed["risks"]) {
    EXPECT_TRUE(line["count"].is_null());
    EXPECT_TRUE(line["error"].is_null());
  }
  // The diff exists but its connection was never opened. The call fails although nothing is
  // selected, because the connection is fetched before any item is looked at.
  const std::string closed = keep_schema_diff(*results, "main", KeptDiff{plan(), "closed", SqlEngine::sqlite});
  commands_test::expect_error(
      app.call("diff_preview_risks", Json{{"diffId", closed}, {"selected", Json::array()}}.dump()), "connectionFailed",
      "not connected");
}

}  // namespace
}  // namespace pelmar

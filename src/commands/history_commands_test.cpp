/*
 * Calls the history commands by name with JSON arguments, as a caller would, and compares the JSON
 * replies. Each test gets an empty store in its own temporary folder. One test covers arguments
 * that are refused before a command runs, the other the page limits, the retention setting and
 * clearing.
 */
#include "commands/history_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "atomic_file/test_folder.hpp"
#include "dispatch/test_app.hpp"
#include "history/history_store.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

class HistoryCommands : public ::testing::Test {
 protected:
  HistoryCommands() { app_.states().manage(std::make_shared<HistoryStore>(folder_ / "history.json")); }

  Reply call(std::string_view name, const Json& arguments = Json::object()) {
    return app_.call(name, arguments.dump());
  }
  void add(std::string_view sql, std::int64_t started, std::string_view status = "ok") {
    // A successful command without a result replies with the JSON text null. ASSERT in a helper
    // leaves only the helper, so the calling test goes on after a failure.
    const Json entry = {
        {"connectionId", "c1"}, {"sql", sql}, {"startedAtMs", started}, {"durationMs", 1}, {"status", status}};
    ASSERT_EQ(call("add_history", {{"entry", entry}}).json, "null");
  }

  // Declared before app_ and therefore destroyed after it, so the folder outlives the app that
  // manages the store.
  atomic_file::testing_support::TestFolder folder_;
  TestApp app_{history_commands()};
};

TEST_F(HistoryCommands, ArgumentErrorsComeFirst) {
  const struct {
    std::string command;
    Json arguments;
    std::string message;
  } cases[] = {
      {"add_history",
       {{"entry", {{"sql", "x"}}}},
       "invalid args `entry` for command `add_history`: missing field `connectionId`"},
      {"add_history", Json::object(),
       "invalid args `entry` for command `add_history`: command add_history missing required key entry"},
      {"set_history_retention",
       {{"days", -1}},
       "invalid args `days` for command `set_history_retention`: invalid value: integer `-1`, expected u32"},
      {"set_history_retention",
       {{"days", 1.5}},
       "invalid args `days` for command `set_history_retention`: invalid type: floating point `1.5`, expected u32"},
      {"set_history_retention",
       {{"days", "30"}},
       "invalid args `days` for command `set_history_retention`: invalid type: string \"30\", expected u32"},
  };
  for (const auto& refusal : cases) {
    const Reply reply = call(refusal.command, refusal.arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
    // A refused argument is answered with a bare JSON string, so the expected text is dumped to
    // get the same quotes and escapes. Errors from the commands themselves are objects with a
    // message field.
    EXPECT_EQ(reply.json, Json(refusal.message).dump()) << refusal.command;
  }
  // The two refused add_history calls left no entry behind.
  EXPECT_EQ(call("list_history", {{"connectionId", "c1"}}).json, "[]");
}

TEST_F(HistoryCommands, SearchPagesAndRetention) {
  // 1205 entries exceed both the default page and the largest one. Start times rise with the
  // index, so select 1204 is the newest.
  for (int index = 0; index < 1205; ++index) add("select " + std::to_string(index), 1'000'000'000'000'000 + index);
  const Json big = Json::parse(call("search_history", {{"connectionId", "c1"}, {"limit", 5000}}).json);
  EXPECT_EQ(big["entries"].size(), 1000u);
  EXPECT_EQ(big["total"], 1205);
  // A limit of 0 is not taken for a missing one: the page is empty, but the total still counts
  // every match.
  const Json none = Json::parse(call("search_history", {{"connectionId", "c1"}, {"limit", 0}}).json);
  EXPECT_EQ(none, Json::parse(R"({"entries":[],"total":1205})"));
  // A null q and the status "all" filter nothing, so the result equals the plain list: 200
  // entries, newest first.
  const Json same_as_list =
      Json::parse(call("search_history", {{"connectionId", "c1"}, {"q", nullptr}, {"status", "all"}}).json);
  EXPECT_EQ(same_as_list["entries"], Json::parse(call("list_history", {{"connectionId", "c1"}}).json));
  EXPECT_EQ(same_as_list["entries"].size(), 200u);
  EXPECT_EQ(same_as_list["entries"][0]["sql"], "select 1204");

  EXPECT_EQ(call("history_settings").json, R"({"retentionDays":90})");
  // 3651 is the first value above the upper bound of 3650.
  const Reply refused = call("set_history_retention", {{"days", 3651}});
  EXPECT_EQ(Json::parse(refused.json)["message"], "Keep history for 1 to 3650 days.");
  EXPECT_EQ(call("set_history_retention", {{"days", 30}}).json, R"({"retentionDays":30})");
  EXPECT_EQ(call("history_settings").json, R"({"retentionDays":30})");
  EXPECT_EQ(call("clear_history", {{"connectionId", "c1"}}).json, "null");
  EXPECT_EQ(call("list_history", {{"connectionId", "c1"}}).json, "[]");
}

}  // namespace
}  // namespace pelmar

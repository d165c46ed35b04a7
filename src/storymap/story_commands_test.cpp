/*
 * Runs the story-map commands by name with JSON arguments, as the front end does, over a real
 * store in a test folder. Maps and window targets are put in directly through the shared objects,
 * then read back through the commands. The main test is one sequence, in which each step relies on
 * the versions left by the one before.
 */
#include "storymap/story_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "atomic_file/test_folder.hpp"
#include "dispatch/test_app.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Each test gets its own folder, store, window table and app, so nothing carries over between
// tests.
class StoryCommandsTest : public ::testing::Test {
 protected:
  // The app gets the same shared objects the tests hold, so what a test puts in directly is what
  // the commands see.
  StoryCommandsTest() : app_(storymap_commands()) {
    app_.states().manage(stories_);
    app_.states().manage(wins_);
  }

  static StoryMap titled(std::string title) {
    StoryMap map;
    map.title = std::move(title);
    return map;
  }
  // Stores a new map for connection c1 and gives its id. A failed put is recorded and yields an
  // empty id, as the expectation alone doesn't end the test.
  std::string put(std::string title) {
    auto put = put_story_map(*stories_, "c1", std::nullopt, titled(std::move(title)), "chat");
    EXPECT_TRUE(put);
    return put ? put->id : "";
  }
  Reply call(std::string_view name, const Json& arguments, std::string_view label = "main") {
    return app_.call(name, arguments.dump(), label);
  }

  // Must stay declared before the store, whose root is built from this folder's path.
  atomic_file::testing_support::TestFolder folder_;
  std::shared_ptr<StoryStore> stories_ = std::make_shared<StoryStore>(new_story_store(folder_ / "storymaps"));
  std::shared_ptr<StoryWindowTargets> wins_ = std::make_shared<StoryWindowTargets>();
  TestApp app_;
};

TEST_F(StoryCommandsTest, StoreCommandsAnswerTheStoresRecords) {
  EXPECT_EQ(call("storymap_list", {{"id", "c1"}}).json, "[]");
  const std::string id = put("First");
  // Putting under an existing id makes Second current and moves First to the history. The chat
  // passed here is empty, yet the file keeps the one it was created with, as the next read shows.
  ASSERT_TRUE(put_story_map(*stories_, "c1", id, titled("Second"), std::nullopt));

  const Json listed = Json::parse(call("storymap_list", {{"id", "c1"}}).json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("title"), "Second");
  EXPECT_EQ(listed[0].at("tables"), 0);

  const Reply got = call("storymap_get", {{"id", "c1"}, {"map", id}});
  ASSERT_EQ(got.outcome, Reply::Outcome::resolved) << got.json;
  EXPECT_TRUE(got.json.starts_with(R"({"format":"pelmar-storymap","version":1,"id":")" + id +
                                   R"(","connectionId":"c1","chat":"chat","current":{"title":"Second",)"))
      << got.json;

  // Before this call the history is First alone. Restoring index 0 takes it out and puts Second in
  // its place, so the history still has one entry.
  const Json restored = Json::parse(call("storymap_restore", {{"id", "c1"}, {"map", id}, {"index", 0}}).json);
  EXPECT_EQ(restored.at("current").at("title"), "First");
  EXPECT_EQ(restored.at("history").at(0).at("title"), "Second");

  struct Case {
    std::string_view command;
    Json arguments;
    std::string_view message;
  };
  // With one version in the history, index 1 is just past the end. The other two fail on their ids
  // before a file is opened: one on the dot in the connection id, one on the braces round the map
  // id.
  const Case refusals[] = {
      {"storymap_restore", {{"id", "c1"}, {"map", id}, {"index", 1}}, "That version of the map isn't kept any more."},
      {"storymap_get", {{"id", "c.1"}, {"map", id}}, "Invalid connection id for a table map."},
      {"storymap_get", {{"id", "c1"}, {"map", "{" + id + "}"}}, "Invalid table map id."},
  };
  for (const auto& [command, arguments, message] : refusals) {
    const Reply reply = call(command, arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << command;
    EXPECT_EQ(Json::parse(reply.json).at("message"), message) << reply.json;
  }
  // The command interface refuses a negative index before the store is asked.
  EXPECT_EQ(call("storymap_restore", {{"id", "c1"}, {"map", id}, {"index", -1}}).outcome, Reply::Outcome::rejected);

  EXPECT_EQ(call("storymap_delete", {{"id", "c1"}, {"map", id}}).json, "null");
  // Deleting a map that is already gone succeeds like the first time.
  EXPECT_EQ(call("storymap_delete", {{"id", "c1"}, {"map", id}}).json, "null");
  EXPECT_EQ(Json::parse(call("storymap_get", {{"id", "c1"}, {"map", id}}).json).at("message"),
            "This table map was deleted.");
}

// The calls pass no arguments, so the calling window's label alone picks the map. Labels that were
// never put are refused.
TEST_F(StoryCommandsTest, AWindowFindsOnlyItsOwnMap) {
  wins_->put("smap__main__aa", {"c1", "m1"});
  wins_->put("smap__main__bb", {"c2", "m2"});
  EXPECT_EQ(call("storymap_window_target", Json::object(), "smap__main__aa").json, R"({"id":"c1","map":"m1"})");
  EXPECT_EQ(call("storymap_window_target", Json::object(), "smap__main__bb").json, R"({"id":"c2","map":"m2"})");
  for (const std::string_view label : {"main", "tab__main__1", "assistant-main"}) {
    const Reply reply = call("storymap_window_target", Json::object(), label);
    EXPECT_EQ(Json::parse(reply.json).at("message"), "no table map for this window") << label;
  }
}

}  // namespace
}  // namespace pelmar

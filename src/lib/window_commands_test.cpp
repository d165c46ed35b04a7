/*
 * Runs the window commands by name through a test app against a fake window host, then checks the
 * windows that were built and the JSON each call answers. The fixture shares the host, the
 * document and story window records and the story store with the app, so a test can add windows,
 * make a call and read the result straight from those objects. The caller label passed to a call
 * decides which main window owns the new one; without it the call comes from "main". The title and
 * bounds helpers are tested as plain functions, without the app.
 */
#include "lib/window_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "atomic_file/test_folder.hpp"
#include "dispatch/test_app.hpp"
#include "lib/fake_window_host.hpp"

namespace pelmar {
namespace {

class WindowCommandsTest : public ::testing::Test {
 protected:
  // The fake is registered as a WindowHost, because states are looked up by type and the commands
  // ask for the interface, not for the fake.
  WindowCommandsTest() : app_(desktop_commands()) {
    app_.states().manage(std::shared_ptr<WindowHost>(windows_));
    app_.states().manage(docs_);
    app_.states().manage(wins_);
    app_.states().manage(stories_);
  }

  // Stores an empty map under "c1" and returns its id, for use as the "map" argument. A failed
  // store is recorded as a test failure and gives an empty id instead of reading a missing result.
  std::string stored_map() {
    auto put = put_story_map(*stories_, "c1", std::nullopt, StoryMap{}, std::nullopt);
    EXPECT_TRUE(put);
    return put ? put->id : "";
  }
  std::vector<std::string> story_windows() const {
    std::vector<std::string> labels;
    for (const auto& label : windows_->window_labels())
      if (label.starts_with("smap__")) labels.push_back(label);
    return labels;
  }

  // Takes the label out of a JSON string answer by cutting the first and last character, the
  // quotes. Nothing is unescaped, which is enough for labels of letters, digits, hyphens and
  // underscores. An answer shorter than two characters comes back whole, since the length minus 2
  // would wrap around.
  std::string label_answer(const Reply& reply) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return reply.json.size() >= 2 ? reply.json.substr(1, reply.json.size() - 2) : reply.json;
  }

  std::shared_ptr<FakeWindowHost> windows_ = std::make_shared<FakeWindowHost>();
  std::shared_ptr<DocWindows> docs_ = std::make_shared<DocWindows>();
  std::shared_ptr<StoryWindowTargets> wins_ = std::make_shared<StoryWindowTargets>();
  // Declared before stories_, whose store is created inside this folder: members are built from
  // top to bottom and destroyed in reverse, so the folder outlives the store.
  atomic_file::testing_support::TestFolder folder_;
  std::shared_ptr<StoryStore> stories_ = std::make_shared<StoryStore>(new_story_store(folder_ / "storymaps"));
  TestApp app_;
};

TEST(TitleCleaning, DropsControlCharactersAndKeeps120Characters) {
  EXPECT_EQ(clean_title("\x01\x1f\x7f"), "");
  // The newline is dropped, not turned into a space, so the words on both sides run together.
  EXPECT_EQ(clean_title("orders\nby day"), "ordersby day");
  EXPECT_EQ(clean_title("a\xc2\x85z"), "az");                              // U+0085 is a control character
  EXPECT_EQ(clean_title("caf\xc3\xa9 \xc2\xa0"), "caf\xc3\xa9 \xc2\xa0");  // U+00A0 is not
  EXPECT_EQ(clean_title("  padded  "), "  padded  ");
  const std::string long_title(121, 'x');
  EXPECT_EQ(clean_title(long_title), std::string(120, 'x'));
  std::string euros;
  // Each euro sign takes three bytes, so 363 bytes go in and 360 come out. A limit of 120 bytes
  // would keep only 40 signs.
  for (int count = 0; count < 121; ++count) euros += "\xe2\x82\xac";
  EXPECT_EQ(clean_title(euros).size(), 120u * 3);  // characters, not bytes
}

TEST(WindowBoundsRules, SizesAreClampedAndNonFiniteBoundsIgnored) {
  EXPECT_TRUE(usable_bounds({1, 2, 3, 4}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One number that is not finite spoils the whole set, wherever it stands.
  EXPECT_FALSE(usable_bounds({nan, 0, 500, 500}));
  EXPECT_FALSE(usable_bounds({0, 0, inf, 500}));
  EXPECT_FALSE(usable_bounds({0, -inf, 500, 500}));

  const auto small = clamp_inner_size({100, 100}, {480, 360});
  EXPECT_EQ(small.width, 480);
  EXPECT_EQ(small.height, 360);
  // The sides are clamped apart from each other: 5000 falls to 4000, while 700 lies between 460
  // and 4000 and stays, so the proportions may change.
  const auto large = clamp_inner_size({5000, 700}, {380, 460});
  EXPECT_EQ(large.width, 4000);
  EXPECT_EQ(large.height, 700);
}

TEST_F(WindowCommandsTest, NewMainWindowGetsAFreshLabel) {
  EXPECT_EQ(app_.call("open_new_window").json, "null");
  const auto labels = windows_->window_labels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(std::regex_match(labels[0], std::regex("win-[0-9a-f]{32}"))) << labels[0];
  const auto spec = *windows_->built(labels[0]);
  EXPECT_EQ(spec.title, "Pelmar");
  EXPECT_EQ(spec.inner_size.width, 1280);
  EXPECT_EQ(spec.min_inner_size.height, 620);
  // The command takes no caller, so there is no window to place the new one beside and the
  // position stays unset.
  EXPECT_FALSE(spec.position);
}

TEST_F(WindowCommandsTest, TabWindowBelongsToTheCallersMainWindow) {
  // Scale 2 with an outer position of (200, 100) in physical pixels is (100, 50) in logical ones;
  // the offset of 60 then gives the (160, 110) expected below.
  windows_->add("win-a", 2, WindowPoint{200, 100});
  const auto label = label_answer(app_.call("open_tab_window", R"({"title":"Orders\n","bounds":null})", "win-a"));
  EXPECT_TRUE(std::regex_match(label, std::regex("tab__win-a__[0-9a-f]{32}"))) << label;
  const auto spec = *windows_->built(label);
  EXPECT_EQ(spec.title, "Orders");
  EXPECT_EQ(spec.inner_size.width, 960);
  EXPECT_EQ(spec.min_inner_size.width, 480);
  ASSERT_TRUE(spec.position);  // owner + (60, 60), in logical pixels
  EXPECT_EQ(spec.position->x, 160);
  EXPECT_EQ(spec.position->y, 110);

  // Opened from a tab window, the new tab still belongs to the main window.
  windows_->add(label, 2);
  const auto nested = label_answer(app_.call("open_tab_window", R"({"title":""})", label));
  EXPECT_TRUE(nested.starts_with("tab__win-a__")) << nested;
  // A title that is empty after cleaning falls back to a default.
  EXPECT_EQ(windows_->built(nested)->title, "Pelmar");
}

TEST_F(WindowCommandsTest, TabWindowBoundsDecideSizeAndPlace) {
  windows_->add("main", 1, WindowPoint{0, 0});
  const auto label =
      label_answer(app_.call("open_tab_window", R"({"title":"t","bounds":{"x":10,"y":20,"width":100,"height":5000}})"));
  // Width 100 is raised to the minimum of 480 and height 5000 lowered to 4000. The given x and y
  // are used as they are, without the offset of 60 that applies when no bounds are given.
  const auto spec = *windows_->built(label);
  EXPECT_EQ(spec.inner_size.width, 480);
  EXPECT_EQ(spec.inner_size.height, 4000);
  EXPECT_EQ(spec.position->x, 10);
  EXPECT_EQ(spec.position->y, 20);

  // Without an existing owner window there is no position to start from.
  const auto orphan = label_answer(app_.call("open_tab_window", R"({"title":"t"})", "tab__gone__1"));
  // The owner's name is read from the caller's label alone, so it is kept even though no window
  // "gone" exists.
  EXPECT_TRUE(orphan.starts_with("tab__gone__"));
  EXPECT_FALSE(windows_->built(orphan)->position);
}

TEST_F(WindowCommandsTest, TabWindowArgumentsAndShellFailures) {
  EXPECT_EQ(
      app_.call("open_tab_window", "{}").json,
      R"("invalid args `title` for command `open_tab_window`: command open_tab_window missing required key title")");
  // Incomplete bounds are an argument error; they are not treated like absent or null bounds,
  // which fall back to the default size and place.
  const auto partial = app_.call("open_tab_window", R"({"title":"t","bounds":{"x":1}})");
  EXPECT_EQ(partial.outcome, Reply::Outcome::rejected);
  EXPECT_NE(partial.json.find("invalid args `bounds`"), std::string::npos) << partial.json;

  windows_->fail_next_build("could not create the window");
  EXPECT_EQ(app_.call("open_tab_window", R"({"title":"t"})").json,
            R"({"detail":null,"kind":"internal","message":"could not create the window"})");
}

TEST_F(WindowCommandsTest, AssistantOpensBesideItsOwnerOrOverIt) {
  // Owner at x 100 (logical), 1000 wide, on a 1920-wide monitor: room on the right.
  windows_->add("main", 1, WindowPoint{100, 50}, WindowExtent{1000, 700}, MonitorArea{0, 0, 1920, 1080, 1});
  // The owner's right edge is 100 + 1000 = 1100, and the gap of 8 gives 1108. The assistant would
  // end at 1108 + 560 = 1668, inside the 1920 of the monitor, so it goes on the right. Its top is
  // 50 + 24 = 74.
  EXPECT_EQ(app_.call("open_assistant_window", R"({"bounds":null})").json, "null");
  auto spec = *windows_->built("assistant-main");
  EXPECT_EQ(spec.title, "Pelmar Assistant");
  EXPECT_EQ(spec.inner_size.width, 560);
  EXPECT_EQ(spec.position->x, 1108);
  EXPECT_EQ(spec.position->y, 74);

  // Too little room: over the owner's right part, never left of the owner.
  windows_->add("win-b", 2, WindowPoint{2000, 0}, WindowExtent{2400, 1000}, MonitorArea{0, 0, 4000, 2000, 2});
  windows_->add("tab__win-b__1", 2);
  // At scale 2 the owner starts at 1000 and is 1200 wide, on a monitor 2000 wide. Beside it the
  // assistant would end at 2200 + 8 + 560 = 2768, so it is put over the owner, 24 in from the
  // right edge: 1616.
  app_.call("open_assistant_window", "{}", "tab__win-b__1");
  spec = *windows_->built("assistant-win-b");
  EXPECT_EQ(spec.position->x, 1000 + 1200 - 560 - 24);
  EXPECT_EQ(spec.position->y, 24);
  windows_->add("win-c", 1, WindowPoint{1500, 0}, WindowExtent{300, 500}, MonitorArea{0, 0, 1920, 1080, 1});
  app_.call("open_assistant_window", "{}", "win-c");
  // Over the right part would mean 1500 + 300 - 560 - 24 = 1216, left of the owner's own edge, so
  // the owner's x of 1500 is used.
  EXPECT_EQ(windows_->built("assistant-win-c")->position->x, 1500);
}

TEST_F(WindowCommandsTest, SecondAssistantCallBringsTheWindowForward) {
  windows_->add("main");
  app_.call("open_assistant_window", R"({"bounds":{"x":5,"y":6,"width":100,"height":100}})");
  const auto spec = *windows_->built("assistant-main");
  EXPECT_EQ(spec.inner_size.width, 380);
  EXPECT_EQ(spec.inner_size.height, 460);
  // The label is fixed per main window, so a call from one of its tabs meets the same assistant
  // and builds no second one.
  EXPECT_EQ(app_.call("open_assistant_window", "{}", "tab__main__1").json, "null");
  const auto requests = windows_->requests();
  const std::vector<std::string> tail(requests.end() - 3, requests.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"unminimize assistant-main", "show assistant-main", "focus assistant-main"}));

  // Bringing an existing assistant forward can fail too, and the error reaches the page instead of
  // a null answer.
  windows_->fail_focus("focus refused");
  EXPECT_EQ(app_.call("open_assistant_window", "{}").json,
            R"({"detail":null,"kind":"internal","message":"focus refused"})");
}

TEST_F(WindowCommandsTest, DocumentWindowKeepsItsDocumentUntilDestroyed) {
  windows_->add("main", 1, WindowPoint{10, 10});
  EXPECT_EQ(app_.call("open_doc_window", R"({"title":"","markdown":"# Answer"})").json, "null");
  std::string label;
  for (const auto& existing : windows_->window_labels()) {
    if (existing.starts_with("doc__")) label = existing;
  }
  // Unlike a tab label, a document label carries no owner, yet the caller still serves as the
  // reference for the position: (10, 10) moved by (80, 60) gives (90, 70).
  ASSERT_TRUE(std::regex_match(label, std::regex("doc__[0-9a-f]{32}"))) << label;
  const auto spec = *windows_->built(label);
  EXPECT_EQ(spec.title, "Document");
  EXPECT_EQ(spec.position->x, 90);
  EXPECT_EQ(spec.position->y, 70);
  // The default "Document" is only the window's title; the stored entry keeps the empty title it
  // was given.
  EXPECT_EQ(docs_->find(label), (DocEntry{"", "# Answer"}));
  // Destroying the window in the host is enough to drop the entry; the test calls no clean-up of
  // its own.
  ASSERT_TRUE(windows_->destroy_window(label));
  EXPECT_EQ(docs_->find(label), std::nullopt);
}

TEST_F(WindowCommandsTest, DocumentSizeLimitAndFailedBuilds) {
  windows_->add("main");
  const std::string limit(kMaxDocumentBytes, 'm');
  // Exactly the limit is still accepted. The next call is one byte longer and is refused before
  // any window is built, as the unchanged window count shows.
  EXPECT_EQ(app_.call("open_doc_window", R"({"title":"t","markdown":")" + limit + "\"}").json, "null");
  const auto before = windows_->window_labels().size();
  EXPECT_EQ(app_.call("open_doc_window", R"({"title":"t","markdown":")" + limit + "m\"}").json,
            R"({"detail":null,"kind":"queryError","message":"document too large"})");
  EXPECT_EQ(windows_->window_labels().size(), before);

  windows_->fail_next_build("no room");
  EXPECT_EQ(app_.call("open_doc_window", R"({"title":"t","markdown":"x"})").json,
            R"({"detail":null,"kind":"internal","message":"no room"})");
  const auto requests = windows_->requests();
  // The label is random and the answer holds only the error, so the label of the window that was
  // never built is read from the last "build" request in the host's log.
  const auto failed = requests.back().substr(std::string("build ").size());
  EXPECT_EQ(docs_->find(failed), std::nullopt);
}

TEST_F(WindowCommandsTest, StoryMapWindowsBelongToTheCallersMainWindow) {
  windows_->add("win-a", 2, WindowPoint{200, 100});
  const std::string map = stored_map();
  const std::string open = R"({"id":"c1","map":")" + map + R"(","title":")";
  // Callers of four kinds, a main window and windows it owns, must all lead to win-a. Only win-a
  // is present in the host; the others are just labels to take the owner from.
  for (const std::string_view caller : {"win-a", "tab__win-a__1", "assistant-win-a", "smap__win-a__2"}) {
    EXPECT_EQ(app_.call("open_storymap_window", open + R"(Or\tders\n"})", caller).json, "null") << caller;
  }
  const auto labels = story_windows();
  ASSERT_EQ(labels.size(), 4u);
  for (const auto& label : labels) {
    EXPECT_TRUE(std::regex_match(label, std::regex("smap__win-a__[0-9a-f]{32}"))) << label;
    // Four windows may show the same map at once, each with a target of its own; destroying the
    // first must leave the target of the second in place.
    EXPECT_EQ(wins_->find(label), (StoryWindowTarget{"c1", map}));
  }
  const auto spec = *windows_->built(labels[0]);
  EXPECT_EQ(spec.title, "Orders");
  EXPECT_EQ(spec.inner_size.width, 1100);
  EXPECT_EQ(spec.inner_size.height, 780);
  EXPECT_EQ(spec.min_inner_size.width, 640);
  EXPECT_EQ(spec.min_inner_size.height, 440);

  ASSERT_TRUE(windows_->destroy_window(labels[0]));
  EXPECT_EQ(wins_->find(labels[0]), std::nullopt);
  EXPECT_EQ(wins_->find(labels[1]), (StoryWindowTarget{"c1", map}));
}

TEST_F(WindowCommandsTest, StoryMapWindowNeedsAReadableMapAndABuiltWindow) {
  windows_->add("main", 1, WindowPoint{10, 10});
  const std::string map = stored_map();
  EXPECT_EQ(
      app_.call("open_storymap_window", R"({"id":"c1","map":"0f8fad5b-d9cb-469f-a165-70867728950e","title":""})").json,
      R"({"detail":null,"kind":"queryError","message":"This table map was deleted."})");
  // The map is loaded before the window is built, so an unknown map leaves no empty window behind.
  EXPECT_TRUE(story_windows().empty());

  windows_->fail_next_build("no room");
  EXPECT_EQ(app_.call("open_storymap_window", R"({"id":"c1","map":")" + map + R"(","title":"\u0001"})").json,
            R"({"detail":null,"kind":"internal","message":"no room"})");
  const auto failed = windows_->requests().back().substr(std::string("build ").size());
  // A failed build must not leave a target under a label that no window has.
  EXPECT_EQ(wins_->find(failed), std::nullopt);

  // The prepared failure is used up by one build, so the same call now succeeds. The title holds
  // only a control character, is empty once cleaned, and gives way to "Table map".
  EXPECT_EQ(app_.call("open_storymap_window", R"({"id":"c1","map":")" + map + R"(","title":"\u0001"})").json, "null");
  const auto spec = *windows_->built(story_windows().back());
  EXPECT_EQ(spec.title, "Table map");
  EXPECT_EQ(spec.position->x, 90);
  EXPECT_EQ(spec.position->y, 70);
}

TEST_F(WindowCommandsTest, FocusOwnerWindow) {
  windows_->add("win-a");
  EXPECT_EQ(app_.call("focus_owner_window", "{}", "assistant-win-a").json, "null");
  EXPECT_EQ(app_.call("focus_owner_window", "{}", "win-a").json, "null");
  EXPECT_EQ(app_.call("focus_owner_window", "{}", "tab__gone__1").json, "null");  // no owner: nothing happens
  // Two pairs for three calls: a main window brings itself forward, and a missing owner answers
  // null without a request to the host.
  EXPECT_EQ(windows_->requests(),
            (std::vector<std::string>{"unminimize win-a", "focus win-a", "unminimize win-a", "focus win-a"}));
  windows_->fail_focus("focus refused");
  EXPECT_EQ(app_.call("focus_owner_window", "{}", "win-a").json,
            R"({"detail":null,"kind":"internal","message":"focus refused"})");
}

}  // namespace
}  // namespace pelmar

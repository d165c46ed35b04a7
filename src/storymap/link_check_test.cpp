/*
 * Tests both commands with a real story store in a test folder and scripted database steps. The
 * fixture logs each load, verify and store in order, and its invalidate step switches later loads
 * to a rebuilt map. The follow tests use free-standing steps with a fixed row choice, so that
 * results and refusal messages can be compared exactly.
 */
#include "storymap/link_check.hpp"

#include <gtest/gtest.h>

#include "atomic_file/test_folder.hpp"
#include "storymap/story_map_fixture.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// A stored map with a checked link (l1) and a guessed one (l2).
class LinkCheckTest : public ::testing::Test {
 protected:
  // Stores the map without an id and keeps the one the store gave it, which the tests pass to each
  // check.
  void SetUp() override {
    StoryMap map;
    map.links = {{"l1", "t:public.orders", "t:public.users", "placed by", std::nullopt, std::nullopt, {}},
                 {"l2", "t:public.roles", "t:public.orders", "guess", std::nullopt, std::nullopt, {}}};
    auto put = put_story_map(stories_, "c1", std::nullopt, map, "chat");
    ASSERT_TRUE(put);
    id_ = put->id;
  }

  // The lambdas hold this, so a test can change rebuilt_, outcome_ or between_ before the check
  // runs. Invalidate writes no event itself; it shows up as "build" instead of "cached" at the
  // next load.
  LinkCheckSteps steps() {
    return {.load_map = [this]() -> Result<std::shared_ptr<const DataMap>> {
              events_.push_back(stale_ ? "build" : "cached");
              return std::make_shared<const DataMap>(stale_ ? rebuilt_ : story_test::shop_map());
            },
            .verify = [this](const DataMap&, std::string_view from, std::string_view to) -> Result<VerifyOutcome> {
              events_.push_back("verify " + std::string(from) + " " + std::string(to));
              // Runs while the check is between reading the link and storing the outcome, which
              // lets a test change the stored map underneath it.
              if (between_) between_();
              return outcome_;
            },
            .store_outcome = [this](const VerifyOutcome&) -> Result<void> {
              events_.push_back("store");
              return {};
            },
            .invalidate = [this] { stale_ = true; }};
  }

  atomic_file::testing_support::TestFolder folder_;
  // Built from folder_, so it must be declared after it: members are initialised in order of
  // declaration.
  StoryStore stories_ = new_story_store(folder_ / "storymaps");
  std::string id_;
  std::vector<std::string> events_;
  bool stale_ = false;
  // Served once stale_ is set. It starts equal to the first map, so a test adds only what the
  // check should have brought in.
  DataMap rebuilt_ = story_test::shop_map();
  VerifyOutcome outcome_{VerifyInconclusive{"no rows"}};
  std::function<void()> between_;
};

TEST_F(LinkCheckTest, ACheckRecordsRebuildsAndRewritesOnlyItsLink) {
  // The rebuilt map carries the evidence the check stored.
  rebuilt_.edges.push_back(
      {"e-seen", "t:public.roles", "t:public.orders", {story_test::evidence(EvidenceKind::verified_values)}});
  auto checked = check_story_link(stories_, "c1", id_, "l2", steps());
  ASSERT_TRUE(checked) << checked.error().message;
  // The order is the point: the map is rebuilt only after the outcome is stored.
  EXPECT_EQ(events_, (std::vector<std::string>{"cached", "verify t:public.roles t:public.orders", "store", "build"}));
  // The edge exists only in the rebuilt map, so finding its id here proves that the evidence came
  // from the second load.
  EXPECT_EQ(checked->link.edge, "e-seen");
  EXPECT_EQ(checked->link.strength, LinkStrength::observed);
  EXPECT_EQ(checked->result, outcome_);  // an inconclusive outcome goes all the way too
  const auto stored = get_story_map(stories_, "c1", id_);
  EXPECT_EQ(stored->current.links[1], checked->link);
  EXPECT_EQ(stored->current.links[0].edge, std::nullopt);  // l1 untouched
  // Rewriting a link's evidence adds no version to the map's history.
  EXPECT_TRUE(stored->history.empty());
}

TEST_F(LinkCheckTest, LinksThatLeftTheMap) {
  EXPECT_EQ(check_story_link(stories_, "c1", id_, "l9", steps()).error().message,
            "That link isn't on this map any more.");
  // An unknown link is refused before any step runs, so the database is not asked.
  EXPECT_TRUE(events_.empty());

  // A new version without the link lands while the check runs: the outcome stays stored.
  between_ = [this] { ASSERT_TRUE(put_story_map(stories_, "c1", id_, StoryMap{}, std::nullopt)); };
  EXPECT_EQ(check_story_link(stories_, "c1", id_, "l1", steps()).error().message,
            "The map changed while the link was checked: check it again.");
  // The refusal comes from the final write: by then the link had been verified, the outcome stored
  // and the map rebuilt.
  EXPECT_EQ(events_.back(), "build");
  EXPECT_NE(std::ranges::find(events_, "store"), events_.end());
}

// `judged`: whether the step hands the key to its judge before the rows, whose refusal is then its answer.
FollowStartSteps follow_steps(SampledRows sample, std::vector<std::string> key = {"id"}, bool judged = true) {
  // Replaces whatever key the sample carried, so the last field of the SampledRows literals below
  // has no effect.
  sample.key = std::move(key);
  return {.is_hidden = [](std::string_view column) { return column == "secret"; },
          .read_sample = [sample, judged](const TableInfo&, const KeyJudge& judge) -> Result<SampledRows> {
            if (judged) {
              if (auto passed = judge(sample.key); !passed) return fail(std::move(passed).error());
            }
            return sample;
          },
          .sub_second_nanos = [] { return std::uint64_t{5}; }};
}

TEST(FollowStartTest, PicksASampledRowByItsKey) {
  const DataMap map = story_test::shop_map();
  // The key column "id" stands second, so a lookup that took key positions for column positions
  // would return the name.
  const SampledRows rows{{"name", "id", "org"}, {{"a", 1, "x"}, {"b", 2, nullptr}}, {}, {}};
  auto start = storymap_follow_start(map, "t:public.users", follow_steps(rows));
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(start->table, "t:public.users");
  EXPECT_EQ(start->key, (std::vector<std::pair<std::string, Json>>{{"id", 2}}));  // 5 % 2 rows
  // A key of two columns keeps the key's order, not the sample's, and a null value is passed on as
  // null.
  start = storymap_follow_start(map, "t:public.users", follow_steps(rows, {"org", "id"}));
  EXPECT_EQ(start->key, (std::vector<std::pair<std::string, Json>>{{"org", nullptr}, {"id", 2}}));

  struct Case {
    std::string_view node;
    FollowStartSteps steps;
    std::string_view message;
  };
  const std::string hidden = "This table is keyed by a hidden column, so a record can't be followed from it.";
  // The cases follow the order of the checks: first the node's kind, then the key, then the
  // sample. The last three use the default key "id", which is masked, absent from the columns, or
  // present with no rows.
  const Case refusals[] = {
      {"c:public.users.email", follow_steps(rows), "Only a table or view can be followed."},
      {"r:public.bill", follow_steps(rows), "Only a table or view can be followed."},
      {"t:nowhere", follow_steps(rows), "Only a table or view can be followed."},
      {"v:public.active_users", follow_steps(rows, {}),
       "This table has no primary or unique key to follow a record by."},
      {"t:public.users", follow_steps(rows, {"secret"}), hidden},
      // A step that never reached its judge is refused all the same.
      {"v:public.active_users", follow_steps(rows, {}, false),
       "This table has no primary or unique key to follow a record by."},
      {"t:public.users", follow_steps(rows, {"secret"}, false), hidden},
      {"t:public.users", follow_steps({{"id", "org"}, {{1, "x"}}, {"id"}, {}}), hidden},
      {"t:public.users", follow_steps({{"org"}, {{"x"}}, {}, {}}), hidden},
      {"t:public.users", follow_steps({{"id"}, {}, {}, {}}), "This table has no rows to follow."},
  };
  for (const auto& [node, steps, message] : refusals) {
    const auto refused = storymap_follow_start(map, node, steps);
    ASSERT_FALSE(refused) << node;
    EXPECT_EQ(refused.error().message, message) << node;
  }
}

}  // namespace
}  // namespace pelmar

// The kept diffs and apply tokens under an injected clock: lifetimes to the
// second, eight entries per window, the owner check, and a token that
// works once even when two applies race for it.
#include "migrate/diff_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pelmar {
namespace {

using std::chrono::seconds;

class DiffStoreFixture : public ::testing::Test {
 protected:
  // Time stands still until a test changes elapsed_, which may also move it back. The lambda reads
  // start_ and elapsed_, so both are declared before results_, which receives the clock.
  SteadyNow clock_ = [this] { return start_ + elapsed_; };
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{};
  DiffResults results_{clock_};

  static KeptDiff diff(std::optional<std::string> target = "c1") {
    PlanItem item;
    item.id = "t";
    return KeptDiff{{item}, std::move(target), SqlEngine::postgres};
  }
  // The defaults meet all the conditions for a token; a diff without a target gives nullopt, so
  // dereference the result only when a target is set.
  std::optional<std::string> issue(const std::string& owner, const KeptDiff& kept = diff()) {
    return issue_apply_token(results_, owner, kept, std::vector<CheckedStatement>{{"DROP TABLE t;", false}},
                             ApplyDirection::migration);
  }
};

TEST_F(DiffStoreFixture, DiffIsFoundForHalfAnHourByItsOwnerOnly) {
  const std::string id = keep_schema_diff(results_, "main", diff());
  EXPECT_EQ(id.size(), 36U);
  // In a UUID's text the version digit follows 8 digits, a hyphen, 4 digits and another hyphen, so
  // it sits at index 14; 4 marks a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(find_kept_diff(results_, "main", id)->items.front().id, "t");
  elapsed_ = seconds(1799);
  EXPECT_TRUE(find_kept_diff(results_, "main", id));
  EXPECT_TRUE(find_kept_diff(results_, "main", id));  // a lookup extends nothing
  // The first case fails on the owner alone, as 10 seconds is well within the lifetime. The second
  // shows that the end is exclusive: 1799 seconds still finds the diff and 1800 doesn't.
  for (const auto& [owner, at] : {std::pair{"other", 10}, std::pair{"main", 1800}}) {
    elapsed_ = seconds(at);
    const Result<KeptDiff> gone = find_kept_diff(results_, owner, id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::queryError);
    EXPECT_EQ(gone.error().message, kDiffGone);
  }
}

TEST_F(DiffStoreFixture, NinthDiffDropsTheWindowsOldestAndExpiredOnesGoFirst) {
  const std::string stale = keep_schema_diff(results_, "stale", diff());
  const std::string other = keep_schema_diff(results_, "other", diff());
  std::vector<std::string> ids;
  for (int index = 1; index <= 9; ++index) {
    elapsed_ = seconds(index);
    ids.push_back(keep_schema_diff(results_, "main", diff()));
  }
  EXPECT_FALSE(find_kept_diff(results_, "main", ids.front()));
  for (std::size_t index = 1; index < ids.size(); ++index) EXPECT_TRUE(find_kept_diff(results_, "main", ids[index]));
  EXPECT_TRUE(find_kept_diff(results_, "other", other));
  // Eight of "main" plus one each of "stale" and "other"; the limit counts per owner, so a busy
  // window can't push out another's diffs.
  EXPECT_EQ(results_.diffs.size(), 10U);
  // The two diffs from second 0 are now exactly 1800 seconds old and expire. The oldest left in
  // "main" is from second 2, still valid at 1798, so it goes only because the window is full.
  elapsed_ = seconds(1800);
  (void)keep_schema_diff(results_, "main", diff());
  EXPECT_EQ(results_.diffs.size(), 8U);  // "stale" and "other" purged, not just hidden; main made room
  EXPECT_FALSE(find_kept_diff(results_, "stale", stale));
}

TEST_F(DiffStoreFixture, TokenWorksOnceForTenMinutes) {
  const std::string early = *issue("main");
  const std::string late = *issue("main");
  elapsed_ = seconds(599);
  const Result<ApplyToken> taken = take_apply_token(results_, "main", early);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->target, "c1");
  EXPECT_EQ(taken->statements, (std::vector<CheckedStatement>{{"DROP TABLE t;", false}}));
  EXPECT_EQ(taken->direction, ApplyDirection::migration);
  // Already used, foreign and expired, in that order, all with one message.
  for (const auto& [owner, token, at] :
       {std::tuple{"main", early, 599}, std::tuple{"other", late, 599}, std::tuple{"main", late, 600}}) {
    elapsed_ = seconds(at);
    const Result<ApplyToken> refused = take_apply_token(results_, owner, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kTokenGone);
  }
  // Back to a time when the token was valid: the refused attempts, the expired one included, must
  // not have removed it.
  elapsed_ = seconds(599);
  EXPECT_TRUE(take_apply_token(results_, "main", late));  // another window's refusal left it
}

// Covers the three reasons for no token, namely no target, a refused check and an empty list, and
// then the limit per window.
TEST_F(DiffStoreFixture, TokensNeedATargetAndStatementsAndEightFitAWindow) {
  EXPECT_FALSE(issue("main", diff(std::nullopt)));
  EXPECT_FALSE(
      issue_apply_token(results_, "main", diff(), Unexpected<std::string>("refused"), ApplyDirection::migration));
  EXPECT_FALSE(issue_apply_token(results_, "main", diff(), std::vector<CheckedStatement>{}, ApplyDirection::down));
  const std::string other = *issue("other");
  std::vector<std::string> tokens;
  for (int index = 0; index < 9; ++index) {
    elapsed_ = seconds(index);
    tokens.push_back(*issue("main"));
  }
  // Nine tokens were issued at seconds 0 to 8, so the ninth pushed out the first long before it
  // could expire.
  EXPECT_FALSE(take_apply_token(results_, "main", tokens.front()));
  EXPECT_TRUE(take_apply_token(results_, "main", tokens.back()));
  EXPECT_TRUE(take_apply_token(results_, "other", other));
}

TEST_F(DiffStoreFixture, TwoAppliesRacingForOneTokenRunOnce) {
  // A race shows only now and then, hence the many rounds. Each round uses up its token, so the
  // store never fills.
  for (int round = 0; round < 50; ++round) {
    const std::string token = *issue("main");
    std::atomic<int> winners = 0;
    std::vector<std::thread> appliers;
    for (int index = 0; index < 2; ++index) {
      appliers.emplace_back([&] {
        if (take_apply_token(results_, "main", token)) ++winners;
      });
    }
    // Both threads must end before the count is read and before the token they refer to goes out
    // of scope.
    for (auto& applier : appliers) applier.join();
    EXPECT_EQ(winners, 1);
  }
}

}  // namespace
}  // namespace pelmar

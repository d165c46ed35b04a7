// A plan's JSON is parsed once for every gate of a call, and kept by its
// exact text for the calls after: a kept parse never stands for another text.
#include "gate/read_tx/statement_plans.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

VerbosePlan plan_of(std::string json) { return VerbosePlan{std::move(json), false}; }

std::string plan_named(int number) {
  return R"([{"Plan": {"Node Type": "Result", "Number": )" + std::to_string(number) + "}}]";
}

TEST(ParsedPlans, EachTextParsesToItsOwnValueAndTheNewestAreKept) {
  ParsedPlans kept;
  StatementPlans call;
  call.parse_into(kept);
  const auto first = call.parsed(plan_of(plan_named(1)));
  EXPECT_EQ(call.parsed(plan_of(plan_named(1))), first) << "parsed once a call";
  const auto second = call.parsed(plan_of(plan_named(2)));
  EXPECT_EQ((*second)[0]["Plan"]["Number"], 2) << "another text is parsed anew";

  StatementPlans next;
  next.parse_into(kept);
  EXPECT_EQ(next.parsed(plan_of(plan_named(1))), first) << "a later call takes the kept parse";
  for (int number = 3; number < 12; ++number) (void)next.parsed(plan_of(plan_named(number)));
  EXPECT_EQ(kept.find(plan_named(1)), nullptr) << "the oldest make room";
  EXPECT_NE(kept.find(plan_named(11)), nullptr);

  const std::string long_plan =
      R"([{"Plan": {"Node Type": "Result", "Output": [")" + std::string(70 * 1024, 'x') + R"("]}}])";
  EXPECT_TRUE(next.parsed(plan_of(long_plan))->is_array());
  EXPECT_EQ(kept.find(long_plan), nullptr) << "a long plan is not kept";

  StatementPlans alone;
  EXPECT_TRUE(alone.parsed(plan_of("not json"))->is_discarded());
  EXPECT_EQ((*alone.parsed(plan_of(plan_named(1))))[0]["Plan"]["Number"], 1);
}

// The walk is kept with the parse, so a later call's walk of the same text
// is that one, and another text is walked for what it shows.
TEST(ParsedPlans, EachPlanIsWalkedOnceForWhatItsOwnTextShows) {
  const std::string calls_now = R"j([{"Plan": {"Node Type": "Result", "Output": ["now()"]}}])j";
  const std::string far =
      R"([{"Plan": {"Node Type": "Foreign Scan", "Relation Name": "ledger_far", "Schema": "public", "Output": ["id"]}}])";
  ParsedPlans kept;
  StatementPlans call;
  call.parse_into(kept);
  const auto walk = call.walked(plan_of(calls_now));
  ASSERT_FALSE(walk->far);
  ASSERT_TRUE(walk->calls);
  EXPECT_EQ(walk->calls->functions, (std::vector<PlanName>{{"", "now"}}));

  StatementPlans next;
  next.parse_into(kept);
  EXPECT_EQ(next.walked(plan_of(calls_now)), walk) << "a later call takes the kept walk";
  const auto far_walk = next.walked(plan_of(far));
  ASSERT_TRUE(far_walk->far);
  EXPECT_EQ(far_walk->far->name, "ledger_far");
  EXPECT_FALSE(StatementPlans().walked(plan_of("[]"))->calls) << "a plan it can't read has no calls";
}

}  // namespace
}  // namespace pelmar

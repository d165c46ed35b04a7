// A plan's JSON is parsed once for every gate of a call, and kept by its
// exact text for the calls after: a kept parse never stands for another text.
#include "gate/read_tx/statement_plans.hpp"

#include <string>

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

}  // namespace
}  // namespace pelmar

/*
 * Checks when the row of a guard sent with a read's begin proves which catalog the plan was made
 * from. A stub session hands a prepared row to sums_vouched_with_begin, so no server is needed.
 * Each case pairs such a row with the snapshot asked after the plan, and expects either the sums
 * the guard carried or nothing.
 */
#include <gtest/gtest.h>

#include "drivers/mod/driver_stubs.hpp"
#include "gate/read_tx/planning_model.hpp"

namespace pelmar {
namespace {

class GuardedSession final : public StubSqlSession {
 public:
  explicit GuardedSession(std::optional<BeginAlong> guard) : guard_(std::move(guard)) {}

 private:
  std::optional<BeginAlong> do_guard_with_begin() const override { return guard_; }
  std::optional<BeginAlong> guard_;
};

// From kKept to kNow transaction 101 leaves the list in progress and the newest id rises from 104
// to 105; the database and server start stay the same.
constexpr std::string_view kKept = "100:104:101:16384:1700000000";
constexpr std::string_view kNow = "100:105::16384:1700000000";
constexpr std::string_view kSums = "12/345:0/0:7/89";

// The guard's row as the server answers it: what it saw, the isolation and
// the values it compared, echoed; sent with `sent`'s values.
BeginAlong guard_row(const OwnStatementWithValues& sent, std::string_view seen, std::string_view isolation,
                     std::string_view sums) {
  // The echoed snapshot is fixed to kKept, while the echoed sums are the caller's, so a row can
  // disagree with the values in `sent`.
  return BeginAlong{
      sent.sql, {std::string(seen), std::string(isolation), std::string(kKept), std::string(sums)}, sent.params};
}

// Only the catalog's own guard, answered by the snapshot the begin asked
// after the plan under read committed, vouches for the sums it carries.
TEST(CatalogGuard, VouchesOnlyForTheCatalogThePlanRead) {
  struct Case {
    const char* name;
    std::optional<BeginAlong> guard;
    std::string_view now;
    bool vouched;
  };
  const OwnStatementWithValues with_sums = catalog_guard(kKept, kSums, true);
  const OwnStatementWithValues snapshot_only = catalog_guard(kKept, kSums, false);
  const OwnStatementWithValues other{"SELECT true", with_sums.params};
  OwnStatementWithValues other_sums = with_sums;
  // The sums are the second and last value, after the snapshot.
  other_sums.params.back() = "1/1";
  OwnStatementWithValues no_values = with_sums;
  no_values.params.clear();
  // Each refused case changes one thing in the first. That one passes although kKept is out of
  // date: what must equal `now` is the snapshot the guard saw.
  const Case cases[] = {
      {"the sums matched", guard_row(with_sums, kNow, "read committed", kSums), kNow, true},
      {"the snapshot matched", guard_row(snapshot_only, kKept, "read committed", kSums), kKept, true},
      {"a commit between the guard and the snapshot", guard_row(with_sums, kKept, "read committed", kSums), kNow,
       false},
      {"one snapshot for the whole transaction", guard_row(with_sums, kNow, "repeatable read", kSums), kNow, false},
      {"a row whose sums the guard didn't compare", guard_row(with_sums, kNow, "read committed", "1/1"), kNow, false},
      {"sums sent other than those the row echoes", guard_row(other_sums, kNow, "read committed", kSums), kNow, false},
      {"a guard sent without its values", guard_row(no_values, kNow, "read committed", kSums), kNow, false},
      {"another statement's row", guard_row(other, kNow, "read committed", kSums), kNow, false},
      {"no snapshot after the plan", guard_row(with_sums, kNow, "read committed", kSums), "", false},
      {"no guard", std::nullopt, kNow, false},
  };
  for (const Case& test : cases) {
    const GuardedSession session(test.guard);
    const std::optional<std::string> sums = sums_vouched_with_begin(session, test.now);
    EXPECT_EQ(sums.has_value(), test.vouched) << test.name;
    if (sums) {
      EXPECT_EQ(*sums, kSums) << test.name;
    }
  }
}

}  // namespace
}  // namespace pelmar

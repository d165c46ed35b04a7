/*
 * Exercises JobContext with a clock that stands still unless moved, so the throttle is tested
 * without sleeping, and then CancelToken with a real thread. Events land in a vector, which lets
 * tests count them and inspect the latest payload.
 */
#include "jobs/job_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace pelmar {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A context whose clock moves only when the test says so, recording what it sends.
struct ProgressProbe {
  // The context comes last among the members because it copies the token and its callbacks use the
  // clock and the event list through this.
  ProgressProbe()
      : context(
            "j", token,
            [this](std::string_view event, const json& payload) { events.emplace_back(std::string(event), payload); },
            [this] { return now; }) {}

  std::size_t progress_events() const { return events.size(); }
  // Needs at least one recorded event.
  const json& last() const { return events.back().second; }

  JobClock::SteadyTime now = std::chrono::steady_clock::now();
  CancelToken token;
  std::vector<std::pair<std::string, json>> events;
  JobContext context;
};

TEST(JobContext, CounterUpdatesAreThrottledAndPhaseChangesAreNot) {
  ProgressProbe probe;
  // With the clock frozen, the first call is sent with 1 row and the other 999 are just added up.
  for (int row = 0; row < 1000; ++row) probe.context.add_rows(1);
  EXPECT_EQ(probe.progress_events(), 1u);
  EXPECT_EQ(probe.last().at("rows"), 1) << "the first change is sent at once";

  // One millisecond short of the interval: both changes are stored but not sent.
  probe.now += 249ms;
  probe.context.set_bytes(10);
  probe.context.add_rejected(2);
  EXPECT_EQ(probe.progress_events(), 1u);

  // Now exactly 250 ms have passed, which is enough. The event carries everything held back: 1000
  // + 1 rows, 10 bytes and 2 rejected.
  probe.now += 1ms;
  probe.context.add_rows(1);
  ASSERT_EQ(probe.progress_events(), 2u);
  EXPECT_EQ(probe.last(), json::parse(R"({"id":"j","rows":1001,"bytes":10,"rejected":2,"phase":""})"));

  probe.context.set_phase("loading");
  probe.context.flush_progress();
  ASSERT_EQ(probe.progress_events(), 4u) << "phase changes and flushes are always sent";
  EXPECT_EQ(probe.last().at("phase"), "loading");

  // Counted from the flush, the last event sent, so 249 ms is again too short.
  probe.now += 249ms;
  probe.context.add_rows(1);
  EXPECT_EQ(probe.progress_events(), 4u) << "a forced event restarts the interval";
  for (const auto& [name, payload] : probe.events) EXPECT_EQ(name, "job:progress");
}

TEST(JobContext, TotalsAppearOnlyWhenKnown) {
  ProgressProbe probe;
  probe.context.set_phase("counting");
  EXPECT_FALSE(probe.last().contains("totalRows"));
  EXPECT_FALSE(probe.last().contains("totalBytes"));

  probe.context.set_total_rows(40);
  probe.context.set_total_bytes(0);
  // The clock has not moved since the phase event, so the totals above were throttled and need the
  // flush to show up. A total of 0 counts as known and is sent.
  probe.context.flush_progress();
  EXPECT_EQ(probe.last().at("totalRows"), 40);
  EXPECT_EQ(probe.last().at("totalBytes"), 0);

  // Clearing a total removes its key from the payload instead of sending a null.
  probe.context.set_total_bytes(std::nullopt);
  probe.context.flush_progress();
  EXPECT_FALSE(probe.last().contains("totalBytes"));
  EXPECT_EQ(
      probe.context.progress_snapshot(),
      (JobProgress{.rows = 0, .bytes = 0, .total_bytes = {}, .total_rows = 40, .rejected = 0, .phase = "counting"}));
}

TEST(JobContext, CheckCancelledFailsOnceTheTokenIsTriggered) {
  ProgressProbe probe;
  // A detail alone causes no failure; it is used only once the token is triggered.
  EXPECT_TRUE(probe.context.check_cancelled("while copying rows"));
  probe.token.trigger();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "Cancelled."},
      {"while copying rows", "Cancelled. while copying rows"},
  };
  for (const auto& [detail, message] : cases) {
    auto checked = probe.context.check_cancelled(detail);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::queryError);
    EXPECT_EQ(checked.error().message, message);
  }
  // Checking for cancellation reports nothing through the sink.
  EXPECT_TRUE(probe.events.empty());
}

TEST(JobContext, DetachedContextSendsNothingAndIsNeverCancelled) {
  // The progress is still counted although there is no sink, so the snapshot below shows the 5
  // rows.
  auto detached = detached_job_context();
  detached->set_phase("loading");
  detached->add_rows(5);
  EXPECT_EQ(detached->id(), "");
  EXPECT_EQ(detached->progress_snapshot().rows, 5u);
  EXPECT_TRUE(detached->check_cancelled());
}

// The exception must stay inside emit, and the phase must already be stored by the time the sink
// throws.
TEST(JobContext, ThrowingSinkDropsTheEvent) {
  JobContext context("j", CancelToken(), [](std::string_view, const json&) { throw std::runtime_error("gone"); });
  context.set_phase("loading");
  EXPECT_EQ(context.progress_snapshot().phase, "loading");
}

TEST(CancelToken, CopiesShareOneSignalThatWakesWaiters) {
  CancelToken token;
  const CancelToken copy = token;
  // Nobody has triggered the signal, so the wait runs out and answers false.
  EXPECT_FALSE(copy.wait_for(1ms));

  // The lambda owns a copy of the token; it is mutable because trigger is not const.
  std::thread canceller([token]() mutable { token.trigger(); });
  // The minute is just an upper bound. Whether the trigger comes before or during the wait, the
  // answer is true.
  EXPECT_TRUE(copy.wait_for(60s));
  canceller.join();
  token.trigger();
  EXPECT_TRUE(copy.triggered());
  EXPECT_TRUE(copy.stop_token().stop_requested());
  EXPECT_FALSE(CancelToken().triggered()) << "a fresh token has its own signal";
}

}  // namespace
}  // namespace pelmar

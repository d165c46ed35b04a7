#include "dispatch/deadline_watcher.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineWatcher::Clock;

// Watches sharing the one thread: each fires at its own deadline or stop
// only, a finished one never does, and an expiry stuck on a server that
// doesn't answer keeps no other watch from firing.
TEST(DeadlineWatcher, EachWatchFiresAloneAndAStuckExpiryHoldsNoOtherBack) {
  DeadlineWatcher watcher;
  std::promise<void> release_stuck;
  std::shared_future<void> released = release_stuck.get_future().share();
  std::promise<void> stuck_began;
  auto stuck = watcher.watch(Clock::now(), [&] {
    stuck_began.set_value();
    released.wait();
  });
  stuck_began.get_future().wait();

  std::atomic<int> never_fired{0};
  auto finished_first = watcher.watch(Clock::now() + 1h, [&] { ++never_fired; });
  EXPECT_FALSE(finished_first->finish());
  EXPECT_FALSE(finished_first->finish()) << "a second finish answers the same";

  std::promise<void> later_fired;
  auto later = watcher.watch(Clock::now() + 20ms, [&] { later_fired.set_value(); });
  EXPECT_EQ(later_fired.get_future().wait_for(30s), std::future_status::ready) << "not held back by the stuck expiry";
  EXPECT_TRUE(later->finish());
  EXPECT_FALSE(later->stopped());

  std::stop_source stop;
  std::promise<void> stopped_fired;
  auto stopped = watcher.watch(
      Clock::now() + 1h, [&] { stopped_fired.set_value(); }, stop.get_token());
  stop.request_stop();
  EXPECT_EQ(stopped_fired.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(stopped->finish());
  EXPECT_TRUE(stopped->stopped());

  std::stop_source stopped_before;
  stopped_before.request_stop();
  std::promise<void> at_once_fired;
  auto at_once = watcher.watch(
      Clock::now() + 1h, [&] { at_once_fired.set_value(); }, stopped_before.get_token());
  EXPECT_EQ(at_once_fired.get_future().wait_for(30s), std::future_status::ready) << "a token stopped before it";
  EXPECT_TRUE(at_once->finish());
  EXPECT_TRUE(at_once->stopped());

  // finish() waits for the expiry under way.
  std::atomic<bool> stuck_done{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    stuck_done = true;
    release_stuck.set_value();
  });
  EXPECT_TRUE(stuck->finish());
  EXPECT_TRUE(stuck_done);
  releaser.join();
  EXPECT_EQ(never_fired, 0);
}

// Many reads at once, as concurrent calls make them: every watch finished
// before its deadline stays silent, every other fires exactly once.
TEST(DeadlineWatcher, ConcurrentWatchesFireOnlyPastTheirDeadlines) {
  DeadlineWatcher watcher;
  constexpr int kWatches = 64;
  std::vector<std::atomic<int>> fired(kWatches);
  std::vector<std::unique_ptr<DeadlineWatcher::Watch>> watches;
  for (int at = 0; at < kWatches; ++at) {
    const auto deadline = at % 2 == 0 ? Clock::now() : Clock::now() + 1h;
    watches.push_back(watcher.watch(deadline, [&fired, at] { ++fired[at]; }));
  }
  for (int at = 0; at < kWatches; ++at) {
    // An even watch may still be about to fire: finish() waits for it either way.
    const bool expired = watches[at]->finish();
    if (at % 2 == 1) {
      EXPECT_FALSE(expired) << at;
    }
    EXPECT_EQ(fired[at], expired ? 1 : 0) << at;
  }
}

}  // namespace
}  // namespace pelmar

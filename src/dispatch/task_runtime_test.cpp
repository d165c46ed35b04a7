#include "dispatch/task_runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// A blocking job must not hold a pool thread: with a pool of one thread,
// posted work still runs while the spawned work waits for it.
TEST(TaskRuntime, SpawnedWorkLeavesThePoolFreeAndShutdownWaitsForIt) {
  std::atomic<bool> spawned_done{false};
  std::latch posted_ran(1);
  {
    TaskRuntime runtime(1);
    runtime.spawn_blocking([&] {
      posted_ran.wait();
      std::this_thread::sleep_for(20ms);
      spawned_done = true;
    });
    runtime.post([&] { posted_ran.count_down(); });
    runtime.shutdown();
    EXPECT_TRUE(spawned_done);
  }
}

TEST(TaskRuntime, WorkSpawnedAfterShutdownIsDroppedWithAnError) {
  std::atomic<bool> ran{false};
  TaskRuntime runtime(1);
  runtime.shutdown();
  auto outcome = runtime.spawn_blocking([&] { ran = true; });
  ASSERT_EQ(outcome.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(outcome.get().has_value());
  EXPECT_FALSE(ran);
}

// An escaping exception used to end the program from a detached thread.
TEST(TaskRuntime, AnExceptionOfSpawnedWorkBecomesItsError) {
  TaskRuntime runtime(1, 1);
  auto thrown = runtime.spawn_blocking([] { throw std::runtime_error("disk on fire"); });
  auto odd = runtime.spawn_blocking([] { throw 7; });
  auto fine = runtime.spawn_blocking([] {});
  const auto failed = thrown.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_NE(failed.error().message.find("disk on fire"), std::string::npos) << failed.error().message;
  EXPECT_FALSE(odd.get().has_value());
  EXPECT_TRUE(fine.get().has_value());
}

// Work beyond the bound waits for a blocking thread instead of starting one.
TEST(TaskRuntime, BlockingWorkBeyondTheBoundQueues) {
  TaskRuntime runtime(1, 2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::future<Result<void>>> outcomes;
  for (int task = 0; task < 6; ++task) {
    outcomes.push_back(runtime.spawn_blocking([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
    }));
  }
  for (auto& outcome : outcomes) EXPECT_TRUE(outcome.get().has_value());
  EXPECT_LE(most.load(), 2);
}

// Each thread that runs work keeps its stack pages and its malloc cache: work that comes one piece at a time must
// keep to the same thread or two (the next piece can come while the last thread is on its way back to wait), not go
// round every thread of the pool, or the memory grows query after query.
TEST(TaskRuntime, WorkOneAtATimeKeepsToTheSameThreads) {
  TaskRuntime runtime(8, 8);
  std::set<std::thread::id> spawned_on;
  std::set<std::thread::id> posted_on;
  for (int task = 0; task < 20; ++task) {
    ASSERT_TRUE(runtime.spawn_blocking([&] { spawned_on.insert(std::this_thread::get_id()); }).get().has_value());
    std::promise<void> ran;
    runtime.post([&] {
      posted_on.insert(std::this_thread::get_id());
      ran.set_value();
    });
    ran.get_future().wait();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(spawned_on.size(), 2U);
  EXPECT_LE(posted_on.size(), 2U);
}

}  // namespace
}  // namespace pelmar

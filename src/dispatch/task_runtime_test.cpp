#include "dispatch/task_runtime.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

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

TEST(TaskRuntime, WorkSpawnedAfterShutdownIsDropped) {
  std::atomic<bool> ran{false};
  TaskRuntime runtime(1);
  runtime.shutdown();
  runtime.spawn_blocking([&] { ran = true; });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelmar

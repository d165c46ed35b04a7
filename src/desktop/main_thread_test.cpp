/*
 * Checks on which thread a callable given to post_to_main or call_on_main runs and is destroyed.
 * The test's own thread plays the main thread by iterating GLib's default context, and a
 * std::thread plays the worker. The callables note the thread ids they meet, which are compared
 * afterwards.
 */
#include "desktop/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace pelmar::gtk {
namespace {

// Where a posted callable ran and where it was destroyed.
struct Seen {
  std::optional<std::thread::id> ran;
  std::optional<std::thread::id> destroyed;
};

struct RecordsDestruction {
  Seen* seen;
  explicit RecordsDestruction(Seen* target) : seen(target) {}
  // Empties the source, so a moved-from object records nothing when it goes.
  RecordsDestruction(RecordsDestruction&& other) noexcept : seen(std::exchange(other.seen, nullptr)) {}
  RecordsDestruction(const RecordsDestruction&) = delete;
  RecordsDestruction& operator=(const RecordsDestruction&) = delete;
  RecordsDestruction& operator=(RecordsDestruction&&) = delete;
  ~RecordsDestruction() {
    if (seen != nullptr) seen->destroyed = std::this_thread::get_id();
  }
};

void post_recording(Seen& seen) {
  post_to_main([guard = std::make_unique<RecordsDestruction>(&seen), &seen] { seen.ran = std::this_thread::get_id(); });
}

// An iteration blocks until a source is ready, so a condition set on another thread needs a wakeup
// to be noticed.
void iterate_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// No loop holds the context here, as at the program's end: a worker's answer once ran on the worker itself.
TEST(MainThread, AWorkersPostRunsOnTheLoopsThreadOnlyEvenWithNoLoopRunning) {
  Seen seen;
  std::thread worker([&] { post_recording(seen); });
  // Read before join, which resets the thread's id.
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_NE(seen.ran, std::optional(worker_id)) << "the worker ran it";
  iterate_until([&] { return seen.destroyed.has_value(); });
  EXPECT_EQ(seen.ran, std::optional(std::this_thread::get_id()));
  EXPECT_EQ(seen.destroyed, std::optional(std::this_thread::get_id()));
}

TEST(MainThread, ThePostOfTheLoopsOwnThreadRunsInline) {
  // Owning the context makes post_to_main take its inline path. Nothing iterates the loop in this
  // test, so a queued callable would leave both fields empty.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  Seen seen;
  post_recording(seen);
  g_main_context_release(nullptr);
  EXPECT_EQ(seen.ran, std::optional(std::this_thread::get_id()));
  EXPECT_EQ(seen.destroyed, std::optional(std::this_thread::get_id()));
}

TEST(MainThread, CallOnMainAnswersTheLoopsResultToTheWorker) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> answered = false;
  std::optional<std::thread::id> ran_on;
  std::thread worker([&] {
    ran_on = call_on_main(main_id, [] { return std::this_thread::get_id(); });
    answered = true;
    // The loop may already be blocking again after it ran the work, with no source left to end the
    // wait.
    g_main_context_wakeup(nullptr);
  });
  // Has to come before join: the worker waits in call_on_main until this loop has run its work.
  iterate_until([&] { return answered.load(); });
  worker.join();
  EXPECT_EQ(ran_on, std::optional(main_id));
}

}  // namespace
}  // namespace pelmar::gtk

// A deadline watched from a thread of its own: `on_expiry` is called there
// once when the deadline passes before finish(). Used by the reads and
// measurements that must stop a session stuck on the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pelmar {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when no thread can be started.
  Watchdog(Clock::time_point deadline, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watch, waiting for an expiry that is under way; answers
  // whether the deadline came first.
  bool finish();

  // Now plus the limit, kept far from the clock's end so that no sum overflows.
  static Clock::time_point deadline_after(std::chrono::nanoseconds limit);

 private:
  void watch(Clock::time_point deadline, const std::function<void()>& on_expiry);

  std::mutex mutex_;
  std::condition_variable woken_;
  bool finished_ = false;  // guarded by mutex_: the watched work ended first
  bool expired_ = false;   // guarded by mutex_ until the thread is joined: the deadline came first
  std::thread thread_;     // last, so that it starts after the members it uses
};

}  // namespace pelmar

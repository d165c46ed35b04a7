// A deadline watched from a thread of its own: `on_expiry` is called there
// once when the deadline passes before finish(), or earlier when the stop
// token is stopped first. Used by the reads and measurements that must stop
// a session stuck on the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pelmar {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when no thread can be started.
  Watchdog(Clock::time_point deadline, std::function<void()> on_expiry, std::stop_token stop = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watch, waiting for an expiry that is under way; answers
  // whether the deadline came first.
  bool finish();
  // After finish(): whether the stop token, not the deadline, fired it.
  bool stopped() const { return stopped_; }

  // Now plus the limit, kept far from the clock's end so that no sum overflows.
  static Clock::time_point deadline_after(std::chrono::nanoseconds limit);

 private:
  void watch(Clock::time_point deadline, const std::stop_token& stop, const std::function<void()>& on_expiry);

  std::mutex mutex_;
  std::condition_variable_any woken_;  // _any: it also wakes on the stop token
  bool finished_ = false;              // guarded by mutex_: the watched work ended first
  bool expired_ = false;               // guarded by mutex_ until the thread is joined: the deadline came first
  bool stopped_ = false;               // guarded by mutex_ until the thread is joined: the stop token came first
  std::thread thread_;                 // last, so that it starts after the members it uses
};

}  // namespace pelmar

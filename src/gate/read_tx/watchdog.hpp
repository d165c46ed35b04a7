// A deadline watched for one read: `on_expiry` is called once, off the
// calling thread, when the deadline passes before finish(), or earlier when
// the stop token is stopped first. Used by the reads and measurements that
// must stop a session stuck on the server. Given the runtime's
// DeadlineWatcher it costs no thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "dispatch/deadline_watcher.hpp"

namespace pelmar {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when no thread can be started.
  Watchdog(DeadlineWatcher& watcher, Clock::time_point deadline, std::function<void()> on_expiry,
           std::stop_token stop = {});
  // Watched by a thread of its own.
  Watchdog(Clock::time_point deadline, std::function<void()> on_expiry, std::stop_token stop = {});
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watch, waiting for an expiry that is under way; answers
  // whether the deadline came first.
  bool finish() { return watch_->finish(); }
  // After finish(): whether the stop token, not the deadline, fired it.
  bool stopped() const { return watch_->stopped(); }

  // Now plus the limit, kept far from the clock's end so that no sum overflows.
  static Clock::time_point deadline_after(std::chrono::nanoseconds limit);

 private:
  std::unique_ptr<DeadlineWatcher> own_;  // first: it outlives the watch
  std::unique_ptr<DeadlineWatcher::Watch> watch_;
};

}  // namespace pelmar

// Deadlines watched by one long-lived thread: a read under a time limit
// registers a watch instead of starting a thread of its own. A watch's
// `on_expiry` runs once, on a thread started for it, when its deadline
// passes before finish(), or earlier when its stop token is stopped first;
// a slow expiry (a cancel to a server that doesn't answer) never delays
// another watch's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace pelmar {

class DeadlineWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Stops the watch, waiting for an expiry that is under way; answers
    // whether the deadline (or the stop token) came first.
    bool finish();
    // After finish(): whether the stop token, not the deadline, fired it.
    bool stopped() const { return stopped_; }

   private:
    friend class DeadlineWatcher;
    Watch(DeadlineWatcher& owner, Clock::time_point deadline, std::function<void()> on_expiry);

    DeadlineWatcher& owner_;
    const Clock::time_point deadline_;
    const std::function<void()> on_expiry_;
    // Guarded by owner_.mutex_ until finish() has returned.
    bool stop_requested_ = false;
    bool finished_ = false;
    bool expired_ = false;
    bool stopped_ = false;
    bool starting_ = false;  // expired, its expiry not yet started (or run here when no thread could start)
    std::thread expiry_;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;  // last: it may fire at once
  };

  DeadlineWatcher() = default;
  // Ends the thread; every watch must have been finished.
  ~DeadlineWatcher();
  DeadlineWatcher(const DeadlineWatcher&) = delete;
  DeadlineWatcher& operator=(const DeadlineWatcher&) = delete;

  // Throws std::system_error when the watcher's thread can't be started.
  std::unique_ptr<Watch> watch(Clock::time_point deadline, std::function<void()> on_expiry, std::stop_token stop = {});

 private:
  void serve();
  void start_expiry(Watch& watch, std::unique_lock<std::mutex>& lock);
  void wake_for_stop(Watch& watch);

  std::mutex mutex_;
  std::condition_variable woken_;
  std::condition_variable started_;
  std::vector<Watch*> pending_;  // guarded by mutex_
  bool ending_ = false;          // guarded by mutex_
  // What serve() sleeps until, max() for no deadline, none while it runs:
  // only a watch due earlier wakes it.
  std::optional<Clock::time_point> sleeps_until_;  // guarded by mutex_
  std::thread thread_;                             // started by the first watch
};

}  // namespace pelmar

/*
 * Runs a callback from its own thread unless finish() comes before the deadline or a stop request.
 */
#include "read_tx/watchdog.hpp"

#include <algorithm>
#include <utility>

namespace pelmar {

Watchdog::Watchdog(Clock::time_point deadline, std::function<void()> on_expiry, std::stop_token stop)
    : thread_([this, deadline, stop = std::move(stop), on_expiry = std::move(on_expiry)] {
        watch(deadline, stop, on_expiry);
      }) {}

Watchdog::~Watchdog() { finish(); }

bool Watchdog::finish() {
  {
    std::lock_guard lock(mutex_);
    // An expiry already recorded stands, so a second finish(), as from the destructor, gives the
    // same answer.
    if (!expired_) finished_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) thread_.join();
  return expired_;
}

Watchdog::Clock::time_point Watchdog::deadline_after(std::chrono::nanoseconds limit) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return Clock::now() + std::clamp(limit, std::chrono::nanoseconds::zero(), kLongest);
}

void Watchdog::watch(Clock::time_point deadline, const std::stop_token& stop, const std::function<void()>& on_expiry) {
  std::unique_lock lock(mutex_);
  // True means finished, even if the deadline has passed too.
  if (woken_.wait_until(lock, stop, deadline, [this] { return finished_; })) return;
  expired_ = true;
  stopped_ = stop.stop_requested() && Clock::now() < deadline;
  // The callback runs without the mutex held.
  lock.unlock();
  on_expiry();
}

}  // namespace pelmar

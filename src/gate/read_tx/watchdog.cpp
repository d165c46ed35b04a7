/*
 * Hands a deadline to a DeadlineWatcher and keeps the watch it gives back, on a watcher passed in
 * or on one the object makes and owns.
 */
#include "gate/read_tx/watchdog.hpp"

#include <algorithm>
#include <utility>

namespace pelmar {

Watchdog::Watchdog(DeadlineWatcher& watcher, Clock::time_point deadline, std::function<void()> on_expiry,
                   std::stop_token stop)
    : watch_(watcher.watch(deadline, std::move(on_expiry), std::move(stop))) {}

Watchdog::Watchdog(Clock::time_point deadline, std::function<void()> on_expiry, std::stop_token stop)
    : own_(std::make_unique<DeadlineWatcher>()), watch_(own_->watch(deadline, std::move(on_expiry), std::move(stop))) {}

Watchdog::Clock::time_point Watchdog::deadline_after(std::chrono::nanoseconds limit) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  // A negative limit counts as zero, so the deadline is due at once.
  return Clock::now() + std::clamp(limit, std::chrono::nanoseconds::zero(), kLongest);
}

}  // namespace pelmar

/*
 * Fires callbacks at their deadlines, or earlier on a stop request, from one thread that sleeps
 * until the nearest deadline. watch() queues an entry and serve() takes it out once due, marks it
 * expired and hands its callback to a thread of its own. finish() either withdraws an entry still
 * queued or waits for its callback to end. One mutex guards the queue and the flags of every
 * watch.
 */
#include "dispatch/deadline_watcher.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace pelmar {

DeadlineWatcher::Watch::Watch(DeadlineWatcher& owner, Clock::time_point deadline, std::function<void()> on_expiry)
    : owner_(owner), deadline_(deadline), on_expiry_(std::move(on_expiry)) {}

DeadlineWatcher::Watch::~Watch() { finish(); }

// May be called again, as the destructor does: the flags keep the first answer, and an expiry
// already joined is no longer joinable.
bool DeadlineWatcher::Watch::finish() {
  // Outside the lock: a stop callback under way takes it, and this waits for it.
  on_stop_.reset();
  std::unique_lock lock(owner_.mutex_);
  if (!expired_) {
    if (!finished_) {
      finished_ = true;
      std::erase(owner_.pending_, this);
    }
    return false;
  }
  // expiry_ may be touched only after start_expiry has assigned it, or has run the callback
  // itself.
  owner_.started_.wait(lock, [this] { return !starting_; });
  lock.unlock();
  if (expiry_.joinable()) expiry_.join();
  return true;
}

DeadlineWatcher::~DeadlineWatcher() {
  {
    const std::scoped_lock lock(mutex_);
    ending_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<DeadlineWatcher::Watch> DeadlineWatcher::watch(Clock::time_point deadline,
                                                               std::function<void()> on_expiry, std::stop_token stop) {
  std::unique_ptr<Watch> watch(new Watch(*this, deadline, std::move(on_expiry)));
  bool due_sooner = false;
  {
    const std::scoped_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    pending_.push_back(watch.get());
    due_sooner = sleeps_until_ && deadline < *sleeps_until_;
  }
  if (due_sooner) woken_.notify_all();
  // Registered with the mutex released, because a token already stopped runs the callback right
  // here, and wake_for_stop locks the same mutex.
  if (stop.stop_possible()) {
    Watch* watched = watch.get();
    watch->on_stop_.emplace(std::move(stop), std::function<void()>([this, watched] { wake_for_stop(*watched); }));
  }
  return watch;
}

void DeadlineWatcher::wake_for_stop(Watch& watch) {
  {
    const std::scoped_lock lock(mutex_);
    watch.stop_requested_ = true;
  }
  woken_.notify_all();
}

void DeadlineWatcher::serve() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    const Clock::time_point now = Clock::now();
    std::vector<Watch*> due;
    Clock::time_point next = Clock::time_point::max();
    for (Watch* watch : pending_) {
      if (watch->stop_requested_ || watch->deadline_ <= now) {
        due.push_back(watch);
      } else {
        next = std::min(next, watch->deadline_);
      }
    }
    for (Watch* watch : due) {
      std::erase(pending_, watch);
      watch->expired_ = true;
      // A stop counts only while the deadline is still ahead; if both have come by this scan, the
      // deadline is reported.
      watch->stopped_ = watch->stop_requested_ && now < watch->deadline_;
      watch->starting_ = true;
    }
    for (Watch* watch : due) start_expiry(*watch, lock);
    // start_expiry may have let go of the mutex, and with sleeps_until_ empty a new watch sends no
    // wake-up, so the queue is scanned again before sleeping.
    if (!due.empty()) continue;
    sleeps_until_ = next;
    if (next == Clock::time_point::max()) {
      woken_.wait(lock);
    } else {
      woken_.wait_until(lock, next);
    }
    sleeps_until_.reset();
  }
}

// With mutex_ held; the watch stays alive until its finish() has seen
// starting_ false and joined the expiry.
void DeadlineWatcher::start_expiry(Watch& watch, std::unique_lock<std::mutex>& lock) {
  try {
    watch.expiry_ = std::thread(watch.on_expiry_);
  } catch (const std::system_error&) {
    // Released so that other watches can be added or finished while the callback runs on this
    // thread.
    lock.unlock();
    watch.on_expiry_();
    lock.lock();
  }
  watch.starting_ = false;
  started_.notify_all();
}

}  // namespace pelmar

// A pool of an engine's client connections, shared by a driver and every
// session it opens. Engines supply how to open a connection, the
// after-connect hook and the idle check; the pool decides when to use them.
//
// Acquiring waits first-come first-served for a free slot until the pool's
// time limit, then fails with the pool time-out (ClientErrorKind::poolTimedOut
// through db_errors.hpp: kind timeout, "database connection timed out"). A
// failed connect ends the acquire at once with its error, or with the pool
// time-out when the client gave up only at the limit; a failed hook
// closes that connection and connects again after a pause (10 ms, doubled
// after each try, never more than a fifth of the time left) until the limit,
// unless the hook reports the failure as final.
//
// Thread safety: every member may be called from any thread; connections are
// opened and checked outside the lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "errors/app_error.hpp"

namespace pelmar {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{8000};
  std::optional<std::chrono::seconds> max_lifetime{std::chrono::seconds{1800}};
  std::optional<std::chrono::seconds> idle_timeout{std::chrono::seconds{600}};
  // Run `is_alive` on an idle connection before handing it out.
  bool test_before_acquire = true;
};

// What a hook answers when a connection could not be prepared.
struct HookFailure {
  AppError error;
  // Ends the acquire at once with `error` instead of retrying.
  bool final = false;
};

template <class Conn>
struct PoolHooks {
  using Deadline = std::chrono::steady_clock::time_point;
  // Opens one physical connection; should give up at the deadline.
  std::function<Result<std::unique_ptr<Conn>>(Deadline)> connect;
  // Runs on every new connection before its first use; may be empty.
  std::function<std::optional<HookFailure>(Conn&)> after_connect;
  // The check of an idle connection before it is handed out; may be empty.
  std::function<bool(Conn&)> is_alive;
};

template <class Conn>
class ConnectionPool;

// A connection taken from the pool; given back when dropped, or closed when
// marked with close_on_release. Keeps the pool alive.
template <class Conn>
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
      connection_ = std::move(other.connection_);
      created_ = other.created_;
      close_ = other.close_;
    }
    return *this;
  }
  ~PooledConnection() { release(); }

  Conn& operator*() const { return *connection_; }
  Conn* operator->() const { return connection_.get(); }
  Conn* get() const { return connection_.get(); }
  explicit operator bool() const { return connection_ != nullptr; }
  // The connection is closed instead of reused when this handle is dropped.
  void close_on_release() { close_ = true; }
  const std::shared_ptr<ConnectionPool<Conn>>& pool() const { return pool_; }

 private:
  friend class ConnectionPool<Conn>;
  PooledConnection(std::shared_ptr<ConnectionPool<Conn>> pool, std::unique_ptr<Conn> connection,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}

  void release() {
    if (pool_ && connection_) pool_->give_back(std::move(connection_), created_, close_);
    pool_.reset();
  }

  std::shared_ptr<ConnectionPool<Conn>> pool_;
  std::unique_ptr<Conn> connection_;
  std::chrono::steady_clock::time_point created_{};
  bool close_ = false;
};

// The pool time-out and the refusal of a closed pool, as every engine reports them.
AppError pool_timed_out_error();
AppError pool_closed_error();

template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
  struct Tag {};

 public:
  using Clock = std::chrono::steady_clock;

  ConnectionPool(Tag, PoolOptions options, PoolHooks<Conn> hooks)
      : options_(std::move(options)), hooks_(std::move(hooks)) {}

  // Opens the pool and makes its first connection (hook included) before
  // answering, so that a refused login is this call's error.
  static Result<std::shared_ptr<ConnectionPool>> open(PoolOptions options, PoolHooks<Conn> hooks) {
    auto pool = std::make_shared<ConnectionPool>(Tag{}, std::move(options), std::move(hooks));
    auto first = pool->acquire();
    if (!first) return fail(std::move(first).error());
    return pool;
  }

  Result<PooledConnection<Conn>> acquire() { return acquire_with(true); }
  // Without `is_alive`, for a caller whose own first round trip shows a dead
  // link and that can start over on a new connection.
  Result<PooledConnection<Conn>> acquire_untested() { return acquire_with(false); }
  // `is_alive` only for a connection idle longer than `recent`: for a caller
  // whose first round trip shows a dead link and that starts over on a
  // tested one.
  Result<PooledConnection<Conn>> acquire_trusting_recent(std::chrono::milliseconds recent) {
    return acquire_with(true, recent);
  }

  // Closes the idle connections and refuses later acquires; lent ones close
  // when they come back.
  void close() {
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      size_ -= idle.size();
    }
    freed_.notify_all();
  }

  // Opens one connection and keeps it idle when none is idle and a slot is
  // free; nothing is waited for.
  void keep_one_idle() {
    if (idle_count() > 0 || size() >= options_.max_connections) return;
    static_cast<void>(acquire_untested());
  }

  const PoolOptions& options() const { return options_; }
  // Connections open or being opened, idle ones included.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }
  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  friend class PooledConnection<Conn>;

  Result<PooledConnection<Conn>> acquire_with(bool test_alive, std::chrono::milliseconds recent = {}) {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    for (;;) {
      auto slot = reserve(deadline);
      if (!slot) return fail(std::move(slot).error());
      if (!slot->has_value()) return open_new(deadline);
      Idle idle = std::move(**slot);
      if (usable(idle, test_alive, recent))
        return PooledConnection<Conn>(this->shared_from_this(), std::move(idle.connection), idle.created);
      discard(std::move(idle.connection));
    }
  }

  struct Idle {
    std::unique_ptr<Conn> connection;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  // Waits for this caller's turn and a free slot: answers an idle connection,
  // or none when the caller may open a new one (the slot is then counted).
  Result<std::optional<Idle>> reserve(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    auto my_turn = [&] {
      return closed_ || (waiters_.front() == ticket && (!idle_.empty() || size_ < options_.max_connections));
    };
    const bool ready = freed_.wait_until(lock, deadline, my_turn);
    std::erase(waiters_, ticket);
    // Whoever is next may be able to go now that this ticket left the queue.
    freed_.notify_all();
    if (closed_) return fail(pool_closed_error());
    if (!ready) return fail(pool_timed_out_error());
    if (idle_.empty()) {
      ++size_;
      return std::optional<Idle>{};
    }
    Idle idle = std::move(idle_.front());
    idle_.pop_front();
    return std::optional<Idle>{std::move(idle)};
  }

  // Opens a connection in a counted slot; a failed hook retries with
  // back-off until the deadline unless the failure is final.
  Result<PooledConnection<Conn>> open_new(Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds{10};
    for (;;) {
      auto connection = hooks_.connect(deadline);
      if (!connection) {
        discard(nullptr);
        // A client that gave up at the deadline it was handed (a server that
        // accepted and then said nothing) ran out of the pool's time: that is
        // the pool's time-out, not the client's words for a lost socket.
        if (Clock::now() >= deadline) return fail(pool_timed_out_error());
        return fail(std::move(connection).error());
      }
      const auto created = Clock::now();
      auto failure = hooks_.after_connect ? hooks_.after_connect(**connection) : std::nullopt;
      if (!failure) return PooledConnection<Conn>(this->shared_from_this(), std::move(*connection), created);
      connection->reset();
      const auto now = Clock::now();
      if (failure->final || now >= deadline) {
        discard(nullptr);
        return fail(failure->final ? std::move(failure->error) : pool_timed_out_error());
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, (deadline - now) / 5));
      pause *= 2;
    }
  }

  bool usable(Idle& idle, bool test_alive, std::chrono::milliseconds recent) const {
    const auto now = Clock::now();
    if (options_.max_lifetime && now - idle.created >= *options_.max_lifetime) return false;
    if (options_.idle_timeout && now - idle.idle_since >= *options_.idle_timeout) return false;
    return !test_alive || now - idle.idle_since < recent || !options_.test_before_acquire || !hooks_.is_alive ||
           hooks_.is_alive(*idle.connection);
  }

  // Closes a connection (outside the lock) and frees its slot.
  void discard(std::unique_ptr<Conn> connection) {
    connection.reset();
    {
      std::lock_guard lock(mutex_);
      --size_;
    }
    freed_.notify_all();
  }

  void give_back(std::unique_ptr<Conn> connection, Clock::time_point created, bool close) {
    const auto now = Clock::now();
    const bool too_old = options_.max_lifetime && now - created >= *options_.max_lifetime;
    {
      std::lock_guard lock(mutex_);
      if (!close && !too_old && !closed_) {
        idle_.push_back(Idle{std::move(connection), created, now});
        connection = nullptr;
      } else {
        --size_;
      }
    }
    freed_.notify_all();
    connection.reset();  // closes outside the lock when it was not kept
  }

  const PoolOptions options_;
  const PoolHooks<Conn> hooks_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;      // signalled whenever a slot, an idle connection or the queue head changes
  std::deque<std::uint64_t> waiters_;  // guarded by mutex_: tickets of waiting acquires, first come first
  std::uint64_t next_ticket_ = 0;      // guarded by mutex_
  std::deque<Idle> idle_;              // guarded by mutex_
  std::size_t size_ = 0;               // guarded by mutex_: connections open or being opened
  bool closed_ = false;                // guarded by mutex_
};

}  // namespace pelmar

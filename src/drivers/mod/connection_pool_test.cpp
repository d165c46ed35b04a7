/*
 * Drives the connection pool with fake connections that only count their opening and closing, so
 * reuse, replacement and limits show up as numbers. The fixture's fields steer the hooks: a test
 * sets them before it opens a pool, and the hooks read them at each connect. Connection ids count
 * up from 0 across all pools of one test, so an id tells whether a connection was reused or newly
 * opened. Timing tests use real sleeps and short acquire limits.
 */
#include "drivers/mod/connection_pool.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Counts what the pool does with its connections.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> hook_runs{0};
};

struct FakeConn {
  // Holds a reference to the fixture's counters and counts its own destruction there, so a pool
  // must not outlive the fixture.
  FakeConn(Counters& counters, int id) : counters(counters), id(id) { ++counters.opened; }
  ~FakeConn() { ++counters.closed; }
  Counters& counters;
  int id;
  bool alive = true;
};

struct PoolFixture : ::testing::Test {
  Counters counters;
  std::atomic<int> next_id{0};
  // Counted down by each hook run, also below zero: with 2, the first two runs fail and later ones
  // succeed.
  std::atomic<int> hook_failures_left{0};
  bool hook_failure_final = false;
  std::optional<AppError> connect_error;
  bool connect_waits_out_the_deadline = false;

  PoolHooks<FakeConn> hooks() {
    PoolHooks<FakeConn> hooks;
    hooks.connect = [this](auto deadline) -> Result<std::unique_ptr<FakeConn>> {
      // Sleeping until the deadline makes the pool's later clock check see the time as used up,
      // whatever error follows.
      if (connect_waits_out_the_deadline) std::this_thread::sleep_until(deadline);
      if (connect_error) return fail(*connect_error);
      return std::make_unique<FakeConn>(counters, next_id++);
    };
    hooks.after_connect = [this](FakeConn&) -> std::optional<HookFailure> {
      ++counters.hook_runs;
      if (hook_failures_left-- > 0) return HookFailure{AppError::query("hook refused"), hook_failure_final};
      return std::nullopt;
    };
    hooks.is_alive = [](FakeConn& connection) { return connection.alive; };
    return hooks;
  }

  std::shared_ptr<ConnectionPool<FakeConn>> open(PoolOptions options = {}) {
    auto pool = ConnectionPool<FakeConn>::open(options, hooks());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; a failed open
    // yields null.
    EXPECT_TRUE(pool.has_value());
    return pool ? *pool : nullptr;
  }
};

TEST_F(PoolFixture, OpenMakesTheFirstConnectionAndKeepsItIdle) {
  auto pool = open();
  EXPECT_EQ(counters.opened, 1);
  EXPECT_EQ(counters.hook_runs, 1);
  EXPECT_EQ(pool->idle_count(), 1u);
  auto connection = pool->acquire();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ((*connection)->id, 0);
  // Still 1: the connection that open() gave back was handed out again.
  EXPECT_EQ(counters.opened, 1);
}

TEST_F(PoolFixture, OpenFailsWithTheConnectError) {
  connect_error = AppError::connection_failed("password authentication failed");
  auto pool = ConnectionPool<FakeConn>::open({}, hooks());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message, "password authentication failed");
}

// A silent server: the client gives up at the deadline it was handed with
// its own words for a lost socket, which the user must see as the time-out.
TEST_F(PoolFixture, ConnectFailingAtTheDeadlineIsThePoolTimeout) {
  connect_error = AppError::connection_failed("Lost connection to server (system error: 110)");
  connect_waits_out_the_deadline = true;
  auto pool = ConnectionPool<FakeConn>::open({.acquire_timeout = 50ms}, hooks());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind, ErrorKind::timeout);
  EXPECT_EQ(pool.error().message, "database connection timed out");
}

TEST_F(PoolFixture, FailedHookIsRetriedOnAFreshConnection) {
  hook_failures_left = 2;
  auto pool = open();
  // Two failed runs and one good one; each failure closes its connection but keeps the slot, so
  // size stays 1.
  EXPECT_EQ(counters.hook_runs, 3);
  EXPECT_EQ(counters.opened, 3);
  EXPECT_EQ(counters.closed, 2);
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolFixture, FinalHookFailureEndsAtOnceWithItsError) {
  hook_failures_left = 5;
  hook_failure_final = true;
  auto pool = ConnectionPool<FakeConn>::open({}, hooks());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message, "hook refused");
  EXPECT_EQ(counters.hook_runs, 1);
}

TEST_F(PoolFixture, HookThatNeverSucceedsEndsInThePoolTimeout) {
  // More failures than the 60 ms can use up, so the deadline ends the retries, not the counter.
  hook_failures_left = 1'000'000;
  auto pool = ConnectionPool<FakeConn>::open({.acquire_timeout = 60ms}, hooks());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind, ErrorKind::timeout);
  EXPECT_EQ(pool.error().message, "database connection timed out");
  EXPECT_EQ(counters.opened, counters.closed);
}

TEST_F(PoolFixture, FullPoolTimesOutAndServesTheNextWaiterWhenOneComesBack) {
  auto pool = open({.max_connections = 1, .acquire_timeout = 50ms});
  auto held = pool->acquire();
  ASSERT_TRUE(held.has_value());
  auto refused = pool->acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::timeout);

  auto long_pool = open({.max_connections = 1, .acquire_timeout = 10s});
  auto first = long_pool->acquire();
  ASSERT_TRUE(first.has_value());
  std::thread waiter([&] {
    auto second = long_pool->acquire();
    EXPECT_TRUE(second.has_value());
  });
  // Lets the waiter block on the full pool first; if it starts later, it finds the returned
  // connection idle and the test still passes.
  std::this_thread::sleep_for(20ms);
  *first = PooledConnection<FakeConn>{};  // gives it back
  waiter.join();
}

TEST_F(PoolFixture, MarkedOrDeadOrExpiredConnectionsAreReplaced) {
  auto pool = open();
  {
    auto connection = pool->acquire();
    connection->close_on_release();
  }
  EXPECT_EQ(counters.closed, 1);
  EXPECT_EQ(pool->size(), 0u);
  {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.has_value());
    (*connection)->alive = false;
  }
  auto replaced = pool->acquire();
  ASSERT_TRUE(replaced.has_value());
  // Id 0 was closed by its mark and id 1 failed the idle check, so the same acquire went round
  // again and opened id 2.
  EXPECT_EQ((*replaced)->id, 2);

  // With a lifetime of zero a connection is already too old when open() gives it back, so id 3 is
  // closed and the next acquire opens another.
  auto short_lived = open({.max_lifetime = std::chrono::seconds{0}});
  auto fresh = short_lived->acquire();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE((*fresh)->id, 3) << "a connection past its lifetime must not be handed out again";
}

// Only a connection given back within the window is handed out unchecked.
TEST_F(PoolFixture, ARecentlyUsedConnectionGoesUncheckedAndAnOlderOneIsChecked) {
  auto pool = open();
  {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.has_value());
    (*connection)->alive = false;
  }
  auto trusted = pool->acquire_trusting_recent(60s);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ((*trusted)->id, 0) << "given back just now, it is not checked";
  *trusted = PooledConnection<FakeConn>();
  // Giving back restarts the idle time, so 20 ms of sleep puts the connection past the 10 ms
  // window below.
  std::this_thread::sleep_for(20ms);
  auto checked = pool->acquire_trusting_recent(10ms);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ((*checked)->id, 1) << "idle past the window, the dead one is checked and replaced";
}

TEST_F(PoolFixture, ClosedPoolRefusesAndClosesWhatComesBack) {
  auto pool = open();
  auto lent = pool->acquire();
  ASSERT_TRUE(lent.has_value());
  // The lent connection still holds its slot here; close() drops only idle ones.
  pool->close();
  auto refused = pool->acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "attempted to acquire a connection on a closed pool");
  *lent = PooledConnection<FakeConn>{};
  EXPECT_EQ(counters.opened, counters.closed);
}

TEST_F(PoolFixture, ConcurrentUseNeverExceedsTheLimit) {
  auto pool = open({.max_connections = 3});
  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto connection = pool->acquire();
        // In a lambda, a failed ASSERT leaves only this thread's function, and the other threads
        // go on.
        ASSERT_TRUE(connection.has_value());
        const int now = ++in_use;
        int seen = most.load();
        // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
        // once another thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Must come before the handle is dropped at the end of the round; otherwise another thread
        // could take the connection first and push the count above 3.
        --in_use;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  // Living connections are reused, so 160 acquires need no more than one opening per slot.
  EXPECT_LE(counters.opened.load(), 3);
}

}  // namespace
}  // namespace pelmar

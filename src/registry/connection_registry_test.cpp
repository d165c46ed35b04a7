/*
 * Tests the registry with fake drivers that write their name to a DropLog when destroyed, which
 * makes the moment a connection is released visible. Most tests fill a registry, hold or remove
 * handles, and then compare both what can still be looked up and what has been dropped. The last
 * test has a driver call back during its destruction to find out whether the registry's lock is
 * held. The log is held by reference, so each test declares it before the registry that owns the
 * drivers.
 */
#include "registry/connection_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "drivers/mod/driver_stubs.hpp"

namespace pelmar {
namespace {

// Names of the drivers dropped so far, in order.
struct DropLog {
  std::mutex mutex;
  std::vector<std::string> dropped;  // guarded by mutex

  void add(std::string name) {
    std::lock_guard lock(mutex);
    dropped.push_back(std::move(name));
  }
  // Returns a copy made under the lock, as a set, so comparisons ignore the order of drops and
  // repeated names.
  std::set<std::string> names() {
    std::lock_guard lock(mutex);
    return {dropped.begin(), dropped.end()};
  }
};

class FakeSqlDriver : public StubSqlDriver {
 public:
  FakeSqlDriver(std::string name, DropLog& log, std::function<void()> on_drop = {})
      : name_(std::move(name)), log_(log), on_drop_(std::move(on_drop)) {}
  ~FakeSqlDriver() override {
    // Runs at the very point where the last handle is released, so the hook sees whatever locks
    // the releasing code holds.
    if (on_drop_) on_drop_();
    log_.add(name_);
  }
  // The registry tests only store and drop connections, so no session is needed.
  Result<std::unique_ptr<SqlSession>> open_session() override { return fail(AppError::internal("no sessions")); }
  void set_read_only(bool on) override { read_only = on; }

  const std::string& name() const { return name_; }
  bool read_only = false;

 private:
  std::string name_;
  DropLog& log_;
  std::function<void()> on_drop_;
};

// Gives the registry a connection without an SQL driver, for checks that such entries are stored
// and matched but skipped by SQL settings.
class FakeKvDriver : public StubKvDriver {
 public:
  FakeKvDriver(std::string name, DropLog& log) : name_(std::move(name)), log_(log) {}
  ~FakeKvDriver() override { log_.add(name_); }

 private:
  std::string name_;
  DropLog& log_;
};

LiveConnection sql_connection(std::string name, DropLog& log) {
  return LiveConnection(std::make_unique<FakeSqlDriver>(std::move(name), log));
}

// The handle must be non-null and hold a FakeSqlDriver: the cast is unchecked, and a FakeKvDriver
// connection would give a null driver.
std::string name_of(const ConnectionRegistry::Handle& handle) {
  return static_cast<FakeSqlDriver*>(handle->sql())->name();
}

// A registry holding one SQL connection per key, each named after its key.
struct FilledRegistry {
  explicit FilledRegistry(const std::vector<std::string>& keys) {
    for (const auto& key : keys) registry.insert_live_connection(key, sql_connection(key, log));
  }
  std::set<std::string> present(const std::vector<std::string>& keys) const {
    std::set<std::string> found;
    for (const auto& key : keys) {
      if (registry.get_live_connection(key)) found.insert(key);
    }
    return found;
  }
  // Declared before the registry and so destroyed after it: drivers still registered at the end
  // write their names here as they go.
  DropLog log;
  ConnectionRegistry registry;
};

// The keys expected to survive a removal. `keys` is taken by value, so erasing from it leaves the
// caller's list whole.
std::set<std::string> without(std::vector<std::string> keys, const std::set<std::string>& removed) {
  std::erase_if(keys, [&removed](const std::string& key) { return removed.contains(key); });
  return {keys.begin(), keys.end()};
}

TEST(LiveConnection, TellsItsKindApart) {
  DropLog log;
  LiveConnection sql = sql_connection("s", log);
  LiveConnection redis(std::make_unique<FakeKvDriver>("r", log));
  EXPECT_NE(sql.sql(), nullptr);
  EXPECT_EQ(sql.redis(), nullptr);
  EXPECT_EQ(redis.sql(), nullptr);
  EXPECT_NE(redis.redis(), nullptr);
}

TEST(ConnectionRegistry, AbsentKeyAnswersNull) {
  ConnectionRegistry registry;
  EXPECT_EQ(registry.get_live_connection("main:c1"), nullptr);
  // Removing an absent key does nothing.
  registry.remove_live_connection("main:c1");
  EXPECT_TRUE(registry.live_connections_for("c1").empty());
}

TEST(ConnectionRegistry, InsertingTwiceReleasesTheFirstButItsHolderCanFinish) {
  DropLog log;
  ConnectionRegistry registry;
  registry.insert_live_connection("main:c1", sql_connection("first", log));
  // The entry and `held` now share the first connection, so replacing the entry can't destroy it.
  auto held = registry.get_live_connection("main:c1");
  registry.insert_live_connection("main:c1", sql_connection("second", log));

  EXPECT_EQ(name_of(registry.get_live_connection("main:c1")), "second");
  EXPECT_EQ(registry.live_connections_for("c1").size(), 1u);
  EXPECT_TRUE(log.names().empty()) << "the command still holding the first handle keeps it open";
  EXPECT_EQ(name_of(held), "first");
  // The last reference goes here, and the driver's destructor logs its name before reset returns.
  held.reset();
  EXPECT_EQ(log.names(), std::set<std::string>{"first"});
}

TEST(ConnectionRegistry, RemovedHandleOutlivesItsEntry) {
  DropLog log;
  ConnectionRegistry registry;
  registry.insert_live_connection("main:c1", sql_connection("c1", log));
  auto held = registry.get_live_connection("main:c1");
  registry.remove_live_connection("main:c1");
  EXPECT_EQ(registry.get_live_connection("main:c1"), nullptr);
  EXPECT_TRUE(log.names().empty());
  held.reset();
  EXPECT_EQ(log.names(), std::set<std::string>{"c1"});
}

TEST(ConnectionRegistry, TwoWindowsOnOneConnectionAreSeparate) {
  FilledRegistry filled({"win-a:c1", "win-b:c1"});
  std::set<std::string> found;
  // Handles come in map order, but a set is compared so the test doesn't depend on it.
  for (const auto& handle : filled.registry.live_connections_for("c1")) found.insert(name_of(handle));
  EXPECT_EQ(found, (std::set<std::string>{"win-a:c1", "win-b:c1"}));

  filled.registry.remove_live_connection("win-a:c1");
  EXPECT_EQ(filled.present({"win-a:c1", "win-b:c1"}), std::set<std::string>{"win-b:c1"});
  EXPECT_EQ(filled.log.names(), std::set<std::string>{"win-a:c1"});
}

TEST(ConnectionRegistry, ReadOnlySettingReachesOnlySqlConnectionsOfTheId) {
  DropLog log;
  ConnectionRegistry registry;
  registry.insert_live_connection("win-a:c1", sql_connection("a", log));
  registry.insert_live_connection("win-b:c1", LiveConnection(std::make_unique<FakeKvDriver>("b", log)));
  registry.insert_live_connection("win-a:c2", sql_connection("c2", log));
  // The same steps as set_read_only_for: the key-value connection of c1 answers null from sql()
  // and is passed over, and c2 isn't listed.
  for (const auto& handle : registry.live_connections_for("c1")) {
    if (auto* driver = handle->sql()) driver->set_read_only(true);
  }
  EXPECT_TRUE(static_cast<FakeSqlDriver*>(registry.get_live_connection("win-a:c1")->sql())->read_only);
  EXPECT_FALSE(static_cast<FakeSqlDriver*>(registry.get_live_connection("win-a:c2")->sql())->read_only);
}

// Near misses for an id match: win-a:xc1 ends in c1 but has a longer last part, w:c10 only starts
// with it, w:C1 differs in case, and w:11x contains 1 without being it.
const std::vector<std::string> kConnectionKeys = {"win-a:c1", "win-b:c1", "win-a:xc1", "w1:c1", "w:11x",
                                                  "w:1",      "v:1",      "w:c10",     "w:C1"};

TEST(ConnectionRegistry, ConnectionIdMatchesOnlyTheWholeLastPart) {
  const struct {
    std::string_view id;
    std::set<std::string> matched;
  } cases[] = {
      {"c1", {"win-a:c1", "win-b:c1", "w1:c1"}},
      {"1", {"w:1", "v:1"}},
      {"xc1", {"win-a:xc1"}},
      {"C1", {"w:C1"}},
      {"c", {}},
      {"", {}},
  };
  for (const auto& probe : cases) {
    // Each case removes entries, so each starts from a fresh registry and an empty log.
    FilledRegistry filled(kConnectionKeys);
    std::set<std::string> listed;
    for (const auto& handle : filled.registry.live_connections_for(probe.id)) listed.insert(name_of(handle));
    EXPECT_EQ(listed, probe.matched) << probe.id;

    filled.registry.remove_connection_everywhere(probe.id);
    EXPECT_EQ(filled.present(kConnectionKeys), without(kConnectionKeys, probe.matched)) << probe.id;
    // The handles listed above were released when their loop ended, so the registry held the last
    // references and removal must have destroyed exactly the matched drivers.
    EXPECT_EQ(filled.log.names(), probe.matched) << probe.id;
  }
}

TEST(ConnectionRegistry, WindowTeardownRemovesOnlyThatOwnersEntries) {
  // main2 begins with main, Main differs in case, and win-a:main has main as its id rather than
  // its owner; none of them may go when main is torn down.
  const std::vector<std::string> keys = {"main:c1", "main:c2", "main2:c1", "Main:c1", "win-a:main"};
  const struct {
    std::string_view owner;
    std::set<std::string> removed;
  } cases[] = {
      {"main", {"main:c1", "main:c2"}},
      {"main2", {"main2:c1"}},
      {"mai", {}},
      {"win-a", {"win-a:main"}},
  };
  for (const auto& probe : cases) {
    FilledRegistry filled(keys);
    filled.registry.remove_window_connections(probe.owner);
    EXPECT_EQ(filled.present(keys), without(keys, probe.removed)) << probe.owner;
    EXPECT_EQ(filled.log.names(), probe.removed) << probe.owner;
  }
}

// Closing a connection may talk to the server, so no removal may release a
// handle while the registry's lock is held: a driver that looks the registry
// up while it closes must not wait.
TEST(ConnectionRegistry, ReleasesHandlesOutsideTheLock) {
  // Each entry releases the handle under main:c1 by another route: single removal, replacement,
  // removal by id and removal by owner.
  const std::function<void(ConnectionRegistry&, DropLog&)> removals[] = {
      [](ConnectionRegistry& registry, DropLog&) { registry.remove_live_connection("main:c1"); },
      [](ConnectionRegistry& registry, DropLog& log) {
        registry.insert_live_connection("main:c1", sql_connection("next", log));
      },
      [](ConnectionRegistry& registry, DropLog&) { registry.remove_connection_everywhere("c1"); },
      [](ConnectionRegistry& registry, DropLog&) { registry.remove_window_connections("main"); },
  };
  for (std::size_t index = 0; index < std::size(removals); ++index) {
    DropLog log;
    ConnectionRegistry registry;
    bool lookup_waited = false;
    std::thread lookup;  // joined once the removal has let go of the lock
    // The lookup needs a thread of its own, because locking a std::mutex again on the thread that
    // already holds it is undefined behaviour.
    auto look_up_from_another_thread = [&] {
      std::promise<void> looked_up;
      auto done = looked_up.get_future();
      // The promise moves into the thread, so it is still there to be fulfilled if the wait below
      // gives up and this lambda returns first.
      lookup = std::thread([&registry, looked_up = std::move(looked_up)]() mutable {
        registry.get_live_connection("main:c2");
        looked_up.set_value();
      });
      // The timeout turns a would-be deadlock into a failed expectation: the destructor returns,
      // the removal lets go of the lock, and the lookup can then finish.
      lookup_waited = done.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    };
    registry.insert_live_connection(
        "main:c1", LiveConnection(std::make_unique<FakeSqlDriver>("c1", log, look_up_from_another_thread)));
    removals[index](registry, log);
    // Joined before the registry leaves scope, as the thread uses it by reference, and destroying
    // a joinable std::thread ends the program.
    if (lookup.joinable()) lookup.join();
    // After a replacement, "next" is still registered, so only c1 has been logged by now.
    EXPECT_EQ(log.names(), std::set<std::string>{"c1"}) << index;
    EXPECT_FALSE(lookup_waited) << index;
  }
}

}  // namespace
}  // namespace pelmar

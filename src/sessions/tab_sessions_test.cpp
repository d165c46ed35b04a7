/*
 * Exercises the session store with fake sessions that write to a log when they are destroyed, so a
 * test can see when, and on which thread, a session ended. Fixture joins the store, that log and a
 * clock moved by hand, which makes idle times exact. The tests go from single takes and returns
 * through replacement, close marks and closing on the runtime to the drains by prefix and by
 * fragment. Tests that close sessions shut the runtime down before they read the log.
 */
#include "sessions/tab_sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Which sessions were dropped, and on which threads.
struct DropLog {
  std::mutex mutex;
  std::vector<std::string> dropped;            // guarded by mutex
  std::set<std::thread::id> dropping_threads;  // guarded by mutex

  void add(std::string name) {
    std::lock_guard lock(mutex);
    dropped.push_back(std::move(name));
    // Called from the session's destructor, so this is the thread that dropped the session.
    dropping_threads.insert(std::this_thread::get_id());
  }
  // Answers a copy made under the lock. As a set it hides the order of drops, which may vary when
  // several runtime threads do them, and also repeated names.
  std::set<std::string> names() {
    std::lock_guard lock(mutex);
    return {dropped.begin(), dropped.end()};
  }
};

class FakeSession : public StubSqlSession {
 public:
  FakeSession(std::string name, DropLog& log, std::function<void()> on_drop = {})
      : name_(std::move(name)), log_(log), on_drop_(std::move(on_drop)) {}
  // The hook runs before the name is logged, so while it runs the session is still ending and does
  // not yet show in the log.
  ~FakeSession() override {
    if (on_drop_) on_drop_();
    log_.add(name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  // A reference, so the log must outlive every session made with it.
  DropLog& log_;
  std::function<void()> on_drop_;
};

std::string name_of(const std::unique_ptr<SqlSession>& session) {
  // The unchecked cast holds only because every session these tests store is a FakeSession.
  return session ? static_cast<const FakeSession&>(*session).name() : "(none)";
}

// A store on a clock the test moves by hand.
struct Fixture {
  // Declared before `sessions`, as is the log: members are destroyed in reverse order, so sessions
  // still stored at the end of a test can write to a live log.
  TabSessions::Clock::time_point now{};
  DropLog log;
  // The clock captures `this` and reads `now` at each call, so a test moves time simply by adding
  // to it. The fixture must stay where it was built.
  TabSessions sessions{[this] { return now; }};

  std::unique_ptr<SqlSession> session(std::string name) { return std::make_unique<FakeSession>(std::move(name), log); }
  void store(const std::vector<std::string>& keys) {
    // Each session is named after its key, which lets the drain test recognize a session without
    // being given its key.
    for (const auto& key : keys) sessions.return_tab_session(key, session(key));
  }
};

TEST(TabSessions, TakingFromAnEmptyKeyAnswersNothing) {
  Fixture fixture;
  EXPECT_EQ(fixture.sessions.take_tab_session("w:c1:t1"), nullptr);
  auto taken = fixture.sessions.take_tab_session_with_idle("w:c1:t1");
  EXPECT_EQ(taken.session, nullptr);
  EXPECT_FALSE(taken.idle);
  EXPECT_EQ(fixture.sessions.remove_tab_session("w:c1:t1"), nullptr);
}

TEST(TabSessions, IdleTimeRunsFromTheLastReturn) {
  const struct {
    std::string_view what;
    TabSessions::Clock::duration wait;
  } cases[] = {{"right after the return", 0s}, {"after a pause", 31s}, {"just under the check", 29'999ms}};
  for (const auto& probe : cases) {
    Fixture fixture;
    fixture.sessions.return_tab_session("w:c1:t1", fixture.session("s"));
    // No real time passes, so the idle time can be compared for equality, down to the 29,999 ms
    // case.
    fixture.now += probe.wait;
    auto taken = fixture.sessions.take_tab_session_with_idle("w:c1:t1");
    EXPECT_EQ(name_of(taken.session), "s") << probe.what;
    ASSERT_TRUE(taken.idle) << probe.what;
    EXPECT_EQ(*taken.idle, probe.wait) << probe.what;
  }
}

TEST(TabSessions, TakingForgetsTheLastUse) {
  Fixture fixture;
  fixture.sessions.return_tab_session("w:c1:t1", fixture.session("s"));
  auto session = fixture.sessions.take_tab_session("w:c1:t1");
  EXPECT_EQ(name_of(session), "s");
  // The plain take does not report the idle time but clears it all the same, so this second take
  // finds neither a time nor a session.
  EXPECT_FALSE(fixture.sessions.take_tab_session_with_idle("w:c1:t1").idle);

  fixture.sessions.return_tab_session("w:c1:t1", std::move(session));
  fixture.now += 5s;
  auto taken = fixture.sessions.take_tab_session_with_idle("w:c1:t1");
  EXPECT_EQ(taken.idle, TabSessions::Clock::duration(5s));
  // The take above used up the 5 s entry; asking again must not report it a second time.
  EXPECT_FALSE(fixture.sessions.take_tab_session_with_idle("w:c1:t1").idle);
}

TEST(TabSessions, ReturningOverAStoredSessionDropsTheOldOneAtOnce) {
  Fixture fixture;
  fixture.sessions.return_tab_session("w:c1:t1", fixture.session("old"));
  fixture.sessions.return_tab_session("w:c1:t1", fixture.session("new"));
  // Read while the fixture is still alive: "new" is stored and not yet dropped, so only "old" may
  // appear.
  EXPECT_EQ(fixture.log.names(), std::set<std::string>{"old"});
  EXPECT_EQ(name_of(fixture.sessions.take_tab_session("w:c1:t1")), "new");
}

// Ending a session talks to the server, so the replaced session must be
// dropped after the store's locks are let go: a lookup made while it ends
// must not wait.
TEST(TabSessions, ReplacedSessionIsDroppedOutsideTheLocks) {
  Fixture fixture;
  bool lookup_waited = false;
  // Kept outside the hook because joining inside it would hang for good if the lookup were blocked
  // by a lock that the return still held.
  std::thread lookup;  // joined once the return has let go of the locks
  auto look_up_from_another_thread = [&] {
    std::promise<void> looked_up;
    auto done = looked_up.get_future();
    // The key t2 has no session, so nothing is taken, but the lookup still goes through both the
    // last-use and the session mutex. The lambda is mutable because set_value changes the captured
    // promise.
    lookup = std::thread([&fixture, looked_up = std::move(looked_up)]() mutable {
      (void)fixture.sessions.take_tab_session_with_idle("w:c1:t2");
      looked_up.set_value();
    });
    // The limit turns a blocked lookup into a failed expectation instead of a hung test. A lookup
    // that gets through ends the wait at once.
    lookup_waited = done.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  };
  fixture.sessions.return_tab_session("w:c1:t1",
                                      std::make_unique<FakeSession>("old", fixture.log, look_up_from_another_thread));
  // This return replaces "old", whose destructor runs the hook on the test's own thread.
  fixture.sessions.return_tab_session("w:c1:t1", fixture.session("new"));
  // If the hook never ran there is no thread, and joining an empty std::thread would throw.
  if (lookup.joinable()) lookup.join();
  EXPECT_EQ(fixture.log.names(), std::set<std::string>{"old"});
  EXPECT_FALSE(lookup_waited);
}

TEST(TabSessions, CloseMarkIsTakenOnce) {
  Fixture fixture;
  EXPECT_FALSE(fixture.sessions.take_close_mark("w:c1:t1"));
  fixture.sessions.mark_session_for_close("w:c1:t1");
  // Marked twice on purpose: one take must clear the key completely.
  fixture.sessions.mark_session_for_close("w:c1:t1");
  // Asking for another tab's mark must leave this one in place.
  EXPECT_FALSE(fixture.sessions.take_close_mark("w:c1:t2"));
  EXPECT_TRUE(fixture.sessions.take_close_mark("w:c1:t1"));
  EXPECT_FALSE(fixture.sessions.take_close_mark("w:c1:t1"));
}

// The whole life of a tab whose close request arrives mid-statement.
TEST(TabSessions, ClosingATabWhileItsStatementRunsClosesTheSessionWhenItEnds) {
  Fixture fixture;
  TaskRuntime runtime(2);
  fixture.sessions.return_tab_session("w:c1:t1", fixture.session("s"));
  // Holding the pointer here plays the part of a statement in progress; the store no longer has
  // the session.
  auto running = fixture.sessions.take_tab_session_with_idle("w:c1:t1").session;

  // The close request: the key is marked, and no idle session is found.
  fixture.sessions.mark_session_for_close("w:c1:t1");
  EXPECT_EQ(fixture.sessions.remove_tab_session("w:c1:t1"), nullptr);
  EXPECT_TRUE(fixture.log.names().empty()) << "a running session is never closed under its statement";

  // The statement ends and its task sees the mark.
  ASSERT_TRUE(fixture.sessions.take_close_mark("w:c1:t1"));
  close_session(runtime, std::move(running));
  // The drop happens in a posted task, so the log is read only after the shutdown.
  runtime.shutdown();
  EXPECT_EQ(fixture.log.names(), std::set<std::string>{"s"});
  EXPECT_EQ(fixture.sessions.take_tab_session("w:c1:t1"), nullptr);
}

TEST(TabSessions, ClosingDropsSessionsOnTheRuntime) {
  Fixture fixture;
  TaskRuntime runtime(2);
  std::vector<std::unique_ptr<SqlSession>> sessions;
  sessions.push_back(fixture.session("a"));
  sessions.push_back(fixture.session("b"));
  // Null entries must be skipped, both in a list and when passed alone below.
  sessions.push_back(nullptr);
  close_sessions(runtime, std::move(sessions));
  close_session(runtime, nullptr);
  runtime.shutdown();
  EXPECT_EQ(fixture.log.names(), (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(fixture.log.dropping_threads.contains(std::this_thread::get_id()));
}

// Near misses around "w:c1:": c10 begins like c1, "W" differs only in case, and "w2" extends the
// owner label.
const std::vector<std::string> kSessionKeys = {"w:c1:t1", "w:c1:t2", "v:c1:t9", "w:c10:t1", "W:c1:t3", "w2:c1:t1"};

TEST(TabSessions, DrainsTakeExactlyTheMatchingKeys) {
  enum class Drain { prefix, keyed_prefix, containing };
  const struct {
    Drain drain;
    std::string_view text;
    std::set<std::string> drained;
  } cases[] = {
      {Drain::prefix, "w:c1:", {"w:c1:t1", "w:c1:t2"}},
      {Drain::prefix, "w:", {"w:c1:t1", "w:c1:t2", "w:c10:t1"}},
      {Drain::prefix, "x:", {}},
      {Drain::keyed_prefix, "w:c1:", {"w:c1:t1", "w:c1:t2"}},
      {Drain::keyed_prefix, "v:c1:", {"v:c1:t9"}},
      {Drain::containing, ":c1:", {"w:c1:t1", "w:c1:t2", "v:c1:t9", "W:c1:t3", "w2:c1:t1"}},
      {Drain::containing, ":c10:", {"w:c10:t1"}},
      {Drain::containing, ":C1:", {}},
  };
  for (const auto& probe : cases) {
    // A drain empties part of the store, so each case starts with a new one.
    Fixture fixture;
    fixture.store(kSessionKeys);
    std::set<std::string> drained;
    switch (probe.drain) {
      case Drain::prefix:
        for (const auto& session : fixture.sessions.drain_sessions_with_prefix(probe.text)) {
          drained.insert(name_of(session));
        }
        break;
      case Drain::keyed_prefix:
        for (const auto& [key, session] : fixture.sessions.drain_keyed_sessions_with_prefix(probe.text)) {
          EXPECT_EQ(key, name_of(session)) << "each key comes with its own session";
          drained.insert(key);
        }
        break;
      case Drain::containing:
        for (const auto& session : fixture.sessions.drain_sessions_containing(probe.text)) {
          drained.insert(name_of(session));
        }
        break;
    }
    EXPECT_EQ(drained, probe.drained) << probe.text;
    for (const auto& key : kSessionKeys) {
      // Removing is the probe here: a key must be either drained or still stored, so a drain that
      // takes too much fails just like one that takes too little.
      const bool still_stored = fixture.sessions.remove_tab_session(key) != nullptr;
      EXPECT_EQ(still_stored, !probe.drained.contains(key)) << probe.text << " " << key;
    }
  }
}

}  // namespace
}  // namespace pelmar

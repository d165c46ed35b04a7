/*
 * Checks what goes and what stays when a window is destroyed. The fixture fills the shared
 * registries with entries for several owners, among them win-a and win-ab, where one label begins
 * with the other, so that a careless prefix match would show. Each test destroys the window in the
 * fake host and then calls the hook itself, as the host would have done it first. Windows and jobs
 * are dealt with inside that call, but sessions and connections go in tasks on the runtime, so the
 * test for an owner window polls for them.
 */
#include "lib/window_teardown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/mod/ai_state.hpp"
#include "commands/running_queries.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "jobs/job_registry.hpp"
#include "lib/fake_window_host.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {
namespace {

// Makes the closing of a session visible by counting in the destructor. The counter is atomic
// because the sessions are closed in tasks while the test reads it.
class CountedSession : public StubSqlSession {
 public:
  explicit CountedSession(std::atomic<int>& closed) : closed_(closed) {}
  ~CountedSession() override { ++closed_; }

 private:
  std::atomic<int>& closed_;
};

class WindowTeardownTest : public ::testing::Test {
 protected:
  WindowTeardownTest() {
    app_.states().manage(jobs_);
    app_.states().manage(registry_);
    app_.states().manage(sessions_);
    app_.states().manage(std::make_shared<TunnelMap>());
    app_.states().manage(running_);
    app_.states().manage(ai_);
    for (std::string key : {"win-a:c1", "win-ab:c1"}) {
      auto session = std::make_shared<CliSession>();
      session->connection_key = key;
      session->token = "token-" + key;
      // The map key starts with "conversation-", not with a window label, so the owner's assistant
      // sessions have to be found by their connection key.
      ai_->sessions.map.emplace("conversation-" + key, session);
    }
    for (std::string label :
         {"main", "win-a", "win-ab", "tab__win-a__1", "assistant-win-a", "smap__win-a__2", "tab__main__3", "doc__4"}) {
      windows_.add(label);
    }
    // Two connections for win-a show that all of an owner's connections go, not just the first
    // match.
    for (std::string key : {"win-a:c1", "win-a:c2", "win-ab:c1", "main:c1"}) {
      registry_->insert_live_connection(key, LiveConnection(std::make_unique<StubSqlDriver>()));
    }
    for (std::string key : {"win-a:c1:t1", "win-ab:c1:t1", "main:c1:t1"}) {
      sessions_->return_tab_session(key, std::make_unique<CountedSession>(closed_sessions_));
    }
  }

  // The sessions close in tasks of their own; wait for them a while.
  void wait_for_closed_sessions(int count) {
    // Waits at most 500 times 10 ms, about five seconds. It returns quietly when the time is up,
    // so the caller has to check the count afterwards.
    for (int round = 0; round < 500 && closed_sessions_ < count; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<JobRegistry> jobs_ = std::make_shared<JobRegistry>();
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<TabSessions> sessions_ = std::make_shared<TabSessions>();
  std::shared_ptr<RunningQueries> running_ = std::make_shared<RunningQueries>();
  std::shared_ptr<AiState> ai_ = std::make_shared<AiState>();
  std::atomic<int> closed_sessions_{0};
  FakeWindowHost windows_;
  TestApp app_;
};

TEST_F(WindowTeardownTest, OwnerWindowTakesItsWindowsJobsSessionsAndConnections) {
  auto job_a = jobs_->register_job("job-a", "win-a", "export", "a");
  auto job_main = jobs_->register_job("job-main", "main", "export", "m");
  ASSERT_TRUE(job_a && job_main);
  CancelToken query_a;
  CancelToken query_ab;
  // The filed query holds a copy of the token; copies share their state, so the test sees the
  // trigger through its own.
  running_->file_running_query(
      "q-a", {.registry_key = "win-a:c1", .session_key = "win-a:c1:t9", .backend_id = {}, .cancel_signal = query_a});
  running_->file_running_query(
      "q-ab",
      {.registry_key = "win-ab:c1", .session_key = "win-ab:c1:t9", .backend_id = {}, .cancel_signal = query_ab});

  ASSERT_TRUE(windows_.destroy_window("win-a"));
  on_window_destroyed(app_.app(), windows_, "win-a");

  // No waiting here: the owned windows are destroyed and the jobs cancelled before the hook
  // returns.
  EXPECT_EQ(windows_.window_labels(), (std::vector<std::string>{"doc__4", "main", "tab__main__3", "win-ab"}));
  EXPECT_TRUE(job_a->triggered());
  EXPECT_FALSE(job_main->triggered());
  wait_for_closed_sessions(1);
  EXPECT_EQ(closed_sessions_, 1);
  // Connections are removed after the sessions are drained, so a closed session does not yet mean
  // that they are gone.
  for (int round = 0; round < 500 && registry_->get_live_connection("win-a:c2"); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(registry_->get_live_connection("win-a:c1"));
  EXPECT_FALSE(registry_->get_live_connection("win-a:c2"));
  EXPECT_TRUE(registry_->get_live_connection("win-ab:c1"));  // a longer label is another window
  EXPECT_TRUE(registry_->get_live_connection("main:c1"));
  EXPECT_TRUE(sessions_->take_tab_session("win-ab:c1:t1"));
  // The queries are cancelled before any session is closed, so the waits above already cover this.
  EXPECT_TRUE(query_a.triggered());
  EXPECT_FALSE(query_ab.triggered());
  EXPECT_TRUE(running_->take_running_query("q-ab"));
  const auto session_count = [&] {
    // The teardown task may be changing the map at this moment, so even the size is read under the
    // lock.
    const std::lock_guard lock(ai_->sessions.mutex);
    return ai_->sessions.map.size();
  };
  // The assistant sessions are reset as the last step, after the connections, and need a wait of
  // their own.
  for (int round = 0; round < 500 && session_count() > 1; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(session_count(), 1u) << "the assistant sessions of the window went with its connections";
  EXPECT_TRUE(ai_->sessions.map.contains("conversation-win-ab:c1"));
}

TEST_F(WindowTeardownTest, OwnedWindowTakesNothingWithIt) {
  auto job = jobs_->register_job("job-a", "win-a", "export", "a");
  ASSERT_TRUE(windows_.destroy_window("tab__win-a__1"));
  // The owner label of a tab is win-a, not the tab itself, so the hook returns at once and posts
  // nothing. The checks can follow without a wait.
  on_window_destroyed(app_.app(), windows_, "tab__win-a__1");
  EXPECT_TRUE(windows_.has_window("assistant-win-a"));
  EXPECT_FALSE(job->triggered());
  EXPECT_TRUE(registry_->get_live_connection("win-a:c1"));
  EXPECT_TRUE(sessions_->take_tab_session("win-a:c1:t1"));
}

TEST_F(WindowTeardownTest, DocumentWindowIsItsOwnOwner) {
  ASSERT_TRUE(windows_.destroy_window("doc__4"));
  on_window_destroyed(app_.app(), windows_, "doc__4");
  // The hook has only posted this step; calling it directly makes sure it has run before the
  // checks. Running it twice does no harm, as the second run finds nothing under "doc__4:".
  close_window_sessions(app_.app(), "doc__4");
  // Eight windows less the document: it owns no others.
  EXPECT_EQ(windows_.window_labels().size(), 7u);
  EXPECT_TRUE(registry_->get_live_connection("main:c1"));
}

}  // namespace
}  // namespace pelmar

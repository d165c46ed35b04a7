/*
 * Runs the connection lifecycle commands by name through a TestApp, against fake SQL and key-value
 * drivers and a temporary folder for the files. The fixture registers the managed states, saves
 * the profiles c1 and c2, and keeps a pointer to each state, so a test can call a command and then
 * look into the registry, the tab sessions or the known hosts file. Each SQL connect makes a new
 * driver, but they share one DriverLog and one FakeEngine, where their calls are read back.
 * Cancels and rollbacks arrive after the reply, so tests that check them wait first.
 */
#include "commands/connection_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "connect/engine_setups.hpp"
#include "credentials/memory_store.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "dispatch/test_app.hpp"
#include "dispatch/window_titles.hpp"
#include "drivers/mod/fake_engine.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "tunnel/known_hosts.hpp"
#include "tunnel/test_servers.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {
namespace {

using conn_io_test::profile;
using conn_io_test::read_file;
using conn_io_test::TestFolder;
using conn_io_test::write_file;

// What the fake engine's drivers were asked, shared by all of them.
struct DriverLog {
  // Guards the two vectors, since a command may reach a driver from a thread other than the
  // test's.
  std::mutex mutex;
  std::vector<ConnectParams> connects;  // guarded by mutex
  std::vector<bool> read_only_calls;    // guarded by mutex
  // While set, the SQL setup records the attempt and then fails with this error instead of making
  // a driver.
  std::optional<AppError> connect_error;
  // While set, pings fail with this error although connecting still works, which separates the two
  // stages of test_connection.
  std::optional<AppError> ping_error;
  // Atomic because driver destructors raise it without taking the mutex.
  std::atomic<int> closed{0};
};

// A SQL driver that reports its pings' outcome from the log and writes its read-only switches and
// its own end into it. It names SQLite as its engine to the base class whichever profile opened
// it.
class LifecycleDriver : public FakeSqlDriver {
 public:
  LifecycleDriver(std::shared_ptr<FakeEngine> engine, std::shared_ptr<DriverLog> log)
      : FakeSqlDriver(std::move(engine), SqlEngine::sqlite), log_(std::move(log)) {}
  // Destruction counts as the close, so the number shows when the last owner let the connection
  // go, not when a command answered.
  ~LifecycleDriver() override { ++log_->closed; }

  Result<void> ping() override {
    std::lock_guard lock(log_->mutex);
    if (log_->ping_error) return fail(*log_->ping_error);
    return {};
  }
  // Keeps each call in order, repeats included, so a test can count how many live connections a
  // setting reached.
  void set_read_only(bool on) override {
    std::lock_guard lock(log_->mutex);
    log_->read_only_calls.push_back(on);
  }

 private:
  std::shared_ptr<DriverLog> log_;
};

// Answers pings with success, which lets the Redis test run ping_connection through a key-value
// driver.
class PingingKvDriver : public StubKvDriver {
 public:
  Result<void> ping() override { return {}; }
};

// Stands in for the desktop shell and keeps the title changes in call order, so that back() is the
// latest one.
class RecordingTitles : public WindowTitles {
 public:
  Result<void> set_window_title(std::string_view label, std::string_view title) override {
    std::lock_guard lock(mutex_);
    titles_.emplace_back(label, title);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> titles() const {
    // Returns a copy made under the lock; a reference would be read after the lock is gone.
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  // Mutable so that the const titles() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> titles_;  // guarded by mutex_
};

Reply error_reply(const AppError& error) { return Reply::rejected_error(error); }
// The answer is JSON, so the kind carries its own quotes: sql becomes "sql" with the quote marks
// in the text.
Reply kind_reply(std::string_view kind) { return Reply::resolved(fmt::format("\"{}\"", kind)); }
const Reply kNull = Reply::resolved("null");

// Uses EXPECT so a wrong reply doesn't end the test, and prints the JSON when the outcome differs,
// since that holds the error message.
void expect_reply(const Reply& reply, const Reply& expected) {
  EXPECT_EQ(reply.outcome, expected.outcome) << reply.json;
  EXPECT_EQ(reply.json, expected.json);
}

// Builds a fresh set of states per test. The members are shared pointers because the app's states
// hold them too, and a test inspects the same objects the commands change.
class ConnectionLifecycle : public ::testing::Test {
 protected:
  ConnectionLifecycle() {
    auto& states = app_.states();
    states.manage(store_);
    // Converted to the base type first, because the commands look the store up as CredentialStore
    // and not as the memory version. WindowTitles below is handled the same way.
    states.manage(std::shared_ptr<CredentialStore>(credentials_));
    states.manage(known_hosts_);
    states.manage(engines_);
    states.manage(registry_);
    states.manage(tunnels_);
    states.manage(sessions_);
    states.manage(running_);
    states.manage(std::shared_ptr<WindowTitles>(titles_));
    // The lambda holds its own shared pointers to the log and the engine, so it doesn't depend on
    // the fixture object itself.
    const auto sql = sql_engine_setup(
        [log = log_, engine = engine_](const ConnectParams& params) -> Result<std::unique_ptr<SqlDriver>> {
          std::lock_guard lock(log->mutex);
          // Recorded before the error check, so connects() includes attempts that were refused.
          log->connects.push_back(params);
          if (log->connect_error) return fail(*log->connect_error);
          return std::unique_ptr<SqlDriver>(std::make_unique<LifecycleDriver>(engine, log));
        });
    engines_->set(Engine::sqlite, sql).set(Engine::postgres, sql);
    engines_->set(Engine::redis, kv_engine_setup([](const ConnectParams&) -> Result<std::unique_ptr<KvDriver>> {
                    return std::unique_ptr<KvDriver>(std::make_unique<PingingKvDriver>());
                  }));
    seed({sqlite_profile("c1", "Main"), sqlite_profile("c2", "Other")});
  }

  // Gives each profile a database path made from its id, so a recorded connect shows which profile
  // it came from: c1 opens /data/c1.db.
  static ConnectionConfig sqlite_profile(std::string id, std::string name) {
    ConnectionConfig config = profile(std::move(id), std::move(name), Engine::sqlite);
    // Reads config.id, because the id parameter has been moved from by now.
    config.database = "/data/" + config.id + ".db";
    return config;
  }
  // Replaces the whole saved list, so a profile left out of it counts as deleted. The fatal
  // assertion needs a void function, and its failure leaves seed() but not the caller.
  void seed(const std::vector<ConnectionConfig>& list) {
    ASSERT_TRUE(save_connections_file(store_->connections_file(), list));
  }
  // The label is the calling window. Tests pass a tab label such as tab__main__t1 to show that its
  // connections belong to main.
  Reply call(std::string_view name, std::string_view arguments, std::string_view label = "main") {
    return app_.call(name, arguments, label);
  }
  std::vector<ConnectParams> connects() {
    std::lock_guard lock(log_->mutex);
    return log_->connects;
  }
  // A tab session of the fake engine stored under the key.
  void park_tab_session(const std::string& key) {
    auto session = engine_->open(engine_);
    ASSERT_TRUE(session);
    sessions_->return_tab_session(key, std::move(*session));
  }
  // Disconnect answers before the server-side cancel is sent.
  void wait_for_stopped_backends(std::size_t count) {
    // Polls for at most 1000 sleeps of 5 ms, about 5 seconds, and returns quietly on a timeout;
    // the caller's comparison then reports the failure.
    for (int attempt = 0; attempt < 1000 && engine_->stopped_backends().size() < count; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Background rollbacks end by dropping their session.
  void wait_for_dropped_sessions(int count) {
    for (int attempt = 0; attempt < 1000 && engine_->sessions_dropped() < count; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reports a timeout here, and also fails if more sessions were dropped than expected.
    EXPECT_EQ(engine_->sessions_dropped(), count);
  }

  // Declared first because store_ and known_hosts_ take their paths from it, and members are
  // initialized in declaration order.
  TestFolder folder_;
  std::shared_ptr<ConnectionStore> store_ = std::make_shared<ConnectionStore>(folder_.path());
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<KnownHostsFile> known_hosts_ =
      std::make_shared<KnownHostsFile>(folder_ / std::string(kKnownHostsFileName));
  std::shared_ptr<EngineSetups> engines_ = std::make_shared<EngineSetups>();
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<TunnelMap> tunnels_ = std::make_shared<TunnelMap>();
  std::shared_ptr<TabSessions> sessions_ = std::make_shared<TabSessions>();
  std::shared_ptr<RunningQueries> running_ = std::make_shared<RunningQueries>();
  std::shared_ptr<RecordingTitles> titles_ = std::make_shared<RecordingTitles>();
  std::shared_ptr<DriverLog> log_ = std::make_shared<DriverLog>();
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  TestApp app_{connection_lifecycle_commands()};  // last: its tasks stop before the states go
};

const AppError kNotConnected = AppError::connection_failed("not connected");

// Follows the scoped key: the call from tab__main__t1 files the connection as main:c1, while the
// title goes to the calling tab window itself. A ping then works from main but not from win-2,
// which has its own key win-2:c1.
TEST_F(ConnectionLifecycle, ConnectFilesTheConnectionUnderTheOwnerWindow) {
  expect_reply(call("connect", R"({"id":"c1"})", "tab__main__t1"), kind_reply(kSqlKind));
  EXPECT_NE(registry_->get_live_connection("main:c1"), nullptr);
  EXPECT_EQ(titles_->titles(), (std::vector<std::pair<std::string, std::string>>{{"tab__main__t1", "Pelmar — Main"}}));
  expect_reply(call("ping_connection", R"({"id":"c1"})", "main"), kNull);
  expect_reply(call("ping_connection", R"({"id":"c1"})", "win-2"), error_reply(kNotConnected));
  expect_reply(call("ping_connection", R"({"id":"c2"})", "main"), error_reply(kNotConnected));
  EXPECT_FALSE(std::filesystem::exists(folder_ / std::string(kKnownHostsFileName)));  // no SSH, no host keys
}

// Opens c1 three times and compares what reached the driver. The override /data/other.db holds for
// the first connect alone; the later two open the profile's own /data/c1.db.
TEST_F(ConnectionLifecycle, ConnectReadsTheSecretsAndTheDatabaseOverrideOnce) {
  credentials_->put("c1", "pw-1");
  expect_reply(call("connect", R"({"id":"c1","database":"/data/other.db"})"), kind_reply(kSqlKind));
  expect_reply(call("connect", R"({"id":"c1","database":""})"), kind_reply(kSqlKind));
  expect_reply(call("reconnect", R"({"id":"c1"})"), kind_reply(kSqlKind));
  const auto seen = connects();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].database, "/data/other.db");
  EXPECT_EQ(seen[1].database, "/data/c1.db");
  EXPECT_EQ(seen[2].database, "/data/c1.db");
  EXPECT_EQ(seen[0].password, "pw-1");
  // The override must not leak into the saved profile.
  EXPECT_EQ((*load_connections(store_->connections_file()))[0].database, "/data/c1.db");
  // Three drivers were made under main:c1 and the last one is still filed, so two have been
  // closed.
  EXPECT_EQ(log_->closed.load(), 2);  // each new filing released the one before
}

// Goes through failures at successive stages: an unknown profile, a secret that can't be read, a
// refused driver and a malformed argument.
TEST_F(ConnectionLifecycle, ConnectFailuresFileNothing) {
  expect_reply(call("connect", R"({"id":"c9"})"), error_reply(AppError::internal("unknown connection c9")));
  // The failure is tied to c2.ssh, the SSH secret's entry, so the rejection shows that connect
  // reads that entry and passes its error on.
  credentials_->fail_with(MemoryCredentialStore::Operation::read, "keyring locked", "c2.ssh");
  const Reply locked = call("connect", R"({"id":"c2"})");
  EXPECT_EQ(locked.outcome, Reply::Outcome::rejected);
  EXPECT_NE(locked.json.find("keyring locked"), std::string::npos) << locked.json;
  log_->connect_error = AppError::connection_failed("password authentication failed for user \"app\"");
  // A recognized driver error gets a readable hint as its message, and the driver's own text moves
  // to detail, so nothing of the cause is lost.
  AppError hinted = AppError::connection_failed("Login failed — check the username and password.");
  hinted.detail = log_->connect_error->message;
  expect_reply(call("connect", R"({"id":"c1"})"), error_reply(hinted));
  EXPECT_EQ(registry_->get_live_connection("main:c1"), nullptr);
  EXPECT_EQ(registry_->get_live_connection("main:c2"), nullptr);
  // A wrong argument type is answered with plain text, not with an AppError object as in the cases
  // above.
  expect_reply(call("connect", R"({"id":7})"),
               Reply::rejected_text("invalid args `id` for command `connect`: invalid type: integer `7`, expected a "
                                    "string"));
}

// The read-only setting belongs to the profile, not to the window, so connecting in one window
// must update the live connections of the others.
TEST_F(ConnectionLifecycle, ConnectAppliesTheSavedReadOnlySettingInEveryWindow) {
  expect_reply(call("connect", R"({"id":"c1"})", "win-2"), kind_reply(kSqlKind));
  ConnectionConfig read_only = sqlite_profile("c1", "Main");
  read_only.read_only = true;
  seed({read_only});
  expect_reply(call("connect", R"({"id":"c1"})", "main"), kind_reply(kSqlKind));
  std::lock_guard lock(log_->mutex);
  // The first connect sets false on the win-2 driver. The second, after the profile changed, sets
  // true on both the new main driver and the win-2 driver, which gives false, true, true.
  EXPECT_EQ(log_->read_only_calls, (std::vector<bool>{false, true, true}));
}

TEST_F(ConnectionLifecycle, ARedisConnectionAnswersKv) {
  std::uint16_t port = 0;
  // The fake setup ignores host and port, but the profile still points to a port that really
  // listens, so a dial to the address before the driver is made can succeed. The listener has to
  // stay in scope until the calls are done.
  UniqueFd listener = tunnel_test::loopback_listener(port);
  ConnectionConfig redis = profile("r1", "Cache", Engine::redis);
  redis.host = "127.0.0.1";
  redis.port = port;
  seed({redis});
  expect_reply(call("connect", R"({"id":"r1"})"), kind_reply(kKvKind));
  expect_reply(call("ping_connection", R"({"id":"r1"})"), kNull);
}

// Parks sessions for two tabs of c1 and one of c2. Reconnect must end the first two, since their
// open transactions can't move to a new connection, and leave the third alone.
TEST_F(ConnectionLifecycle, ReconnectRollsBackIdleTabSessionsAndReportsThemLost) {
  expect_reply(call("connect", R"({"id":"c1"})"), kind_reply(kSqlKind));
  park_tab_session("main:c1:tab-a");
  park_tab_session("main:c1:tab-b");
  park_tab_session("main:c2:tab-c");
  expect_reply(call("reconnect", R"({"id":"c1"})", "tab__main__x"), kind_reply(kSqlKind));
  // One event per lost tab. The tab id is the rest of the session key after the connection:
  // main:c1:tab-a reports tab-a.
  const auto lost = app_.shell().events_named("query:session_lost");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].payload, (nlohmann::json{{"connectionId", "c1"}, {"tabId", "tab-a"}}));
  EXPECT_EQ(lost[1].payload, (nlohmann::json{{"connectionId", "c1"}, {"tabId", "tab-b"}}));
  // The rollbacks run in the background, so the statements are complete once both sessions are
  // dropped.
  wait_for_dropped_sessions(2);
  EXPECT_EQ(engine_->statements(), (std::vector<std::string>{"ROLLBACK", "ROLLBACK"}));
  EXPECT_NE(sessions_->remove_tab_session("main:c2:tab-c"), nullptr);
  EXPECT_NE(registry_->get_live_connection("main:c1"), nullptr);
}

// Reconnect closes the live connection before it fails on the missing profile, so the old driver
// is gone and nothing is filed in its place.
TEST_F(ConnectionLifecycle, ReconnectOfADeletedProfileLeavesItClosed) {
  expect_reply(call("connect", R"({"id":"c1"})"), kind_reply(kSqlKind));
  seed({sqlite_profile("c2", "Other")});
  expect_reply(call("reconnect", R"({"id":"c1"})"), error_reply(AppError::internal("unknown connection c1")));
  EXPECT_EQ(registry_->get_live_connection("main:c1"), nullptr);
  EXPECT_EQ(log_->closed.load(), 1);
}

// Tries a configuration without leaving a trace: no registry entry, no window title, and a closed
// driver after each call.
TEST_F(ConnectionLifecycle, TestConnectionPingsAndClosesWithoutFiling) {
  credentials_->put("c1", "stored-pw");
  const std::string config = *record::to_compact_json(sqlite_profile("c1", "Main"));
  // Doubled braces come out of fmt as single ones; the plain pair takes the profile's JSON. This
  // call has no typed password and is opened with stored-pw, while the next one prefers what was
  // typed.
  expect_reply(call("test_connection", fmt::format(R"({{"config":{},"password":""}})", config)), kNull);
  expect_reply(call("test_connection", fmt::format(R"({{"config":{},"password":"typed"}})", config)), kNull);
  // The driver opens but its ping fails. The error comes back unchanged, and the driver is closed
  // all the same, which makes the third close.
  log_->ping_error = AppError::query("server closed the connection unexpectedly");
  expect_reply(call("test_connection", fmt::format(R"({{"config":{},"password":null}})", config)),
               error_reply(*log_->ping_error));
  const auto seen = connects();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].password, "stored-pw");
  EXPECT_EQ(seen[1].password, "typed");
  EXPECT_EQ(log_->closed.load(), 3);
  EXPECT_EQ(registry_->get_live_connection("main:c1"), nullptr);
  EXPECT_TRUE(titles_->titles().empty());
}

TEST_F(ConnectionLifecycle, DisconnectDropsTheConnectionsDataMaps) {
  // The map cache isn't among the fixture's states, so the other tests run these commands without
  // one.
  auto maps = std::make_shared<MapCache>();
  app_.states().manage(maps);
  expect_reply(call("connect", R"({"id":"c1"})"), kind_reply(kSqlKind));
  for (const char* key : {"main:c1", "win-2:c1", "main:c2"}) datamap_testing::keep_empty_map(*maps, key);
  expect_reply(call("disconnect", R"({"id":"c1"})"), kNull);
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:c1"));
  // Maps are dropped by connection id across windows, so win-2:c1 goes too, although the
  // disconnect came from main.
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "win-2:c1"));
  EXPECT_TRUE(datamap_testing::keeps_map(*maps, "main:c2"));
}

// Opens c1 in two windows and disconnects it in main. The query, the session and the connection of
// main must go, while those of win-2 stay usable.
TEST_F(ConnectionLifecycle, DisconnectCancelsRollsBackAndForgetsTheConnection) {
  expect_reply(call("connect", R"({"id":"c1"})"), kind_reply(kSqlKind));
  expect_reply(call("connect", R"({"id":"c1"})", "win-2"), kind_reply(kSqlKind));
  // q1 runs on tab-a of main:c1 and q2 on win-2:c1. Of their backend ids, 4242 and 777, just the
  // first may be cancelled.
  running_->file_running_query("q1", RunningQuery{"main:c1", "main:c1:tab-a", "4242", std::nullopt});
  running_->file_running_query("q2", RunningQuery{"win-2:c1", "win-2:c1:tab-z", "777", std::nullopt});
  park_tab_session("main:c1:tab-b");

  expect_reply(call("disconnect", R"({"id":"c1"})", "tab__main__t"), kNull);
  wait_for_stopped_backends(1);
  EXPECT_EQ(engine_->stopped_backends(), std::vector<std::string>{"4242"});
  // The running query's tab session isn't parked in the store, so disconnect leaves a close mark
  // for its key instead of rolling it back there.
  EXPECT_TRUE(sessions_->take_close_mark("main:c1:tab-a"));
  EXPECT_EQ(running_->take_running_query("q1"), std::nullopt);
  EXPECT_TRUE(running_->take_running_query("q2").has_value());
  wait_for_dropped_sessions(1);
  EXPECT_EQ(engine_->statements(), std::vector<std::string>{"ROLLBACK"});
  EXPECT_EQ(titles_->titles().back(), (std::pair<std::string, std::string>{"tab__main__t", "Pelmar"}));
  expect_reply(call("ping_connection", R"({"id":"c1"})"), error_reply(kNotConnected));
  expect_reply(call("ping_connection", R"({"id":"c1"})", "win-2"), kNull);

  // Disconnecting something that was not open still succeeds and resets the title, here of main,
  // the default caller.
  expect_reply(call("disconnect", R"({"id":"never-open"})"), kNull);
  EXPECT_EQ(titles_->titles().back(), (std::pair<std::string, std::string>{"main", "Pelmar"}));
}

TEST_F(ConnectionLifecycle, ForgetHostKeyRewritesTheKnownHostsFile) {
  const auto file = folder_ / std::string(kKnownHostsFileName);
  // Forgetting a key when there is no file yet succeeds and writes an empty object.
  expect_reply(call("forget_host_key", R"({"host":"bastion","port":22})"), kNull);
  EXPECT_EQ(read_file(file), "{}");
  const std::string key(43, 'K');
  ASSERT_TRUE(known_hosts_->remember("bastion", 22, key));
  ASSERT_TRUE(known_hosts_->remember("bastion", 2222, key));
  expect_reply(call("forget_host_key", R"({"host":"bastion","port":22})"), kNull);
  // Host and port together form the entry, so forgetting bastion on 22 keeps bastion:2222.
  EXPECT_EQ(read_file(file), "{\n  \"bastion:2222\": \"" + key + "\"\n}");

  // 70000 is above 65535, the highest port, so the call is rejected and the file stays as it was.
  const Reply out_of_range = call("forget_host_key", R"({"host":"bastion","port":70000})");
  EXPECT_EQ(out_of_range.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(read_file(file), "{\n  \"bastion:2222\": \"" + key + "\"\n}");

  // Valid JSON, but an array and not an object. The command must reject it and not overwrite a
  // file it can't understand.
  write_file(file, "[]");
  const Reply damaged = call("forget_host_key", R"({"host":"bastion","port":2222})");
  EXPECT_EQ(damaged.outcome, Reply::Outcome::rejected);
  EXPECT_NE(damaged.json.find("\"kind\":\"internal\""), std::string::npos) << damaged.json;
  EXPECT_EQ(read_file(file), "[]");
}

}  // namespace
}  // namespace pelmar

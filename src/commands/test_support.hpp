// Test helpers of this folder: a headless app with the query and browsing
// commands, their managed states and saved profiles in a fresh folder; live
// connections on the fake engine filed straight into the registry; an audit
// log that records what the commands hand it; and waits for query events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/audit_hook.hpp"
#include "commands/backup_commands.hpp"
#include "commands/browse_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/query_commands.hpp"
#include "commands/redis_commands.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "dispatch/test_app.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/fake_engine.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"

namespace pelmar::commands_test {

using conn_io_test::profile;

// The query commands start the table and the other groups are moved in behind them. A new group of
// commands has to be added here before app.call can reach it in these tests.
inline std::vector<CommandSpec> all_commands() {
  std::vector<CommandSpec> table = query_commands();
  for (CommandSpec& spec : browse_commands()) table.push_back(std::move(spec));
  for (CommandSpec& spec : redis_commands()) table.push_back(std::move(spec));
  for (CommandSpec& spec : export_commands()) table.push_back(std::move(spec));
  for (CommandSpec& spec : import_commands()) table.push_back(std::move(spec));
  for (CommandSpec& spec : backup_commands()) table.push_back(std::move(spec));
  return table;
}

// What the audit log was handed, and how each record ended.
struct AuditEntry {
  AuditEvent event;
  std::optional<AuditOutcome> outcome;  // none while pending
  std::optional<std::uint64_t> rows;
  std::optional<std::string> error_text;
};

// Keeps one entry per accepted record, in order of arrival. The handle it returns fills in the end
// of its entry later, perhaps from another thread, so access to the list goes through the mutex.
class RecordingAuditLog : public AuditLog {
 public:
  Result<std::unique_ptr<PendingAudit>> audit_before_run(AuditEvent event) override {
    std::lock_guard lock(mutex_);
    // A refusal stays in force for later calls too, and a refused event leaves no entry.
    if (refusal_) return fail(*refusal_);
    entries_.push_back({std::move(event), std::nullopt, std::nullopt, std::nullopt});
    // The handle gets an index, not a pointer, because the vector may move its entries as it
    // grows. Entries are not removed, so the index stays right.
    return std::unique_ptr<PendingAudit>(std::make_unique<Pending>(*this, entries_.size() - 1));
  }
  void refuse_with(AppError error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }
  std::vector<AuditEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits until every record has ended (the run task ends them last).
  std::vector<AuditEntry> settled_entries() const {
    // Up to 2000 tries 5 ms apart, so about ten seconds. On timeout the entries come back as they
    // are, some still without an outcome. An empty list counts as settled, so a test must first
    // know that its event was recorded.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto all = entries();
      if (std::all_of(all.begin(), all.end(), [](const AuditEntry& entry) { return entry.outcome.has_value(); }))
        return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return entries();
  }

 private:
  // Refers to the log without owning it, so the log must outlive its handles.
  class Pending : public PendingAudit {
   public:
    Pending(RecordingAuditLog& log, std::size_t index) : log_(log), index_(index) {}
    ~Pending() override {
      // A handle dropped without complete() ends its entry as abandoned; the flag keeps a
      // completed one from being overwritten here.
      if (!completed_) log_.end(index_, AuditOutcome::abandoned, std::nullopt, std::nullopt);
    }
    void complete(AuditOutcome outcome, std::optional<std::uint64_t> rows,
                  std::optional<std::string> error_text) override {
      completed_ = true;
      log_.end(index_, outcome, rows, std::move(error_text));
    }

   private:
    RecordingAuditLog& log_;
    std::size_t index_;
    bool completed_ = false;
  };

  void end(std::size_t index, AuditOutcome outcome, std::optional<std::uint64_t> rows,
           std::optional<std::string> error_text) {
    // This takes the log's mutex, which isn't recursive, so a handle must not be completed or
    // destroyed while the same thread holds it.
    std::lock_guard lock(mutex_);
    entries_[index].outcome = outcome;
    entries_[index].rows = rows;
    entries_[index].error_text = std::move(error_text);
  }

  mutable std::mutex mutex_;
  std::vector<AuditEntry> entries_;  // guarded by mutex_
  std::optional<AppError> refusal_;  // guarded by mutex_
};

// A fake driver that can hold session openings until released, and whose
// server honours cancels: cancel_backend interrupts the statements running
// on its open sessions, which then fail as a cancelled statement does.
class ControlledDriver : public FakeSqlDriver {
 public:
  // The base is built first and gets a copy of the pointer; the move into engine_ comes after, so
  // the base doesn't receive an empty one.
  ControlledDriver(std::shared_ptr<FakeEngine> engine, SqlEngine kind)
      : FakeSqlDriver(engine, kind), engine_(std::move(engine)) {}

  // Affects openings that start from now on; sessions already open are not touched.
  void hold_openings() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
  }
  void release_openings() {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    // Several openings may be waiting, so all are woken.
    state_->changed.notify_all();
  }
  // Lets a test wait until an opening is really blocked before it acts. An opening that isn't held
  // goes up and down under one lock and so doesn't show here.
  int openings_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
  }

  // The inner block releases the mutex before the session is made, because the Session constructor
  // locks the same mutex and would otherwise deadlock.
  Result<std::unique_ptr<SqlSession>> open_session() override {
    {
      std::unique_lock lock(state_->mutex);
      ++state_->waiting;
      state_->changed.wait(lock, [this] { return !state_->held; });
      --state_->waiting;
    }
    auto inner = FakeSqlDriver::open_session();
    if (!inner) return inner;
    return std::unique_ptr<SqlSession>(std::make_unique<Session>(state_, std::move(*inner)));
  }
  Result<void> cancel_backend(std::string_view id) override {
    (void)FakeSqlDriver::cancel_backend(id);
    std::lock_guard lock(state_->mutex);
    // The id isn't used to choose: each listed session is interrupted. Holding the mutex keeps the
    // pointers valid, as a session must take it to leave the list before it is destroyed.
    for (SqlSession* session : state_->open) session->interrupt();
    return {};
  }

 private:
  // Shared by the driver and its sessions, so a session that outlives the driver can still take
  // itself off the list.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool held = false;              // guarded by mutex
    int waiting = 0;                // guarded by mutex
    std::vector<SqlSession*> open;  // guarded by mutex: sessions not yet dropped
  };

  // Runs statements on the fake engine's session and is listed while alive.
  class Session : public StubSqlSession {
   public:
    Session(std::shared_ptr<State> state, std::unique_ptr<SqlSession> inner)
        : state_(std::move(state)), inner_(std::move(inner)) {
      std::lock_guard lock(state_->mutex);
      state_->open.push_back(this);
    }
    ~Session() override {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->open, this);
    }

   private:
    // From here on each override hands its call to the inner session, so results and the backend
    // id are the fake engine's.
    std::optional<std::string> do_backend_id() const override { return inner_->backend_id(); }
    void do_set_flag() override { inner_->set_flag(); }
    bool do_spent_by_read() const override { return inner_->spent_by_read(); }
    Result<void> do_run(std::string_view sql, ResultSender& sender) override { return inner_->run(sql, sender); }
    Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                    ResultSender& sender) override {
      return inner_->run_with_params(sql, params, sender);
    }
    Result<void> do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                 const std::vector<ParamValue>& params, ResultSender& sender) override {
      return inner_->run_analysed(sql, analysis, params, sender);
    }
    Result<RowsPage> do_explain(std::string_view sql) override { return inner_->explain(sql); }

    std::shared_ptr<State> state_;
    std::unique_ptr<SqlSession> inner_;
  };

  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Wires a headless app to states the test can also reach through its own pointers, so a test can
// prepare a connection, call a command by name and then look at the events, the audit entries or
// the engine's statements.
class CommandsFixture : public ::testing::Test {
 protected:
  using Clock = TabSessions::Clock;

  CommandsFixture() {
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(sessions);
    app.states().manage(running);
    // The type is given so that the recording log is managed as AuditLog, the interface, and not
    // under its own class.
    app.states().manage<AuditLog>(audit);
  }

  void save_profiles(const std::vector<ConnectionConfig>& profiles) {
    ASSERT_TRUE(save_connections_file(store->connections_file(), profiles));
  }

  // A live connection of the main window "main" on the fake engine.
  void connect(std::string_view id, SqlEngine kind = SqlEngine::postgres, std::string_view owner = "main") {
    // The key joins owner and id, so one id under two windows makes two connections. These fake
    // drivers share one engine, whose statement list therefore covers them all.
    registry->insert_live_connection(scoped_key_for_owner(owner, id),
                                     LiveConnection(std::make_unique<FakeSqlDriver>(engine, kind)));
  }
  // For a driver the test built itself, such as a ControlledDriver it keeps a raw pointer to; the
  // registry takes ownership.
  void connect_driver(std::string_view id, std::unique_ptr<SqlDriver> driver) {
    registry->insert_live_connection(scoped_key_for_owner("main", id), LiveConnection(std::move(driver)));
  }
  void connect_redis(std::string_view id) {
    registry->insert_live_connection(scoped_key_for_owner("main", id),
                                     LiveConnection(std::make_unique<StubKvDriver>()));
  }

  // The label defaults to "main", the same owner under which the connect helpers file their
  // connections.
  Reply call(std::string_view name, const nlohmann::json& arguments, std::string_view label = "main") {
    return app.call(name, arguments.dump(), label);
  }

  // The events of one query id, in order of emission.
  std::vector<RecordingShell::Event> query_events(std::string_view query_id) const {
    std::vector<RecordingShell::Event> matching;
    for (auto& event : app_shell().events()) {
      if (event.payload.is_object() && event.payload.value("queryId", "") == query_id) matching.push_back(event);
    }
    return matching;
  }
  // The rows of every "query:rows" event of the id, in order.
  nlohmann::json rows_of(std::string_view query_id) const {
    // Batches are joined into one array: events with two rows and one row give three elements.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& event : query_events(query_id)) {
      if (event.name == "query:rows") {
        for (const auto& row : event.payload["rows"]) rows.push_back(row);
      }
    }
    return rows;
  }
  std::vector<std::string> query_event_names(std::string_view query_id) const {
    std::vector<std::string> names;
    for (const auto& event : query_events(query_id)) names.push_back(event.name);
    return names;
  }

  // Waits for "query:done" or "query:error" of the id; null JSON when none
  // came within ten seconds.
  RecordingShell::Event wait_for_end(std::string_view query_id) {
    const auto ends_it = [&](const RecordingShell::Event& event) {
      if (event.name != "query:done" && event.name != "query:error") return false;
      // A payload that isn't an object gives end(), which the next line tests before it reads the
      // id. The string check comes before get_ref, which throws on another type.
      const auto id = event.payload.is_object() ? event.payload.find("queryId") : event.payload.end();
      return id != event.payload.end() && id->is_string() && id->get_ref<const std::string&>() == query_id;
    };
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (auto end = app_shell().newest_event(ends_it)) return std::move(*end);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {std::nullopt, "timeout", nullptr};
  }

  std::vector<RecordingShell::Event> session_lost_events() const {
    return app_shell().events_named("query:session_lost");
  }

  // Waits until the engine has seen the statement.
  bool wait_for_statement(std::string_view sql) {
    // Matches the whole statement text, and gives up after about ten seconds.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto seen = engine->statements();
      if (std::find(seen.begin(), seen.end(), sql) != seen.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Lets the const helpers above reach the shell, whose accessor is called on a non-const app. The
  // cast is valid because app itself isn't declared const.
  RecordingShell& app_shell() const { return const_cast<TestApp&>(app).shell(); }

  // Members are built in the order they stand: the folder must come before the store, which takes
  // its path, and clock_offset before the sessions, whose clock copies that pointer.
  conn_io_test::TestFolder folder;
  // Tests move the tab sessions' clock forward.
  std::shared_ptr<std::chrono::seconds> clock_offset = std::make_shared<std::chrono::seconds>(0);
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  // The clock reads the shared offset on each call, so raising *clock_offset by 60 seconds makes
  // the sessions look a minute older with no sleep.
  std::shared_ptr<TabSessions> sessions =
      std::make_shared<TabSessions>([offset = clock_offset] { return Clock::now() + *offset; });
  std::shared_ptr<RunningQueries> running = std::make_shared<RunningQueries>();
  std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Declared last, so it is destroyed first, while the fixture still holds the states it was
  // given.
  TestApp app{all_commands()};
};

// Builds the expected text with the real serializer, both optional fields unset, so tests don't
// repeat the JSON layout.
inline std::string error_json(ErrorKind kind, std::string_view message) {
  return app_error_to_json(AppError{kind, std::string(message), std::nullopt, std::nullopt}).dump();
}

// Throws on text that isn't JSON, which ends the test as a failure.
inline nlohmann::json parsed(const Reply& reply) { return nlohmann::json::parse(reply.json); }

// The message must match in full. The checks are not fatal, so a mismatch shows kind and message
// together, each with the raw reply.
inline void expect_error(const Reply& reply, std::string_view kind, std::string_view message) {
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
  const nlohmann::json error = parsed(reply);
  EXPECT_EQ(error.value("kind", ""), kind) << reply.json;
  EXPECT_EQ(error.value("message", ""), message) << reply.json;
}

}  // namespace pelmar::commands_test

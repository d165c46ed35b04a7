// A small in-memory SQL engine for tests: a driver whose sessions answer
// statement texts from a script through the real result stream, and log
// what they were asked. Test support only.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/mod/driver_stubs.hpp"

namespace pelmar {

// The scripted answer to one statement text.
struct FakeAnswer {
  std::vector<ResultEvent> events = {};  // streamed in order
  std::optional<AppError> error = {};    // the run's failure after the events
  // After the events, wait until the stream is cancelled, then fail as a
  // server does for a cancelled statement.
  bool wait_for_cancel = false;
};

// One column named "value" with one row holding `cell`.
inline FakeAnswer value_answer(nlohmann::json cell) {
  return FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"value", "text"}}}},
                     ResultEvent{ResultEvent::Rows{{ResultRow{std::move(cell)}}}},
                     ResultEvent{ResultEvent::Done{1, 0}}}};
}

inline AppError fake_cancelled_error() {
  AppError error = AppError::query("canceling statement due to user request");
  error.db = DbErrorDetail{};
  error.db->code = "57014";
  return error;
}

// The script and the log, shared by the test, the driver and its sessions.
class FakeEngine {
 public:
  void answer(std::string sql, FakeAnswer answer) { answer_in_turn(std::move(sql), {std::move(answer)}); }
  // Answers in this order, the last one from then on.
  void answer_in_turn(std::string sql, std::vector<FakeAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_[std::move(sql)] = std::deque<FakeAnswer>(answers.begin(), answers.end());
  }
  void set_backend_id(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    backend_id_ = std::move(id);
  }
  void fail_open(AppError error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
  }
  // The EXPLAIN (VERBOSE, FORMAT JSON) text the driver answers for every
  // statement; none: the driver has no such plan.
  void set_verbose_plan(std::optional<std::string> plan) {
    std::lock_guard lock(mutex_);
    verbose_plan_ = std::move(plan);
  }
  std::optional<std::string> verbose_plan() const {
    std::lock_guard lock(mutex_);
    return verbose_plan_;
  }

  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  std::vector<std::string> stopped_backends() const {
    std::lock_guard lock(mutex_);
    return stopped_backends_;
  }
  int sessions_opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int sessions_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  // Plays the script of `sql` into the sender.
  Result<void> play(std::string_view sql, ResultSender& sender) {
    FakeAnswer answer;
    {
      std::lock_guard lock(mutex_);
      statements_.emplace_back(sql);
      if (auto found = answers_.find(std::string(sql)); found != answers_.end() && !found->second.empty()) {
        answer = found->second.front();
        if (found->second.size() > 1) found->second.pop_front();
      }
    }
    for (ResultEvent& event : answer.events) {
      if (!sender.send(std::move(event))) return {};
    }
    if (answer.wait_for_cancel) {
      wait_for_cancel(sender);
      return fail(fake_cancelled_error());
    }
    if (answer.error) return fail(*answer.error);
    return {};
  }

  Result<std::unique_ptr<SqlSession>> open(std::shared_ptr<FakeEngine> self);
  void record_backend_stop(std::string_view id) {
    std::lock_guard lock(mutex_);
    stopped_backends_.emplace_back(id);
  }
  void record_drop() {
    std::lock_guard lock(mutex_);
    ++dropped_;
  }

 private:
  static void wait_for_cancel(ResultSender& sender) {
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;  // guarded by mutex
    CancelHookRegistration hook = sender.on_interrupt([&] {
      std::lock_guard lock(mutex);
      cancelled = true;
      woken.notify_all();
    });
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return cancelled; });
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<FakeAnswer>> answers_;  // guarded by mutex_
  std::optional<std::string> backend_id_;                  // guarded by mutex_
  std::optional<AppError> open_error_;                     // guarded by mutex_
  std::optional<std::string> verbose_plan_;                // guarded by mutex_
  std::vector<std::string> statements_;                    // guarded by mutex_
  std::vector<std::string> stopped_backends_;              // guarded by mutex_
  int opened_ = 0;                                         // guarded by mutex_
  int dropped_ = 0;                                        // guarded by mutex_
};

class FakeSqlSession : public StubSqlSession {
 public:
  // The engine is shared by the test, the driver and every session.
  FakeSqlSession(std::shared_ptr<FakeEngine> engine, std::optional<std::string> backend_id)
      : engine_(std::move(engine)), backend_id_(std::move(backend_id)) {}
  ~FakeSqlSession() override { engine_->record_drop(); }

 private:
  std::optional<std::string> do_backend_id() const override { return backend_id_; }
  Result<void> do_run(std::string_view sql, ResultSender& sender) override { return engine_->play(sql, sender); }
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>&, ResultSender& sender) override {
    return engine_->play(sql, sender);
  }
  // Plans are read through run, as the engines do.
  Result<RowsPage> do_explain(std::string_view sql) override {
    return collect_results(*this, "EXPLAIN " + std::string(sql));
  }

  std::shared_ptr<FakeEngine> engine_;
  std::optional<std::string> backend_id_;
};

inline Result<std::unique_ptr<SqlSession>> FakeEngine::open(std::shared_ptr<FakeEngine> self) {
  std::lock_guard lock(mutex_);
  if (open_error_) return fail(*open_error_);
  ++opened_;
  return std::unique_ptr<SqlSession>(std::make_unique<FakeSqlSession>(std::move(self), backend_id_));
}

class FakeSqlDriver : public StubSqlDriver {
 public:
  FakeSqlDriver(std::shared_ptr<FakeEngine> engine, SqlEngine kind) : StubSqlDriver(kind), engine_(std::move(engine)) {}

  Result<std::unique_ptr<SqlSession>> open_session() override { return engine_->open(engine_); }
  Result<void> cancel_backend(std::string_view id) override {
    engine_->record_backend_stop(id);
    return {};
  }
  Result<std::string> verbose_plan(std::string_view sql, std::chrono::milliseconds time_limit) override {
    if (std::optional<std::string> plan = engine_->verbose_plan()) return std::move(*plan);
    return StubSqlDriver::verbose_plan(sql, time_limit);
  }

 private:
  std::shared_ptr<FakeEngine> engine_;
};

}  // namespace pelmar

#include "commands/query_run.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

#include "commands/running_queries.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/background_call.hpp"
#include "dispatch/task_runtime.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "records/json_node.hpp"
#include "records/query_events.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms_since(Clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// The rows the audit record counts: the affected rows when there are some,
// else the end report's rows unless the cap dropped some, else the rows sent.
std::uint64_t audited_rows(const ForwardSummary& summary) {
  if (!summary.last_end) return summary.rows_sent;
  if (summary.last_end->affected != 0) return summary.last_end->affected;
  return summary.truncated ? summary.rows_sent : summary.last_end->rows;
}

QueryDoneEvent done_event(const std::string& query_id, const ForwardSummary& summary, Clock::time_point started) {
  QueryDoneEvent done;
  done.query_id = query_id;
  done.row_count = summary.last_end && !summary.truncated ? summary.last_end->rows : summary.rows_sent;
  done.affected_rows = summary.last_end ? summary.last_end->affected : 0;
  done.elapsed_ms = elapsed_ms_since(started);
  done.truncated = summary.truncated;
  return done;
}

// Counts rows against the cap and emits what the window gets.
class Forwarder {
 public:
  Forwarder(const AppHandle& app, const std::string& query_id, std::size_t row_cap,
            std::function<void()> on_long_result)
      : app_(app), query_id_(query_id), row_cap_(row_cap), on_long_result_(std::move(on_long_result)) {}

  void operator()(ResultEvent::Columns& columns) {
    rows_in_set_ = 0;
    emit_query_event(app_, "query:columns",
                     record::to_json_value(QueryColumnsEvent{query_id_, std::move(columns.columns)}));
  }
  // Leaves the batch's rows in it, to be given back to the runner.
  void operator()(ResultEvent::Rows& batch) {
    const std::uint64_t room = rows_in_set_ >= row_cap_ ? 0 : row_cap_ - rows_in_set_;
    const std::size_t sent = static_cast<std::size_t>(std::min<std::uint64_t>(batch.rows.size(), room));
    if (sent < batch.rows.size()) summary_.truncated = true;
    rows_in_set_ += sent;
    summary_.rows_sent += sent;
    if (on_long_result_ && rows_in_set_ >= kRowBatchSize) std::exchange(on_long_result_, {})();
    if (sent == 0) return;
    emit_rows(batch.rows, sent);
  }
  void operator()(ResultEvent::Message& message) {
    emit_query_event(app_, "query:message",
                     record::to_json_value(QueryMessageEvent{query_id_, std::move(message.text)}));
  }
  void operator()(ResultEvent::Done& done) { summary_.last_end = done; }

  const ForwardSummary& summary() const { return summary_; }

 private:
  // The first `count` rows as one "query:rows" event, written straight from their cells as the event's record
  // would be dumped: no JSON value is made of them, and the batch goes back to be refilled as it is. The text's
  // storage is kept from batch to batch, so a batch is written without growing a string.
  void emit_rows(const std::vector<ResultRow>& rows, std::size_t count) {
    text_.clear();
    text_ += "{\"queryId\":";
    json::append_dumped(text_, nlohmann::json(query_id_));
    text_ += ",\"rows\":[";
    for (std::size_t row = 0; row < count; ++row) {
      text_ += row > 0 ? std::string_view(",[") : std::string_view("[");
      bool first = true;
      for (const nlohmann::json& cell : rows[row]) {
        if (!first) text_ += ',';
        first = false;
        json::append_dumped(text_, cell);
      }
      text_ += ']';
    }
    text_ += "]}";
    try {
      app_.shell().emit_all_text("query:rows", std::string(text_.view()));
    } catch (const std::exception&) {
      // Dropped, as any event that fails: the run goes on.
    }
  }

  const AppHandle& app_;
  const std::string& query_id_;
  const std::uint64_t row_cap_;
  std::function<void()> on_long_result_;  // emptied once called
  std::uint64_t rows_in_set_ = 0;
  ForwardSummary summary_;
  json::TextBuffer text_;
};

// Stopping past the cap ends the statement on the server, so only a read the
// engine confirms is plain may stop. A spare pooled connection is opened as
// the statement starts, the engine asked on it once the result fills a batch,
// while the statement streams on, so that the answer is there at the cap; a
// smaller result asks nothing. Whichever thread comes first runs the check,
// so the cap never waits on a busy thread pool; one still running at the cap
// (a fresh connection's spare is still being opened) leaves the rows to be
// read on until it answers.
class PlainReadCheck : public std::enable_shared_from_this<PlainReadCheck> {
 public:
  PlainReadCheck(TaskRuntime& runtime, std::shared_ptr<LiveConnection> live, StatementAnalysis analysis,
                 std::string sql, std::vector<ParamValue> values)
      : runtime_(runtime),
        live_(std::move(live)),
        analysis_(std::move(analysis)),
        sql_(std::move(sql)),
        values_(std::move(values)) {}

  void warm_up() {
    spawn([](PlainReadCheck& self) {
      if (!self.claim(self.warm_, Step::running)) return;
      if (SqlDriver* driver = self.live_->sql()) driver->warm_spare_connection();
      self.settle(self.warm_);
    });
  }

  void start() {
    spawn([](PlainReadCheck& self) { self.check_unless_taken(); });
  }

  // The stream whose run a plain read stops, set before the run starts.
  void stops(ResultCancelHandle stream) {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
  }

  // How the tab's session resolves names, read on it just before the
  // statement: the check plans as that session would.
  void know_names(SqlSession& session) {
    Result<std::optional<NameResolution>> names = session.name_resolution();
    std::lock_guard lock(mutex_);
    if (names) names_ = std::move(*names);
  }

  // Undecided while another thread runs the check, unless `wait`.
  PastCap answer(bool wait) {
    check_unless_taken();
    std::unique_lock lock(mutex_);
    if (wait) changed_.wait(lock, [this] { return check_ == Step::done; });
    if (check_ != Step::done) return PastCap::undecided;
    return plain_ ? PastCap::stop : PastCap::read_on;
  }

 private:
  enum class Step : std::uint8_t { waiting, running, skipped, done };

  void spawn(void (*work)(PlainReadCheck&)) {
    try {
      runtime_.spawn_blocking([self = shared_from_this(), work] { work(*self); });
    } catch (const std::exception&) {
      // Not started: the cap runs the check itself.
    }
  }

  bool claim(Step& step, Step as) {
    std::lock_guard lock(mutex_);
    if (step != Step::waiting) return false;
    step = as;
    return true;
  }

  void settle(Step& step) {
    {
      std::lock_guard lock(mutex_);
      step = Step::done;
    }
    changed_.notify_all();
  }

  void check_unless_taken() {
    if (!claim(check_, Step::running)) return;
    {
      // A spare still being opened is waited for; one not begun is left to the check's own session.
      std::unique_lock lock(mutex_);
      if (warm_ == Step::waiting) warm_ = Step::skipped;
      changed_.wait(lock, [this] { return warm_ != Step::running; });
    }
    std::optional<NameResolution> names;
    {
      std::lock_guard lock(mutex_);
      names = names_;
    }
    SqlDriver* driver = live_->sql();
    const bool plain = driver != nullptr && is_confirmed_plain_read(runtime_, *driver, analysis_, sql_, values_, names,
                                                                    kPlainReadCheckLimit);
    ResultCancelHandle stream;
    {
      std::lock_guard lock(mutex_);
      plain_ = plain;
      stream = stream_;
    }
    // Before the answer is there: a run that read on past the cap meanwhile is stopped from this thread.
    if (plain) stream.stop_past_cap();
    settle(check_);
  }

  TaskRuntime& runtime_;
  const std::shared_ptr<LiveConnection> live_;
  const StatementAnalysis analysis_;
  const std::string sql_;
  const std::vector<ParamValue> values_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Step warm_ = Step::waiting;            // guarded by mutex_
  Step check_ = Step::waiting;           // guarded by mutex_
  bool plain_ = false;                   // guarded by mutex_; the answer once check_ is done
  std::optional<NameResolution> names_;  // guarded by mutex_
  ResultCancelHandle stream_;            // guarded by mutex_
};

std::shared_ptr<PlainReadCheck> plain_read_check(TaskRuntime& runtime, const QueryRun& run) {
  if (!run.live || run.live->sql() == nullptr) return nullptr;
  if (!plain_read_text(run.statement.analysis, run.statement.sql)) return nullptr;
  return std::make_shared<PlainReadCheck>(runtime, run.live, run.statement.analysis, run.statement.sql,
                                          run.statement.values);
}

StopPastCapCheck stop_past_cap(const std::shared_ptr<PlainReadCheck>& check) {
  if (!check) return {};
  return [check](bool wait) { return check->answer(wait); };
}

// The run task. Its finishing steps run once, on whichever thread settles
// the run first: the run's own when the statement ends, or the thread that
// fires the cancel signal when the run is given up.
class RunTask {
 public:
  RunTask(AppHandle& app, TabSessions& sessions, RunningQueries& running, QueryRun run,
          std::shared_future<ForwardSummary> forwarded, std::shared_ptr<PlainReadCheck> check)
      : app_(app),
        sessions_(sessions),
        running_(running),
        run_(std::move(run)),
        forwarded_(std::move(forwarded)),
        check_(std::move(check)) {}

  void run(ResultSender sender) {
    const ResultCancelHandle stream = sender.cancel_handle();
    Result<void> outcome;
    bool ran = false;
    {
      // Called at once when the signal came before the run.
      std::stop_callback on_cancel(run_.cancel_signal.stop_token(), [this, stream] { give_up(stream); });
      if (!settled()) {
        if (check_) check_->know_names(*session_);
        outcome = session_->run_analysed(run_.statement.sql, run_.statement.analysis, run_.statement.values,
                                         std::move(sender));
        ran = true;
      }
    }
    if (ran && claim()) {
      finish(std::move(outcome), std::move(session_), false);
      return;
    }
    // Given up: flagged already, so dropping it closes its connection.
    session_.reset();
  }

  // Must be set before run() starts; owned by the run from then on.
  void take_session(std::unique_ptr<SqlSession> session) { session_ = std::move(session); }

 private:
  bool settled() {
    std::lock_guard lock(mutex_);
    return settled_;
  }
  bool claim() {
    std::lock_guard lock(mutex_);
    if (settled_) return false;
    settled_ = true;
    return true;
  }

  void give_up(const ResultCancelHandle& stream) {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
      // Under the lock: the run's thread drops the session only after it
      // has seen the run settled.
      session_->set_flag();
    }
    stream.cancel();
    finish(fail(query_abandoned_error()), nullptr, true);
  }

  ForwardSummary wait_for_forwarder() {
    try {
      return forwarded_.get();
    } catch (const std::exception&) {
      return {};
    }
  }

  void finish(Result<void> outcome, std::unique_ptr<SqlSession> session, bool abandoned) {
    const ForwardSummary summary = wait_for_forwarder();
    finish_audit_record(std::move(run_.audit), outcome, audited_rows(summary));
    settle_tab_session(app_, sessions_, std::move(session), run_.session_key, run_.connection_id, run_.tab_id,
                       abandoned || (!outcome && is_session_lost(outcome.error())));
    (void)running_.take_running_query(run_.query_id);
    // Before the end event, so that the memory the run freed is back once the window hears of its end.
    release_freed_memory();
    if (outcome) {
      emit_query_event(app_, "query:done", record::to_json_value(done_event(run_.query_id, summary, run_.started)));
    } else {
      emit_query_event(app_, "query:error",
                       record::to_json_value(QueryErrorEvent{run_.query_id, app_error_to_json(outcome.error())}));
    }
  }

  AppHandle& app_;
  TabSessions& sessions_;
  RunningQueries& running_;
  QueryRun run_;
  std::shared_future<ForwardSummary> forwarded_;
  std::unique_ptr<SqlSession> session_;          // used by the run's thread; see give_up
  const std::shared_ptr<PlainReadCheck> check_;  // none when the read may not stop early

  std::mutex mutex_;
  bool settled_ = false;  // guarded by mutex_: the run's end or the cancel has taken the finishing steps
};

}  // namespace

AppError query_abandoned_error() { return cancelled_error(kQueryAbandonedNote); }

void emit_query_event(const AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.shell().emit_all(name, payload);
  } catch (const std::exception&) {
    // Dropped: the run goes on without this event.
  }
}

ForwardSummary forward_query_events(const AppHandle& app, const std::string& query_id, ResultReceiver& receiver,
                                    std::size_t row_cap, std::function<void()> on_long_result) {
  Forwarder forwarder(app, query_id, row_cap, std::move(on_long_result));
  while (std::optional<ResultEvent> event = receiver.receive()) {
    std::visit(forwarder, event->value);
    if (auto* rows = std::get_if<ResultEvent::Rows>(&event->value)) receiver.give_back(std::move(rows->rows));
  }
  return forwarder.summary();
}

void start_query_run(AppHandle& app, TabSessions& sessions, RunningQueries& running, QueryRun run,
                     std::size_t row_cap) {
  // The forwarder sends the first row_cap rows of a result set and only counts the rest.
  const std::shared_ptr<PlainReadCheck> check = plain_read_check(app.runtime(), run);
  if (check) check->warm_up();
  ResultChannel channel = make_result_channel(kQueryChannelCapacity, row_cap, stop_past_cap(check));
  if (check) check->stops(channel.receiver.cancel_handle());
  auto summary = std::make_shared<std::promise<ForwardSummary>>();
  std::shared_future<ForwardSummary> forwarded = summary->get_future().share();
  auto receiver = std::make_shared<ResultReceiver>(std::move(channel.receiver));
  std::function<void()> on_long_result;
  if (check) on_long_result = [check] { check->start(); };
  app.runtime().spawn_blocking([&app, query_id = run.query_id, receiver, row_cap, summary,
                                on_long_result = std::move(on_long_result)]() mutable {
    // The channel, and the batches given back to it, are freed before the run's end releases freed memory.
    try {
      ForwardSummary forwarded = forward_query_events(app, query_id, *receiver, row_cap, std::move(on_long_result));
      receiver.reset();
      summary->set_value(std::move(forwarded));
    } catch (...) {
      receiver.reset();
      summary->set_exception(std::current_exception());
    }
  });

  std::unique_ptr<SqlSession> session = std::move(run.session);
  auto task = std::make_shared<RunTask>(app, sessions, running, std::move(run), std::move(forwarded), check);
  task->take_session(std::move(session));
  app.runtime().spawn_blocking([task, sender = std::move(channel.sender)]() mutable { task->run(std::move(sender)); });
}

}  // namespace pelmar

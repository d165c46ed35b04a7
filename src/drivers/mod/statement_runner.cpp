#include "drivers/mod/statement_runner.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelmar {

void StatementClient::read_row(ResultRow& row) { row = row_values(); }

AppError inexact_value_error(std::string_view column, std::string_view type) {
  return AppError::query(fmt::format(
      "Column \"{}\" holds a {} value that can't be read exactly, so nothing was written in its place. Leave the "
      "column out, or select it cast to text.",
      column, type));
}

namespace {

// The state of one run between client items.
class RunState {
 public:
  RunState(StatementClient& client, ResultSender& sender)
      : client_(client),
        sender_(sender),
        rows_read_per_set_(sender.rows_read_per_set()),
        holds_rows_(client.holds_rows()) {}

  // Each answers false when the receiver has gone.
  bool on_row() {
    if (!open_) {
      if (!flush()) return false;
      if (!sender_.send(ResultEvent{ResultEvent::Columns{client_.row_columns()}})) return false;
      open_ = true;
      columns_sent_ = true;
      rows_in_set_ = 0;
    }
    // Rows the consumer only counts go without their cells, never decoded.
    const bool with_cells = rows_in_set_++ < rows_read_per_set_;
    if (holds_rows_) {
      client_.hold_row(with_cells);
      ++filled_;
    } else if (!read_row(with_cells)) {
      return false;
    }
    ++rows_;
    if (rows_in_set_ == rows_read_per_set_ + 1) return flush() && !stops_past_cap();
    if (filled_ < kRowBatchSize) return true;
    return flush() && !(cap_undecided_ && asks_past_cap(false));
  }

  bool on_statement_result(std::uint64_t affected) {
    affected_ += affected;
    if (!stop_watch_ends()) return false;
    if (!open_) return true;
    open_ = false;
    return flush();
  }

  bool on_end() { return stop_watch_ends() && flush(); }

  // An error that came while the consumer's word was still to come goes, once
  // it lets the run stop, as the rows read away after a stop at the cap go.
  bool stops_at_error() { return cap_undecided_ && asks_past_cap(true); }

  // The set ended while the consumer's word was still to come. False when
  // its thread sent a stop meanwhile, which may reach the next statement:
  // the run then ends as abandoned, whose probe absorbs it.
  bool stop_watch_ends() {
    cap_undecided_ = false;
    stop_watch_.reset();
    return !stopped_elsewhere_.load();
  }

  // Sends the filled rows and takes a spent batch to fill next.
  bool flush() {
    if (filled_ == 0) return true;
    if (holds_rows_) {
      filled_ = 0;
      return sender_.send_undecoded(client_.take_held_rows());
    }
    batch_.resize(filled_);
    std::vector<ResultRow> rows = std::exchange(batch_, sender_.take_spent_rows());
    filled_ = 0;
    if (batch_.size() > kRowBatchSize) batch_.resize(kRowBatchSize);
    return sender_.send(ResultEvent{ResultEvent::Rows{std::move(rows)}});
  }

  // Answers false when the row faulted.
  bool read_row(bool with_cells) {
    if (filled_ == batch_.size()) batch_.emplace_back();
    if (!with_cells) {
      batch_[filled_++].clear();
      return true;
    }
    client_.read_row(batch_[filled_++]);
    fault_ = client_.row_fault();
    return !fault_;
  }

  // The first row past the cap went out, so the consumer knows rows were
  // dropped: the rest need not be read when both sides agree. While the
  // consumer's check runs on another thread the rows are read on, the
  // consumer asked again at each batch, and its thread stops the statement
  // when it finds the read may stop: the server's rows are not held up in
  // the meantime, so less is in flight when the stop comes, and a statement
  // that waits on the server past the cap is still stopped. A client that
  // can't be stopped so waits at the cap for the word.
  bool stops_past_cap() {
    if (!client_.may_stop_reading()) return false;
    if (!client_.stops_elsewhere()) return asks_past_cap(true);
    if (asks_past_cap(false)) return true;
    // A stop that came since is made at once, on this thread.
    if (cap_undecided_) {
      stop_watch_ = sender_.on_stop_past_cap([this] {
        stopped_elsewhere_.store(true);
        client_.stop_elsewhere();
      });
    }
    return false;
  }

  bool asks_past_cap(bool wait) {
    const PastCap word = sender_.may_stop_past_cap(wait);
    cap_undecided_ = word == PastCap::undecided;
    if (!cap_undecided_) stop_watch_.reset();
    return word == PastCap::stop;
  }

  // Before the client's abandoned() or finished(): no stop comes after it.
  void stop_watching() { stop_watch_.reset(); }

  // The row that stopped the run, when it was the row's fault and not the receiver's.
  std::optional<AppError> take_fault() { return std::exchange(fault_, std::nullopt); }

  // The normal end: columns of a prepared text that returned nothing, then Done.
  void finish(bool unprepared) {
    if (!unprepared && rows_ == 0 && !columns_sent_) {
      std::vector<ColumnBrief> columns = client_.describe_prepared();
      if (!columns.empty() && !sender_.send(ResultEvent{ResultEvent::Columns{std::move(columns)}})) return;
    }
    for (std::string& message : client_.closing_messages()) {
      if (!sender_.send(ResultEvent{ResultEvent::Message{std::move(message)}})) return;
    }
    // A Done nobody receives is no error.
    sender_.send(ResultEvent{ResultEvent::Done{rows_, affected_}});
  }

 private:
  StatementClient& client_;
  ResultSender& sender_;
  const std::uint64_t rows_read_per_set_;
  const bool holds_rows_;  // the client's rows go undecoded, its batch holding them
  std::uint64_t rows_in_set_ = 0;
  bool cap_undecided_ = false;  // past the cap, the consumer's word on stopping still to come
  bool open_ = false;           // a result set's Columns went out and no statement result closed it yet
  bool columns_sent_ = false;
  std::vector<ResultRow> batch_;  // rows past filled_ are spent ones, kept for their storage
  std::size_t filled_ = 0;        // the rows in batch_, or held by the client
  std::uint64_t rows_ = 0;
  std::uint64_t affected_ = 0;
  std::optional<AppError> fault_;
  std::atomic<bool> stopped_elsewhere_{false};  // set on the consumer's thread, by the stop hook
  CancelHookRegistration stop_watch_;           // last: its end waits for a running stop hook
};

// Reads the started execution to its end. Answers whether it ended normally
// (false: abandoned) or the client's error.
Result<bool> read_stream(StatementClient& client, RunState& state, ResultSender& sender) {
  while (true) {
    Result<ClientItem> item = client.next();
    if (!item) {
      // An error caused by cancelling the stream is the abandoned ending.
      if (sender.receiver_gone() || state.stops_at_error()) return false;
      return fail(std::move(item).error());
    }
    switch (item->step) {
      case ClientStep::row:
        if (!state.on_row()) {
          std::optional<AppError> fault = state.take_fault();
          if (!fault) return false;
          client.abandoned();
          return fail(std::move(*fault));
        }
        break;
      case ClientStep::statementResult:
        if (!state.on_statement_result(item->affected)) return false;
        break;
      case ClientStep::end: return state.on_end();
    }
  }
}

}  // namespace

Result<void> stream_statements(StatementClient& client, std::string_view sql, const StatementAnalysis& analysis,
                               const std::vector<ParamValue>& params, ResultSender& sender) {
  if (auto prepared = client.prepare(); !prepared) return prepared;
  const bool unprepared = analysis.code.runs_unprepared;
  if (!params.empty() && unprepared) return fail(AppError::query(std::string(kUnpreparedParamsRefusal)));
  if (sender.receiver_gone()) return {};
  // Before the start: a statement can wait there (its parse, or a COPY's first answer, behind another session's
  // lock), and a cancel registered after it was heard only once the lock was let go.
  CancelHookRegistration cancel = sender.on_interrupt([&client] { client.interrupt(); });
  if (auto started = client.start(sql, params, unprepared); !started) {
    if (!sender.receiver_gone()) return started;
    client.abandoned();
    return {};
  }
  RunState state(client, sender);
  Result<bool> ended = read_stream(client, state, sender);
  state.stop_watching();
  cancel.reset();
  if (!ended) return fail(std::move(ended).error());
  if (!*ended) {
    client.abandoned();
    return {};
  }
  client.finished(analysis);
  state.finish(unprepared);
  return {};
}

}  // namespace pelmar

// The result stream of a statement run: the items a run sends (ResultEvent),
// the bounded channel they travel through, and the consumers every caller
// shares (collect_results).
//
// A run sends through a ResultSender. Its events reach either a bounded
// channel, read by a consumer on another thread (make_result_channel), or a
// sink called on the sending thread (make_result_sink) for consumers that
// only gather or drop what arrives and so never lag.
//
// Spent rows: a consumer hands the batches it is done with back
// (ResultReceiver::give_back; a sink's batches come back by themselves) and
// the runner refills them (ResultSender::take_spent_rows), or the receiving
// end as it decodes an undecoded batch into one, so a row's storage is made
// once and reused by the end that fills it, and the allocator stays out of
// the way.
//
// Back-pressure: a send into a full channel waits until the consumer reads.
// Cancellation: when the receiving end is cancelled or dropped, waiting and
// later sends fail at once, and the engine's own cancel registered with
// on_interrupt is called, so a statement that sends nothing for a while
// (a long sort, a lock wait) is stopped too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/query_records.hpp"

namespace pelmar {

// One row: a JSON value per column, in column order.
using ResultRow = std::vector<nlohmann::json>;

// Rows leave a runner in batches of at most this many.
inline constexpr std::size_t kRowBatchSize = 200;

// One item of a run's result stream. Within one run: for every result set a
// Columns item (left out when it has no columns) and then its Rows; one Done
// at the end of a successful run; Messages anywhere in between.
struct ResultEvent {
  struct Columns {
    std::vector<ColumnBrief> columns;
    bool operator==(const Columns&) const = default;
  };
  struct Rows {
    std::vector<ResultRow> rows;
    bool operator==(const Rows&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // The text finished: the rows it returned and the rows the server reports
  // as affected.
  struct Done {
    std::uint64_t rows = 0;
    std::uint64_t affected = 0;
    bool operator==(const Done&) const = default;
  };

  std::variant<Columns, Rows, Message, Done> value;
  bool operator==(const ResultEvent&) const = default;
};

// A batch of rows a runner read but left for the receiving end to make into
// cells: the reading thread hands the wire's bytes on and the thread that
// reads the channel decodes them, so the two share a stream's work. Made on
// the sending thread and decoded once, on the receiving one (a sink's on the
// sending one), before the consumer gets the batch as a Rows event, in its
// place among the others.
class UndecodedRows {
 public:
  virtual ~UndecodedRows() = default;
  // The batch's rows written over `rows`, which is resized to them and whose
  // storage is reused.
  virtual void decode(std::vector<ResultRow>& rows) = 0;
};

namespace detail {
class ResultRoute;
}
struct ResultChannel;

// The consumer's word on a run stopping its read of a result set past the
// consumer's row cap.
enum class PastCap : std::uint8_t {
  undecided,  // its check is still running elsewhere: read on, and ask again
  stop,
  read_on,
};

// Answers whether a run may stop reading past the consumer's row cap; with
// `wait` never `undecided`.
using StopPastCapCheck = std::function<PastCap(bool wait)>;

// Keeps an engine's cancel registered with a sender; unregisters on
// destruction, after which the cancel is never called. Move-only.
class CancelHookRegistration {
 public:
  CancelHookRegistration() = default;
  CancelHookRegistration(CancelHookRegistration&& other) noexcept;
  CancelHookRegistration& operator=(CancelHookRegistration&& other) noexcept;
  ~CancelHookRegistration();
  void reset();

 private:
  friend class ResultSender;
  CancelHookRegistration(std::shared_ptr<detail::ResultRoute> route, std::uint64_t id);
  std::shared_ptr<detail::ResultRoute> route_;  // null when nothing is registered
  std::uint64_t id_ = 0;
};

// Cancels a stream from anywhere, as if its receiver had been dropped. Holds
// the stream weakly: cancelling a stream that has ended does nothing.
class ResultCancelHandle {
 public:
  ResultCancelHandle() = default;
  void cancel() const;
  // The consumer's check found that the run may stop past the cap: calls the
  // runner's stop hooks (ResultSender::on_stop_past_cap) once, on this
  // thread; the stream goes on.
  void stop_past_cap() const;

 private:
  friend class ResultSender;
  friend class ResultReceiver;
  explicit ResultCancelHandle(std::weak_ptr<detail::ResultRoute> route);
  std::weak_ptr<detail::ResultRoute> route_;
};

// A sending end. Copies share the stream; it ends for the consumer when the
// last copy is gone. One copy is used by one thread at a time.
class ResultSender {
 public:
  ResultSender(const ResultSender& other);
  ResultSender& operator=(const ResultSender& other);
  ResultSender(ResultSender&& other) noexcept;
  ResultSender& operator=(ResultSender&& other) noexcept;
  ~ResultSender();

  // Waits for room, queues the event and answers true; answers false, and
  // drops the event, when the receiving end has gone (before or while
  // waiting). Never fails otherwise.
  bool send(ResultEvent event);

  // send for rows the receiving end decodes (UndecodedRows).
  bool send_undecoded(std::unique_ptr<UndecodedRows> rows);

  enum class TrySend : std::uint8_t { delivered, full, gone };
  // Like send, but answers `full` (keeping nothing) instead of waiting.
  TrySend try_send(ResultEvent& event);

  // Whether the receiving end has gone: later sends would fail.
  bool receiver_gone() const;

  // A batch the consumer gave back, to be refilled; empty when there is none.
  std::vector<ResultRow> take_spent_rows();

  // Past this many rows of one result set the consumer only counts the
  // rows: a runner may send them without their cells (empty rows).
  std::uint64_t rows_read_per_set() const;

  // Whether the consumer lets the runner stop reading a result set once
  // rows past rows_read_per_set came (it only counts them). `read_on`
  // unless the channel was made with a check. The check may ask the engine:
  // while it runs on another thread the answer is `undecided`, unless
  // `wait`; one nobody has begun runs on the calling thread. A check that
  // answered `undecided` calls the stop hooks before it answers `stop`.
  PastCap may_stop_past_cap(bool wait = false) const;

  // Registers a runner's stop of its statement from another thread, for a
  // read that goes on past the cap while the consumer's check is undecided
  // and may wait on the server; like on_interrupt, but called by
  // ResultCancelHandle::stop_past_cap. It must not send.
  [[nodiscard]] CancelHookRegistration on_stop_past_cap(std::function<void()> stop);

  // Registers the engine's own cancel (PQcancel, KILL QUERY,
  // sqlite3_interrupt, TDS attention) for as long as the registration
  // lives: a cancel of the stream calls it once, from the cancelling
  // thread. Register it after the statement has started: when the stream
  // was already cancelled, it is called at once. It must not send.
  [[nodiscard]] CancelHookRegistration on_interrupt(std::function<void()> cancel);

  ResultCancelHandle cancel_handle() const;

 private:
  friend ResultSender make_result_sink(std::function<bool(ResultEvent&&)> consume);
  friend ResultChannel make_result_channel(std::size_t capacity, std::uint64_t rows_read_per_set,
                                           StopPastCapCheck may_stop);
  explicit ResultSender(std::shared_ptr<detail::ResultRoute> route);
  void release();

  std::shared_ptr<detail::ResultRoute> route_;  // null after a move
};

// The receiving end of a channel. Dropping it cancels the stream.
class ResultReceiver {
 public:
  ResultReceiver(ResultReceiver&& other) noexcept;
  ResultReceiver& operator=(ResultReceiver&& other) noexcept;
  ResultReceiver(const ResultReceiver&) = delete;
  ResultReceiver& operator=(const ResultReceiver&) = delete;
  ~ResultReceiver();

  // The next event, waiting for one; none when every sender is gone and the
  // queue is empty, or after cancel.
  std::optional<ResultEvent> receive();
  // Hands rows of a received batch back to the sender for reuse.
  void give_back(std::vector<ResultRow> rows);
  // Stops the stream: queued events are dropped, waiting and later sends
  // fail, and the engine's registered cancel is called.
  void cancel();
  ResultCancelHandle cancel_handle() const;

 private:
  friend ResultChannel make_result_channel(std::size_t capacity, std::uint64_t rows_read_per_set,
                                           StopPastCapCheck may_stop);
  explicit ResultReceiver(std::shared_ptr<detail::ResultRoute> route);
  std::shared_ptr<detail::ResultRoute> route_;  // null after a move
};

struct ResultChannel {
  ResultSender sender;
  ResultReceiver receiver;
};

// A bounded first-in-first-out channel: at most `capacity` events (at least
// one) wait unread. The consumer chooses the capacity, and whether it reads
// the cells of only the first `rows_read_per_set` rows of each result set
// (ResultSender::rows_read_per_set). While rows stream, a batch can wait up to
// a millisecond for the consumer, which is woken once a few are queued.
// `may_stop` answers ResultSender::may_stop_past_cap; without it the runner
// reads every row.
ResultChannel make_result_channel(std::size_t capacity,
                                  std::uint64_t rows_read_per_set = std::numeric_limits<std::uint64_t>::max(),
                                  StopPastCapCheck may_stop = {});

// A sender whose events are handed to `consume` on the sending thread, one
// at a time. `consume` answers false when it wants nothing more; the stream
// then counts as cancelled by its consumer (without calling the engine's
// cancel: the runner learns it from that very send).
ResultSender make_result_sink(std::function<bool(ResultEvent&&)> consume);

// The sending step every runner uses; see ResultSender::send.
bool send_result_event(ResultSender& sender, ResultEvent event);

// Runs `sql` on the session and gathers its first result set: the columns
// of the first Columns item and the rows that arrive before a second one
// (also rows before any Columns). Later result sets, messages and Done are
// dropped. A failed run answers its error, not the rows seen so far.
Result<RowsPage> collect_results(SqlSession& session, std::string_view sql);
// The same through run_analysed, without values.
Result<RowsPage> collect_analysed_results(SqlSession& session, std::string_view sql, const StatementAnalysis& analysis);
// The same through run_with_params.
Result<RowsPage> collect_results_with_params(SqlSession& session, std::string_view sql,
                                             const std::vector<ParamValue>& params);
// The same through run_own_with_params.
Result<RowsPage> collect_own_results_with_params(SqlSession& session, std::string_view sql,
                                                 const std::vector<ParamValue>& params);

}  // namespace pelmar

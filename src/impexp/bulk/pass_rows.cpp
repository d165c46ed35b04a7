#include "impexp/bulk/pass_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/mod/copy_out.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "jobs/job_context.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kSendFailed = "pelmar: sending the rows failed";
constexpr std::string_view kReadFailed = "Reading the source failed.";

// The rows a refusal names, worded as the loader words a refused batch.
AppError refused_rows(const AppError& error, std::uint64_t rows_sent, const std::vector<TargetColumn>& columns) {
  const std::optional<std::uint64_t> line = copy_error_line(error);
  const std::uint64_t first = line.value_or(1);
  const std::uint64_t last = line.value_or(rows_sent);
  return refused_rows_error(refused_rows_label(first, last, error, columns), error.message);
}

// The chunks between the reading thread and the sending one, so that the
// source writes its rows while the target loads the ones before, as the two
// processes of a pipe do. Spent buffers go back to the reader, keeping
// their room. Bounded in bytes, so that chunks of a single large row don't
// pile up.
class ChunkQueue {
 public:
  static constexpr std::size_t kBytes = 4 * kCopyOutChunkBytes;

  // Takes `chunk`'s buffer and leaves a spent one in its place; waits while
  // the queue is full. False once the sender has stopped.
  bool push(std::string& chunk, std::uint64_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sender_gone_ || chunks_.empty() || bytes_ + chunk.size() <= kBytes; });
    if (sender_gone_) return false;
    bytes_ += chunk.size();
    std::string spent;
    if (!spent_.empty()) {
      spent = std::move(spent_.back());
      spent_.pop_back();
    }
    chunks_.push_back({std::move(chunk), rows});
    chunk = std::move(spent);
    changed_.notify_all();
    return true;
  }

  // The next chunk, after giving `chunk` back; false once the reader has
  // closed the queue and every chunk went, or discarded it.
  bool pop(std::string& chunk, std::uint64_t& rows) {
    std::unique_lock lock(mutex_);
    if (chunk.capacity() >= kCopyOutChunkBytes && chunk.capacity() <= 2 * kCopyOutChunkBytes &&
        spent_.size() < kSpent) {
      chunk.clear();
      spent_.push_back(std::move(chunk));
    }
    changed_.wait(lock, [this] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty()) return false;
    chunk = std::move(chunks_.front().first);
    rows = chunks_.front().second;
    chunks_.pop_front();
    bytes_ -= chunk.size();
    changed_.notify_all();
    return true;
  }

  // No more chunks: the sender sends what is queued, then ends.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // The same, dropping what is queued.
  void discard() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    bytes_ = 0;
    changed_.notify_all();
  }

  void stop_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    chunks_.clear();
    bytes_ = 0;
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kSpent = 2;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::uint64_t>> chunks_;  // guarded by mutex_
  std::size_t bytes_ = 0;                                     // guarded by mutex_: the sizes of chunks_
  std::vector<std::string> spent_;                            // guarded by mutex_
  bool closed_ = false;                                       // guarded by mutex_
  bool sender_gone_ = false;                                  // guarded by mutex_
};

// Each chunk of the source's COPY data goes to the target's COPY as it is,
// sent by a thread of its own; the target's transaction and COPY start with
// the first chunk, so that a declined read leaves the target untouched.
class PassSink final : public CopyOutSink {
 public:
  PassSink(PostgresConnection& target, BulkTarget& bulk, const LoadPlan& plan, std::vector<Oid> types,
           CopyOutFormat format, ImportMode mode, JobContext& tracker)
      : target_(target),
        bulk_(bulk),
        plan_(plan),
        types_(std::move(types)),
        format_(format),
        mode_(mode),
        tracker_(tracker) {}
  PassSink(const PassSink&) = delete;
  PassSink& operator=(const PassSink&) = delete;
  ~PassSink() override { abort(); }

  bool accept(const CopyOutDescription& description) override {
    if (description.columns.size() != types_.size()) return false;
    for (std::size_t index = 0; index < types_.size(); ++index) {
      const CopyOutColumn& column = description.columns[index];
      if (!column.built_in || column.type_id != types_[index]) return false;
    }
    return true;
  }

  Result<void> write(std::string_view data, std::uint64_t rows) override {
    std::string chunk(data);
    return write_chunk(chunk, rows);
  }

  Result<void> write_chunk(std::string& chunk, std::uint64_t rows) override {
    if (tracker_.cancel_token().triggered()) return stopped(cancelled_error(kNothingImported));
    if (!began_) {
      if (auto started = start(); !started) return stopped(std::move(started).error());
    }
    if (!queue_.push(chunk, rows)) return stopped(sender_outcome());
    return {};
  }

  // Ends the copy once every chunk is sent: the target's refusal of a row,
  // worded for the user.
  Result<void> finish() {
    if (!began_) {
      if (auto started = start(); !started) return started;
    }
    if (!copying_) return {};
    queue_.close();
    join_sender();
    if (refused_ || send_error_) return stopped(sender_outcome());
    copying_ = false;
    auto finished = target_.copy_finish(std::nullopt);
    if (!finished) return fail(refused_rows(finished.error(), sent_, plan_.mapped));
    return {};
  }

  void abort() {
    queue_.discard();
    join_sender();
    if (!copying_) return;
    copying_ = false;
    (void)target_.copy_finish(kSendFailed);
  }

  bool began() const { return began_; }
  // The read stopped because of this side: the target or a cancel.
  bool stopped_here() const { return stopped_here_; }
  std::uint64_t rows() const { return sent_; }

 private:
  Unexpected<AppError> stopped(AppError error) {
    stopped_here_ = true;
    abort();
    return fail(std::move(error));
  }

  Result<void> start() {
    began_ = true;
    if (auto begun = begin_passed_load(bulk_, SqlEngine::postgres, plan_.table, mode_, tracker_); !begun) return begun;
    const std::string copy = "COPY " + qualify_name(plan_.table, &quote_ident_double) + " (" +
                             quoted_column_list(SqlEngine::postgres, plan_.mapped) + ") FROM STDIN" +
                             (format_ == CopyOutFormat::binary ? " (FORMAT binary)" : "");
    if (auto started = target_.copy_start(copy); !started) return started;
    copying_ = true;
    // A thread of its own rather than the blocking pool: a queued sender
    // would leave the reader waiting on a full queue.
    sender_ = std::thread([this] { send_all(); });
    return {};
  }

  // On the sending thread; its members are read once it has been joined.
  void send_all() {
    std::string chunk;
    std::uint64_t rows = 0;
    while (queue_.pop(chunk, rows)) {
      // The target answers a copy only when it refused it.
      if (target_.input_waiting()) {
        refused_ = true;
        break;
      }
      if (auto sent = target_.copy_send(chunk); !sent) {
        send_error_ = std::move(sent).error();
        break;
      }
      sent_ += rows;
      tracker_.add_rows(rows);
    }
    queue_.stop_sender();
  }

  void join_sender() {
    if (sender_.joinable()) sender_.join();
  }

  // Why the sender stopped, once it has: the target's refusal or the send's error.
  AppError sender_outcome() {
    join_sender();
    if (send_error_) return std::move(*send_error_);
    copying_ = false;
    auto finished = target_.copy_finish(std::nullopt);
    if (!finished) return refused_rows(finished.error(), sent_, plan_.mapped);
    return AppError::internal(std::string(kSendFailed));
  }

  PostgresConnection& target_;
  BulkTarget& bulk_;
  const LoadPlan& plan_;
  const std::vector<Oid> types_;
  const CopyOutFormat format_;
  const ImportMode mode_;
  JobContext& tracker_;
  bool began_ = false;
  bool copying_ = false;
  bool stopped_here_ = false;
  ChunkQueue queue_;
  // Written by the sending thread while it runs.
  bool refused_ = false;
  std::optional<AppError> send_error_;
  std::uint64_t sent_ = 0;
  std::thread sender_;  // last: it starts after the members it uses
};

// Types whose COPY text reads back as the same value whatever either
// session's settings: rows of only these go as text, fewer bytes than the
// binary form and less work for the source server.
bool text_is_exact(Oid type) {
  switch (type) {
    case pg_oid::kBool:
    case pg_oid::kInt2:
    case pg_oid::kInt4:
    case pg_oid::kInt8:
    case pg_oid::kText:
    case pg_oid::kVarchar: return true;
    default: return false;
  }
}

Result<std::vector<Oid>> target_types(PostgresConnection& target, const LoadPlan& plan) {
  auto described = target.prepare("SELECT " + quoted_column_list(SqlEngine::postgres, plan.mapped) + " FROM " +
                                      qualify_name(plan.table, &quote_ident_double),
                                  {});
  if (!described) return fail(std::move(described).error());
  std::vector<Oid> types;
  for (int column = 0; column < described->column_count(); ++column) types.push_back(described->column_type(column));
  return types;
}

}  // namespace

Result<std::optional<BulkImportResult>> pass_copy_rows(SqlSession& source, const CopyOutRequest& read, SqlSession& load,
                                                       const LoadPlan& plan, ImportMode mode, JobContext& tracker) {
  if (mode == ImportMode::upsert || plan.mapped.empty()) return std::nullopt;
  auto write = load.prepare_write();
  if (!write) return fail(std::move(write).error());
  auto* const* postgres = std::get_if<PostgresConnection*>(&write->connection);
  if (postgres == nullptr) return std::nullopt;
  PostgresConnection& target = **postgres;
  auto types = target_types(target, plan);
  if (!types) return fail(std::move(types).error());
  auto made = make_bulk_target(*write, BulkTargetInputs{SqlEngine::postgres, &plan, {}, mode, {}, false});
  if (!made) return fail(std::move(made).error());
  BulkTarget& bulk = **made;

  CopyOutRequest request = read;
  request.format = std::ranges::all_of(*types, text_is_exact) ? CopyOutFormat::text : CopyOutFormat::binary;
  const auto started = std::chrono::steady_clock::now();
  PassSink sink(target, bulk, plan, std::move(*types), request.format, mode, tracker);
  Result<CopyOutRead> copied = source.copy_out(request, sink);
  if (copied && copied->declined) return std::nullopt;
  Result<void> loaded;
  if (!copied) {
    AppError error = std::move(copied).error();
    sink.abort();
    if (!sink.stopped_here()) error.detail = std::string(kReadFailed);
    loaded = fail(std::move(error));
  } else {
    loaded = sink.finish();
  }
  std::vector<std::string> sequences;
  if (loaded) {
    tracker.set_phase("finishing");
    auto fixed = bulk.fix_sequences();
    if (fixed)
      sequences = std::move(*fixed);
    else
      loaded = fail(std::move(fixed).error());
  }
  if (!loaded && !sink.began()) return fail(std::move(loaded).error());
  if (auto ended = end_load_transaction(bulk, load, transaction_texts(SqlEngine::postgres), std::move(loaded), tracker);
      !ended) {
    return fail(std::move(ended).error());
  }
  BulkImportResult result;
  result.inserted = sink.rows();
  result.sequences_fixed = std::move(sequences);
  result.method = bulk.method();
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return std::optional<BulkImportResult>(std::move(result));
}

}  // namespace pelmar

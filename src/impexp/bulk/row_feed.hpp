// Before a load: the check of the mapped columns against the table (the
// load plan), and the row feed, a reader loop on the blocking pool that
// reads the file in batches, checks each row's width, picks the mapped
// values and hands the batches to the loader through a channel of 4 items.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/bulk/import_values.hpp"
#include "jobs/cancel_token.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class RowSource;
struct ColumnDef;
class SqlDriver;
class TaskRuntime;

inline constexpr std::size_t kFeedChannelItems = 4;
inline constexpr std::size_t kSpentBatches = 2;
// The cells of one batch, about: with the batches queued, given back and in
// the reader's and the loader's hands, a wide import stays well under 64 MiB.
inline constexpr std::size_t kLoadBatchBytes = std::size_t{3} << 20;
// The first read, before a row's size is known.
inline constexpr std::size_t kFirstBatchRows = 16;

struct LoadPlan {
  TableInfo table;
  std::vector<TargetColumn> mapped;  // the n-th value of a loaded row belongs to the n-th
  std::vector<TargetColumn> all;     // every column, in the table's order
};

struct BadRow {
  std::uint64_t row_number = 0;
  std::string message;
  std::vector<ImportValue> values;
};

struct RowBatch {
  std::vector<std::vector<ImportValue>> rows;
  std::vector<std::uint64_t> row_numbers;  // counted from 1 over the file; bad rows count too
  std::vector<BadRow> bad_rows;
  std::uint64_t bytes_done = 0;
  std::vector<std::string> warnings;  // the reader's, on the last batch only
};

using FeedItem = std::variant<RowBatch, AppError>;

// The bounded channel between the reader loop and the loader.
class FeedChannel {
 public:
  // Waits while the channel is full; false once the receiver is gone.
  bool send(FeedItem item);
  void close_sender();
  struct Cancelled {};
  struct Closed {};
  using Received = std::variant<FeedItem, Cancelled, Closed>;
  // The next item, or Cancelled as soon as the token is triggered (looked at
  // before any item), or Closed after the last item once the sender ended.
  Received receive(const CancelToken& cancel);
  void close_receiver();
  // Spent batches go back to the sender to be refilled, so that their
  // values keep their room: at most kSpentBatches, and only once the sender
  // has asked for one (a sender that never does would keep them for nothing).
  void give_back(RowBatch batch);
  std::optional<RowBatch> take_spent();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<FeedItem> items_;   // guarded by mutex_
  bool sender_gone_ = false;     // guarded by mutex_
  bool receiver_gone_ = false;   // guarded by mutex_
  std::vector<RowBatch> spent_;  // guarded by mutex_
  bool refills_ = false;         // guarded by mutex_
};

// The receiving end; dropping it lets the reader loop stop at its next send.
class FeedReceiver {
 public:
  explicit FeedReceiver(std::shared_ptr<FeedChannel> channel) : channel_(std::move(channel)) {}
  FeedReceiver(FeedReceiver&&) = default;
  FeedReceiver& operator=(FeedReceiver&&) = default;
  ~FeedReceiver();
  FeedChannel::Received receive(const CancelToken& cancel) { return channel_->receive(cancel); }
  void give_back(RowBatch batch) { channel_->give_back(std::move(batch)); }

 private:
  std::shared_ptr<FeedChannel> channel_;
};

Result<LoadPlan> plan_bulk_load(SqlDriver& driver, const std::vector<std::string>& targets, const TableInfo& table);
// The plan of a table the load's transaction creates, from its definition: no catalog sees it yet.
Result<LoadPlan> plan_created_load(const TableInfo& table, const std::vector<ColumnDef>& columns,
                                   const std::vector<std::string>& targets);

// Starts the reader loop on the blocking pool and returns at once. The reader's refusals begin with `file_name`
// when one is given.
FeedReceiver run_bulk_blocking(TaskRuntime& runtime, std::unique_ptr<RowSource> source,
                               std::vector<std::size_t> indices, std::size_t batch_rows, CancelToken cancel,
                               std::string file_name = {});

// The loop itself, on the calling thread (the blocking pool's, or a test's).
// The rows of the next read into a batch: at most `rows_left`, and as many
// as fit `bytes_left` at the size of the rows read so far (0 when none does).
std::size_t next_chunk_rows(std::size_t rows_left, std::uint64_t bytes_left, std::uint64_t rows_read,
                            std::uint64_t bytes_read);

void row_feed_loop(RowSource& source, FeedChannel& channel, std::size_t batch_rows,
                   const std::vector<std::size_t>& indices, const CancelToken& cancel, std::string_view file_name = {});

}  // namespace pelmar

/*
 * Checks a load's target columns against the table and feeds the file's rows to the loader from
 * another thread. run_bulk_blocking puts row_feed_loop on the pool, which fills batches chunk by
 * chunk and sends them through a FeedChannel; the loader takes them from the FeedReceiver and may
 * give spent ones back for refilling. One mutex and one condition variable serve both ends. The
 * stream ends with the sender's close, after an error item if the read failed, while a dropped
 * receiver makes the next send return false.
 */
#include "impexp/bulk/row_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "impexp/read/row_source.hpp"
#include "records/catalog_details.hpp"
#include "records/column_defs.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {

// The wait takes no cancel token: a sender blocked on a full channel is freed only by receive or
// close_receiver, so after a cancel the receiver has to be dropped.
bool FeedChannel::send(FeedItem item) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return receiver_gone_ || items_.size() < kFeedChannelItems; });
  if (receiver_gone_) return false;
  items_.push_back(std::move(item));
  changed_.notify_all();
  return true;
}

void FeedChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  changed_.notify_all();
}

FeedChannel::Received FeedChannel::receive(const CancelToken& cancel) {
  std::unique_lock lock(mutex_);
  // The stop token wakes this wait by itself, without a notify from the sender.
  changed_.wait(lock, cancel.stop_token(), [&] { return !items_.empty() || sender_gone_; });
  if (cancel.triggered()) return Cancelled{};
  // Empty at this point means the sender has ended; items queued before its close are handed out
  // first.
  if (items_.empty()) return Closed{};
  FeedItem item = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return item;
}

void FeedChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // Queued batches are freed now, not when the last owner of the channel goes.
  items_.clear();
  changed_.notify_all();
}

void FeedChannel::give_back(RowBatch batch) {
  std::lock_guard lock(mutex_);
  if (refills_ && spent_.size() < kSpentBatches) spent_.push_back(std::move(batch));
}

std::optional<RowBatch> FeedChannel::take_spent() {
  std::lock_guard lock(mutex_);
  // Set even when there is nothing to return, so the first call is what makes give_back start
  // keeping batches.
  refills_ = true;
  if (spent_.empty()) return std::nullopt;
  RowBatch batch = std::move(spent_.back());
  spent_.pop_back();
  return batch;
}

FeedReceiver::~FeedReceiver() {
  // A moved-from receiver holds no channel and must not close the one it passed on.
  if (channel_) channel_->close_receiver();
}

namespace {

// MariaDB's JSON is a long text the server checks with json_valid: a load takes its cells as documents' text.
void name_json_checked_columns(const TableStructure& structure, std::vector<TargetColumn>& columns) {
  for (const StructConstraint& constraint : structure.constraints) {
    if (constraint.kind != ConstraintKind::check || !constraint.expression) continue;
    for (TargetColumn& column : columns) {
      // The whole expression has to be this one call, in either case: JSON_VALID(`Doc`) marks
      // column doc, a longer condition marks none.
      if (ascii_lowered(*constraint.expression) == "json_valid(`" + ascii_lowered(column.name) + "`)") {
        column.type = "json";
      }
    }
  }
}

// The order of `targets` becomes the order of `mapped`: {"b", "a"} gives b, then a, wherever they
// stand in the table. Names are compared exactly, case included.
Result<LoadPlan> map_plan_targets(LoadPlan plan, const std::vector<std::string>& targets) {
  const TableInfo& table = plan.table;
  for (const std::string& name : targets) {
    auto found = std::find_if(plan.all.begin(), plan.all.end(), [&](const TargetColumn& c) { return c.name == name; });
    if (found == plan.all.end()) {
      return fail(AppError::query(fmt::format("table {} has no column {}", table.name, name)));
    }
    if (found->computed) {
      return fail(AppError::query(fmt::format("column {} is computed: it can't be imported into", name)));
    }
    if (std::any_of(plan.mapped.begin(), plan.mapped.end(), [&](const TargetColumn& c) { return c.name == name; })) {
      return fail(AppError::query(fmt::format("column {} is mapped twice", name)));
    }
    plan.mapped.push_back(*found);
  }
  if (plan.mapped.empty()) return fail(AppError::query("map at least one column"));
  return plan;
}

}  // namespace

Result<LoadPlan> plan_bulk_load(SqlDriver& driver, const std::vector<std::string>& targets, const TableInfo& table) {
  const SqlEngine engine = driver.engine();
  auto structure = driver.table_structure(table);
  if (!structure) return fail(std::move(structure).error());
  if (structure->columns.empty()) {
    return fail(AppError::query(fmt::format("table {} not found (or it has no columns)", table.name)));
  }
  LoadPlan plan{table, {}, {}};
  for (const StructColumn& column : structure->columns) plan.all.push_back(target_column(engine, column));
  // Has to come before the mapping, which copies entries of `all` into `mapped`; a type changed
  // later would not reach the copies.
  if (engine == SqlEngine::mysql) name_json_checked_columns(*structure, plan.all);
  return map_plan_targets(std::move(plan), targets);
}

Result<LoadPlan> plan_created_load(const TableInfo& table, const std::vector<ColumnDef>& columns,
                                   const std::vector<std::string>& targets) {
  LoadPlan plan{table, {}, {}};
  for (const ColumnDef& column : columns) {
    plan.all.push_back(TargetColumn{.name = column.name,
                                    .type = column.data_type,
                                    .nullable = column.nullable,
                                    .has_default = column.default_value.has_value(),
                                    .auto_generated = false,
                                    .computed = false});
  }
  return map_plan_targets(std::move(plan), targets);
}

std::size_t next_chunk_rows(std::size_t rows_left, std::uint64_t bytes_left, std::uint64_t rows_read,
                            std::uint64_t bytes_read) {
  if (rows_read == 0) return std::min(rows_left, kFirstBatchRows);
  // The average over the file so far, at least 1 so that rows counted as 0 bytes don't divide by
  // zero. With 16 rows of 3,200,000 bytes it is 200,000, and a full budget of 3,145,728 bytes
  // allows 15 rows.
  const std::uint64_t row_bytes = std::max<std::uint64_t>(bytes_read / rows_read, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(rows_left, bytes_left / row_bytes));
}

namespace {

// The reader's progress over the whole file.
struct FeedCounts {
  // Rows of the wrong width count here too, so the numbers follow the file: if row 2 is bad, the
  // good rows are 1 and 3.
  std::uint64_t rows = 0;
  std::uint64_t row_bytes = 0;
};

// A spent batch's values are swapped with the refilled rows' cells: both keep their room.
void add_rows(std::vector<ImportRow>& rows, const ColumnPick& pick, std::size_t width, RowBatch& batch,
              std::size_t& used, FeedCounts& counts) {
  for (auto& row : rows) {
    const std::uint64_t n = ++counts.rows;
    if (row.size() == width) {
      // Slots from `used` on still hold a spent batch's rows; a new one is added only when those
      // run out.
      if (used == batch.rows.size()) batch.rows.emplace_back();
      counts.row_bytes += swap_mapped_values(row, pick, batch.rows[used]);
      ++used;
      batch.row_numbers.push_back(n);
    } else {
      // A bad row's values are cloned, not swapped. It may be shorter than the mapping needs, and
      // a missing column then becomes a null.
      counts.row_bytes += row_cell_bytes(row);
      batch.bad_rows.push_back(BadRow{n,
                                      fmt::format("row {} has {} field{} but the file has {} columns", n, row.size(),
                                                  row.size() == 1 ? "" : "s", width),
                                      clone_mapped_values(row, pick.indices)});
    }
  }
}

}  // namespace

void row_feed_loop(RowSource& source, FeedChannel& channel, std::size_t batch_rows,
                   const std::vector<std::size_t>& indices, const CancelToken& cancel, std::string_view file_name) {
  const std::size_t width = source.columns().size();
  // Checked once before any read, since the picks index into each row of full width without a
  // further check.
  if (std::any_of(indices.begin(), indices.end(), [&](std::size_t index) { return index >= width; })) {
    channel.send(AppError::internal(fmt::format("the file has {} columns; the mapping names one past them", width)));
    channel.close_sender();
    return;
  }
  const ColumnPick pick = pick_columns(indices, width);
  // With a limit of 0 no batch would ever take a row and the outer loop would not end.
  const std::size_t most = std::max<std::size_t>(batch_rows, 1);
  FeedCounts counts;
  // Refilled chunk after chunk: the mapped values move on to the loader, the rows stay here. A reader trims the
  // rows it is given to the rows it read, so the few that top a batch up have rows of their own: in the first
  // read's they would drop a batch's worth of cells, made again by the next batch.
  std::vector<ImportRow> first_rows;
  std::vector<ImportRow> top_up_rows;
  bool ended = false;
  while (!ended && !cancel.triggered()) {
    RowBatch batch = channel.take_spent().value_or(RowBatch{});
    // The lists are emptied but `rows` is not: its old values are swapped out as slots are
    // refilled, and the resize below cuts off what is left. Five spent rows refilled with two end
    // as two.
    batch.row_numbers.clear();
    batch.bad_rows.clear();
    batch.warnings.clear();
    std::size_t used = 0;
    std::size_t taken = 0;
    std::optional<AppError> failed;
    // Wide rows end a batch early, so the cells in flight stay bounded.
    for (const std::uint64_t first_byte = counts.row_bytes; taken < most;) {
      const std::uint64_t spent = counts.row_bytes - first_byte;
      // Capped because the last chunk may overshoot the budget, and the unsigned difference would
      // then wrap to a huge number.
      std::size_t chunk =
          next_chunk_rows(most - taken, kLoadBatchBytes - std::min<std::uint64_t>(spent, kLoadBatchBytes), counts.rows,
                          counts.row_bytes);
      // A batch that already has rows stops when no further one is expected to fit. An empty batch
      // reads one row anyway, or a row larger than the whole budget would never get through.
      if (chunk == 0 && taken > 0) break;
      std::vector<ImportRow>& rows = taken == 0 ? first_rows : top_up_rows;
      auto filled = source.refill_batch(rows, std::max<std::size_t>(chunk, 1));
      if (!filled) {
        // Only noted here: the rows taken before the failure are sent first, then the error.
        failed = std::move(filled).error();
        break;
      }
      if (rows.empty()) {
        ended = true;
        break;
      }
      taken += rows.size();
      add_rows(rows, pick, width, batch, used, counts);
    }
    batch.rows.resize(used);
    batch.bytes_done = source.bytes_done();
    // `taken` includes bad rows, so a batch holding nothing else is still sent, while an empty one
    // is not. A false send means the receiver is gone, and reading on would be pointless.
    if (taken > 0 && !channel.send(std::move(batch))) break;
    if (failed) {
      failed->detail = fmt::format("after row {}", counts.rows);
      if (!file_name.empty()) failed->message = fmt::format("{}: {}", file_name, failed->message);
      channel.send(std::move(*failed));
      break;
    }
    // The reader knows its warnings only once it has read the whole file.
    if (ended) {
      if (auto warnings = source.warnings(); !warnings.empty()) {
        // Warnings travel in a batch of their own, so the receiver has to accept one without rows.
        RowBatch last;
        last.bytes_done = source.bytes_done();
        last.warnings = std::move(warnings);
        channel.send(std::move(last));
      }
    }
  }
  channel.close_sender();
}

FeedReceiver run_bulk_blocking(TaskRuntime& runtime, std::unique_ptr<RowSource> source,
                               std::vector<std::size_t> indices, std::size_t batch_rows, CancelToken cancel,
                               std::string file_name) {
  auto channel = std::make_shared<FeedChannel>();
  // A shared owner, so the source is dropped (and the file closed) also when
  // the pool drops the work without running it.
  auto owned = std::shared_ptr<RowSource>(std::move(source));
  // Closes the channel when the last copy of the work is destroyed, even if it never ran or ended
  // by an exception; otherwise the receiver would wait forever. After a normal run the loop has
  // already closed it, and closing again does no harm.
  struct SenderEnd {
    std::shared_ptr<FeedChannel> channel;
    ~SenderEnd() { channel->close_sender(); }
  };
  auto sender = std::shared_ptr<SenderEnd>(new SenderEnd{channel});
  runtime.spawn_blocking(
      [owned, sender, indices = std::move(indices), batch_rows, cancel, file_name = std::move(file_name)]() mutable {
        row_feed_loop(*owned, *sender->channel, batch_rows, indices, cancel, file_name);
        // Gives up the work's share of the source as soon as the loop ends, however long the pool
        // keeps the closure.
        owned.reset();
      });
  // The caller has to hold on to the receiver while it wants rows: its destructor is what stops
  // the reader.
  return FeedReceiver(channel);
}

}  // namespace pelmar

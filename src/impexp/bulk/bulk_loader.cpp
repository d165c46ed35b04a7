#include "impexp/bulk/bulk_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "impexp/bulk/reject_writer.hpp"
#include "jobs/job_context.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

AppError load_error(std::string message) { return AppError::query(std::move(message)); }

// One call of bulk_load from the opened transaction to the last batch.
class LoadRun {
 public:
  LoadRun(BulkTarget& target, const LoadPlan& plan, const TransactionTexts& texts, const ImportLoadOptions& options,
          JobContext& tracker, RejectWriter& rejects)
      : target_(target), plan_(plan), texts_(texts), options_(options), tracker_(tracker), rejects_(rejects) {}

  std::uint64_t inserted = 0;
  std::vector<std::string> reader_warnings;

  Result<void> batches(FeedReceiver& feed) {
    while (true) {
      FeedChannel::Received received = feed.receive(tracker_.cancel_token());
      if (std::holds_alternative<FeedChannel::Cancelled>(received)) return fail(cancelled_error(kNothingImported));
      if (std::holds_alternative<FeedChannel::Closed>(received)) return end_rows();
      FeedItem& item = std::get<FeedItem>(received);
      if (auto* error = std::get_if<AppError>(&item)) return fail(std::move(*error));
      if (auto done = batch(std::get<RowBatch>(item)); !done) return done;
      feed.give_back(std::move(std::get<RowBatch>(item)));
    }
  }

 private:
  bool rejecting() const { return options_.on_error == ImportErrorPolicy::reject; }

  // A failure while the job was being cancelled is the cancellation.
  AppError unless_cancelled(AppError error) const {
    if (tracker_.cancel_token().triggered()) return cancelled_error(kNothingImported);
    return error;
  }

  Result<void> exec(std::string_view sql) {
    auto ran = target_.exec(sql);
    if (!ran) return fail(unless_cancelled(std::move(ran).error()));
    return {};
  }

  Result<void> release() {
    if (!texts_.release) return {};
    return exec(*texts_.release);
  }

  Result<void> reject(std::uint64_t row_number, std::string_view message, const std::vector<ImportValue>& values) {
    if (auto written = rejects_.write_reject(row_number, message, values); !written) return written;
    tracker_.add_rejected(1);
    return {};
  }

  Result<void> batch(RowBatch& batch) {
    for (std::string& warning : batch.warnings) reader_warnings.push_back(std::move(warning));
    for (const BadRow& bad : batch.bad_rows) {
      if (!rejecting()) return fail(load_error(fmt::format("{}. {}", bad.message, kNothingImported)));
      if (auto done = reject(bad.row_number, bad.message, bad.values); !done) return done;
    }
    if (!batch.rows.empty()) {
      const std::size_t count = batch.rows.size();
      if (auto written = write(batch); !written) return written;
      tracker_.add_rows(count);
    }
    tracker_.set_bytes(batch.bytes_done);
    if (rejects_.count() > options_.refused_row_limit) {
      return fail(load_error(
          fmt::format("More than {} rows were refused — stopping. Check the column mapping and the options. {}",
                      options_.refused_row_limit, kNothingImported)));
    }
    return {};
  }

  // The target may take the rows of a batch written outside the reject policy.
  Result<void> write(RowBatch& batch) {
    const std::uint64_t first = batch.row_numbers.front();
    const std::uint64_t last = batch.row_numbers.back();
    if (!rejecting()) {
      const std::size_t count = batch.rows.size();
      given_ += count;
      sent_.push_back({given_, first, last});
      auto written = target_.take_rows(batch.rows);
      if (!written) {
        AppError error = unless_cancelled(std::move(written).error());
        if (is_cancellation(error)) return fail(std::move(error));
        return fail(refused_rows(std::move(error), first, last));
      }
      inserted += count;
      return {};
    }
    if (auto saved = exec(texts_.savepoint); !saved) return saved;
    if (auto written = target_.write_rows(batch.rows)) {
      if (auto released = release(); !released) return released;
      inserted += batch.rows.size();
      return {};
    }
    if (tracker_.cancel_token().triggered()) return fail(cancelled_error(kNothingImported));
    if (auto back = exec(texts_.rollback_to_savepoint); !back) return back;
    return retry_alone(batch);
  }

  Result<void> end_rows() {
    auto ended = target_.end_rows();
    if (ended || sent_.empty()) return ended;
    AppError error = unless_cancelled(std::move(ended).error());
    if (is_cancellation(error)) return fail(std::move(error));
    return fail(refused_rows(std::move(error), sent_.front().first, sent_.back().last));
  }

  // The batch of the row the target names, else the rows given.
  AppError refused_rows(AppError error, std::uint64_t first, std::uint64_t last) const {
    if (const auto row = target_.refused_row()) {
      const auto batch = std::upper_bound(sent_.begin(), sent_.end(), *row,
                                          [](std::uint64_t index, const SentBatch& sent) { return index < sent.end; });
      if (batch != sent_.end()) {
        first = batch->first;
        last = batch->last;
      }
    }
    return refused_rows_error(refused_rows_label(first, last, error, plan_.mapped), error.message);
  }

  Result<void> retry_alone(const RowBatch& batch) {
    std::vector<std::vector<ImportValue>> single(1);
    for (std::size_t at = 0; at < batch.rows.size(); ++at) {
      if (auto cancelled = tracker_.check_cancelled(); !cancelled) return fail(cancelled_error(kNothingImported));
      if (auto saved = exec(texts_.savepoint); !saved) return saved;
      single[0] = batch.rows[at];
      auto written = target_.write_rows(single);
      if (written) {
        if (auto released = release(); !released) return released;
        ++inserted;
        continue;
      }
      if (tracker_.cancel_token().triggered()) return fail(cancelled_error(kNothingImported));
      if (auto back = exec(texts_.rollback_to_savepoint); !back) return back;
      if (auto done = reject(batch.row_numbers[at], written.error().message, batch.rows[at]); !done) return done;
    }
    return {};
  }

  // The row numbers of each batch written outside the reject policy, by
  // the count of rows given to the target once it was.
  struct SentBatch {
    std::uint64_t end = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  std::vector<SentBatch> sent_;
  std::uint64_t given_ = 0;

  BulkTarget& target_;
  const LoadPlan& plan_;
  const TransactionTexts& texts_;
  const ImportLoadOptions& options_;
  JobContext& tracker_;
  RejectWriter& rejects_;
};

// Stops the target's running statement when the job is cancelled, until
// reset: the rollback and the commit are never interrupted.
using InterruptOnCancel = std::optional<std::stop_callback<std::function<void()>>>;

}  // namespace

AppError refused_rows_error(std::string_view rows, std::string_view message) {
  AppError refused = load_error(fmt::format("{}: {} — {}", rows, message, kNothingImported));
  refused.detail = std::string(kRejectHint);
  return refused;
}

Result<void> begin_passed_load(BulkTarget& target, SqlEngine engine, const TableInfo& table, ImportMode mode,
                               JobContext& tracker) {
  if (auto begun = target.exec(transaction_texts(engine).begin); !begun) return begun;
  if (mode == ImportMode::truncate) {
    tracker.set_phase("emptying the table");
    if (auto emptied = target.exec(empty_table_statement(engine, table)); !emptied) return emptied;
  }
  tracker.set_phase("loading");
  return {};
}

Result<void> end_load_transaction(BulkTarget& target, SqlSession& session, const TransactionTexts& texts,
                                  Result<void> loaded, JobContext& tracker) {
  if (!loaded) {
    AppError error = std::move(loaded).error();
    tracker.set_phase("rolling back");
    if (auto back = target.exec(texts.rollback); !back) {
      session.set_flag();
      return fail(load_error(fmt::format("{} — and the rollback failed too ({}); the session was discarded.",
                                         error.message, back.error().message)));
    }
    return fail(std::move(error));
  }
  tracker.set_phase("committing");
  if (auto committed = target.exec(texts.commit); !committed) {
    if (!target.exec(texts.rollback)) session.set_flag();
    return fail(load_error(
        fmt::format("The import couldn't be committed: {} — {}", committed.error().message, kNothingImported)));
  }
  return {};
}

Result<BulkImportResult> bulk_load(SqlSession& session, const LoadPlan& plan, const ImportLoadOptions& options,
                                   FeedReceiver feed, JobContext& tracker, SqlEngine engine) {
  if (options.mode == ImportMode::upsert) {
    if (options.keys.empty()) return fail(load_error("an upsert needs key columns (a unique key of the table)"));
    for (const std::string& key : options.keys) {
      const bool mapped = std::any_of(plan.mapped.begin(), plan.mapped.end(),
                                      [&](const TargetColumn& column) { return column.name == key; });
      if (!mapped) return fail(load_error(fmt::format("key column {} isn't imported", key)));
    }
  }
  BulkTargetInputs inputs{
      engine, &plan, {}, options.mode, options.keys, options.on_error == ImportErrorPolicy::reject, options.load_data};
  for (const TargetColumn& column : plan.mapped) inputs.kinds.push_back(classify_type_name(column.type));

  auto write = session.prepare_write();
  if (!write) return fail(std::move(write).error());
  auto made = make_bulk_target(*write, inputs);
  if (!made) return fail(std::move(made).error());
  BulkTarget& target = **made;
  const TransactionTexts texts = transaction_texts(engine);

  const auto started = std::chrono::steady_clock::now();
  if (auto begun = target.exec(texts.begin); !begun) return fail(std::move(begun).error());

  std::vector<std::string> names;
  for (const TargetColumn& column : plan.mapped) names.push_back(column.name);
  RejectWriter rejects(std::move(names), inputs.reject ? options.reject_file : std::nullopt);
  LoadRun run(target, plan, texts, options, tracker, rejects);
  InterruptOnCancel interrupt;
  interrupt.emplace(tracker.cancel_token().stop_token(), std::function<void()>([&target] { target.interrupt(); }));

  std::vector<std::string> sequences;
  std::optional<std::string> reject_file;
  const auto steps = [&]() -> Result<void> {
    const auto cancelled_or = [&](AppError error) {
      return tracker.cancel_token().triggered() ? cancelled_error(kNothingImported) : std::move(error);
    };
    if (options.create_table) {
      tracker.set_phase("creating the table");
      if (auto made = target.exec(*options.create_table); !made) return fail(cancelled_or(std::move(made).error()));
    }
    if (options.mode == ImportMode::truncate) {
      tracker.set_phase("emptying the table");
      if (auto emptied = target.exec(empty_table_statement(engine, plan.table)); !emptied) {
        return fail(cancelled_or(std::move(emptied).error()));
      }
    }
    if (auto prepared = target.prepare(); !prepared) return fail(cancelled_or(std::move(prepared).error()));
    tracker.set_phase("loading");
    if (auto loaded = run.batches(feed); !loaded) return loaded;
    tracker.set_phase("finishing");
    auto fixed = target.fix_sequences();
    if (!fixed) return fail(cancelled_or(std::move(fixed).error()));
    sequences = std::move(*fixed);
    auto finished = rejects.finish_rejects();
    if (!finished) return fail(std::move(finished).error());
    reject_file = std::move(*finished);
    return {};
  };

  auto loaded = steps();
  interrupt.reset();
  if (auto ended = end_load_transaction(target, session, texts, std::move(loaded), tracker); !ended)
    return fail(std::move(ended).error());
  BulkImportResult result;
  result.inserted = run.inserted;
  result.rejected = rejects.count();
  result.reject_file = std::move(reject_file);
  result.sequences_fixed = std::move(sequences);
  result.method = target.method();
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.warnings = std::move(run.reader_warnings);
  for (std::string& warning : target.load_warnings()) result.warnings.push_back(std::move(warning));
  return result;
}

}  // namespace pelmar

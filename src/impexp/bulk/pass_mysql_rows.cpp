#include "impexp/bulk/pass_mysql_rows.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/mod/copy_out.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mysql/my_client.hpp"
#include "drivers/mysql/my_session.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "impexp/bulk/mysql_load.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "jobs/job_context.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kReadFailed = "Reading the source failed.";
// The chunks read ahead of the load, at most.
constexpr std::size_t kQueuedChunks = 8;

AppError refused_rows(std::string_view message, std::uint64_t first, std::uint64_t last) {
  return refused_rows_error(first == last ? fmt::format("Row {}", first) : fmt::format("Rows {}\u2013{}", first, last),
                            message);
}

// The N of a warning's "... at row N", the load's line.
std::optional<std::uint64_t> warned_row(std::string_view message) {
  const std::size_t at = message.rfind(" at row ");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t row = 0;
  const char* begin = message.data() + at + 8;
  const auto [end, error] = std::from_chars(begin, message.data() + message.size(), row);
  if (error != std::errc() || end == begin) return std::nullopt;
  return row;
}

// One LOAD DATA on a thread of its own, fed the chunks as the client asks
// for more, so that reading the source and loading overlap.
class ChunkLoad {
 public:
  explicit ChunkLoad(MysqlConnection& connection) : connection_(connection) {}
  ~ChunkLoad() { (void)finish(); }
  ChunkLoad(const ChunkLoad&) = delete;
  ChunkLoad& operator=(const ChunkLoad&) = delete;

  void start(std::string statement) {
    statement_ = std::move(statement);
    worker_ = std::thread([this] {
      auto loaded = connection_.load_local_infile(
          statement_, [this](char* buffer, std::size_t size) { return read(buffer, size); });
      std::lock_guard lock(mutex_);
      answer_ = std::move(loaded);
      ended_ = true;
      space_.notify_one();
    });
  }

  // False when the statement ended before its file did (it failed); waits
  // while the load is kQueuedChunks behind.
  bool add(std::string_view data) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return chunks_.size() < kQueuedChunks || ended_; });
    if (ended_) return false;
    if (spare_.empty()) {
      chunks_.emplace_back(data);
    } else {
      chunks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      chunks_.back().assign(data);
    }
    ready_.notify_one();
    return true;
  }

  // Ends the file and answers the statement's warning count.
  Result<unsigned> finish() {
    if (!worker_.joinable()) return answer_;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    worker_.join();
    return answer_;
  }

 private:
  // On the worker: the chunks in order, 0 once the file is closed and every
  // chunk given.
  std::size_t read(char* buffer, std::size_t size) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return 0;
    std::string& front = chunks_.front();
    const std::size_t count = std::min(size, front.size() - given_);
    std::memcpy(buffer, front.data() + given_, count);
    given_ += count;
    if (given_ == front.size()) {
      given_ = 0;
      spare_.push_back(std::move(front));
      chunks_.pop_front();
      space_.notify_one();
    }
    return count;
  }

  MysqlConnection& connection_;
  std::string statement_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::string> chunks_;  // guarded by mutex_
  std::vector<std::string> spare_;  // guarded by mutex_; given chunks, kept for their capacity
  std::size_t given_ = 0;           // guarded by mutex_: bytes of the front chunk already read
  bool closed_ = false;             // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  Result<unsigned> answer_ = 0U;
};

// The target's load starts with the first chunk, so that a declined read
// leaves the target untouched.
class MySqlPassSink final : public CopyOutSink {
 public:
  MySqlPassSink(MysqlConnection& target, BulkTarget& bulk, const LoadPlan& plan,
                std::vector<std::optional<std::string>> types, ImportMode mode, JobContext& tracker)
      : target_(target), bulk_(bulk), plan_(plan), types_(std::move(types)), mode_(mode), tracker_(tracker) {}

  bool accept(const CopyOutDescription& description) override {
    // Each text comes as its column stores it and is loaded unconverted
    // (CHARACTER SET binary) into a column of the same character set.
    if (description.server_encoding != "binary" || description.columns.size() != types_.size()) return false;
    for (std::size_t index = 0; index < types_.size(); ++index) {
      const std::string& type = description.columns[index].type;
      if (!types_[index] || *types_[index] != type || !mysql_type_passes(type)) return false;
    }
    charset_ = description.server_encoding;
    return true;
  }

  Result<void> write(std::string_view data, std::uint64_t rows) override {
    if (tracker_.cancel_token().triggered()) return stopped(cancelled_error(kNothingImported));
    if (!began_) {
      if (auto started = start(); !started) return stopped(std::move(started).error());
    }
    if (!load_.add(data)) {
      // The load ended early: its error says why.
      if (auto ended = finish(); !ended) return stopped(std::move(ended).error());
      return stopped(AppError::internal("pelmar: the load ended before its rows did"));
    }
    sent_ += rows;
    tracker_.add_rows(rows);
    return {};
  }

  // Ends the load: the target's refusal or first warning, worded for the user.
  Result<void> finish() {
    if (!began_) {
      if (auto started = start(); !started) return started;
    }
    if (!loading_) return {};
    loading_ = false;
    auto warnings = load_.finish();
    if (tracker_.cancel_token().triggered()) return fail(cancelled_error(kNothingImported));
    if (!warnings) return fail(refused_rows(warnings.error().message, 1, sent_));
    if (*warnings == 0) return {};
    auto shown = target_.query_texts("SHOW WARNINGS LIMIT 1");
    std::string message = "the server warned about the rows";
    if (shown && !shown->empty() && (*shown)[0].size() == 3) {
      message = mysql_warning_text((*shown)[0][0], (*shown)[0][1], (*shown)[0][2]);
    }
    const std::optional<std::uint64_t> row = warned_row(message);
    return fail(refused_rows(message, row.value_or(1), row.value_or(sent_)));
  }

  // Ends a load the read left unfinished, before the connection runs
  // anything else.
  void abort() {
    if (!loading_) return;
    loading_ = false;
    (void)load_.finish();
  }

  bool began() const { return began_; }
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
    if (auto begun = begin_passed_load(bulk_, SqlEngine::mysql, plan_.table, mode_, tracker_); !begun) return begun;
    load_.start(mysql_load_statement(qualify_name(plan_.table, &quote_ident_backtick),
                                     quoted_column_list(SqlEngine::mysql, plan_.mapped), charset_));
    loading_ = true;
    return {};
  }

  MysqlConnection& target_;
  BulkTarget& bulk_;
  const LoadPlan& plan_;
  const std::vector<std::optional<std::string>> types_;
  const ImportMode mode_;
  JobContext& tracker_;
  std::string charset_;
  bool began_ = false;
  bool loading_ = false;
  bool stopped_here_ = false;
  std::uint64_t sent_ = 0;
  ChunkLoad load_{target_};
};

std::string schema_literal(const TableInfo& table) {
  return table.schema && !table.schema->empty() ? mysql_string_literal(*table.schema) : "DATABASE()";
}

// The mapped columns' types as the source describes its own, none for a
// generated column; none at all when the table takes no pass: LOCAL loads
// off, or a table that can't roll back a load it warned about.
Result<std::optional<std::vector<std::optional<std::string>>>> target_types(MysqlConnection& target,
                                                                            const LoadPlan& plan) {
  const std::string where = " WHERE TABLE_SCHEMA = " + schema_literal(plan.table) +
                            " AND TABLE_NAME = " + mysql_string_literal(plan.table.name);
  auto settings = target.query_texts(
      "SELECT @@local_infile, (SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES "
      "e ON e.ENGINE = t.ENGINE" +
      where + ")");
  if (!settings) return fail(std::move(settings).error());
  if (settings->size() != 1 || (*settings)[0].size() != 2 || (*settings)[0][0] != "1" || (*settings)[0][1] != "YES") {
    return std::nullopt;
  }
  auto columns = target.query_texts(
      "SELECT COLUMN_NAME, COLUMN_TYPE, CHARACTER_SET_NAME, EXTRA FROM information_schema.COLUMNS" + where);
  if (!columns) return fail(std::move(columns).error());
  std::vector<std::optional<std::string>> types;
  for (const TargetColumn& mapped : plan.mapped) {
    std::optional<std::string> type;
    for (const auto& row : *columns) {
      if (row.size() != 4 || row[0] != mapped.name || !row[1]) continue;
      if (row[3] && ascii_lowered(*row[3]).find("generated") != std::string::npos) break;
      type = *row[1];
      if (row[2]) *type += " CHARACTER SET " + *row[2];
    }
    types.push_back(std::move(type));
  }
  return std::optional(std::move(types));
}

}  // namespace

bool mysql_type_passes(std::string_view type) {
  const std::string text = ascii_lowered(type);
  const std::string_view view(text);
  // A DOUBLE is written as the shortest text that reads back the same; one
  // with a given number of decimals is rounded to them in its text.
  if (view == "double" || view == "double unsigned") return true;
  const std::string_view base = view.substr(0, view.find_first_of(" ("));
  if (!is_one_of(base,
                 {"tinyint",    "smallint", "mediumint",  "int",      "bigint", "decimal",   "char",     "varchar",
                  "tinytext",   "text",     "mediumtext", "longtext", "binary", "varbinary", "tinyblob", "blob",
                  "mediumblob", "longblob", "date",       "datetime", "time",   "year",      "enum",     "set"})) {
    return false;
  }
  const std::size_t charset = view.rfind(" character set ");
  if (charset == std::string_view::npos) return true;
  return is_one_of(view.substr(charset + 15), {"binary", "ascii", "latin1", "utf8mb3", "utf8", "utf8mb4"});
}

Result<std::optional<BulkImportResult>> pass_mysql_rows(SqlSession& source, const CopyOutRequest& read,
                                                        SqlSession& load, const LoadPlan& plan, ImportMode mode,
                                                        JobContext& tracker) {
  if (mode == ImportMode::upsert || plan.mapped.empty()) return std::nullopt;
  auto write = load.prepare_write();
  if (!write) return fail(std::move(write).error());
  auto* const* mysql = std::get_if<MysqlConnection*>(&write->connection);
  if (mysql == nullptr) return std::nullopt;
  MysqlConnection& target = **mysql;
  auto types = target_types(target, plan);
  if (!types) return fail(std::move(types).error());
  if (!*types) return std::nullopt;
  auto made = make_bulk_target(*write, BulkTargetInputs{SqlEngine::mysql, &plan, {}, mode, {}, false, false});
  if (!made) return fail(std::move(made).error());
  BulkTarget& bulk = **made;

  const auto started = std::chrono::steady_clock::now();
  MySqlPassSink sink(target, bulk, plan, std::move(**types), mode, tracker);
  Result<CopyOutRead> copied;
  {
    // A cancel stops the load the server runs; the rollback is never interrupted.
    std::stop_callback interrupt(tracker.cancel_token().stop_token(), [&bulk] { bulk.interrupt(); });
    copied = source.copy_out(read, sink);
  }
  if (copied && copied->declined) return std::nullopt;
  Result<void> loaded;
  if (!copied) {
    AppError error = std::move(copied).error();
    sink.abort();
    if (tracker.cancel_token().triggered()) error = cancelled_error(kNothingImported);
    if (!sink.stopped_here() && !is_cancellation(error)) error.detail = std::string(kReadFailed);
    loaded = fail(std::move(error));
  } else {
    std::stop_callback interrupt(tracker.cancel_token().stop_token(), [&bulk] { bulk.interrupt(); });
    loaded = sink.finish();
  }
  if (!loaded && !sink.began()) return fail(std::move(loaded).error());
  if (auto ended = end_load_transaction(bulk, load, transaction_texts(SqlEngine::mysql), std::move(loaded), tracker);
      !ended) {
    return fail(std::move(ended).error());
  }
  BulkImportResult result;
  result.inserted = sink.rows();
  result.method = std::string(kPassedLoadMethod);
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return std::optional<BulkImportResult>(std::move(result));
}

}  // namespace pelmar

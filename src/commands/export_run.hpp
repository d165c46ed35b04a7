// The export runner: one read statement, re-run on a session of its own
// inside a read-only transaction that always ends in a rollback, streamed
// through a channel of 16 items into the writer of the chosen format, one
// row at a time. The file appears at the path only when it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "impexp/write/export_writer.hpp"
#include "records/query_records.hpp"

namespace pelmar {

class JobContext;
class TaskRuntime;
class Watchdog;
enum class Engine;
struct TableInfo;

inline constexpr std::size_t kExportChannelItems = 16;
inline constexpr std::string_view kExportCancelled = "Cancelled. The partial file was removed.";
AppError export_cancelled_error();  // kExportCancelled
inline constexpr std::string_view kExportOnlyReads =
    "Export runs the statement again to stream every row, and only read statements (SELECT …) can be re-run safely. "
    "Export the rows shown in the grid instead, or write the result to a table first.";

// The statements around an export's reads: one read-only snapshot on MySQL
// and PostgreSQL, a plain transaction elsewhere; the end always rolls back.
struct TransactionWords {
  std::string_view begin;
  std::string_view end;
};
TransactionWords transaction_words(SqlEngine engine);

// Which columns of the result set are written: all, positions in the order
// given (a position past the end skipped, a repeated one written twice), or
// the result's columns whose names are listed, in the result's order.
struct ColumnSelection {
  enum class Kind { all, indices, names };
  Kind kind = Kind::all;
  std::vector<std::size_t> indices;
  std::vector<std::string> names;
};

struct ExportSettings {
  WriterOptions writer;
  ColumnSelection columns;
  std::vector<ClientFilter> filters;  // a query result's; a table export puts its own into the statement
  std::vector<ParamValue> params;
  std::size_t result_set = 0;
  std::shared_ptr<JobContext> job;  // none: no progress, no cancel
  // A read of a read-only connection (a query's or a table's) is first
  // checked for calls that act outside the read-only transaction.
  bool read_only_connection = false;
  // Where the export notes its target while it runs (target_notes.hpp); none: no note.
  std::optional<std::filesystem::path> notes_folder;
  // Where the file's warnings go (values written otherwise than they were);
  // none: they are dropped.
  std::shared_ptr<std::vector<std::string>> warnings;
};

// Ties the job's cancel to what runs on the session: the server is asked to
// cancel the session's backend, off the cancelling thread, so that a read
// waiting on a lock or a slow server ends at once (a session without one
// stops at its next row, as before, and gets no watch). finish() on the
// watch answers whether it fired; the watch must be finished before the
// session goes.
Result<std::unique_ptr<Watchdog>> cancel_session_on_job_cancel(TaskRuntime& runtime, SqlDriver& driver,
                                                               SqlSession& session, const JobContext& job);

// The chosen positions of a result's columns; none for all columns.
std::optional<std::vector<std::size_t>> chosen_positions(const ColumnSelection& selection,
                                                         const std::vector<ColumnBrief>& columns);

Result<std::uint64_t> run_query_export(TaskRuntime& runtime, SqlDriver& driver, Engine engine, std::string_view sql,
                                       const std::vector<ParamInput>& params, const std::filesystem::path& path,
                                       ExportSettings settings);
Result<std::uint64_t> run_table_export(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table,
                                       const std::optional<Sort>& sort, const std::vector<RowFilter>& filters,
                                       const std::filesystem::path& path, ExportSettings settings);
Result<std::uint64_t> run_export_to_file(TaskRuntime& runtime, SqlDriver& driver, std::string_view statement,
                                         const std::filesystem::path& path, const ExportSettings& settings);

}  // namespace pelmar

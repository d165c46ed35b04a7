// The import job: one file into one table of a live SQL connection. It
// refuses writes that are not allowed, checks the mapping against the file,
// opens the file on the blocking pool, creates the new table when asked,
// plans the load and hands it to the bulk loader on a session of its own; a
// table it created is dropped again when the import fails. Beside it the
// small services the import's callers share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/wizard/created_tables.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

class JobContext;
class SqlDriver;
class TaskRuntime;
enum class SqlEngine;

using ImportOutcome = TableLoadResult;

inline constexpr std::string_view kImportProductionRefusal =
    "This is a PRODUCTION connection: the import needs your explicit confirmation (type the connection's name), and "
    "it wasn't given. Nothing was written.";

// `notes`, when given, keeps a note of a table it creates until the import
// has ended, so a killed run's table is dropped later (created_tables.hpp).
Result<ImportOutcome> run_import_job(TaskRuntime& runtime, const std::optional<std::filesystem::path>& reject_file,
                                     SqlDriver& driver, const std::filesystem::path& path, const ImportRequest& request,
                                     JobContext& tracker, bool read_only, bool production, bool confirm_production,
                                     const std::optional<CreatedTableNotes>& notes = std::nullopt);

// A data file into an existing table with the default read options of its
// format: its columns matched by name, rows inserted, the first bad row
// aborting the load, no reject file.
Result<ImportOutcome> import_file_into_table(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table,
                                             const std::filesystem::path& path, const ReadOptions& options,
                                             JobContext& tracker, bool read_only, bool production,
                                             bool confirm_production);

// File columns matched to the table's by name: exactly, else with ASCII
// letters compared without regard to case; the table's spelling is kept.
Result<std::vector<ColumnMap>> map_import_columns(SqlDriver& driver, const TableInfo& table,
                                                  const std::vector<std::string>& file_columns);
// Blocking: the column names of the file.
Result<std::vector<std::string>> read_import_header(const std::filesystem::path& path, const ReadOptions& options);
// Drops the table when `created`; always answers an error: the given one,
// with a detail saying so when the DROP failed. The table's note goes with it.
AppError drop_created_table(AppError error, SqlDriver& driver, const TableInfo& table, bool created, SqlEngine engine,
                            const std::optional<std::filesystem::path>& note = std::nullopt);
Result<TableInfo> require_target_table(const std::optional<TableInfo>& table);
AppError empty_file_error(const std::filesystem::path& path);
// A reader's refusal with the file's name in front, so a message says which file it was about.
AppError file_read_error(AppError error, const std::filesystem::path& path);
struct SettledTable {
  TableInfo table;
  bool created = false;
  std::optional<std::filesystem::path> note;  // of the created table, while the job runs
};
// The existing table, or the new one created first (and noted), with
// `table_options` after its closing parenthesis (SQLite's STRICT).
Result<SettledTable> settle_target_table(SqlDriver& driver, const std::optional<TableInfo>& table,
                                         const std::optional<NewTable>& create, SqlEngine engine, JobContext& tracker,
                                         const std::optional<CreatedTableNotes>& notes = std::nullopt,
                                         std::string_view table_options = {});
std::optional<AppError> import_write_refusal(bool read_only, bool production, bool confirm_production);

}  // namespace pelmar

/*
 * Writes export files for four page commands: a query's rows, a table's rows, rows the page
 * already holds, and a workbook the assistant built. The query and table exports check the request
 * first, then open an audit record, then run as a window job through one shared helper that
 * collects the writer's warnings and closes the record. The two workbook commands have neither job
 * nor audit record; they write on a blocking task and wait for it. In all four, the path sent by
 * the page must pass the grant check, and the path which that check returns is the one written.
 */
#include "commands/export_commands.hpp"

#include "atomic_file/target_notes.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "ai/spreadsheet/kept_books.hpp"
#include "commands/command_guards.hpp"
#include "commands/export_run.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/text_rules.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/task_runtime.hpp"
#include "impexp/write/xlsx_writer.hpp"
#include "jobs/run_job.hpp"
#include "records/table_identity.hpp"
#include "shell_commands/grants.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Compared with the name's size in bytes, not characters: 64 two-byte letters in UTF-8 already
// reach the limit.
constexpr std::size_t kMaxSqlTableBytes = 128;

// The path's last component as text; empty when it has none.
std::string export_file_name(std::string_view path) {
  const std::filesystem::path file(path);
  // A path that ends in a separator has no file name: "/tmp/out/" gives an empty text,
  // "/tmp/out/a.csv" gives "a.csv".
  return file.has_filename() ? file.filename().string() : std::string();
}

// Looks for the controls below U+0020, and for U+007F to U+009F. It must compare decoded
// characters, not bytes: "É" is stored as C3 89, and the second byte alone would look like a
// control although the character is U+00C9.
bool has_control_char(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8_at(text, at);
    if (decoded.scalar < 0x20 || (decoded.scalar >= 0x7F && decoded.scalar <= 0x9F)) return true;
    // A decoded length of zero still moves on by one byte; without that the loop would stay on the
    // same position for ever.
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return false;
}

// The page sends a query result's columns as positions or as names.
Result<ColumnSelection> query_column_selection(const std::optional<nlohmann::json>& columns) {
  ColumnSelection selection;
  // Absent and null both leave the selection at its defaults, which is different from an empty
  // list.
  if (!columns || columns->is_null()) return selection;
  if (!columns->is_array()) return fail(AppError::query("columns must be a list of column positions or names"));
  bool names = false;
  bool indices = false;
  for (const nlohmann::json& column : *columns) {
    // Only a non-negative whole number counts as a position: -1 and 1.5 fall through to the error.
    // Whether the position exists in the result isn't checked here.
    if (column.is_number_unsigned()) {
      indices = true;
      selection.indices.push_back(column.get<std::size_t>());
    } else if (column.is_string()) {
      names = true;
      selection.names.push_back(column.get<std::string>());
    } else {
      return fail(AppError::query("columns must be a list of column positions or names"));
    }
  }
  // A list such as [0, "name"] is refused, because the selection has a single kind and one of the
  // two lists would go unread.
  if (names && indices) return fail(AppError::query("columns must be a list of column positions or names"));
  // An empty list gets this far with both flags false and becomes a selection by positions that
  // holds none.
  selection.kind = names ? ColumnSelection::Kind::names : ColumnSelection::Kind::indices;
  return selection;
}

// Gives "public.users → csv file u.csv" for table users in schema public saved as /tmp/u.csv. An
// absent or empty schema leaves the bare table name, and the folder of the path is left out.
std::string table_detail(const TableInfo& table, std::string_view format, std::string_view path) {
  std::string name = table.schema && !table.schema->empty() ? *table.schema + "." + table.name : table.name;
  return name + " → " + std::string(format) + " file " + export_file_name(path);
}

// Borrows the command's own parameters by reference, so it must not outlive the command's call.
// The path is a copy, used for the job's label.
struct ExportJob {
  AppHandle& app;
  const CallingWindow& window;
  JobRegistry& jobs;
  std::string path;
};

// The writers' warnings come back with the count, so the window shows them as the command line prints them.
template <class Body>
Result<ExportFileResult> run_export_job(const ExportJob& job, const std::optional<ExportExtras>& extra,
                                        std::unique_ptr<PendingAudit> audit, ExportSettings settings, Body body) {
  // A job id sent by the page has already passed is_valid_job_id, since both callers run
  // sql_export_target first. Without one the job gets a fresh id.
  const std::string id = extra && extra->job_id ? *extra->job_id : new_connection_id();
  Result<ExportFileResult> outcome =
      run_window_job(job.app.shell(), job.jobs, job.window, id, "export", export_job_label(job.path),
                     [&](const std::shared_ptr<JobContext>& context) -> Result<ExportFileResult> {
                       // The job context exists only once the job runs, so the settings are
                       // completed here, on a copy, and not by the callers.
                       ExportSettings copy = settings;
                       copy.job = context;
                       copy.warnings = std::make_shared<std::vector<std::string>>();
                       // Keeps a second handle on the warnings list. The copy is moved into the
                       // body on the next line, so its own pointer can't be read afterwards.
                       const auto warnings = copy.warnings;
                       auto rows = body(std::move(copy));
                       if (!rows) return fail(std::move(rows).error());
                       return ExportFileResult{*rows, std::move(*warnings)};
                     });
  // Closes the audit record on success and on failure alike; the row count is passed only when the
  // export succeeded.
  finish_audit_record(std::move(audit), outcome, outcome ? std::optional<std::uint64_t>(outcome->rows) : std::nullopt);
  return outcome;
}

Result<ExportFileResult> export_query(std::string id, std::string sql, std::string format, std::string path,
                                      std::optional<nlohmann::json> columns,
                                      std::optional<std::vector<ParamInput>> params,
                                      std::optional<record::usize> result_set,
                                      std::optional<std::vector<ClientFilter>> filters, std::optional<CsvOptions> csv,
                                      std::optional<ExportExtras> extra, CallingWindow window, AppHandle& app,
                                      ConnectionStore& store, ConnectionRegistry& registry, SaveGrants& grants,
                                      JobRegistry& jobs) {
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // Judged before the format, the grant and the connection, so a refused statement gets this
  // answer whatever else is wrong with the request.
  if (auto writable = ensure_writable(*saved, std::string_view(sql)); !writable) return fail(writable.error());
  auto parsed = parse_export_format(format);
  if (!parsed) return fail(std::move(parsed).error());
  ExportSettings settings;
  settings.writer.format = *parsed;
  settings.writer.csv = csv.value_or(CsvOptions{});
  settings.notes_folder = atomic_file::target_notes_folder(store.connections_file().parent_path());
  auto selection = query_column_selection(columns);
  if (!selection) return fail(std::move(selection).error());
  settings.columns = std::move(*selection);
  // Without a result set from the page, position 0 is exported.
  settings.result_set = static_cast<std::size_t>(result_set.value_or(0));
  settings.filters = filters.value_or(std::vector<ClientFilter>{});
  // One raw condition among the filters refuses the whole export, before the grant or the
  // connection is looked at.
  for (const ClientFilter& filter : settings.filters)
    if (filter.op == FilterOp::raw) return fail(AppError::query(std::string(kRawFilterOnResult)));
  // A connection without a saved profile counts as not read-only here.
  settings.read_only_connection = saved->has_value() && (*saved)->read_only;
  // From here on the picked path is the file to write; the text sent by the page serves the job
  // label and the audit detail.
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver& driver = *connection->driver;
  // A query has no table name of its own, so the fixed default stands in when the extras name
  // none. The call is made for every format: a malformed job id refuses a CSV export too.
  if (auto target =
          sql_export_target(extra.value_or(ExportExtras{}), settings.writer, driver.engine(), kDefaultSqlTable);
      !target) {
    return fail(target.error());
  }
  // Opened after the last check, so a refused request leaves no record here. If the record can't
  // be opened, the export doesn't start.
  auto audit = audit_action(**profile, app.states(), "export_query", AuditClass::export_, sql,
                            "→ " + format + " file " + export_file_name(path), AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());
  const Engine engine = (*profile)->engine;
  const std::filesystem::path target = *picked;
  const std::vector<ParamInput> inputs = params.value_or(std::vector<ParamInput>{});
  // The body borrows the driver, the statement and the inputs by reference; they are locals and
  // parameters of this call, which waits for the job's outcome.
  return run_export_job({app, window, jobs, path}, extra, std::move(*audit), std::move(settings),
                        [&](ExportSettings copy) {
                          return run_query_export(app.runtime(), driver, engine, sql, inputs, target, std::move(copy));
                        });
}

// Takes a table and conditions instead of a statement, so there is no SQL text to judge beforehand
// and the audit record gets none. Otherwise it keeps the order of export_query: checks, audit
// record, job.
Result<ExportFileResult> export_table(std::string id, TableInfo table, std::string format, std::string path,
                                      std::optional<Sort> sort, std::optional<std::vector<RowFilter>> filters,
                                      std::optional<std::vector<std::string>> columns, std::optional<CsvOptions> csv,
                                      std::optional<ExportExtras> extra, CallingWindow window, AppHandle& app,
                                      ConnectionStore& store, ConnectionRegistry& registry, SaveGrants& grants,
                                      JobRegistry& jobs) {
  auto parsed = parse_export_format(format);
  if (!parsed) return fail(std::move(parsed).error());
  ExportSettings settings;
  settings.writer.format = *parsed;
  settings.writer.csv = csv.value_or(CsvOptions{});
  settings.notes_folder = atomic_file::target_notes_folder(store.connections_file().parent_path());
  // Columns are names here, never positions. An absent list leaves the default selection, while an
  // empty one selects by names and holds none.
  if (columns) {
    settings.columns.kind = ColumnSelection::Kind::names;
    settings.columns.names = std::move(*columns);
  }
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver& driver = *connection->driver;
  // The default target is the table's name without its schema: public.users is written as users
  // unless the extras name another table.
  if (auto target = sql_export_target(extra.value_or(ExportExtras{}), settings.writer, driver.engine(), table.name);
      !target) {
    return fail(target.error());
  }
  // The audit record names the saved connection.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  settings.read_only_connection = profile->read_only;
  auto audit = audit_action(*profile, app.states(), "export_table", AuditClass::export_, std::nullopt,
                            table_detail(table, format, path), AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());
  const std::filesystem::path target = *picked;
  const std::vector<RowFilter> conditions = filters.value_or(std::vector<RowFilter>{});
  return run_export_job(
      {app, window, jobs, path}, extra, std::move(*audit), std::move(settings), [&](ExportSettings copy) {
        return run_table_export(app.runtime(), driver, table, sort, conditions, target, std::move(copy));
      });
}

// The workbook goes beside the target and replaces it only when complete, so
// a failure leaves whatever file was there before.
Result<ExportFileResult> write_xlsx_file(std::string path, std::vector<XlsxColumn> columns,
                                         std::vector<std::vector<nlohmann::json>> rows, AppHandle& app,
                                         SaveGrants& grants) {
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  // The names and types are moved out of the columns, which aren't read again after this loop.
  std::vector<ColumnBrief> briefs;
  briefs.reserve(columns.size());
  for (XlsxColumn& column : columns) briefs.push_back({std::move(column.name), std::move(column.data_type)});
  // Holds a failure until the task assigns the real outcome, so a task that never got that far
  // can't be answered as a success.
  Result<ExportFileResult> written = fail(AppError::internal("the workbook wasn't written"));
  // The task works on this call's locals by reference, so it has to be waited for before the
  // function returns.
  auto task = app.runtime().spawn_blocking([&] {
    written = [&]() -> Result<ExportFileResult> {
      auto writer = XlsxExportWriter::create(*picked);
      if (!writer) return fail(std::move(writer).error());
      if (auto begun = (*writer)->begin(briefs); !begun) return fail(std::move(begun).error());
      // The first row the writer refuses ends the work before finish is reached, so the target
      // keeps its earlier content.
      for (const auto& row : rows)
        if (auto added = (*writer)->write_row(row); !added) return fail(std::move(added).error());
      auto count = (*writer)->finish();
      if (!count) return fail(std::move(count).error());
      return ExportFileResult{*count, (*writer)->warnings()};
    }();
  });
  // A failure of the task itself is told apart from a writer's error, which is carried in the
  // outcome.
  if (auto done = task.get(); !done) return fail(AppError::internal(done.error().message));
  return written;
}

// A workbook the assistant built in this run, by its file id.
Result<ExportFileResult> ai_save_spreadsheet(std::string file_id, std::string path, AppHandle& app, SaveGrants& grants,
                                             KeptBooks& books) {
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  // This shared pointer keeps the workbook alive through the write, even if the store lets go of
  // it meanwhile.
  const std::shared_ptr<const Book> book = books.find_kept_book(file_id);
  if (!book) {
    return fail(AppError::query(
        "This file is no longer in memory (it was made before Pelmar restarted, or many files ago). Ask the "
        "assistant to make it again."));
  }
  Result<ExportFileResult> written = fail(AppError::internal("the workbook wasn't written"));
  // Waited for below, because the task assigns to a local of this call.
  auto task = app.runtime().spawn_blocking([&] { written = write_book_file(*book, *picked); });
  if (auto done = task.get(); !done) return fail(AppError::internal(done.error().message));
  return written;
}

}  // namespace

std::string export_job_label(std::string_view path) { return "Export → " + export_file_name(path); }

// Names are compared exactly, in lower case: "mariadb" gives the MySQL dialect, while "MySQL" is
// refused as unknown.
Result<std::optional<SqlEngine>> export_sql_dialect(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::optional<SqlEngine>();
  const std::string& text = *name;
  if (text == "mysql" || text == "mariadb") return std::optional<SqlEngine>(SqlEngine::mysql);
  if (text == "postgres" || text == "postgresql") return std::optional<SqlEngine>(SqlEngine::postgres);
  if (text == "sqlite") return std::optional<SqlEngine>(SqlEngine::sqlite);
  if (text == "mssql" || text == "sqlserver") return std::optional<SqlEngine>(SqlEngine::mssql);
  return fail(AppError::query("unknown SQL dialect " + json_quoted(text) + " (postgres, mysql, sqlite, mssql)"));
}

// Fills the writer step by step, so after a failure some of its fields are already set. Both
// callers return the error and don't use the writer then.
Result<void> sql_export_target(const ExportExtras& extra, WriterOptions& writer, SqlEngine connection_dialect,
                               std::string_view default_table) {
  writer.gzip = extra.gzip;
  auto dialect = export_sql_dialect(extra.sql_dialect);
  if (!dialect) return fail(std::move(dialect).error());
  writer.sql_dialect = dialect->value_or(connection_dialect);
  // Trimmed before the blank test: "  orders " becomes "orders", and a name of spaces alone falls
  // back to the default.
  std::string table(trim_unicode_white_space(extra.sql_table.value_or(std::string())));
  if (table.empty()) table = default_table;
  // The default name is held to the same limits as a typed one.
  if (table.size() > kMaxSqlTableBytes || has_control_char(table)) {
    return fail(AppError::query("invalid table name for the SQL export"));
  }
  writer.sql_table = std::move(table);
  if (extra.job_id && !is_valid_job_id(*extra.job_id)) {
    return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  }
  return {};
}

std::vector<CommandSpec> export_commands() {
  using namespace command;
  // Each list follows the parameter order of its function; the texts are the keys the page sends,
  // such as "resultSet" for result_set. A parameter added to a function needs its entry at the
  // same place.
  return {
      task("export_query", &export_query, arg<std::string>("id"), arg<std::string>("sql"), arg<std::string>("format"),
           arg<std::string>("path"), opt<nlohmann::json>("columns"), opt<std::vector<ParamInput>>("params"),
           opt<record::usize>("resultSet"), opt<std::vector<ClientFilter>>("filters"), opt<CsvOptions>("csv"),
           opt<ExportExtras>("extra"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry"), state<SaveGrants>("grants"), state<JobRegistry>("jobs")),
      task("export_table", &export_table, arg<std::string>("id"), arg<TableInfo>("table"), arg<std::string>("format"),
           arg<std::string>("path"), opt<Sort>("sort"), opt<std::vector<RowFilter>>("filters"),
           opt<std::vector<std::string>>("columns"), opt<CsvOptions>("csv"), opt<ExportExtras>("extra"), window(),
           app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<SaveGrants>("grants"),
           state<JobRegistry>("jobs")),
      task("write_xlsx_file", &write_xlsx_file, arg<std::string>("path"), arg<std::vector<XlsxColumn>>("columns"),
           arg<std::vector<std::vector<nlohmann::json>>>("rows"), app(), state<SaveGrants>("grants")),
      task("ai_save_spreadsheet", &ai_save_spreadsheet, arg<std::string>("fileId"), arg<std::string>("path"), app(),
           state<SaveGrants>("grants"), state<KeptBooks>("books")),
  };
}

}  // namespace pelmar

/*
 * Takes one parsed command line from the saved connection to the exit status. start_cli_run
 * creates the cancel token and its Ctrl-C watcher, then runs the import or the export. Both open
 * the connection through cli_connect, refuse what can't work, put an audit record down before the
 * run and finish it afterwards, and return a summary or an error. cli_outcome_status turns that
 * result into the printed line and the status number.
 */
#include "cli/cli_run.hpp"

#include <fmt/format.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "atomic_file/target_notes.hpp"
#include "audit/audit_event.hpp"
#include "cli/cli_ctrl_c.hpp"
#include "commands/connection_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/export_run.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/credential_store.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "impexp/bulk/import_values.hpp"
#include "impexp/wizard/import_job.hpp"
#include "impexp/wizard/import_preview.hpp"
#include "jobs/cli_progress.hpp"
#include "jobs/job_context.hpp"
#include "text/text.hpp"
#include "tunnel/known_hosts.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kConnectionsFile = "connections.json";
// Shared by the refusal in cli_import and the test in cli_outcome_status: a message that stops
// starting with this text ends with status 1 instead of 3.
constexpr std::string_view kProductionPrefix = "This is a PRODUCTION connection";

// Keeps together what a command borrows from: cli_import holds a reference to `config`, and both
// commands hold a driver pointer taken from `opened`, so one shared pointer must outlive them.
struct CliConnection {
  ConnectionConfig config;
  OpenedConnection opened;
  std::shared_ptr<AuditLog> audit_log;
  std::filesystem::path data_dir;
};

// The connection is handed to `keep` too: work the export or import left on
// the runtime (a session's rollback or close) may still use it until the
// runtime has shut down.
Result<std::shared_ptr<CliConnection>> cli_connect(const CliOptions& options, const CliConsole& console,
                                                   const CliSetupFor& setup, std::shared_ptr<void>& keep) {
  auto made = setup(options.data_dir);
  if (!made) return fail(std::move(made).error());
  // What killed exports and backups left beside their targets.
  atomic_file::sweep_noted_targets(atomic_file::target_notes_folder(made->data_dir));
  auto saved = load_connections(made->data_dir / kConnectionsFile);
  if (!saved) return fail(std::move(saved).error());
  auto config = find_cli_connection(*saved, options.connection.value_or(std::string()));
  if (!config) return fail(std::move(config).error());
  const McpServices& services = made->services;
  // Both stay unset for SQLite. For other engines a failed read ends the run here, before any
  // connection is tried.
  std::optional<std::string> password;
  std::optional<std::string> ssh_secret;
  if (config->engine != Engine::sqlite) {
    auto read = services.credentials->read_secret(config->id);
    if (!read) return fail(std::move(read).error());
    password = std::move(*read);
  }
  // Each keyring read is a dozen round trips to the Secret Service: a profile without a tunnel needs no SSH secret.
  if (config->engine != Engine::sqlite && config->ssh) {
    auto ssh = services.credentials->read_secret(ssh_secret_key(config->id));
    if (!ssh) return fail(std::move(ssh).error());
    ssh_secret = std::move(*ssh);
  }
  console.print_note("Connecting to " + config->name + "\u2026");
  auto opened = open_and_trust(*services.known_hosts, *services.engines, *config, password, ssh_secret);
  if (!opened) return fail(std::move(opened).error());
  // A connection without an SQL driver skips the sweep and is still returned; the calling command
  // then refuses it. The notes swept are those of this connection's id, the same place
  // run_import_job is given later.
  if (SqlDriver* driver = opened->connection.sql()) {
    for (const std::string& said :
         sweep_created_tables_on_open(created_table_notes(made->data_dir, config->id), *driver, *config)) {
      console.print_note("pelmar: " + said);
    }
  }
  // Moves `config` and `opened` away, so the sweep, which uses both, has to come first.
  auto connection =
      std::make_shared<CliConnection>(std::move(*config), std::move(*opened), services.audit_log, made->data_dir);
  // Set on success only: after an earlier failure the caller's pointer is left as it was.
  keep = connection;
  return connection;
}

// The answer of both commands when the opened connection has no SQL driver, given before an audit
// record is begun.
AppError redis_refusal(const ConnectionConfig& config) {
  return AppError::query(config.name + " is a Redis connection: export and import work on SQL databases");
}

// Uses the steady clock, so a change of the system time during the run doesn't distort the figure.
std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return format_seconds(static_cast<std::uint64_t>(elapsed.count()));
}

// Without an audit log the result is a success holding a null pointer, so the run goes on and that
// null is what finish_audit_record receives. With a log, a failure here stops the command before
// its export or import starts.
Result<std::unique_ptr<PendingAudit>> audit_before(const std::shared_ptr<AuditLog>& log, AuditEvent event) {
  if (!log) return std::unique_ptr<PendingAudit>();
  return log->audit_before_run(std::move(event));
}

// Settles the format and reads the query file before connecting, so a mistake in either costs no
// connection. It needs a table or a statement: the audit text dereferences the table option when
// there is no statement, and the run dereferences the statement when there is no table.
Result<std::string> cli_export(TaskRuntime& runtime, const CliOptions& options, const CliConsole& console,
                               const CancelToken& cancel, const CliSetupFor& setup, std::shared_ptr<void>& keep) {
  const std::filesystem::path out = options.out.value_or(std::filesystem::path());
  auto format = resolve_export_format(options.format, out, options.gzip);
  if (!format) return fail(std::move(format).error());
  std::optional<std::string> statement = options.sql;
  // The file's text replaces a statement given directly.
  if (options.sql_file) {
    auto read = read_query_file(*options.sql_file);
    if (!read) return fail(std::move(read).error());
    statement = std::move(*read);
  }
  auto connection = cli_connect(options, console, setup, keep);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->opened.connection.sql();
  if (driver == nullptr) return fail(redis_refusal((*connection)->config));

  ExportSettings settings;
  settings.writer.format = format->format;
  settings.notes_folder = atomic_file::target_notes_folder((*connection)->data_dir);
  // The Excel option changes these four settings together, and only for CSV and TSV; with another
  // format it has no effect here.
  if (options.csv_excel && (format->format == ExportFormat::csv || format->format == ExportFormat::tsv)) {
    settings.writer.csv.crlf = true;
    settings.writer.csv.header = true;
    settings.writer.csv.bom = true;
    settings.writer.csv.formula_guard = true;
  }
  const std::optional<TableInfo> table =
      options.table ? std::optional<TableInfo>(parse_table_name(*options.table)) : std::nullopt;
  // An exported table lends its own name to the SQL target; a query has none, so the shared
  // default stands in.
  const std::string default_table = table ? table->name : std::string(kDefaultSqlTable);
  const ExportExtras extras{
      .gzip = format->gzip, .sql_table = options.sql_table, .sql_dialect = options.sql_dialect, .job_id = {}};
  // Checked before the audit record and the run, so a refused target leaves neither behind.
  if (auto target = sql_export_target(extras, settings.writer, driver->engine(), default_table); !target) {
    return fail(target.error());
  }
  settings.job = console.make_cli_job(cancel);
  settings.read_only_connection = (*connection)->config.read_only;
  // Shared with the run through the copied settings; what it holds afterwards is printed as notes
  // below.
  settings.warnings = std::make_shared<std::vector<std::string>>();
  // Starts after the connection is open, so the reported seconds leave out connecting but include
  // writing the audit record.
  const auto start = std::chrono::steady_clock::now();

  AuditEvent event = new_audit_event(AuditActor::cli(), (*connection)->config, "cli_export", AuditClass::export_);
  const std::string file_name = out.has_filename() ? out.filename().string() : std::string();
  // Names the file without its folder: table public.users to /tmp/users.csv reads "public.users →
  // file users.csv", while a statement reads "query → file users.csv" and has its text in `sql`.
  event.detail = (statement ? std::string("query") : *options.table) + " \u2192 file " + file_name;
  // A copy, because the statement is still needed for the run.
  event.sql = statement;
  auto pending = audit_before((*connection)->audit_log, std::move(event));
  if (!pending) return fail(std::move(pending).error());

  Result<std::uint64_t> written = table ? run_table_export(runtime, *driver, *table, std::nullopt, {}, out, settings)
                                        : run_query_export(runtime, *driver, (*connection)->config.engine, *statement,
                                                           query_params_from_cli(options.params), out, settings);
  // Runs for failure and success alike, and before the return below, which moves the error out of
  // `written`. A failed export is recorded without a row count.
  finish_audit_record(std::move(*pending), written, written ? std::optional<std::uint64_t>(*written) : std::nullopt);
  if (!written) return fail(std::move(written).error());
  // Comes before the notes and the outcome, so pending progress isn't left to appear after them.
  settings.job->flush_progress();
  for (const std::string& warning : *settings.warnings) console.print_note("note: " + warning);
  return "Exported " + format_count(*written) + " rows to " + out.string() + " in " + seconds_since(start) + " s";
}

// A column with no extra text counts as an ordinary one.
bool is_generated_extra(const std::optional<std::string>& extra) { return extra && is_generated_column_text(*extra); }

std::string mode_word(ImportMode mode) {
  switch (mode) {
    case ImportMode::insert: return "Insert";
    case ImportMode::upsert: return "Upsert";
    case ImportMode::truncate: return "Truncate";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // too.
  return "Insert";
}

// Creating a table outranks the mode: an import that creates is classed as ddl even when the mode
// is truncate.
AuditClass import_audit_class(const CliOptions& options) {
  if (options.create) return AuditClass::ddl;
  return options.mode == ImportMode::truncate ? AuditClass::delete_ : AuditClass::write;
}

// File column i to the i-th table column that takes values.
Result<std::vector<ColumnMap>> positional_mapping(SqlDriver& driver, const TableInfo& table, std::size_t file_columns) {
  auto structure = driver.table_structure(table);
  if (!structure) return fail(std::move(structure).error());
  std::vector<std::string> importable;
  // Computed and generated columns are skipped without using up a position. With id, total
  // (computed), name and note, a two-column file maps 0 to id and 1 to name.
  for (const StructColumn& column : structure->columns) {
    if (!column.is_computed && !is_generated_extra(column.extra)) importable.push_back(column.name);
  }
  if (importable.empty()) return fail(AppError::query("table " + table.name + " not found"));
  // A file may have fewer columns than the table takes, and the rest stay unmapped; one column
  // more is refused, since it would have no target. In the example above three is the limit.
  if (file_columns > importable.size()) {
    return fail(AppError::query(
        fmt::format("the file has {} columns but {} has {}", file_columns, table.name, importable.size())));
  }
  std::vector<ColumnMap> mapping;
  for (std::size_t at = 0; at < file_columns; ++at) mapping.push_back(ColumnMap{at, importable[at]});
  return mapping;
}

Result<ImportPreview> preview_on_pool(TaskRuntime& runtime, const std::filesystem::path& file, const ReadOptions& read,
                                      SqlEngine engine) {
  // Starts as an error, so a task that ended without assigning a preview can't be taken for a
  // successful one.
  Result<ImportPreview> preview = fail(AppError::internal("the preview didn't run"));
  // The lambda borrows this function's locals by reference, so task.get() must wait for it before
  // the function returns. The task's own failure and a failed preview are separate: the first
  // becomes an internal error, the second is returned as it is.
  auto task = runtime.spawn_blocking([&] { preview = build_import_preview(file, read, false, engine); });
  if (auto done = task.get(); !done) return fail(AppError::internal(done.error().message));
  return preview;
}

// The table an import names, or a refusal before anything is read or written where the name would go elsewhere
// than it says: a new table is made where the connection makes tables, and a MySQL connection reads and writes
// the tables of its own database only.
Result<TableInfo> import_target_name(TableInfo table, bool create, SqlEngine engine, const ConnectionConfig& config) {
  // An empty schema is treated as none, so it passes the checks below.
  if (table.schema && table.schema->empty()) table.schema.reset();
  if (!table.schema) return table;
  const std::string& schema = *table.schema;
  if (engine == SqlEngine::mysql) {
    // The comparison is exact, including case. On a connection to shop, shop.orders becomes plain
    // orders, also with --create, while crm.orders is refused.
    if (config.database && *config.database == schema) {
      table.schema.reset();
      return table;
    }
    return fail(AppError::query("This MySQL/MariaDB connection imports into the tables of its own database (\u201c" +
                                config.database.value_or("") + "\u201d), not of \u201c" + schema +
                                "\u201d: save a connection to the database " + schema + " and name the table " +
                                table.name + " without \u201c" + schema + ".\u201d. Nothing was written."));
  }
  // MySQL has returned by now, so this concerns the other engines. Without --create a name such as
  // sales.orders goes through with its schema.
  if (create) {
    return fail(AppError::query("--create makes the new table where the connection makes tables, so it can't make " +
                                schema + "." + table.name + ": name the table without \u201c" + schema +
                                ".\u201d, or make it first and import without --create. Nothing was written."));
  }
  return table;
}

// Goes from cheap checks to costly ones: the file and its read options, then the connection and
// its refusals, then the preview, the column mapping, the audit record and the load. Keep the
// refusals ahead of run_import_job, as their messages promise that nothing was written.
Result<std::string> cli_import(TaskRuntime& runtime, const CliOptions& options, const CliConsole& console,
                               const CancelToken& cancel, const CliSetupFor& setup, std::shared_ptr<void>& keep) {
  const std::filesystem::path file = options.file.value_or(std::filesystem::path());
  std::error_code error;
  // The error_code overload doesn't throw: a missing path, a folder and a path that can't be
  // examined all get this same answer.
  if (!std::filesystem::is_regular_file(file, error)) return fail(AppError::query(file.string() + " isn't a file"));
  auto read = cli_read_options(options, file);
  if (!read) return fail(std::move(read).error());
  auto connection = cli_connect(options, console, setup, keep);
  if (!connection) return fail(std::move(connection).error());
  const ConnectionConfig& config = (*connection)->config;
  SqlDriver* driver = (*connection)->opened.connection.sql();
  if (driver == nullptr) return fail(redis_refusal(config));
  // Tested before the production rule, so --yes-production doesn't open a read-only connection.
  if (config.read_only) return fail(AppError::query(std::string(kReadOnlyRefusal)));
  if (config.is_production && !options.yes_production) {
    return fail(AppError::query(std::string(kProductionPrefix) + " (" + config.name +
                                "): add --yes-production to import into it. Nothing was written."));
  }
  auto table = import_target_name(parse_table_name(options.table.value_or(std::string())), options.create,
                                  driver->engine(), config);
  if (!table) return fail(std::move(table).error());
  const SqlEngine engine = driver->engine();
  auto preview = preview_on_pool(runtime, file, *read, engine);
  if (!preview) return fail(file_read_error(std::move(preview).error(), file));
  // Without columns there is nothing to map or to create a table from.
  if (preview->columns.empty()) return fail(empty_file_error(file));
  if (preview->encoding_note) console.print_note("note: " + *preview->encoding_note);

  ImportRequest request;
  request.table = *table;
  request.read = *read;
  request.mode = options.mode;
  request.keys = options.keys;
  // Giving a reject file is what selects the reject policy; without one the policy is abort.
  request.on_error = options.reject_file ? ImportErrorPolicy::reject : ImportErrorPolicy::abort;
  // The mapping has three sources: a new table takes the preview's columns as they are, a file
  // with a header is matched by name, and one without is matched by position. Creation is tested
  // first, so it uses the preview's names with or without a header.
  if (options.create) {
    NewTable created{table->name, {}};
    for (std::size_t at = 0; at < preview->columns.size(); ++at) {
      const InferredColumn& column = preview->columns[at];
      // A type already chosen by the preview wins; otherwise the inferred one is translated for
      // this engine. New columns accept nulls and none is a primary key.
      created.columns.push_back(
          ColumnDef{.name = column.name,
                    .data_type = column.sql_type.value_or(translate_column_type(column.inferred, engine)),
                    .nullable = true,
                    .is_pk = false});
      request.mapping.push_back(ColumnMap{at, column.name});
    }
    request.create = std::move(created);
    for (const std::string& note : preview->create_notes) console.print_note("note: " + note);
  } else if (!options.no_header) {
    // Kept in file order, because a mapping refers to a file column by its index.
    std::vector<std::string> names;
    for (const InferredColumn& column : preview->columns) names.push_back(column.name);
    auto mapping = map_import_columns(*driver, *table, names);
    if (!mapping) return fail(std::move(mapping).error());
    request.mapping = std::move(*mapping);
  } else {
    auto mapping = positional_mapping(*driver, *table, preview->columns.size());
    if (!mapping) return fail(std::move(mapping).error());
    request.mapping = std::move(*mapping);
  }

  // Passed to the load by reference, so it is held here until the load has returned and its
  // progress is flushed.
  const std::shared_ptr<JobContext> job = console.make_cli_job(cancel);
  AuditEvent event = new_audit_event(AuditActor::cli(), config, "cli_import", import_audit_class(options));
  // Uses the name after import_target_name, so a MySQL schema equal to the connection's database
  // no longer shows.
  const std::string target = table->schema ? *table->schema + "." + table->name : table->name;
  event.detail = "file " + (file.has_filename() ? file.filename().string() : std::string()) + " \u2192 " + target +
                 " (" + mode_word(options.mode) + ")";
  // Has to succeed before the load starts; otherwise rows could be written with no record of them.
  auto pending = audit_before((*connection)->audit_log, std::move(event));
  if (!pending) return fail(std::move(pending).error());

  auto outcome =
      run_import_job(runtime, options.reject_file, *driver, file, request, *job, config.read_only, config.is_production,
                     options.yes_production, created_table_notes((*connection)->data_dir, config.id));
  // The recorded count is of inserted rows only; rejected ones aren't in it, and a failed import
  // has no count. It reads `outcome` before the next line moves the error out.
  finish_audit_record(std::move(*pending), outcome,
                      outcome ? std::optional<std::uint64_t>(outcome->load.inserted) : std::nullopt);
  if (!outcome) return fail(std::move(outcome).error());
  job->flush_progress();
  const BulkImportResult& load = outcome->load;
  // The table name and the time come from the outcome, so unlike the export's figure the seconds
  // are those the load reported itself.
  std::string summary = "Imported " + format_count(load.inserted) + " rows into " + outcome->table +
                        (outcome->created ? " (created)" : "") + " via " + load.method + " in " +
                        format_seconds(load.elapsed_ms) + " s";
  if (load.rejected != 0) {
    summary += "; " + format_count(load.rejected) + " rejected \u2192 " + load.reject_file.value_or("the reject file");
  }
  for (const std::string& warning : load.warnings) console.print_note("note: " + warning);
  return summary;
}

}  // namespace

// Compares every id before any name, so a connection named like another one's id can't take its
// place. Ids must match exactly; names ignore ASCII case.
Result<ConnectionConfig> find_cli_connection(const std::vector<ConnectionConfig>& connections,
                                             std::string_view wanted) {
  const std::string_view key = trim_unicode_white_space(wanted);
  for (const ConnectionConfig& config : connections) {
    if (config.id == key) return config;
  }
  // Pointers into the caller's list, which avoid copying configurations; only a single match is
  // copied, on return.
  std::vector<const ConnectionConfig*> named;
  for (const ConnectionConfig& config : connections) {
    if (equals_ignoring_ascii_case(config.name, key)) named.push_back(&config);
  }
  if (named.size() == 1) return *named.front();
  // An ambiguous name is refused rather than settled by order. With "Shop" and "shop" saved,
  // asking for SHOP finds two and the message lists both ids.
  if (named.size() > 1) {
    std::vector<std::string> ids;
    for (const ConnectionConfig* config : named) ids.push_back(config->id);
    return fail(AppError::query(fmt::format("{} connections are named {}: use the id instead ({})", named.size(),
                                            escaped_quoted_text(key), join_texts(ids, ", "))));
  }
  // Told apart from an unknown name, whose message would otherwise end in an empty list.
  if (connections.empty()) {
    return fail(AppError::query("no connections are saved yet \u2014 add one in the Pelmar app first"));
  }
  std::vector<std::string> names;
  for (const ConnectionConfig& config : connections) names.push_back(config.name);
  return fail(
      AppError::query("unknown connection " + escaped_quoted_text(key) + ". Saved: " + join_texts(names, ", ")));
}

// Prints exactly one outcome or error and returns the matching status. The order of the tests
// matters: cancellation, then the production refusal, then everything else.
int cli_outcome_status(const Result<std::string>& outcome, const CliConsole& console) {
  if (outcome) {
    console.print_outcome(*outcome);
    return 0;
  }
  const AppError& error = outcome.error();
  // Only the message is printed, without the error's detail.
  if (is_cancellation(error)) {
    console.print_error(error.message);
    return 130;
  }
  // Recognised by its text, as the error carries no separate mark for it here: "This is a
  // PRODUCTION connection (shop): …" gives 3.
  if (error.message.starts_with(kProductionPrefix)) {
    console.print_error(error.message);
    return 3;
  }
  std::string text = error.message;
  // The detail goes on an indented second line, and an empty one adds nothing.
  if (error.detail && !error.detail->empty()) text += "\n  " + *error.detail;
  console.print_error(text);
  return 1;
}

int start_cli_run(TaskRuntime& runtime, const CliOptions& options, const CliConsole& console, const CliSetupFor& setup,
                  std::shared_ptr<void>& keep) {
  // The watcher and the command each get this token, and cancelling relies on a trigger through
  // one being seen through the other.
  CancelToken cancel;
  // Created before the command so that Ctrl-C is watched from the connecting step on; it stops
  // listening when this function returns, after the outcome is printed.
  const CliCtrlC watcher(console, cancel);
  const Result<std::string> outcome = options.command == CliCommand::import_rows
                                          ? cli_import(runtime, options, console, cancel, setup, keep)
                                          : cli_export(runtime, options, console, cancel, setup, keep);
  return cli_outcome_status(outcome, console);
}

}  // namespace pelmar

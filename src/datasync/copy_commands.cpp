/*
 * Copies rows from one SQL connection to another as a pair of window commands. copy_plan only
 * reads: it proposes a name and column types for a new target table, with notes on values that may
 * not fit. copy_start passes the target's write guards, opens an audit record and runs copy_job as
 * a window job. Both reach their drivers through prepare_copy_connections, so a source query is
 * checked and a read-only source gated before rows are read. copy_job settles the target table,
 * then passes whole rows between like engines or feeds converted cells to the bulk loader,
 * dropping what it created when a later step fails.
 */
#include "datasync/copy_commands.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "commands/command_guards.hpp"
#include "commands/dump_table_kinds.hpp"
#include "commands/export_run.hpp"
#include "conn_io/connection_store.hpp"
#include "datasync/copy_rows.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/task_runtime.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/copy_out.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/bulk/pass_mysql_rows.hpp"
#include "impexp/bulk/pass_rows.hpp"
#include "impexp/wizard/import_job.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/run_job.hpp"
#include "records/compare_records.hpp"
#include "records/table_structure.hpp"
#include "sql_text/comparable_text.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"
#include "typemap/type_mapping.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {

namespace {

// A SQLite column declared without a type keeps each value's storage class;
// the text column it becomes takes its numbers as text.
void note_untyped_column(SqlEngine source, std::string_view source_type, TypeMapping& mapped) {
  // The note is added only when the mapping has none yet, so a more specific one isn't followed by
  // this general one. A declared type, even an odd one, leaves the column alone.
  if (source != SqlEngine::sqlite || !trim_unicode_white_space(source_type).empty() || !mapped.notes.empty()) return;
  // Compares the mapped type as a whole: "TEXT" gets the note, a type with a length or another
  // name doesn't.
  if (ascii_lowered(mapped.type_text) != "text") return;
  mapped.notes.push_back("declared without a type: created as " + mapped.type_text +
                         ", which takes its numbers as text (choose another type to keep them numbers)");
}

// What a source's type holds that the target's doesn't: PostgreSQL's doubles
// NaN and the infinities (SQLite's the infinities), its dates and timestamps
// the infinities and years before 1 AD and past 9999, none of which MariaDB
// holds; MariaDB's dates zero days and months, which PostgreSQL and SQL
// Server don't hold. The server refuses a row holding one, in words that need
// not name the column, so the plan says it before the copy runs.
std::optional<std::pair<std::string_view, std::string_view>> values_target_refuses(SqlEngine source, SqlEngine target,
                                                                                   const TypeFamily& family) {
  // The checks go by normalized type family, not by type name, so aliases of one type get the same
  // answer. The pair is what the source can hold and the name of the target that refuses it.
  const bool real = std::holds_alternative<family::Float32>(family) || std::holds_alternative<family::Float64>(family);
  const bool temporal = std::holds_alternative<family::Date>(family) ||
                        std::holds_alternative<family::DateTime>(family) ||
                        std::holds_alternative<family::DateTimeTz>(family);
  if (target == SqlEngine::mysql) {
    if (real && source == SqlEngine::postgres) return std::pair{"NaN and infinities", "MariaDB"};
    if (real && source == SqlEngine::sqlite) return std::pair{"infinities", "MariaDB"};
    if (temporal && source == SqlEngine::postgres) return std::pair{"infinities and years BC or past 9999", "MariaDB"};
  }
  // A copy from MySQL to MySQL falls through both blocks to nullopt: zero dates are named only for
  // the two targets below.
  if (source == SqlEngine::mysql && temporal) {
    constexpr std::string_view zero_dates = "zero dates, months or days (0000-00-00, 2024-00-15)";
    if (target == SqlEngine::postgres) return std::pair{zero_dates, "PostgreSQL"};
    if (target == SqlEngine::mssql) return std::pair{zero_dates, "SQL Server"};
  }
  return std::nullopt;
}

// Turns the refused pair into a note on the column's mapping. A MariaDB date going to PostgreSQL
// reads "date holds zero dates, months or days (0000-00-00, 2024-00-15), which PostgreSQL can't
// hold: a row holding one is refused". The note warns and stops nothing: the plan is still
// returned.
void note_values_target_refuses(SqlEngine source, SqlEngine target, std::string_view source_type, TypeMapping& mapped) {
  const auto refused = values_target_refuses(source, target, normalize_column_type(source_type, source));
  if (!refused) return;
  mapped.notes.push_back(fmt::format("{} holds {}, which {} can't hold: a row holding one is refused",
                                     trim_unicode_white_space(source_type), refused->first, refused->second));
}

// Both ends of a copy. The raw driver pointers are reached through the handles, so keep the whole
// struct for as long as either driver is used. prepare_copy_connections returns it only with both
// pointers set.
struct CopyDrivers {
  ConnectionRegistry::Handle source_handle;
  ConnectionRegistry::Handle target_handle;
  SqlDriver* source = nullptr;
  SqlDriver* target = nullptr;
};

// Planning the source's read (its count, its columns, its rows) runs what its tables' indexes, constraints and
// policies hold: on a read-only connection it goes through the read gate before anything of it is read.
Result<void> confirm_source_read_stays_inside(TaskRuntime& runtime, ConnectionStore& store,
                                              const std::string& source_id, SqlDriver& driver,
                                              const CopySource& source) {
  auto saved = read_saved_profile(store, source_id);
  if (!saved) return fail(std::move(saved).error());
  if (!*saved || !(*saved)->read_only) return {};
  // The gate is given the very statement and values the copy would read with, built by the same
  // call that copy_plan and copy_job use, so what is checked and what is run don't drift apart.
  auto read = copy_source_statement(driver, source);
  if (!read) return fail(std::move(read).error());
  return ensure_read_stays_inside(runtime, **saved, driver, read->sql, read->values);
}

// The read-only gate of the source comes with the connections, so no path that reads the source goes around it.
Result<CopyDrivers> prepare_copy_connections(TaskRuntime& runtime, ConnectionStore& store,
                                             const ConnectionRegistry& registry, const CallingWindow& window,
                                             const std::string& source_id, const std::string& target_id,
                                             const CopySource& source) {
  // A query typed by the user goes through the statement guards under the source's own profile
  // before a connection is looked up. Only a failure matters here: the prepared result is dropped,
  // and the statement to run is built later from the same source.
  if (const auto* query = std::get_if<CopySource::Sql>(&source.value)) {
    auto profile = load_connection_profile(store, source_id);
    if (!profile) return fail(std::move(profile).error());
    auto guarded = prepare_statements(*profile, query->sql, query->params);
    if (!guarded) return fail(std::move(guarded).error());
  }
  CopyDrivers drivers;
  // Connections are looked up under a key scoped to the calling window, so the same connection id
  // used from another window is a different entry.
  auto source_connection = get_connection(registry, scoped_key(window, source_id));
  if (!source_connection) return fail(std::move(source_connection).error());
  auto target_connection = get_connection(registry, scoped_key(window, target_id));
  if (!target_connection) return fail(std::move(target_connection).error());
  drivers.source = (*source_connection)->sql();
  drivers.target = (*target_connection)->sql();
  // sql() gives null for a connection that has no SQL driver. Both ends are checked here, so later
  // code dereferences the pointers without asking again.
  if (drivers.source == nullptr || drivers.target == nullptr) return fail(AppError::query(std::string(kCopyNeedsSql)));
  drivers.source_handle = std::move(*source_connection);
  drivers.target_handle = std::move(*target_connection);
  // Comes last because the gate needs the live source driver to build and examine the read. A
  // refusal returns before the caller gets any driver.
  if (auto inside = confirm_source_read_stays_inside(runtime, store, source_id, *drivers.source, source); !inside)
    return fail(std::move(inside).error());
  return drivers;
}

// Unique without regard to ASCII case: "_" and the position are appended
// while the name is taken.
std::vector<std::string> unique_column_names(const std::vector<ColumnBrief>& columns) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (std::size_t index = 0; index < columns.size(); ++index) {
    const std::string position = std::to_string(index + 1);
    // A blank name becomes "column_" and its position counted from 1. The columns "id", "ID" and
    // "" come out as "id", "ID_2" and "column_3".
    std::string name = is_blank(columns[index].name) ? "column_" + position : columns[index].name;
    while (taken.contains(ascii_lowered(name))) name += "_" + position;
    // The set holds lowered names while the result keeps the spelling given. With "a_3", "a", "a"
    // the third column first tries "a_3", finds it taken and ends as "a_3_3"; each try makes the
    // name longer, so the loop ends.
    taken.insert(ascii_lowered(name));
    names.push_back(std::move(name));
  }
  return names;
}

// Builds the preview without writing to the target. A table source gives columns from its
// structure, with keys and a row count; a query source gives only the columns its statement
// reports, with no row count set.
Result<CopyPlan> copy_plan(std::string source_id, CopySource source, std::string target_id, CallingWindow window,
                           AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry,
                           TypemapStore& typemap) {
  auto drivers = prepare_copy_connections(app.runtime(), store, registry, window, source_id, target_id, source);
  if (!drivers) return fail(std::move(drivers).error());
  CopyPlan plan;
  auto path = typemap_path(typemap);
  if (!path) return fail(std::move(path).error());
  // Trouble loading the user's type overrides ends up in plan.warnings and doesn't fail the plan,
  // while failing to find the file's path does.
  const std::vector<TypeOverride> overrides = load_typemap_or_warn(*path, plan.warnings);
  const SqlEngine target_engine = drivers->target->engine();
  const SqlEngine source_engine = drivers->source->engine();
  if (const auto* table = std::get_if<CopySource::Table>(&source.value)) {
    auto shape = drivers->source->table_structure(table->table);
    if (!shape) return fail(std::move(shape).error());
    // A structure without columns is taken as a missing table, so the user gets an error and not
    // an empty plan.
    if (shape->columns.empty()) {
      return fail(AppError::query("table " + table->table.name + " not found (or it has no columns)"));
    }
    // A failed key lookup isn't fatal: the keys are then empty and the is_pk flag from the
    // structure decides alone. Either of the two is enough to make a column part of the key.
    auto primary = drivers->source->primary_key(table->table);
    const std::vector<std::string> keys = primary ? std::move(*primary) : std::vector<std::string>{};
    for (const StructColumn& column : shape->columns) {
      const bool is_pk = column.is_pk || std::ranges::find(keys, column.name) != keys.end();
      TypeMapping mapped = map_column_type(column.data_type, source_engine, target_engine, is_pk, true, overrides);
      // Must run before the next note is added, since it stays silent once the mapping has any
      // note.
      note_untyped_column(source_engine, column.data_type, mapped);
      note_values_target_refuses(source_engine, target_engine, column.data_type, mapped);
      // A key column is never offered as nullable, even when the source reports it so, as SQLite
      // can for a primary key.
      plan.columns.push_back(PreviewColumn{column.name, column.data_type, std::move(mapped.type_text),
                                           column.nullable && !is_pk, is_pk, std::move(mapped.notes)});
    }
    plan.suggested_name = table->table.name;
    plan.rows = count_source_rows(*drivers->source, table->table);
    return plan;
  }
  auto statement = copy_source_statement(*drivers->source, source);
  if (!statement) return fail(std::move(statement).error());
  auto columns = read_statement_columns(app.runtime(), *drivers->source, *statement);
  if (!columns) return fail(std::move(columns).error());
  // A query may return two columns of one name or a column with none, which a table can't have, so
  // names are made unique first. The types below are still read by the same index.
  const std::vector<std::string> names = unique_column_names(*columns);
  for (std::size_t index = 0; index < columns->size(); ++index) {
    const std::string& type = (*columns)[index].data_type;
    TypeMapping mapped = map_column_type(type, source_engine, target_engine, false, false, overrides);
    note_values_target_refuses(source_engine, target_engine, type, mapped);
    // A result set carries no key or null rule here, so each column is planned as nullable and
    // outside the key.
    plan.columns.push_back(
        PreviewColumn{names[index], type, std::move(mapped.type_text), true, false, std::move(mapped.notes)});
  }
  plan.suggested_name = suggest_table_name("copied_rows");
  return plan;
}

// A whole table into the same engine (PostgreSQL or MySQL), every column in
// order, with nothing that needs the rows themselves: its COPY rows may pass
// as they are.
bool may_pass_rows(const SqlDriver& source, SqlEngine target, const CopyRequest& request,
                   const std::vector<std::size_t>& positions) {
  // Raw rows are only readable by the engine that wrote them, and only these two have a pass
  // function in copy_job.
  if (source.engine() != target || (target != SqlEngine::postgres && target != SqlEngine::mysql)) return false;
  if (!std::holds_alternative<CopySource::Table>(request.source.value) || request.mode == ImportMode::upsert)
    return false;
  // Passed rows keep the source's column order, so position i must be i: 0, 1, 2 qualifies, while
  // 1, 0, 2 or 0, 2 sends the copy through the cell by cell path.
  for (std::size_t index = 0; index < positions.size(); ++index) {
    if (positions[index] != index) return false;
  }
  return true;
}

// Picks how a cell is converted from the target column's type and engine. Bytes are tested first,
// so a binary column gets the bytes form on every engine; MySQL's temporal types come next. What
// is left goes as it is to SQLite and is barred from carrying bytes elsewhere.
CopyCellForm cell_form(std::string_view type, SqlEngine target) {
  if (classify_type_name(type) == ColumnKind::Bytes) return CopyCellForm::bytes;
  if (target == SqlEngine::mysql && is_mysql_temporal_type(type)) return CopyCellForm::mysql_temporal;
  return target == SqlEngine::sqlite ? CopyCellForm::as_is : CopyCellForm::no_bytes;
}

// A SQLite table created from a SQLite table keeps its STRICT and WITHOUT
// ROWID: an ANY column of a table without them takes numeric affinity, and
// '0042' would load as 42.
Result<std::string> same_sqlite_table_options(SqlDriver& source, SqlEngine target, const CopyRequest& request) {
  // An empty string means no options to add. That is the answer for a query source, for an
  // existing target table and whenever either end isn't SQLite.
  const auto* table = std::get_if<CopySource::Table>(&request.source.value);
  if (target != SqlEngine::sqlite || source.engine() != SqlEngine::sqlite || !table || !request.create)
    return std::string();
  auto session = source.open_session();
  if (!session) return fail(std::move(session).error());
  return sqlite_table_options(**session, table->table);
}

// A new table is made of the source's columns and key alone. A source the server spreads over partitions, or
// keeps the history of, would become one plain table without a word: the copy refuses to make it.
Result<std::optional<std::string>> table_kind_a_new_table_loses(SqlSession& session, SqlEngine engine,
                                                                const TableInfo& table) {
  // An empty optional means the new table loses nothing of this kind. to_regclass gives NULL for a
  // name it can't find, where a cast to regclass would raise an error, so an unknown table matches
  // no row and passes on to be reported by a later step.
  if (engine == SqlEngine::postgres) {
    auto kind = read_one_value(session, "SELECT relkind::text FROM pg_catalog.pg_class WHERE oid = to_regclass(" +
                                            quote_sql_string(qualify_name(table, &quote_ident_double), engine) + ")");
    if (!kind) return fail(std::move(kind).error());
    if (*kind == "p")
      return std::optional<std::string>("it is partitioned, and the new table would have no partitions");
    return std::optional<std::string>();
  }
  if (engine != SqlEngine::mysql) return std::optional<std::string>();
  // Without a schema the lookup uses the session's current database, the one an unqualified table
  // name would resolve in.
  const std::string schema = table.schema ? quote_sql_string(*table.schema, engine) : std::string("DATABASE()");
  // Type and options come back as one value, such as "BASE TABLE,partitioned". CONCAT is NULL when
  // any part is, so missing options are turned into an empty string to keep the type.
  auto kind = read_one_value(session,
                             "SELECT CONCAT(CAST(table_type AS CHAR), ',', CAST(IFNULL(create_options, '') AS CHAR)) "
                             "FROM information_schema.tables WHERE table_schema = " +
                                 schema + " AND table_name = " + quote_sql_string(table.name, engine));
  if (!kind) return fail(std::move(kind).error());
  if (!*kind) return std::optional<std::string>();
  // The comma closes the type part, so the prefix matches that exact type. It is tested first: a
  // table both versioned and partitioned is refused for its history.
  if ((*kind)->starts_with("SYSTEM VERSIONED,"))
    return std::optional<std::string>(
        "it is system-versioned, and the new table would keep neither its history nor its versioning");
  if (ascii_lowered(**kind).find("partitioned") != std::string::npos)
    return std::optional<std::string>("it is partitioned, and the new table would have no partitions");
  return std::optional<std::string>();
}

// Runs before the target table is settled, so "Nothing was written" holds for the copy when it
// refuses. A copy into an existing table, or from a query, passes without opening a session.
Result<void> refuse_new_table_unlike_source(SqlDriver& source, const CopyRequest& request) {
  const auto* table = std::get_if<CopySource::Table>(&request.source.value);
  if (!request.create || !table) return {};
  auto session = source.open_session();
  if (!session) return fail(std::move(session).error());
  auto lost = table_kind_a_new_table_loses(**session, source.engine(), table->table);
  if (!lost) return fail(std::move(lost).error());
  if (!*lost) return {};
  return fail(AppError::query(
      fmt::format("The copy can't make a new table of \u201c{}\u201d: {}. Nothing was written. Create the table as "
                  "you want it first, then copy into it.",
                  table->table.name, **lost)));
}

// Gives the word for the audit summary. The switch has no default, so compilers that warn about
// unhandled enumerators can point here when a mode is added; insert shares the final return.
std::string mode_name(ImportMode mode) {
  switch (mode) {
    case ImportMode::upsert: return "Upsert";
    case ImportMode::truncate: return "Truncate";
    case ImportMode::insert: break;
  }
  return "Insert";
}

Result<TableLoadResult> copy_start(std::string job_id, std::string source_id, std::string target_id,
                                   CopyRequest request, bool confirm_production, CallingWindow window, AppHandle& app,
                                   ConnectionStore& store, ConnectionRegistry& registry, JobRegistry& jobs) {
  auto saved = read_saved_profile(store, target_id);
  if (!saved) return fail(std::move(saved).error());
  // The target's guards all come before any connection is used: the profile must be writable and
  // known, and a production target needs confirm_production. They read the saved profile, so what
  // the caller claims about the connection counts for nothing.
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return fail(std::move(writable).error());
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  if (auto refused = import_write_refusal((*profile)->read_only, (*profile)->is_production, confirm_production)) {
    return fail(std::move(*refused));
  }
  if (!is_valid_job_id(job_id)) return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  auto drivers = prepare_copy_connections(app.runtime(), store, registry, window, source_id, target_id, request.source);
  if (!drivers) return fail(std::move(drivers).error());
  auto source_profile = read_saved_profile(store, source_id);
  if (!source_profile) return fail(std::move(source_profile).error());
  const std::string source_name = *source_profile ? (*source_profile)->name : std::string();
  const std::string& target_name = (*profile)->name;
  const auto* source_table = std::get_if<CopySource::Table>(&request.source.value);
  const std::string source_label = source_table ? source_table->table.name : "query result";
  // The new table's name wins when both are given. Label, summary and audit class are all worked
  // out here because request is moved into the job below and must not be read after that.
  const std::string table_name = request.create ? request.create->name : request.table ? request.table->name : "";
  const std::string label =
      "Copy " + source_label + " (" + source_name + ") \u2192 " + table_name + " (" + target_name + ")";
  const std::string summary =
      "copy " + source_label + " from " + source_name + " \u2192 " + table_name + " (" + mode_name(request.mode) + ")";
  // Creating a table outranks truncating: a copy that creates its table is recorded as ddl
  // whatever its mode, and only a truncate of an existing table is recorded as a delete.
  const AuditClass audit_class = request.create                         ? AuditClass::ddl
                                 : request.mode == ImportMode::truncate ? AuditClass::delete_
                                                                        : AuditClass::write;
  std::optional<std::string> statement;
  if (const auto* query = std::get_if<CopySource::Sql>(&request.source.value)) statement = query->sql;
  // The audit record is opened before the job starts, and the copy doesn't run if that fails, so
  // no row is written without a record of the attempt.
  auto pending =
      audit_action(**profile, app.states(), "copy_start", audit_class, statement, summary, AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());
  // The lambda borrows drivers, request and other locals by reference, so the job body must finish
  // before this call returns.
  Result<TableLoadResult> outcome =
      run_window_job(app.shell(), jobs, window, job_id, "copy", label,
                     [&](const std::shared_ptr<JobContext>& context) -> Result<TableLoadResult> {
                       return copy_job(app.runtime(), *drivers->source, *drivers->target, std::move(request), *context,
                                       CopyRowsWay::pass_where_same,
                                       created_table_notes(store.connections_file().parent_path(), target_id));
                     });
  // Reached on success and failure alike, so each opened record is closed. The inserted count is
  // given only for a copy that succeeded.
  finish_audit_record(std::move(*pending), outcome,
                      outcome ? std::optional<std::uint64_t>(outcome->load.inserted) : std::nullopt);
  return outcome;
}

}  // namespace

// Does the copy itself, free of windows and audit. Until the target is settled an error returns
// directly; after that it goes through dropped, so a table made for this copy doesn't outlive its
// failure.
Result<TableLoadResult> copy_job(TaskRuntime& runtime, SqlDriver& source, SqlDriver& target, CopyRequest request,
                                 JobContext& job, CopyRowsWay way, const std::optional<CreatedTableNotes>& notes) {
  // Must precede the sweep, which may drop tables on the target. The sweep's own result is
  // ignored: old leftovers don't stop a new copy.
  if (auto read_only = target.read_only_error()) return fail(std::move(*read_only));
  const SqlEngine engine = target.engine();
  // What a killed import or copy into this connection left, now that writing is allowed.
  if (notes) (void)sweep_created_tables(*notes, target);
  if (request.mapping.empty()) return fail(AppError::query("map at least one column"));
  auto statement = copy_source_statement(source, request.source);
  if (!statement) return fail(std::move(statement).error());
  job.set_phase("preparing");
  // The count scans the whole source: it runs beside the copy, which waits
  // for it before it returns.
  struct Counting {
    std::future<Result<void>> task;
    ~Counting() {
      // The counting task borrows source and job, so leaving this function while it runs would
      // leave it with dangling references. The destructor covers every early return. For a query
      // source no task is started and the future is invalid, which must not be waited on.
      if (task.valid()) task.wait();
    }
  } counting;
  if (const auto* table = std::get_if<CopySource::Table>(&request.source.value)) {
    // The table is captured by value, so the task doesn't depend on request, which this thread
    // goes on to change.
    counting.task = runtime.spawn_blocking(
        [&source, &job, counted = table->table] { job.set_total_rows(count_source_rows(source, counted)); });
  }
  if (!request.create && !request.table) return fail(AppError::query("choose the target table"));
  // Trimmed before the table is settled, so spaces around the typed name don't become part of the
  // created table's name.
  if (request.create) request.create->name = std::string(trim_unicode_white_space(request.create->name));
  if (auto refused = refuse_new_table_unlike_source(source, request); !refused) return fail(std::move(refused).error());
  auto table_options = same_sqlite_table_options(source, engine, request);
  if (!table_options) return fail(std::move(table_options).error());
  // From here on the target may hold a table that wasn't there before. Its options and the refusal
  // above are worked out first because both can still fail with nothing created.
  auto settled = settle_target_table(target, request.table, request.create, engine, job, notes, *table_options);
  if (!settled) return fail(std::move(settled).error());
  const TableInfo table = settled->table;
  const bool created = settled->created;
  const std::optional<std::filesystem::path> note = settled->note;
  const auto dropped = [&](AppError error) {
    return drop_created_table(std::move(error), target, table, created, engine, note);
  };

  std::vector<std::string> names;
  std::vector<std::size_t> positions;
  // A mapping of id from source column 2 and name from column 0 gives names {id, name} and
  // positions {2, 0}. Forms are built from the load plan in turn, so index i must mean the same
  // target column in all three.
  for (const ColumnMap& map : request.mapping) {
    names.push_back(map.target);
    positions.push_back(map.source);
  }
  auto plan = plan_bulk_load(target, names, table);
  if (!plan) return fail(dropped(std::move(plan).error()));
  std::vector<CopyCellForm> forms;
  for (const TargetColumn& column : plan->mapped) {
    forms.push_back(cell_form(column.type, engine));
  }
  const ImportLoadOptions options{
      request.keys, std::nullopt, kCopyBatchRows, kRefusedRowLimit, ImportErrorPolicy::abort, request.mode, true};
  auto load_session = target.open_session();
  if (!load_session) return fail(dropped(std::move(load_session).error()));
  auto read_session = source.open_session();
  if (!read_session) return fail(dropped(std::move(read_session).error()));
  // A blob in a SQLite column not declared BLOB must not come as its base64 text: SQLite keeps it a blob, another
  // engine's column that takes no bytes refuses it.
  (*read_session)->mark_untyped_blobs();
  // The target takes the source's values, never the window's stand-ins for them.
  (*read_session)->read_exact_values();
  // A document goes on as its text: a parsed one would lose a string document's quotes, digits past a double's and
  // a repeated key, and one the parser refuses would go as bytes.
  (*read_session)->keep_json_text();
  // The source is read inside one transaction of its own, worded for its engine. When begin fails
  // the session is handed off for rollback, since its state is no longer known.
  const TransactionWords words = transaction_words(source.engine());
  if (auto begun = run_for_effect(**read_session, words.begin); !begun) {
    spawn_rollback(runtime, std::move(*read_session), std::nullopt);
    return fail(dropped(std::move(begun).error()));
  }
  // The pass has three outcomes: an error, a finished load, or an empty optional when it didn't
  // take the rows. The last falls through to the cell by cell path with the same two sessions, the
  // read transaction still open.
  if (way == CopyRowsWay::pass_where_same && may_pass_rows(source, engine, request, positions)) {
    const TableInfo& read = std::get<CopySource::Table>(request.source.value).table;
    auto passed =
        engine == SqlEngine::mysql
            ? pass_mysql_rows(**read_session, CopyOutRequest{read.schema, read.name, {}, {}, CopyOutFormat::text},
                              **load_session, *plan, request.mode, job)
            : pass_copy_rows(**read_session, CopyOutRequest{read.schema, read.name, {}, {}, CopyOutFormat::binary},
                             **load_session, *plan, request.mode, job);
    if (!passed || *passed) {
      // The read transaction is ended whether the pass failed or finished. A failure to end it
      // doesn't change the outcome, as the source was only read.
      if (auto ended = run_for_effect(**read_session, words.end); !ended)
        spawn_rollback(runtime, std::move(*read_session), std::nullopt);
      if (!passed) return fail(dropped(std::move(passed).error()));
      clear_created_table_note(note);
      return TableLoadResult{std::move(**passed), table.name, created};
    }
  }
  // The reader takes over the session and the words that end its transaction, so nothing below may
  // touch read_session, statement, positions or forms. Rows reach the loader through the feed, and
  // the job's cancel token lets the reader stop early.
  FeedReceiver feed = read_copy_source(runtime, std::move(*read_session), std::move(*statement), std::string(words.end),
                                       std::move(positions), std::move(forms), job.cancel_token());
  auto loaded = bulk_load(**load_session, *plan, options, std::move(feed), job, engine);
  if (!loaded) {
    // The load session is given up for rollback before the drop, as a transaction still open on
    // the table can hold up its DROP.
    spawn_rollback(runtime, std::move(*load_session), std::nullopt);
    return fail(dropped(std::move(loaded).error()));
  }
  // The load succeeded and the table is to stay, so the note made for it is cleared and a later
  // sweep finds nothing of this copy to undo.
  clear_created_table_note(note);
  return TableLoadResult{std::move(*loaded), table.name, created};
}

// Makes a lower-case name of ASCII letters, digits and underscores. "Orders 2024!" becomes
// "orders_2024_" and then "orders_2024".
std::string suggest_table_name(std::string_view text) {
  std::string name;
  for (const char32_t scalar : utf8_scalars(text)) {
    // The range test must come before the casts: U+0141 cut down to a char would be 0x41 and pass
    // as the letter A. Each other character gives one underscore, whatever its length in UTF-8.
    if (scalar < 0x80 && (is_ascii_letter(static_cast<char>(scalar)) || is_ascii_digit(static_cast<char>(scalar)))) {
      name.push_back(ascii_lower(static_cast<char>(scalar)));
    } else {
      name.push_back('_');
    }
  }
  // Outer underscores go and inner ones stay. Text with no letter or digit leaves only
  // underscores, so find_first_not_of gives npos and the name is emptied before substr could be
  // called with it.
  const auto first = name.find_first_not_of('_');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
  // A name that starts with a digit would need quoting in SQL, so "2024" becomes "copied_2024". An
  // empty name ends as "copied_".
  if (name.empty() || is_ascii_digit(name.front())) name = "copied_" + name;
  return name;
}

std::vector<CommandSpec> copy_commands() {
  using namespace command;
  // The argument entries stand in the order of each handler's parameters, so a parameter added or
  // moved there must be matched here. The quoted names are what callers send, and changing one
  // breaks them.
  return {
      task("copy_plan", &copy_plan, arg<std::string>("sourceId"), arg<CopySource>("source"),
           arg<std::string>("targetId"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry"), state<TypemapStore>("typemap")),
      task("copy_start", &copy_start, arg<std::string>("jobId"), arg<std::string>("sourceId"),
           arg<std::string>("targetId"), arg<CopyRequest>("request"), arg<bool>("confirmProduction"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<JobRegistry>("jobs")),
  };
}

}  // namespace pelmar

/*
 * Runs an import from the write checks to the committed load, and holds the steps its callers
 * share. run_import_job opens the file on the blocking pool, checks the mapping, settles the
 * target table, plans the load, and then moves the row source into a feed that bulk_load drains on
 * its own session. A new table is made either inside the load's transaction or beforehand, and
 * only in the second case does a failure have to go through drop_created_table.
 * import_file_into_table is a shorter way in that derives the mapping from the file's header.
 */
#include "impexp/wizard/import_job.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "ddl/ddl.hpp"
#include "ddl/ddl_op.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/bulk/import_values.hpp"
#include "impexp/read/row_source.hpp"
#include "jobs/job_context.hpp"
#include "records/catalog_details.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/value_forms.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The work's answer from the blocking pool; a task that ended abnormally
// gives its own text as an internal error.
template <class T, class Work>
Result<T> on_pool(TaskRuntime& runtime, Work work) {
  // The slot is owned by both the closure and this function, so it lives as long as either needs
  // it. It is optional because the task may end without filling it.
  auto answer = std::make_shared<std::optional<Result<T>>>();
  auto task = runtime.spawn_blocking([answer, work = std::move(work)] { answer->emplace(work()); });
  // Waits for the task, so the answer is read only after the work has finished writing it.
  Result<void> ran = task.get();
  if (!ran) return fail(AppError::internal(ran.error().message));
  if (!answer->has_value()) return fail(AppError::internal("the file work ended without an answer"));
  return std::move(**answer);
}

Result<std::unique_ptr<RowSource>> open_on_pool(TaskRuntime& runtime, const std::filesystem::path& path,
                                                const ReadOptions& options) {
  // Path and options are captured by value, so the task holds no reference to the caller's
  // arguments.
  return on_pool<std::unique_ptr<RowSource>>(runtime, [path, options] { return read_import_rows(path, options); });
}

}  // namespace

Result<ImportOutcome> import_file_into_table(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table,
                                             const std::filesystem::path& path, const ReadOptions& options,
                                             JobContext& tracker, bool read_only, bool production,
                                             bool confirm_production) {
  // Asked before the file is touched, so a refused import doesn't read the header first;
  // run_import_job asks again for callers that come to it directly.
  if (auto refused = import_write_refusal(read_only, production, confirm_production)) return fail(std::move(*refused));
  auto header =
      on_pool<std::vector<std::string>>(runtime, [path, options] { return read_import_header(path, options); });
  if (!header) return fail(std::move(header).error());
  auto mapping = map_import_columns(driver, table, *header);
  if (!mapping) return fail(std::move(mapping).error());
  ImportRequest request;
  request.table = table;
  request.read = options;
  request.mapping = std::move(*mapping);
  // No reject file and no notes are passed: the request has no table to create, so there is
  // nothing a note could name.
  return run_import_job(runtime, std::nullopt, driver, path, request, tracker, read_only, production,
                        confirm_production);
}

// Read-only is tested first, and a confirmation doesn't lift it: read_only with confirm_production
// set is still refused.
std::optional<AppError> import_write_refusal(bool read_only, bool production, bool confirm_production) {
  if (read_only) return read_only_refusal();
  if (production && !confirm_production) return AppError::query(std::string(kImportProductionRefusal));
  return std::nullopt;
}

Result<TableInfo> require_target_table(const std::optional<TableInfo>& table) {
  if (!table) return fail(AppError::query("choose the table to import into"));
  return *table;
}

// Hands the given error back so that callers can wrap their failure in one expression. With
// `created` false it touches nothing, which lets the same call serve imports into existing tables.
// When the DROP fails, the note stays on disk, and a later sweep can try again once this process
// is gone.
AppError drop_created_table(AppError error, SqlDriver& driver, const TableInfo& table, bool created, SqlEngine engine,
                            const std::optional<std::filesystem::path>& note) {
  if (!created) return error;
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  if (auto dropped = driver.execute("DROP TABLE " + qualify_name(table, quote)); !dropped) {
    error.detail = fmt::format("The new table {} was created but couldn't be dropped again.", table.name);
    return error;
  }
  clear_created_table_note(note);
  return error;
}

// Opens a row source just for its column names; the source is destroyed on return, so the import
// itself opens the file afresh.
Result<std::vector<std::string>> read_import_header(const std::filesystem::path& path, const ReadOptions& options) {
  auto source = read_import_rows(path, options);
  if (!source) return fail(std::move(source).error());
  return (*source)->columns();
}

// An exact match is sought over the whole table before case is ignored: with columns "id" and
// "ID", a file column "ID" takes the second although the first would match too. Names that match
// nothing are gathered rather than refused one at a time, so a single message lists them together.
Result<std::vector<ColumnMap>> map_import_columns(SqlDriver& driver, const TableInfo& table,
                                                  const std::vector<std::string>& file_columns) {
  auto structure = driver.table_structure(table);
  if (!structure) return fail(std::move(structure).error());
  const auto& columns = structure->columns;
  std::vector<ColumnMap> mapping;
  std::vector<std::string> unmatched;
  for (std::size_t at = 0; at < file_columns.size(); ++at) {
    const std::string& name = file_columns[at];
    auto found = std::find_if(columns.begin(), columns.end(), [&](const StructColumn& c) { return c.name == name; });
    if (found == columns.end()) {
      found = std::find_if(columns.begin(), columns.end(),
                           [&](const StructColumn& c) { return equals_ignoring_ascii_case(c.name, name); });
    }
    if (found == columns.end()) {
      unmatched.push_back(escaped_quoted_text(name));
    } else {
      // `at` is the column's position in the file, counted from 0.
      mapping.push_back(ColumnMap{at, found->name});
    }
  }
  if (!unmatched.empty()) {
    return fail(AppError::query(fmt::format("{} has no column{} {} (from the file)", table.name,
                                            unmatched.size() == 1 ? "" : "s", join_texts(unmatched, ", "))));
  }
  // Reached only when the file has no columns, since an unmatched name has already returned above.
  if (mapping.empty()) {
    return fail(AppError::query(fmt::format("none of the file's columns match a column of {}", table.name)));
  }
  return mapping;
}

AppError empty_file_error(const std::filesystem::path& path) {
  return AppError::query(fmt::format("{} is empty: it has no columns to import", path.filename().string()));
}

AppError file_read_error(AppError error, const std::filesystem::path& path) {
  error.message = fmt::format("{}: {}", path.filename().string(), error.message);
  return error;
}

namespace {

// SQLite, MySQL and SQL Server take column names that differ only in letter
// case for one name: the CREATE would fail, or the second column be lost.
std::optional<AppError> names_one_by_case(const std::vector<ColumnDef>& columns, SqlEngine engine) {
  // PostgreSQL keeps quoted names that differ in case apart, so "Id" beside "id" is allowed there.
  if (engine == SqlEngine::postgres) return std::nullopt;
  for (std::size_t at = 0; at < columns.size(); ++at) {
    // Each column is compared with those before it, so for a, B, b the message names B and then b,
    // in the file's order.
    for (std::size_t before = 0; before < at; ++before) {
      if (!equals_ignoring_ascii_case(columns[before].name, columns[at].name)) continue;
      return AppError::query(fmt::format(
          "the file's columns {} and {} differ only in letter case, which this database takes for one name: rename "
          "one of them in the file",
          escaped_quoted_text(columns[before].name), escaped_quoted_text(columns[at].name)));
    }
  }
  return std::nullopt;
}

// The file's columns that load into a json column, by position.
std::vector<bool> document_columns(const LoadPlan& plan, const std::vector<std::size_t>& indices, std::size_t width) {
  std::vector<bool> documents(width, false);
  for (std::size_t i = 0; i < indices.size() && i < plan.mapped.size(); ++i) {
    if (is_json_document_type(plan.mapped[i].type)) documents[indices[i]] = true;
  }
  return documents;
}

}  // namespace

// Only builds text and sends nothing, so a definition that is refused here leaves the database
// untouched. The statement is rendered last, after the op's text, the name, the engine's support
// and the column names have passed.
Result<std::string> create_table_statement(const NewTable& create, SqlEngine engine) {
  const std::string& name = create.name;
  DdlOp op{DdlOp::CreateTable{name, create.columns}};
  if (auto checked = check_ddl_op_text(op); !checked) return fail(std::move(checked).error());
  if (is_blank(name)) return fail(AppError::query("name the new table"));
  if (auto unsupported = check_ddl_op_support(op, engine)) return fail(AppError::query(std::move(*unsupported)));
  if (auto clash = names_one_by_case(create.columns, engine)) return fail(std::move(*clash));
  // A MySQL table takes the database's character set otherwise, which may not hold the rows' text.
  const std::string charset = engine == SqlEngine::mysql ? " DEFAULT CHARSET=utf8mb4" : "";
  return render_ddl(op, engine) + charset;
}

Result<SettledTable> settle_target_table(SqlDriver& driver, const std::optional<TableInfo>& table,
                                         const std::optional<NewTable>& create, SqlEngine engine, JobContext& tracker,
                                         const std::optional<CreatedTableNotes>& notes,
                                         std::string_view table_options) {
  // An existing table comes back with `created` false and no note, so a later failure of the job
  // can't drop it.
  if (!create) {
    auto existing = require_target_table(table);
    if (!existing) return fail(std::move(existing).error());
    return SettledTable{std::move(*existing), false, std::nullopt};
  }
  auto statement = create_table_statement(*create, engine);
  if (!statement) return fail(std::move(statement).error());
  *statement += table_options;
  // No schema is given, so the CREATE, the load and a later DROP use the same unqualified name.
  TableInfo created{std::nullopt, create->name, TableKind::table};
  tracker.set_phase("creating the table");
  if (auto made = driver.execute(*statement); !made) return fail(std::move(made).error());
  // Noted only once it is ours: a note written before a CREATE that a kill
  // cut short could name someone else's table of that name.
  std::optional<std::filesystem::path> note;
  // A note that can't be written fails the import and drops the table at once; going on would
  // leave a table that no sweep could find after a kill.
  if (notes) {
    auto noted = note_created_table(*notes, created);
    if (!noted) return fail(drop_created_table(std::move(noted).error(), driver, created, true, engine));
    note = std::move(*noted);
  }
  return SettledTable{std::move(created), true, std::move(note)};
}

// MySQL commits implicitly on a CREATE TABLE, so a rollback couldn't take the table back; engines
// not listed here have their table made ahead of the load.
bool creates_in_load_transaction(SqlEngine engine) {
  return engine == SqlEngine::postgres || engine == SqlEngine::sqlite;
}

Result<ImportOutcome> run_import_job(TaskRuntime& runtime, const std::optional<std::filesystem::path>& reject_file,
                                     SqlDriver& driver, const std::filesystem::path& path, const ImportRequest& request,
                                     JobContext& tracker, bool read_only, bool production, bool confirm_production,
                                     const std::optional<CreatedTableNotes>& notes) {
  if (auto refused = import_write_refusal(read_only, production, confirm_production)) return fail(std::move(*refused));
  // The driver can be read-only by itself, whatever the caller's flags say. Both checks come
  // before the sweep, which writes too.
  if (auto refused = driver.read_only_error()) return fail(std::move(*refused));
  const SqlEngine engine = driver.engine();
  if (notes) {
    // What a killed import on this connection left, now that writing is allowed.
    for (const std::string& said : sweep_created_tables(*notes, driver)) {
      const std::string line = "pelmar: " + said + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  tracker.set_phase("opening the file");
  auto opened = open_on_pool(runtime, path, request.read);
  if (!opened) return fail(file_read_error(std::move(opened).error(), path));
  std::unique_ptr<RowSource> source = std::move(*opened);
  // Taken now because the source is moved into the feed further down, while the width is still
  // needed for the checks and the document columns.
  const std::size_t width = source->columns().size();
  if (width == 0) return fail(empty_file_error(path));
  if (request.mapping.empty()) return fail(AppError::query("map at least one column"));
  for (const ColumnMap& map : request.mapping) {
    // Positions count from 0 and the message from 1: with 3 columns, a source of 3 is reported as
    // column 4.
    if (map.source >= width) {
      return fail(
          AppError::query(fmt::format("the file has {} columns; column {} doesn't exist", width, map.source + 1)));
    }
  }
  tracker.set_total_bytes(source->total_bytes());
  tracker.set_total_rows(source->total_rows());

  // Both lists follow the mapping's order, so targets[i] receives file column indices[i]. The plan
  // is made from the targets, and document_columns relies on the two staying in step.
  std::vector<std::string> targets;
  std::vector<std::size_t> indices;
  for (const ColumnMap& map : request.mapping) {
    targets.push_back(map.target);
    indices.push_back(map.source);
  }
  ImportLoadOptions options{request.keys,     reject_file,      kLoadBatchRows,
                            kRefusedRowLimit, request.on_error, request.mode};
  // Where DDL is transactional the new table is made by the load's own transaction, so a failed or killed import
  // leaves none; elsewhere it is made first, noted, and dropped again on every failure.
  const bool create_inside = request.create && creates_in_load_transaction(engine);
  // In the create_inside branch `created` stays false, so the drop_created_table calls below
  // return the error unchanged: the rollback takes the table away, and a DROP would find none.
  TableInfo target;
  bool created = false;
  std::optional<std::filesystem::path> note;
  // A starting value only; both branches below replace it.
  Result<LoadPlan> plan = fail(AppError::internal("no load plan"));
  if (create_inside) {
    auto statement = create_table_statement(*request.create, engine);
    if (!statement) return fail(std::move(statement).error());
    options.create_table = std::move(*statement);
    target = TableInfo{std::nullopt, request.create->name, TableKind::table};
    // The table doesn't exist yet, so the plan comes from the requested column definitions instead
    // of from the driver.
    plan = plan_created_load(target, request.create->columns, targets);
    if (!plan) return fail(std::move(plan).error());
  } else {
    auto settled = settle_target_table(driver, request.table, request.create, engine, tracker, notes);
    if (!settled) return fail(std::move(settled).error());
    target = std::move(settled->table);
    created = settled->created;
    note = std::move(settled->note);
    plan = plan_bulk_load(driver, targets, target);
    if (!plan) return fail(drop_created_table(std::move(plan).error(), driver, target, created, engine, note));
  }
  // Has to be said before the source is moved into the feed, since the readers need to know which
  // columns to keep as text.
  source->keep_document_text(document_columns(*plan, indices, width));
  // Where a load would draw a warning its batches go again as INSERTs, which
  // refuse bad rows as before; a rejecting import inserts throughout.
  options.load_data = engine == SqlEngine::mysql;
  auto session = driver.open_session();
  if (!session) return fail(drop_created_table(std::move(session).error(), driver, target, created, engine, note));
  // The source and the indices are given away here and mustn't be used after this line.
  FeedReceiver feed = run_bulk_blocking(runtime, std::move(source), std::move(indices), options.batch_rows,
                                        tracker.cancel_token(), path.filename().string());
  auto loaded = bulk_load(**session, *plan, options, std::move(feed), tracker, engine);
  if (!loaded) {
    // Released off the error's path: giving a broken connection back may
    // wait on the network.
    std::shared_ptr<SqlSession> held(std::move(*session));
    // The closure shares ownership of the session and the local pointer has been moved into it, so
    // the session is released on a pool thread. The DROP below goes through the driver and doesn't
    // need this session.
    runtime.spawn_blocking([held = std::move(held)]() mutable { held.reset(); });
    return fail(drop_created_table(std::move(loaded).error(), driver, target, created, engine, note));
  }
  // The load is done, so the session is given back first; the note goes next, and from then on no
  // sweep will consider the table.
  session->reset();
  clear_created_table_note(note);
  // A table made inside the load's transaction counts as created too, although `created` is false
  // for it.
  return ImportOutcome{std::move(*loaded), target.name, created || create_inside};
}

}  // namespace pelmar

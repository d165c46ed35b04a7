/*
 * Runs one read statement on its own session and streams the rows into an export file. The query
 * and table entry points check or build the statement, then both hand it to run_export_to_file,
 * which opens the session and its transaction and ties the job's cancel to the server. Inside
 * that, stream_into runs the statement on a blocking task that fills a channel, while the calling
 * thread drains it through a RowConsumer into the writer. Failures are sorted out after the task
 * has ended, and the writer is finished only if there were none.
 */
#include "commands/export_run.hpp"

#include "atomic_file/target_notes.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "commands/browse_commands.hpp"
#include "commands/dump_table_kinds.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/read_tx/watchdog.hpp"
#include "impexp/write/result_filter.hpp"
#include "jobs/job_context.hpp"
#include "params/query_params.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Returns a view into the given text, so that text must outlive the result. The second trim
// removes white space that stood before the semicolons: "SELECT 1 ; " becomes "SELECT 1 ;", then
// "SELECT 1 ", then "SELECT 1". Text of only blanks and semicolons comes out empty, which
// run_query_export refuses.
std::string_view cleaned_statement(std::string_view sql) {
  sql = trim_unicode_white_space(sql);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  return trim_unicode_white_space_end(sql);
}

// What the consumer of the statement's stream saw.
struct Consumed {
  // Counts each result set that arrived, the skipped ones too, so stream_into can tell "no result
  // at all" from "not that many results".
  std::size_t result_sets = 0;
  bool cancelled = false;
  std::optional<AppError> write_error;
};

// Turns the stream's events into calls on the writer. A Columns event decides whether the rows
// after it are wanted, so the order of events matters. It keeps references to the settings and the
// writer, which must both outlive it.
class RowConsumer {
 public:
  RowConsumer(const ExportSettings& settings, ExportWriter& writer) : settings_(settings), writer_(writer) {}

  // Answers false when the stream must stop.
  bool take(ResultEvent& event) {
    if (auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) return take_columns(columns->columns);
    if (auto* rows = std::get_if<ResultEvent::Rows>(&event.value)) return take_rows(rows->rows);
    return true;
  }

  Consumed consumed() const { return consumed_; }

 private:
  bool take_columns(const std::vector<ColumnBrief>& columns) {
    // The index counts from 0 and is taken before the increment: with result_set = 1, the first
    // Columns event gives index 0 and is skipped, the second gives 1 and is chosen.
    const std::size_t index = consumed_.result_sets++;
    chosen_ = index == settings_.result_set;
    if (!chosen_) return true;  // later result sets are drained, not cut off, so the statement still ends well
    positions_ = chosen_positions(settings_.columns, columns);
    std::vector<ColumnBrief> briefs;
    if (positions_) {
      for (const std::size_t position : *positions_) briefs.push_back(columns[position]);
    } else {
      briefs = columns;
    }
    // The writer gets the columns before any row, already in the chosen order; take_rows then
    // projects each row by the same positions, so header and values line up.
    if (auto begun = writer_.begin(briefs); !begun) {
      consumed_.write_error = std::move(begun).error();
      return false;
    }
    return true;
  }

  bool take_rows(const std::vector<ResultRow>& rows) {
    if (!chosen_) return true;
    if (settings_.job) {
      // The token is looked at once per batch, so the rows of a batch already begun are still
      // written.
      if (settings_.job->cancel_token().triggered()) {
        consumed_.cancelled = true;
        return false;
      }
      // Counts rows as read, before the filters, so the job's progress can run ahead of the number
      // of rows in the file.
      settings_.job->add_rows(rows.size());
    }
    // Every row as it came: the whole batch in one call.
    if (settings_.filters.empty() && !positions_) return written(writer_.write_rows(rows));
    std::vector<nlohmann::json> projected;
    for (const ResultRow& row : rows) {
      // Filters see the full row, before projection, so a filter may test a column that isn't
      // exported. A row must pass all of them.
      const bool passes = std::all_of(settings_.filters.begin(), settings_.filters.end(),
                                      [&](const ClientFilter& filter) { return row_matches_filter(filter, row); });
      if (!passes) continue;
      // Points at the row itself when no columns were chosen, so that a filtered export of all
      // columns copies nothing.
      const std::vector<nlohmann::json>* out = &row;
      if (positions_) {
        projected.clear();
        // The positions were checked against the column list, not against this row; a row shorter
        // than that list gives a JSON null here instead of a read past its end.
        for (const std::size_t position : *positions_)
          projected.push_back(position < row.size() ? row[position] : nlohmann::json());
        out = &projected;
      }
      if (!written(writer_.write_row(*out))) return false;
    }
    return true;
  }

  // Keeps the writer's first error: the false it returns travels up through take and ends the loop
  // in stream_into, so no later write can replace it.
  bool written(Result<void> outcome) {
    if (outcome) return true;
    consumed_.write_error = std::move(outcome).error();
    return false;
  }

  const ExportSettings& settings_;
  ExportWriter& writer_;
  Consumed consumed_;
  bool chosen_ = false;
  // Empty means all columns as they came. A present but empty list is different: it means no
  // columns, and each row is then written with no values.
  std::optional<std::vector<std::size_t>> positions_;
};

Result<std::uint64_t> stream_into(TaskRuntime& runtime, SqlSession& session, std::string_view statement,
                                  const std::filesystem::path& path, const ExportSettings& settings) {
  // Without its note the export still runs; only a kill's leftovers wait longer.
  atomic_file::TargetNote note;
  // The note is declared before the writer and so destroyed after it, which keeps it in place for
  // as long as the writer exists.
  if (settings.notes_folder) {
    if (auto noted = atomic_file::note_target(*settings.notes_folder, path, false)) note = std::move(*noted);
  }
  // The settings are const and shared with the caller, so the session's JSON choice goes into a
  // copy of the writer options.
  WriterOptions writer_options = settings.writer;
  writer_options.json_text = session.keep_json_text();
  session.mark_untyped_blobs();
  // A file never takes the window's stand-in for a value.
  session.read_exact_values();
  auto opened = open_export_writer(path, writer_options);
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<ExportWriter> writer = std::move(*opened);
  if (settings.job) settings.job->set_phase("exporting");

  ResultChannel channel = make_result_channel(kExportChannelItems);
  Result<void> ran;
  // The task holds references to the session, the settings and the local result, so this function
  // must not return before running.get(); the loop below leaves by break for that reason. The
  // statement is copied into the task, and the lambda is mutable because it moves the sender out.
  std::future<Result<void>> running = runtime.spawn_blocking(
      [&session, &ran, &settings, sql = std::string(statement), sender = std::move(channel.sender)]() mutable {
        ran = session.run_with_params(sql, settings.params, std::move(sender));
      });
  RowConsumer consumer(settings, *writer);
  while (std::optional<ResultEvent> event = channel.receiver.receive()) {
    const bool go_on = consumer.take(*event);
    // The batch goes back only after take has returned, since the consumer reads the rows in
    // place. It is returned even when the export is about to stop.
    if (auto* rows = std::get_if<ResultEvent::Rows>(&event->value)) channel.receiver.give_back(std::move(rows->rows));
    if (!go_on) {
      // Tells the sending side that nobody reads on. Without it the wait on running.get() below
      // could last as long as the statement still has rows to deliver.
      channel.receiver.cancel();
      break;
    }
  }
  // Waits for the task before anything else is read: the task writes to ran, and only its end
  // makes that value final. The consumer's own reasons come before the statement's error, because
  // a stream cut off from this side may make the statement fail as a consequence.
  if (auto task = running.get(); !task) return fail(AppError::internal("the export stopped: " + task.error().message));
  const Consumed consumed = consumer.consumed();
  if (consumed.cancelled) return fail(export_cancelled_error());
  if (consumed.write_error) return fail(*consumed.write_error);
  if (!ran) return fail(std::move(ran).error());
  // Needs its own check ahead of the next one, which would also hold for 0 result sets but would
  // word it as a missing result number.
  if (consumed.result_sets == 0) return fail(AppError::query("this statement returned no result set to export"));
  // The setting counts from 0 and the message from 1: result_set = 1 with one result set reads
  // "returned 1 result set(s); result 2 isn't there". The writer's begin was never called in this
  // case.
  if (settings.result_set >= consumed.result_sets) {
    return fail(AppError::query("this statement returned " + std::to_string(consumed.result_sets) +
                                " result set(s); result " + std::to_string(settings.result_set + 1) +
                                " isn't there to export"));
  }
  if (settings.job) settings.job->set_phase("finishing the file");
  Result<std::uint64_t> finished = fail(AppError::internal("the export stopped"));
  // Finishing runs on a blocking task too and refers to locals, so its future is waited for before
  // the writer or the result can go. The starting value of finished is an error, so success has to
  // come from the writer.
  auto finishing = runtime.spawn_blocking([&writer, &finished] { finished = writer->finish(); });
  if (auto task = finishing.get(); !task)
    return fail(AppError::internal("the export stopped: " + task.error().message));
  // Warnings are added to the caller's list after a successful finish; what the list already held
  // stays.
  if (finished && settings.warnings) {
    for (std::string& warning : writer->warnings()) settings.warnings->push_back(std::move(warning));
  }
  return finished;
}

}  // namespace

AppError export_cancelled_error() { return AppError::query(std::string(kExportCancelled)); }

Result<std::unique_ptr<Watchdog>> cancel_session_on_job_cancel(TaskRuntime& runtime, SqlDriver& driver,
                                                               SqlSession& session, const JobContext& job) {
  // Inside the export's own transaction the engines' interrupt leaves a
  // statement running (it would abort a user's transaction); the server's
  // cancel ends it, and the transaction only ever rolls back. A session
  // without a backend (a file's) is not watched: it reads on and stops at
  // its next row, since an interrupted file read ends as a finished one.
  std::optional<std::string> backend = session.backend_id();
  // A null watch is a success here, not a failure, so the caller has to test the pointer before
  // calling finish() on it.
  if (!backend) return std::unique_ptr<Watchdog>();
  // The backend id moves into the callback, but the driver is held by reference and must outlive
  // the watch. The cancel's own result is dropped, as nobody waits for it.
  auto stop_statement = [&driver, backend = std::move(*backend)] { (void)driver.cancel_backend(backend); };
  try {
    // No deadline: only the cancel fires it.
    return std::make_unique<Watchdog>(runtime.deadlines(), Watchdog::deadline_after(std::chrono::nanoseconds::max()),
                                      std::move(stop_statement), job.cancel_token().stop_token());
  } catch (const std::system_error& error) {
    return fail(AppError::internal(std::string("pelmar: the export's cancel could not be watched: ") + error.what()));
  }
}

TransactionWords transaction_words(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql: return {"START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", "ROLLBACK"};
    case SqlEngine::sqlite: return {"BEGIN", "ROLLBACK"};
    // SQL Server reports an error for a ROLLBACK without an open transaction, and some errors end
    // the transaction by themselves, so the count is asked first.
    case SqlEngine::mssql: return {"BEGIN TRANSACTION", "IF @@TRANCOUNT > 0 ROLLBACK"};
    case SqlEngine::postgres: break;
  }
  return {"BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY", "ROLLBACK"};
}

std::optional<std::vector<std::size_t>> chosen_positions(const ColumnSelection& selection,
                                                         const std::vector<ColumnBrief>& columns) {
  // Leaves the switch empty when nothing matched, which the caller takes as "no columns" and not
  // as "all".
  std::vector<std::size_t> positions;
  switch (selection.kind) {
    case ColumnSelection::Kind::all: return std::nullopt;
    case ColumnSelection::Kind::indices:
      // With three columns, the indices 2, 0, 9, 0 give the positions 2, 0, 0.
      for (const std::size_t index : selection.indices)
        if (index < columns.size()) positions.push_back(index);
      break;
    case ColumnSelection::Kind::names:
      // The outer loop runs over the result's columns, so two columns with the same name are both
      // chosen and a listed name the result lacks is ignored.
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (std::find(selection.names.begin(), selection.names.end(), columns[i].name) != selection.names.end())
          positions.push_back(i);
      }
      break;
  }
  return positions;
}

// The statement is run as given; the check that it only reads belongs to the callers above it in
// the chain. The order matters: begin, start the watch, stream, finish the watch, then roll back
// on the same session.
Result<std::uint64_t> run_export_to_file(TaskRuntime& runtime, SqlDriver& driver, std::string_view statement,
                                         const std::filesystem::path& path, const ExportSettings& settings) {
  const TransactionWords words = transaction_words(driver.engine());
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  if (auto begun = run_for_effect(*session, words.begin); !begun) return fail(std::move(begun).error());
  std::unique_ptr<Watchdog> on_cancel;
  if (settings.job) {
    auto watched = cancel_session_on_job_cancel(runtime, driver, *session, *settings.job);
    if (!watched) {
      // The transaction is already open at this point, so the session is handed over for a
      // rollback instead of being dropped.
      spawn_rollback(runtime, std::move(session), std::nullopt);
      return fail(std::move(watched).error());
    }
    on_cancel = std::move(*watched);
  }
  // A cancel asked before the read reaches the server finds no statement to stop.
  Result<std::uint64_t> outcome = settings.job && settings.job->cancel_token().triggered()
                                      ? fail(export_cancelled_error())
                                      : stream_into(runtime, *session, statement, path, settings);
  // The watch is finished before the rollback is sent, so a late cancel can't hit the rollback. If
  // it fired, an export that failed is reported as cancelled, whatever error the interrupted
  // statement gave.
  if (on_cancel && on_cancel->finish()) {
    // A server's cancel must not reach the connection's next user. A file
    // that was finished before the cancel stays.
    session->set_flag();
    if (!outcome) outcome = fail(export_cancelled_error());
  }
  // A failed rollback doesn't change the outcome, as the file is already finished or given up; the
  // session moves on to a rollback in the background.
  if (!run_for_effect(*session, words.end)) spawn_rollback(runtime, std::move(session), std::nullopt);
  return outcome;
}

Result<std::uint64_t> run_query_export(TaskRuntime& runtime, SqlDriver& driver, Engine engine, std::string_view sql,
                                       const std::vector<ParamInput>& params, const std::filesystem::path& path,
                                       ExportSettings settings) {
  const std::string_view cleaned = cleaned_statement(sql);
  if (cleaned.empty()) return fail(AppError::query("nothing to export"));
  // Classified once before binding, so a write is refused ahead of any complaint about its
  // parameters, and again below on the bound text, which is the text that runs.
  if (classify_sql(cleaned, engine) != StatementClass::read)
    return fail(AppError::query(std::string(kExportOnlyReads)));
  auto bound = bind_params(cleaned, engine, params);
  if (!bound) return fail(std::move(bound).error());
  if (classify_sql(bound->sql, engine) != StatementClass::read) {
    return fail(AppError::query(std::string(kExportOnlyReads)));
  }
  if (settings.read_only_connection) {
    if (auto inside = confirm_read_stays_inside(runtime, driver, engine, kReadCheckLimit, bound->sql, bound->values);
        !inside) {
      return fail(std::move(inside).error());
    }
  }
  // Moved only now, because the read check above still needs the values. The bound text stays in
  // this function until the export returns, so the view passed on remains valid.
  settings.params = std::move(bound->values);
  return run_export_to_file(runtime, driver, bound->sql, path, settings);
}

Result<std::uint64_t> run_table_export(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table,
                                       const std::optional<Sort>& sort, const std::vector<RowFilter>& filters,
                                       const std::filesystem::path& path, ExportSettings settings) {
  // A failed key lookup doesn't stop the export; the statement is then built with an empty key
  // list.
  auto key = driver.primary_key(table);
  auto statement = build_table_select(driver.engine(), table, sort, filters, key ? *key : std::vector<std::string>());
  if (!statement) return fail(std::move(statement).error());
  // A PostgreSQL script writes values of extension types (cube among them) as the database export does: in their
  // type's own text, which its input reads back.
  const std::optional<SqlEngine> dialect = settings.writer.sql_dialect;
  if (settings.writer.format == ExportFormat::sql && driver.engine() == SqlEngine::postgres &&
      (!dialect || *dialect == SqlEngine::postgres)) {
    auto columns = pg_extension_text_columns(driver, table);
    if (!columns) return fail(std::move(columns).error());
    constexpr std::string_view kAllColumns = "SELECT * ";
    // Only a statement that begins with the plain star list is changed: with the column text "a,
    // b", "SELECT * FROM t" becomes "SELECT a, b FROM t". Sort and filters further on stay as
    // built.
    if (*columns && statement->starts_with(kAllColumns))
      statement->replace(0, kAllColumns.size(), "SELECT " + **columns + " ");
  }
  // Planning a table's read runs what its indexes, constraints and policies hold, as a query's does.
  if (settings.read_only_connection) {
    if (auto inside = confirm_read_stays_inside(runtime, driver, dialect_for(driver.engine()).engine, kReadCheckLimit,
                                                *statement, {});
        !inside) {
      return fail(std::move(inside).error());
    }
  }
  // The built statement is run without parameters and its first result is the one wanted, so
  // whatever the caller left in these two settings must not reach the run.
  settings.params.clear();
  settings.result_set = 0;
  return run_export_to_file(runtime, driver, *statement, path, settings);
}

}  // namespace pelmar

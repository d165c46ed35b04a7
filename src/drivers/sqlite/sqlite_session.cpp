/*
 * Runs the texts of one session on the pooled connection it holds, and answers catalog requests by
 * passing itself to the catalog functions. Each text gets a new statement client, which prepares
 * and steps one statement after another; a row can be read only while the current statement stands
 * on it. The client's prepare hook brings the connection in line with the read-only flag. The
 * memory of the last OFF lives in the session, because the hook and the write preparation both
 * need it across texts.
 */
#include "drivers/sqlite/sqlite_session.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/db_errors.hpp"
#include "drivers/mod/explain_options.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "drivers/sqlite/sqlite_read_only.hpp"
#include "drivers/sqlite/sqlite_values.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Virtual machine instructions between two looks at the interrupt flag, so a long statement can be
// stopped in the middle of a step.
constexpr int kProgressInstructions = 1000;

// A non-zero return makes SQLite end the running step with SQLITE_INTERRUPT.
int stop_when_interrupted(void* interrupted) { return static_cast<std::atomic<bool>*>(interrupted)->load() ? 1 : 0; }

// What SQLite reports for an interrupted statement.
AppError interrupted_error() {
  return app_error_from_client(
      ClientError{.kind = ClientErrorKind::database, .text = "interrupted", .code = std::to_string(SQLITE_INTERRUPT)});
}

}  // namespace

std::string strip_explain_prefix(std::string_view sql) {
  const std::string kept = strip_explain_keyword(sql);
  // A view into `kept`, which must live until the result is built.
  std::string_view text = kept;
  // "QUERY PLAN SELECT 1" loses its 5 and 4 letters and the white space after them, leaving
  // "SELECT 1", so the prefix is not doubled. A "query" without "plan" behind it is kept as it
  // stands.
  if (starts_with_ignoring_ascii_case(text, "query")) {
    const std::string_view after_query = trim_unicode_white_space_start(text.substr(5));
    if (starts_with_ignoring_ascii_case(after_query, "plan"))
      text = trim_unicode_white_space_start(after_query.substr(4));
  }
  return "EXPLAIN QUERY PLAN " + std::string(text);
}

// ------------------------------------------------------ statement client --

SqliteStatementClient::SqliteStatementClient(SqliteConnection& connection, std::function<Result<void>()> prepare_hook,
                                             bool mark_untyped_blobs)
    : connection_(connection), prepare_hook_(std::move(prepare_hook)), mark_untyped_blobs_(mark_untyped_blobs) {
  // The connection stores the address of `interrupted_`, so the client must not move while
  // registered. A connection has one progress handler, so a second client on it would replace this
  // one.
  sqlite3_progress_handler(connection_.handle(), kProgressInstructions, stop_when_interrupted, &interrupted_);
}

SqliteStatementClient::~SqliteStatementClient() {
  // The statement is finalized first, while the handler's flag still exists. The handler is then
  // removed, because the connection outlives this client and would go on reading a dead flag.
  current_ = SqliteStatement();
  sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
}

Result<void> SqliteStatementClient::prepare() { return prepare_hook_ ? prepare_hook_() : Result<void>{}; }

Result<void> SqliteStatementClient::start(std::string_view sql, const std::vector<ParamValue>& params, bool) {
  sql_ = sql;
  // Kept as a pointer, so the caller's vector must live until the last statement has been bound.
  params_ = &params;
  offset_ = 0;
  next_param_ = 0;
  return {};
}

// Prepares the next statement of the text and binds its parameters; false
// when the text has no statement left.
Result<bool> SqliteStatementClient::start_next_statement() {
  while (offset_ < sql_.size()) {
    // Catches an interrupt that arrives between two statements, when SQLite has nothing running to
    // stop.
    if (interrupted_.load()) return fail(interrupted_error());
    std::size_t tail = 0;
    // Statements are prepared one at a time, because a later one may need a table that an earlier
    // one creates.
    Result<SqliteStatement> statement = connection_.prepare(sql_.substr(offset_), &tail);
    if (!statement) return fail(std::move(statement).error());
    // `tail` counts from the start of the remaining text, so it is added. From here `offset_`
    // points behind the current statement, which may_stop_reading() relies on.
    offset_ += tail;
    if (!*statement) continue;  // only white space or comments
    sqlite3_stmt* raw = statement->get();
    const int wanted = sqlite3_bind_parameter_count(raw);
    // One parameter list serves the whole text: with three values, a statement with one
    // placeholder takes the first and a following one with two takes the rest. Placeholders beyond
    // the list stay unbound, which SQLite reads as NULL.
    for (int position = 1; position <= wanted && next_param_ < params_->size(); ++position) {
      if (const int bound = bind_param(raw, position, (*params_)[next_param_++]); bound != SQLITE_OK) {
        return fail(connection_.error_from(bound));
      }
    }
    // Taken before the first step, so that next() can tell whether this statement changed rows.
    changes_before_ = connection_.total_changes();
    current_ = std::move(*statement);
    return true;
  }
  return false;
}

Result<ClientItem> SqliteStatementClient::next() {
  if (!current_) {
    Result<bool> started = start_next_statement();
    if (!started) return fail(std::move(started).error());
    if (!*started) return ClientItem{ClientStep::end};
  }
  sqlite3_stmt* raw = current_.get();
  const int stepped = sqlite3_step(raw);
  if (stepped == SQLITE_ROW) return ClientItem{ClientStep::row};
  if (stepped != SQLITE_DONE) {
    // Read before the statement is dropped, since finalizing can change the error the connection
    // holds. Dropping it keeps the failed statement from being stepped again.
    AppError error = connection_.error_from(stepped);
    current_ = SqliteStatement();
    return fail(std::move(error));
  }
  // Read at the end of the statement and while it still exists, so a SELECT without rows also
  // reports its columns. The first statement with columns wins.
  if (first_columns_.empty() && sqlite3_column_count(raw) > 0) first_columns_ = sqlite_result_columns(raw);
  // changes() keeps the count of the last INSERT, UPDATE or DELETE, also
  // across other statements; the total tells whether this one changed rows.
  const bool changed = connection_.total_changes() != changes_before_;
  // After an INSERT of 3 rows, a CREATE TABLE still sees 3 in changes(), but the total has not
  // moved, so 0 is reported.
  const auto affected = changed ? static_cast<std::uint64_t>(connection_.changes()) : 0U;
  current_ = SqliteStatement();
  return ClientItem{ClientStep::statementResult, affected};
}

std::vector<ColumnBrief> SqliteStatementClient::row_columns() { return sqlite_result_columns(current_.get()); }

ResultRow SqliteStatementClient::row_values() {
  ResultRow values;
  read_row(values);
  return values;
}

void SqliteStatementClient::read_row(ResultRow& row) {
  sqlite_read_row(current_.get(), row);
  if (mark_untyped_blobs_) sqlite_mark_untyped_blobs(current_.get(), row);
}

std::vector<ColumnBrief> SqliteStatementClient::describe_prepared() { return first_columns_; }

bool SqliteStatementClient::may_stop_reading() {
  // Stopping must not skip the statements after this one.
  const bool last = trim_unicode_white_space(sql_.substr(std::min(offset_, sql_.size()))).empty();
  // In "SELECT 1; SELECT 2" the first statement still has text behind it, so reading goes on. A
  // trailing comment counts as text too. A statement that writes is always read to its end.
  return last && current_ && sqlite3_stmt_readonly(current_.get()) != 0;
}

void SqliteStatementClient::interrupt() {
  // SQLite's own interrupt reaches only statements that are running. The flag covers the gap
  // before the next one starts.
  interrupted_.store(true);
  connection_.interrupt();
}

// -------------------------------------------------------------- session --

SqliteSession::SqliteSession(PooledSqlite connection, std::shared_ptr<ReadOnlyFlag> flag)
    : connection_(std::move(connection)), flag_(std::move(flag)) {}

SqliteSession::~SqliteSession() {
  // A transaction left open would keep its locks while the connection sits
  // idle in the pool; closing the connection rolls it back at once.
  if (connection_ && !connection_->in_autocommit()) connection_.close_on_release();
}

Result<void> SqliteSession::do_run(std::string_view sql, ResultSender& sender) {
  return do_run_with_params(sql, {}, sender);
}

Result<void> SqliteSession::do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                               ResultSender& sender) {
  return do_run_analysed(sql, analyse_statement(sql, Engine::sqlite), params, sender);
}

Result<void> SqliteSession::do_roll_back(ResultSender& sender) {
  return roll_back_analysed_once(Engine::sqlite, sender);
}

Result<void> SqliteSession::do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                            const std::vector<ParamValue>& params, ResultSender& sender) {
  // The hook runs later, when the client is prepared, and reads the flag at that moment, so a
  // change of mode counts from the next text.
  SqliteStatementClient client(
      *connection_, [this] { return sqlite_enforce_read_only(*connection_, *flag_, query_only_off_); },
      mark_untyped_blobs_);
  return stream_statements(client, sql, analysis, params, sender);
}

Result<RowsPage> SqliteSession::do_explain(std::string_view sql) {
  return collect_results(*this, strip_explain_prefix(sql));
}

Result<ServerInfo> SqliteSession::do_server_info() { return sqlite_server_info(*this); }

Result<std::vector<TableStats>> SqliteSession::do_table_stats(const std::optional<std::string>& table) {
  return sqlite_table_stats(*this, table);
}

Result<std::vector<DbObject>> SqliteSession::do_list_objects() { return sqlite_list_objects(*this); }

Result<std::optional<std::string>> SqliteSession::do_object_definition(const DbObject& object) {
  return sqlite_object_definition(*this, object);
}

Result<std::vector<std::optional<std::string>>> SqliteSession::do_object_definitions(
    const std::vector<DbObject>& objects) {
  return sqlite_object_definitions(*this, objects);
}

Result<ObjectDependencies> SqliteSession::do_object_dependencies(const DbObject& object) {
  return sqlite_object_dependencies(*this, object);
}

Result<std::vector<DefinitionMatch>> SqliteSession::do_search_definitions(std::string_view text, std::uint64_t limit) {
  return sqlite_search_definitions(*this, text, limit);
}

Result<WriteConnection> SqliteSession::do_prepare_write() {
  // Refused before enforcing, which would otherwise switch the connection to read-only and report
  // success. Past this point the call normally has at most an OFF to send.
  if (flag_->read_only.load()) return fail(read_only_refusal());
  if (auto enforced = sqlite_enforce_read_only(*connection_, *flag_, query_only_off_); !enforced) {
    return fail(std::move(enforced).error());
  }
  // The connection still belongs to the session, so the result must not be used after the session
  // is gone.
  return WriteConnection{connection_.get()};
}

bool SqliteSession::do_mark_untyped_blobs() {
  // Handed to the client when a text starts, so it takes effect from the next text on.
  mark_untyped_blobs_ = true;
  return true;
}

}  // namespace pelmar

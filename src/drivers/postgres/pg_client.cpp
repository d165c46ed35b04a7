/*
 * Drives one libpq connection: it connects against a deadline, sends statements singly, prepared,
 * in pipelines or as COPY, and turns failures into AppError. Before a new statement goes out,
 * settle() reads the answer of a rollback that was sent without waiting for it. sends_ counts what
 * was sent, so prepare() can tell whether the description fetched by pipeline_describing() still
 * belongs to the latest send. Statements parsed under names live in kept_ and own_, and both are
 * forgotten together once the server has lost a name. When the state of the link can't be known,
 * lost_ is set and settle() fails from then on.
 */
#include "drivers/postgres/pg_client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "drivers/postgres/pg_types.hpp"

namespace pelmar {

namespace {

// Cuts from the end only. The result is a view into the caller's text and lives no longer than
// that text.
std::string_view trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// libpq answers null for a field the server didn't send; nullopt keeps that apart from an empty
// text. The copy may outlive the result.
std::optional<std::string> error_field(const PGresult* result, int field) {
  const char* value = PQresultErrorField(result, field);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A value of a conninfo string: quoted, with \ and ' escaped.
std::string conninfo_value(std::string_view value) {
  // The value a'b becomes 'a\'b'. Quotes are written around an empty value too, so an empty
  // password stays a value instead of letting the next keyword be read in its place.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

// "-c key=value" items of the start-up "options" field; blanks and
// backslashes inside are escaped with a backslash, as the server reads it.
std::string startup_options_text(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string text;
  for (const auto& [key, value] : settings) {
    if (!text.empty()) text.push_back(' ');
    text += "-c ";
    for (char c : key + "=" + value) {
      if (c == ' ' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
  }
  return text;
}

// Waits until the socket can be written or read, or the deadline passes. The socket is asked for
// at each call because libpq may change it between connection attempts. A hang-up also counts as
// ready: the libpq call that follows then reports it.
Result<void> wait_socket(PGconn* conn, bool for_write, PostgresConnection::Deadline deadline) {
  const int socket = PQsocket(conn);
  if (socket < 0) return fail(app_error_from_client(pg_connection_error(PQerrorMessage(conn))));
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(app_error_from_client(ClientError{ClientErrorKind::poolTimedOut, "timed out"}));
    pollfd descriptor{socket, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // Each wait lasts at most a second: 2500 ms left are waited as up to 1000, 1000 and 500. The
    // limit is applied before the cast, since the milliseconds left to a deadline of
    // time_point::max() don't fit an int.
    const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready > 0) return {};
    // A signal only interrupts the wait; the loop goes round with the time left computed afresh.
    if (ready < 0 && errno != EINTR) {
      return fail(app_error_from_client(ClientError{ClientErrorKind::io, std::strerror(errno)}));
    }
  }
}

// PGRES_PIPELINE_ABORTED is not among them: it marks a command skipped after another's failure,
// and pipeline_results() deals with it apart.
bool is_error_status(ExecStatusType status) {
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

// Ends a COPY the program never asked for, so the connection stays usable.
void end_copy(PGconn* conn, ExecStatusType status) {
  // Ending the copy with a message makes the server fail the statement, so the caller meets an
  // ordinary error at its next PQgetResult(). Rows coming out are read and dropped. Left alone,
  // the copy state would be reported again at each PQgetResult() and the reading loops would not
  // end.
  if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
    PQputCopyEnd(conn, "COPY FROM STDIN is not supported here");
  } else if (status == PGRES_COPY_OUT) {
    char* buffer = nullptr;
    while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
  }
}

}  // namespace

// ------------------------------------------------------------- PgResult --

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  // Without this test a self-move would clear the result and then keep the freed pointer.
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

PgResult::~PgResult() {
  if (result_ != nullptr) PQclear(result_);
}

ExecStatusType PgResult::status() const { return PQresultStatus(result_); }
int PgResult::row_count() const { return PQntuples(result_); }
int PgResult::column_count() const { return PQnfields(result_); }
std::string_view PgResult::column_name(int column) const { return PQfname(result_, column); }
Oid PgResult::column_type(int column) const { return PQftype(result_, column); }
PgFormat PgResult::column_format(int column) const {
  return PQfformat(result_, column) == 1 ? PgFormat::binary : PgFormat::text;
}
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

// NULL and an empty value both give an empty view; is_null() tells them apart. The view points
// into the PGresult, so it ends with this object or when another result is moved into it.
std::string_view PgResult::value(int row, int column) const {
  if (is_null(row, column)) return {};
  return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

// libpq gives an empty text for a command that has no row count; from_chars then leaves the count
// at 0.
std::uint64_t PgResult::affected_rows() const {
  const std::string_view text = PQcmdTuples(result_);
  std::uint64_t count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

// The verb is the first word of the command status: "INSERT 0 5" gives INSERT and a count of 5. A
// status of "SELECT 5" without rows sent comes from a statement such as CREATE TABLE AS, which
// stored them; with rows sent the 5 are merely rows read, so the answer is 0.
std::uint64_t PgResult::changed_rows(bool sent_rows) const {
  const std::string_view status = command_status();
  const std::string_view verb = status.substr(0, status.find(' '));
  if (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" || verb == "MERGE") return affected_rows();
  if ((verb == "SELECT" || verb == "COPY") && !sent_rows) return affected_rows();
  return 0;
}

std::string_view PgResult::command_status() const { return PQcmdStatus(result_); }

// --------------------------------------------------------------- params --

PgParam pg_text_param(std::string text, Oid type) { return PgParam{type, std::move(text), PgFormat::text}; }
PgParam pg_null_param(Oid type) { return PgParam{type, std::nullopt, PgFormat::text}; }
// Sent as decimal digits with the type stated, so no byte order is involved.
PgParam pg_int4_param(std::int32_t value) { return PgParam{pg_oid::kInt4, std::to_string(value), PgFormat::text}; }
PgParam pg_int8_param(std::int64_t value) { return PgParam{pg_oid::kInt8, std::to_string(value), PgFormat::text}; }

// -------------------------------------------------------------- options --

std::vector<std::pair<std::string, std::string>> pg_connect_keywords(const PgConnectOptions& options) {
  std::vector<std::pair<std::string, std::string>> keywords;
  keywords.emplace_back("host", options.host);
  keywords.emplace_back("port", std::to_string(options.port));
  // An empty user, like an empty database below, is left out, so libpq's own default fills it in.
  if (!options.user.empty()) keywords.emplace_back("user", options.user);
  // Given even when empty, so that libpq's PGPASSWORD default never applies;
  // the password file is pointed at a path that cannot exist for the same
  // reason (libpq skips a missing file silently).
  keywords.emplace_back("password", options.password);
  keywords.emplace_back("passfile", std::string(kNoPasswordFile));
  if (!options.database.empty()) keywords.emplace_back("dbname", options.database);
  keywords.emplace_back("sslmode", options.sslmode);
  if (options.sslrootcert) keywords.emplace_back("sslrootcert", *options.sslrootcert);
  if (options.sslcert) keywords.emplace_back("sslcert", *options.sslcert);
  if (options.sslkey) keywords.emplace_back("sslkey", *options.sslkey);
  keywords.emplace_back("application_name", options.application_name);
  keywords.emplace_back("client_encoding", "UTF8");
  if (!options.startup_settings.empty())
    keywords.emplace_back("options", startup_options_text(options.startup_settings));
  return keywords;
}

// A message ending in `FATAL:  role "x" does not exist` becomes a database error with severity
// FATAL and the text after the two blanks, up to the line's end. It has no SQLSTATE, as libpq's
// message text doesn't carry one here. This search comes before the TLS test, so a server refusal
// that mentions SSL is still a database error.
ClientError pg_connection_error(std::string_view message) {
  message = trim_line_ends(message);
  // A refusal the server sent while starting the session: keep its own text.
  for (std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
    const std::size_t at = message.find(severity);
    if (at == std::string_view::npos) continue;
    std::string_view text = message.substr(at + severity.size());
    text = text.substr(0, text.find('\n'));
    PgErrorFields fields;
    fields.severity = std::string(severity.substr(0, severity.find(':')));
    return ClientError{ClientErrorKind::database, std::string(trim_line_ends(text)), std::nullopt, std::move(fields)};
  }
  const bool tls =
      message.find("SSL") != std::string_view::npos || message.find("certificate") != std::string_view::npos;
  return ClientError{tls ? ClientErrorKind::tls : ClientErrorKind::io, std::string(message)};
}

// ----------------------------------------------------------- connection --

PostgresConnection::PostgresConnection(PGconn* conn)
    : conn_(conn), cancel_(PQgetCancel(conn)), types_(std::make_shared<PgTypeCatalog>()) {
  // The receiver is given `this`, so the object must stay at one address for as long as the link
  // lives; connect() therefore hands it out in a unique_ptr.
  PQsetNoticeReceiver(conn_, &PostgresConnection::receive_notice, this);
}

PostgresConnection::~PostgresConnection() {
  // A row left from copy_row() was allocated by libpq and has to go back through PQfreemem.
  // PQfinish is due even for a connection that failed to open.
  if (copy_buffer_ != nullptr) PQfreemem(copy_buffer_);
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::connect(const PgConnectOptions& options,
                                                                        Deadline deadline) {
  std::string conninfo;
  for (const auto& [keyword, value] : pg_connect_keywords(options)) {
    if (!conninfo.empty()) conninfo.push_back(' ');
    conninfo += keyword + "=" + conninfo_value(value);
  }
  // The non-blocking start leaves the waiting to wait_socket(), which is what lets the deadline
  // apply.
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) return fail(app_error_from_client(ClientError{ClientErrorKind::io, "out of memory"}));
  // Owned from here on, so that every early return closes it.
  std::unique_ptr<PostgresConnection> connection(new PostgresConnection(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return fail(app_error_from_client(pg_connection_error(PQerrorMessage(raw))));
  // libpq asks that the first wait be for writing, before PQconnectPoll() has been called at all;
  // later waits follow what the last poll answered.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) return fail(app_error_from_client(pg_connection_error(PQerrorMessage(raw))));
    if (auto ready = wait_socket(raw, polling == PGRES_POLLING_WRITING, deadline); !ready) {
      return fail(std::move(ready).error());
    }
    polling = PQconnectPoll(raw);
  }
  // The cancel handle carries the backend key, known only now.
  if (connection->cancel_ != nullptr) PQfreeCancel(connection->cancel_);
  // No lock is needed here: the connection hasn't been handed out yet, so no other thread can be
  // in cancel().
  connection->cancel_ = PQgetCancel(raw);
  return connection;
}

std::int32_t PostgresConnection::backend_pid() const { return PQbackendPID(conn_); }

// libpq may still call the link OK when its place in the answers is unknown; lost_ covers that
// case.
bool PostgresConnection::is_broken() const { return lost_ || PQstatus(conn_) != CONNECTION_OK; }

int PostgresConnection::server_version() const { return PQserverVersion(conn_); }

bool PostgresConnection::in_transaction_block() {
  // A rollback still on its way reads as a statement running.
  static_cast<void>(settle());
  // A failed transaction block and a running statement both count as inside. On a bad connection
  // libpq reports an unknown status, which reads as false.
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void PostgresConnection::set_type_catalog(std::shared_ptr<PgTypeCatalog> types) {
  // A null catalog is ignored, so the one made in the constructor or set before stays in use.
  if (types) types_ = std::move(types);
}

// The simple protocol lets the text hold several statements. The answer is the last result that
// isn't an error, but the first error wins over it: "SELECT 1; SELECT 1/0" returns the division
// error and no row.
Result<PgResult> PostgresConnection::exec(std::string_view sql) {
  if (auto settled = settle(); !settled) return fail(std::move(settled).error());
  const std::string text(sql);
  ++sends_;
  if (PQsendQuery(conn_, text.c_str()) == 0) return fail(error_of(nullptr));
  PgResult last;
  std::optional<AppError> error;
  // Results must be read up to the null one even after an error; until then libpq refuses the next
  // statement.
  while (PGresult* raw = PQgetResult(conn_)) {
    PgResult result(raw);
    const ExecStatusType status = result.status();
    end_copy(conn_, status);
    if (is_error_status(status)) {
      if (!error) error = error_of(result.get());
    } else {
      last = std::move(result);
    }
  }
  if (error) return fail(std::move(*error));
  if (!last && is_broken()) return fail(error_of(nullptr));
  return last;
}

Result<PgResult> PostgresConnection::exec_params(std::string_view sql, const std::vector<PgParam>& params,
                                                 PgFormat result_format) {
  if (auto settled = settle(); !settled) return fail(std::move(settled).error());
  const std::string text(sql);
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PgParam& param : params) {
    types.push_back(param.type);
    // A null pointer is how libpq is told NULL, which differs from a pointer to an empty text. The
    // pointers reach into `params`, so nothing may change those strings before the call returns.
    values.push_back(param.value ? param.value->data() : nullptr);
    lengths.push_back(param.value ? static_cast<int>(param.value->size()) : 0);
    formats.push_back(static_cast<int>(param.format));
  }
  ++sends_;
  // Blocks until the whole result is in memory. Unlike exec(), this takes a single statement.
  PgResult result(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), static_cast<int>(result_format)));
  if (!result) return fail(error_of(nullptr));
  end_copy(conn_, result.status());
  if (is_error_status(result.status())) return fail(error_of(result.get()));
  return result;
}

Result<PgResult> PostgresConnection::copy_in(std::string_view sql, std::string_view data,
                                             std::string_view abort_message) {
  if (auto started = copy_start(sql); !started) return fail(std::move(started).error());
  auto sent = copy_send(data);
  // The copy is ended even when sending failed, because the link stays in copy state otherwise.
  // The sending error is then returned in preference, since what copy_finish() reports follows
  // from the abort.
  auto finished = copy_finish(sent ? std::nullopt : std::optional<std::string_view>(abort_message));
  if (!sent) return fail(std::move(sent).error());
  return finished;
}

Result<void> PostgresConnection::copy_start(std::string_view sql) {
  if (auto settled = settle(); !settled) return settled;
  const std::string text(sql);
  ++sends_;
  if (PQsendQuery(conn_, text.c_str()) == 0) return fail(error_of(nullptr));
  std::optional<AppError> error;
  bool copying = false;
  // On COPY_IN the loop stops without reading on: the link now expects data, and the caller goes
  // on with copy_send() and must end with copy_finish(). For other statements the results are read
  // to the end, so the link is ready for the next one.
  while (PGresult* raw = PQgetResult(conn_)) {
    PgResult result(raw);
    if (result.status() == PGRES_COPY_IN) {
      copying = true;
      break;
    }
    end_copy(conn_, result.status());
    if (is_error_status(result.status()) && !error) error = error_of(result.get());
  }
  if (!copying) {
    if (error) return fail(std::move(*error));
    return fail(error_of(nullptr));
  }
  // Non-blocking while sending, so that a full socket waits in poll() and a
  // server that went away ends the wait instead of hanging in a write.
  PQsetnonblocking(conn_, 1);
  return {};
}

Result<void> PostgresConnection::copy_send(std::string_view data) {
  const Deadline never = std::chrono::steady_clock::time_point::max();
  // libpq moves what a partial send leaves over to the front of its buffer,
  // at every call: putting each chunk into a drained buffer keeps that move
  // within one chunk, where a buffer kept full moved megabytes per call.
  constexpr std::size_t kChunk = 64 * 1024;
  // 150,000 bytes go out as chunks of 65,536, 65,536 and 18,928. A chunk may end in the middle of
  // a row, as the server reads COPY data as one stream.
  std::size_t at = 0;
  while (at < data.size()) {
    int flushed = 0;
    while ((flushed = PQflush(conn_)) == 1) {
      if (auto ready = wait_socket(conn_, true, never); !ready) return ready;
      // Input is taken in while waiting to write, so that messages from the server don't pile up
      // unread while it in turn waits for us.
      if (PQconsumeInput(conn_) == 0) return fail(error_of(nullptr));
    }
    if (flushed < 0) return fail(error_of(nullptr));
    const std::size_t size = std::min(kChunk, data.size() - at);
    const int sent = PQputCopyData(conn_, data.data() + at, static_cast<int>(size));
    if (sent == 1) {
      at += size;
    } else if (sent == 0) {
      // Zero means that libpq couldn't queue the chunk without blocking. `at` stays where it is
      // and the same bytes are offered again.
      if (auto ready = wait_socket(conn_, true, never); !ready) return ready;
      if (PQconsumeInput(conn_) == 0) return fail(error_of(nullptr));
    } else {
      return fail(error_of(nullptr));
    }
  }
  return {};
}

// Without a message the copy ends normally and its rows are stored; with one, even an empty one,
// the server fails the COPY. The null pointer, not the text's length, makes that difference.
Result<PgResult> PostgresConnection::copy_finish(std::optional<std::string_view> abort_message) {
  const Deadline never = std::chrono::steady_clock::time_point::max();
  const std::string abort_text(abort_message.value_or(""));
  const char* end_message = abort_message ? abort_text.c_str() : nullptr;
  int ended = 0;
  while ((ended = PQputCopyEnd(conn_, end_message)) == 0) {
    if (auto ready = wait_socket(conn_, true, never); !ready) break;
  }
  // A queued end still has to leave the buffer. If a wait fails, `ended` stays 0 or `flushing`
  // stays 1, and the test after the loops turns either into an error.
  int flushing = 0;
  while (ended == 1 && (flushing = PQflush(conn_)) == 1) {
    if (auto ready = wait_socket(conn_, true, never); !ready) break;
    if (PQconsumeInput(conn_) == 0) break;
  }
  std::optional<AppError> error;
  if (ended != 1 || flushing != 0) error = error_of(nullptr);
  // Back to blocking before the results are read; send_rollback_unanswered() also refuses a
  // non-blocking link.
  PQsetnonblocking(conn_, 0);
  PgResult last;
  while (PGresult* raw = PQgetResult(conn_)) {
    PgResult result(raw);
    end_copy(conn_, result.status());
    if (is_error_status(result.status())) {
      if (!error) error = error_of(result.get());
    } else {
      last = std::move(result);
    }
    // Stops at a lost link instead of counting on PQgetResult() to end the sequence.
    if (is_broken()) break;
  }
  if (error) return fail(std::move(*error));
  if (!last && is_broken()) return fail(error_of(nullptr));
  return last;
}

// A poll with no waiting time, which reads nothing. A closed connection shows as input too, and a
// missing socket answers false.
bool PostgresConnection::input_waiting() const {
  pollfd descriptor{PQsocket(conn_), POLLIN, 0};
  return descriptor.fd >= 0 && ::poll(&descriptor, 1, 0) > 0;
}

// The first cell of the first row as text. No row, no column and a NULL cell all give nullopt, so
// a caller can't tell them apart. The value is copied because the result ends here.
Result<std::optional<std::string>> PostgresConnection::query_text(std::string_view sql) {
  Result<PgResult> result = exec_params(sql, {}, PgFormat::text);
  if (!result) return fail(std::move(result).error());
  if (result->row_count() == 0 || result->column_count() == 0 || result->is_null(0, 0)) return std::nullopt;
  return std::string(result->value(0, 0));
}

// The empty query costs one round trip and touches no data. A link still in the middle of a
// statement answers false without being asked, as the query would disturb its results.
bool PostgresConnection::ping() {
  if (!settle() || is_broken() || PQisBusy(conn_) != 0) return false;
  ++sends_;
  PgResult result(PQexec(conn_, ""));
  return result && result.status() == PGRES_EMPTY_QUERY && !is_broken();
}

Result<std::vector<PgResult>> PostgresConnection::pipeline(const std::vector<std::string>& statements,
                                                           Deadline deadline, PipelineFailure* failure,
                                                           const std::vector<std::size_t>& own,
                                                           const PipelineValues& values) {
  if (auto settled = settle(deadline); !settled) return fail(std::move(settled).error());
  ++sends_;
  return run_pipeline(statements, nullptr, deadline, failure, own, values);
}

Result<std::vector<PgResult>> PostgresConnection::pipeline_describing(
    const std::vector<std::string>& statements, std::string_view describe, Deadline deadline, PipelineFailure* failure,
    const std::vector<std::size_t>& own, const PipelineValues& values, bool keep_described) {
  if (auto settled = settle(deadline); !settled) return fail(std::move(settled).error());
  Describing described{std::string(describe), keep_described, {}};
  // Remembered with the description: prepare() takes it up only while sends_ still has this value,
  // meaning that nothing went out in between.
  const std::uint64_t sent = ++sends_;
  described_.reset();
  Result<std::vector<PgResult>> results = run_pipeline(statements, &described, deadline, failure, own, values);
  if (!results) return results;
  if (!results->back()) return fail(error_of(nullptr));
  // The description is the last result. With three statements four results come back; the fourth
  // moves to described_ and the resize leaves one result for each statement.
  described_ = Described{std::move(described.sql), std::move(results->back()), sent, std::move(described.name)};
  results->resize(statements.size());
  return results;
}

Result<std::vector<PgResult>> PostgresConnection::run_pipeline(const std::vector<std::string>& statements,
                                                               Describing* describe, Deadline deadline,
                                                               PipelineFailure* failure,
                                                               const std::vector<std::size_t>& own,
                                                               const PipelineValues& values) {
  // Only from outside a transaction, so that a rollback ends whatever a
  // failed attempt began.
  const bool by_name = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  bool stale_name = false;
  Result<std::vector<PgResult>> results =
      send_pipeline_once(statements, describe, deadline, failure, own, values, by_name, stale_name);
  // A second attempt is made only when a name was unknown to the server or already taken there;
  // other failures go back to the caller as they are.
  if (results || !stale_name) return results;
  forget_kept_statements();
  // The first attempt may have run a BEGIN before it failed. If the rollback fails as well, the
  // first error is returned. The second attempt sends plain texts, so it can't meet a stale name
  // again.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE && !exec("ROLLBACK")) return results;
  return send_pipeline_once(statements, describe, deadline, failure, own, values, false, stale_name);
}

// Drops the client's record without telling the server. The counter of names is not reset, so a
// name made later can't collide with one that is still on the server. names_forgotten_ grows so
// that a change can be noticed.
void PostgresConnection::forget_kept_statements() {
  ++names_forgotten_;
  kept_.clear();
  seen_once_.clear();
  own_.clear();
}

// Queues one statement and answers how many commands that took: 1 for a plain text or a name
// already kept, 2 when it is parsed under a new name first, 3 when an older name is deallocated
// before that. `at` is the index of its first command in the pipeline.
Result<std::size_t> PostgresConnection::queue_statement(const std::string& statement,
                                                        const std::vector<std::string>& values, bool by_name,
                                                        std::vector<std::pair<std::size_t, std::string>>& prepared,
                                                        std::size_t at) {
  // Text values, each ended by its NUL: the server takes their types from
  // the statement.
  std::vector<const char*> texts;
  texts.reserve(values.size());
  for (const std::string& value : values) texts.push_back(value.c_str());
  const int count = static_cast<int>(texts.size());
  const auto send_plain = [&]() -> Result<std::size_t> {
    if (PQsendQueryParams(conn_, statement.c_str(), count, nullptr, texts.data(), nullptr, nullptr,
                          static_cast<int>(PgFormat::text)) == 0) {
      return fail(error_of(nullptr));
    }
    return std::size_t{1};
  };
  const auto send_named = [&](const std::string& name) -> Result<void> {
    if (PQsendQueryPrepared(conn_, name.c_str(), count, texts.data(), nullptr, nullptr,
                            static_cast<int>(PgFormat::text)) == 0) {
      return fail(error_of(nullptr));
    }
    return {};
  };
  if (!by_name) return send_plain();
  if (std::optional<std::string> kept = kept_name_of(statement)) {
    if (auto sent = send_named(*kept); !sent) return fail(std::move(sent).error());
    return std::size_t{1};
  }
  // The first sighting goes out as plain text; parsing under a name starts with the second, so a
  // statement used once takes no place among the kept ones.
  if (!seen_before(statement)) return send_plain();
  std::string name;
  Result<std::optional<std::size_t>> parse = parse_to_keep(statement, prepared.size(), name);
  if (!parse) return fail(std::move(parse).error());
  if (!*parse) return send_plain();
  // The index of the parse command. With `at` 4 and a DEALLOCATE queued first, the parse count is
  // 2: the parse is command 5, the run is command 6, and 3 is returned.
  prepared.emplace_back(at + **parse - 1, name);
  if (auto sent = send_named(name); !sent) return fail(std::move(sent).error());
  return **parse + 1;
}

std::optional<std::string> PostgresConnection::kept_name_of(std::string_view sql) {
  const auto kept = std::ranges::find(kept_, sql, &KeptStatement::sql);
  if (kept == kept_.end()) return std::nullopt;
  // The growing stamp orders statements by last use; parse_to_keep() evicts the one with the
  // smallest.
  kept->used = ++kept_uses_;
  return kept->name;
}

// True at the second sighting, which also removes the text from the list: the caller is about to
// keep it. Should that not work out, the count starts again.
bool PostgresConnection::seen_before(const std::string& sql) {
  constexpr std::size_t kMaxSeenOnce = 32;
  const auto seen = std::ranges::find(seen_once_, sql);
  if (seen != seen_once_.end()) {
    seen_once_.erase(seen);
    return true;
  }
  seen_once_.push_back(sql);
  // The front is the text seen longest ago, so the 33rd entry pushes out the first.
  if (seen_once_.size() > kMaxSeenOnce) seen_once_.erase(seen_once_.begin());
  return false;
}

// Queues the parse of `sql` under a new name and answers the commands used: 1, or 2 with a
// DEALLOCATE before it. `parsing` counts the parses already queued in this pipeline; with 6 kept
// and 2 parsing, one kept statement is dropped so that the new one makes 8 again.
Result<std::optional<std::size_t>> PostgresConnection::parse_to_keep(const std::string& sql, std::size_t parsing,
                                                                     std::string& name) {
  constexpr std::size_t kMaxKeptStatements = 8;
  std::size_t commands = 0;
  // Those this pipeline parses count, though kept only once it ran.
  if (kept_.size() + parsing >= kMaxKeptStatements) {
    // This pipeline's own parses fill all the places and none of them can be dropped yet, so the
    // caller sends the text unnamed.
    if (kept_.empty()) return std::optional<std::size_t>();
    // Forgotten now: should the pipeline stop before its DEALLOCATE, the
    // statement stays on the server under a name never used again.
    const auto oldest = std::ranges::min_element(kept_, {}, &KeptStatement::used);
    const std::string drop = "DEALLOCATE " + oldest->name;
    kept_.erase(oldest);
    if (PQsendQueryParams(conn_, drop.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                          static_cast<int>(PgFormat::text)) == 0) {
      return fail(error_of(nullptr));
    }
    ++commands;
  }
  // The number comes from the same counter as the names of parse_own() and only grows, so a name
  // isn't used twice on a connection.
  name = "pelmar_kept_" + std::to_string(++kept_names_);
  if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) == 0) return fail(error_of(nullptr));
  return std::optional<std::size_t>(commands + 1);
}

Result<std::size_t> PostgresConnection::queue_description(Describing& describe, bool by_name,
                                                          std::optional<std::pair<std::size_t, std::string>>& parsed,
                                                          std::size_t parsing, std::size_t at) {
  // The same Describing is passed again on a second attempt and may still hold the stale name of
  // the first.
  describe.name.clear();
  std::size_t commands = 0;
  if (describe.keep && by_name) {
    if (std::optional<std::string> kept = kept_name_of(describe.sql)) {
      describe.name = std::move(*kept);
    } else if (seen_before(describe.sql)) {
      std::string name;
      Result<std::optional<std::size_t>> parse = parse_to_keep(describe.sql, parsing, name);
      if (!parse) return fail(std::move(parse).error());
      if (*parse) {
        commands = **parse;
        parsed.emplace(at + commands - 1, name);
        describe.name = std::move(name);
      }
    }
  }
  // A statement sent unnamed replaces the unnamed statement.
  if (describe.name.empty()) {
    if (PQsendPrepare(conn_, "", describe.sql.c_str(), 0, nullptr) == 0) return fail(error_of(nullptr));
    ++commands;
  }
  if (PQsendDescribePrepared(conn_, describe.name.c_str()) == 0) return fail(error_of(nullptr));
  // The describe itself is the last command. A kept name takes 1 command, an unnamed parse 2, a
  // newly named one 2 or 3.
  return commands + 1;
}

Result<std::vector<PgResult>> PostgresConnection::send_pipeline_once(
    const std::vector<std::string>& statements, Describing* describe, Deadline deadline, PipelineFailure* failure,
    const std::vector<std::size_t>& own, const PipelineValues& values, bool by_name, bool& stale_name) {
  if (PQenterPipelineMode(conn_) == 0) return fail(error_of(nullptr));
  // Each statement's last command, whose result is the statement's.
  std::vector<std::size_t> answered_by;
  // For three statements of which the second is newly parsed, the commands are run 0, parse 1, run
  // 2 and run 3, and this becomes {0, 2, 3}.
  answered_by.reserve(statements.size());
  // The commands that parse a statement under a name, with the name.
  std::vector<std::pair<std::size_t, std::string>> prepared;
  std::size_t commands = 0;
  // kept_name_of() raises kept_uses_ when it finds a name, so a changed value after queueing shows
  // that one was used.
  const std::uint64_t uses_before = kept_uses_;
  for (std::size_t index = 0; index < statements.size(); ++index) {
    // Statements whose index isn't listed in `own` go out as plain text, even while names are
    // allowed.
    const bool kept_by_name = by_name && std::ranges::find(own, index) != own.end();
    static const std::vector<std::string> kNoValues;
    const std::vector<std::string>& sent = index < values.size() ? values[index] : kNoValues;
    Result<std::size_t> queued = queue_statement(statements[index], sent, kept_by_name, prepared, commands);
    if (!queued) return fail(std::move(queued).error());
    commands += *queued;
    answered_by.push_back(commands - 1);
  }
  // Last, after every statement's answer.
  std::optional<std::pair<std::size_t, std::string>> described_parse;
  if (describe != nullptr) {
    Result<std::size_t> queued = queue_description(*describe, by_name, described_parse, prepared.size(), commands);
    if (!queued) return fail(std::move(queued).error());
    commands += *queued;
  }
  const bool named = kept_uses_ != uses_before || !prepared.empty() || described_parse;
  if (PQpipelineSync(conn_) == 0) return fail(error_of(nullptr));
  // pipeline_results() fills in the failure only when the server reported an error and the
  // pipeline was read to its end. If `at` keeps this mark after a failure, the link itself failed
  // or timed out.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  PipelineFailure failed{kUnknown, {}};
  std::string sqlstate;
  Result<std::vector<PgResult>> results = pipeline_results(commands, deadline, &failed, &sqlstate);
  // A parse the server ran keeps its statement, whatever failed after it.
  const std::size_t ran = results ? commands : (failed.at == kUnknown ? 0 : failed.at);
  for (std::size_t at = 0; at < prepared.size(); ++at) {
    const auto& [command, name] = prepared[at];
    // Commands below `ran` succeeded. After a failure at command 5, a parse at 4 is on the server
    // and is kept, while one at 5 or 6 is not.
    if (command >= ran) continue;
    // The first answering command not below the parse belongs to the same statement: with {0, 2,
    // 3}, parse 1 finds index 1.
    const std::size_t statement =
        static_cast<std::size_t>(std::ranges::lower_bound(answered_by, command) - answered_by.begin());
    kept_.push_back(KeptStatement{statements[statement], name, ++kept_uses_});
  }
  if (described_parse && described_parse->first < ran) {
    kept_.push_back(KeptStatement{describe->sql, described_parse->second, ++kept_uses_});
  }
  if (!results && failed.at == kUnknown) {
    // Which names the server holds is not known.
    forget_kept_statements();
    return results;
  }
  // Picks the result of each statement's run and leaves out those of its parse and DEALLOCATE. One
  // more place is reserved for the description.
  const auto by_statement = [&](std::vector<PgResult>& of_commands, std::size_t count) {
    std::vector<PgResult> answered;
    answered.reserve(count + 1);
    for (std::size_t index = 0; index < count; ++index) answered.push_back(std::move(of_commands[answered_by[index]]));
    return answered;
  };
  if (!results) {
    // 26000 is an unknown statement name, 42P05 one that exists already. They count only if this
    // pipeline used names, since a statement of the caller may raise the same codes.
    stale_name = named && (sqlstate == "26000" || sqlstate == "42P05");
    if (failure != nullptr) {
      // The statement whose command failed; past them, the description's.
      const std::size_t at =
          static_cast<std::size_t>(std::ranges::lower_bound(answered_by, failed.at) - answered_by.begin());
      // With {0, 2, 3} a failure at command 1 is reported as statement 1, with one earlier result.
      // A failed description gives the number of statements, one past the last.
      failure->at = at;
      failure->before = by_statement(failed.before, at);
    }
    return results;
  }
  std::vector<PgResult> answered = by_statement(*results, statements.size());
  if (describe != nullptr) answered.push_back(std::move(results->back()));
  return answered;
}

// Reads the answers of a sent pipeline: each command's results end with a null one, and the sync
// mark ends the whole. The last result of a command is stored at its index; `sqlstate`, if given,
// gets the code of the first error.
Result<std::vector<PgResult>> PostgresConnection::pipeline_results(std::size_t commands, Deadline deadline,
                                                                   PipelineFailure* failure, std::string* sqlstate) {
  std::vector<PgResult> results(commands);
  std::optional<AppError> error;
  std::size_t failed_at = 0;
  std::size_t index = 0;
  while (true) {
    while (PQisBusy(conn_) != 0) {
      if (auto ready = wait_socket(conn_, false, deadline); !ready) {
        // The server is asked to stop, and `failure` stays unfilled, which send_pipeline_once()
        // reads as not knowing what ran.
        cancel();
        return fail(std::move(ready).error());
      }
      if (PQconsumeInput(conn_) == 0) return fail(error_of(nullptr));
    }
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      // The end of one statement's results.
      if (is_broken() || index >= commands) return fail(error_of(nullptr));
      ++index;
      continue;
    }
    PgResult result(raw);
    const ExecStatusType status = result.status();
    if (status == PGRES_PIPELINE_SYNC) break;
    if (is_error_status(status)) {
      // Commands after the first error answer PGRES_PIPELINE_ABORTED, which isn't an error status,
      // so they neither replace it nor store a result.
      if (!error) {
        error = error_of(result.get());
        failed_at = index;
        if (sqlstate != nullptr) *sqlstate = error_field(result.get(), PG_DIAG_SQLSTATE).value_or("");
      }
    } else if (status != PGRES_PIPELINE_ABORTED && index < results.size()) {
      results[index] = std::move(result);
    }
  }
  // libpq allows this only once the sync mark and all results before it have been read.
  if (PQexitPipelineMode(conn_) == 0) return fail(error_of(nullptr));
  if (error && failure != nullptr) {
    failure->at = failed_at;
    // Only the results before the failed command are handed over, so their number equals `at`.
    results.resize(std::min(failed_at, results.size()));
    failure->before = std::move(results);
  }
  if (error) return fail(std::move(*error));
  return results;
}

// PQcancel sends the request over a connection of its own and leaves conn_ alone, so another
// thread may call this while a statement is being waited for. The statement's end still has to be
// read by whoever started it, and it may have finished before the request arrived.
void PostgresConnection::cancel() {
  std::lock_guard lock(cancel_mutex_);
  if (cancel_ == nullptr) return;
  std::array<char, 256> message{};
  PQcancel(cancel_, message.data(), static_cast<int>(message.size()));
}

void PostgresConnection::begin_notice_capture(std::size_t limit) {
  // The owed answer's notices belong to no capture.
  static_cast<void>(settle());
  notices_.clear();
  capture_limit_ = limit;
  capturing_ = true;
}

std::vector<std::string> PostgresConnection::take_notices() {
  capturing_ = false;
  return std::exchange(notices_, {});
}

void PostgresConnection::receive_notice(void* self, const PGresult* notice) {
  auto* connection = static_cast<PostgresConnection*>(self);
  // libpq calls this while results are read, capture or not. Notices past the limit are dropped,
  // not kept in place of older ones.
  if (!connection->capturing_ || connection->notices_.size() >= connection->capture_limit_) return;
  const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  connection->notices_.emplace_back(primary != nullptr ? primary : trim_line_ends(PQresultErrorMessage(notice)));
}

Result<void> PostgresConnection::send_simple(std::string_view sql) {
  if (auto settled = settle(); !settled) return settled;
  const std::string text(sql);
  ++sends_;
  if (PQsendQuery(conn_, text.c_str()) == 0) return fail(error_of(nullptr));
  // Rows come one by one, so a large result never sits in memory whole.
  PQsetSingleRowMode(conn_);
  return {};
}

// Parses into the unnamed statement and answers its description. If the last pipeline already
// described this very text, that description is used and nothing is sent. `kept_name` then tells
// which name to run: empty for the unnamed statement.
Result<PgResult> PostgresConnection::prepare(std::string_view sql, const std::vector<PgParam>& params,
                                             bool* from_pipeline, std::string* kept_name) {
  if (auto settled = settle(); !settled) return fail(std::move(settled).error());
  // The same sends_ value proves that nothing has replaced the unnamed statement since. Parameters
  // rule this out because the pipeline parsed the text without any types.
  const bool kept = described_ && described_->sends == sends_ && params.empty() && described_->sql == sql;
  if (from_pipeline != nullptr) *from_pipeline = kept;
  if (kept_name != nullptr) kept_name->clear();
  if (kept) {
    if (kept_name != nullptr) *kept_name = std::move(described_->name);
    PgResult description = std::move(described_->description);
    // Used once: its parts have been moved out, so a second prepare() has to ask the server.
    described_.reset();
    return description;
  }
  described_.reset();
  ++sends_;
  const std::string text(sql);
  std::vector<Oid> types;
  for (const PgParam& param : params) types.push_back(param.type);
  // Parse and describe go in one pipeline: one round trip, not two.
  if (PQenterPipelineMode(conn_) == 0) return fail(error_of(nullptr));
  if (PQsendPrepare(conn_, "", text.c_str(), static_cast<int>(types.size()), types.data()) == 0 ||
      PQsendDescribePrepared(conn_, "") == 0 || PQpipelineSync(conn_) == 0) {
    return fail(error_of(nullptr));
  }
  // Waits as a blocking call would: a cancel from another thread ends it.
  Result<std::vector<PgResult>> results = pipeline_results(2, Deadline::max());
  if (!results) return fail(std::move(results).error());
  if (!(*results)[1]) return fail(error_of(nullptr));
  return std::move((*results)[1]);
}

// Like prepare(), but the statement is kept on the server under `name`. A known text with the same
// parameter types costs no round trip. A known text with other types goes through the unnamed
// statement and leaves `name` empty, so own_ holds one entry for a text.
Result<PgResult> PostgresConnection::prepare_own(std::string_view sql, const std::vector<PgParam>& params,
                                                 std::string& name) {
  std::vector<Oid> types;
  for (const PgParam& param : params) types.push_back(param.type);
  const auto kept = std::ranges::find_if(own_, [&](const OwnStatement& own) { return own.sql == sql; });
  if (kept != own_.end() && kept->types == types) {
    if (auto settled = settle(); !settled) return fail(std::move(settled).error());
    // Copies the columns without rows, so the caller owns its description and the stored one
    // remains for the next use.
    PgResult description(PQcopyResult(kept->description.get(), PG_COPYRES_ATTRS));
    if (!description) return fail(error_of(nullptr));
    kept->used = ++kept_uses_;
    name = kept->name;
    return description;
  }
  if (kept != own_.end()) {
    name.clear();
    return prepare(sql, params);
  }
  if (auto settled = settle(); !settled) return fail(std::move(settled).error());
  std::string sqlstate;
  Result<PgResult> parsed = parse_own(sql, types, name, sqlstate);
  if (parsed || sqlstate != "26000") return parsed;
  // The name deallocated was lost with every other (DEALLOCATE ALL, DISCARD
  // ALL): forgotten, so a read that failed on it begins again. Outside a
  // transaction nothing failed with it, and the text is parsed at once.
  forget_kept_statements();
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return parsed;
  // own_ is empty now, so this attempt queues no DEALLOCATE and can't fail on a lost name the same
  // way.
  return parse_own(sql, std::move(types), name, sqlstate);
}

Result<PgResult> PostgresConnection::parse_own(std::string_view sql, std::vector<Oid> types, std::string& name,
                                               std::string& sqlstate) {
  constexpr std::size_t kMaxOwnStatements = 8;
  described_.reset();
  ++sends_;
  std::string drop;
  if (own_.size() >= kMaxOwnStatements) {
    // Forgotten now: should the pipeline stop before its DEALLOCATE, the
    // statement stays on the server under a name never used again.
    const auto oldest = std::ranges::min_element(own_, {}, &OwnStatement::used);
    drop = "DEALLOCATE " + oldest->name;
    own_.erase(oldest);
  }
  std::string next = "pelmar_own_" + std::to_string(++kept_names_);
  const std::string text(sql);
  if (PQenterPipelineMode(conn_) == 0) return fail(error_of(nullptr));
  if ((!drop.empty() && PQsendQueryParams(conn_, drop.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                          static_cast<int>(PgFormat::text)) == 0) ||
      PQsendPrepare(conn_, next.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()) == 0 ||
      PQsendDescribePrepared(conn_, next.c_str()) == 0 || PQpipelineSync(conn_) == 0) {
    return fail(error_of(nullptr));
  }
  // Three commands with the DEALLOCATE, otherwise two; in both cases the describe is the last,
  // which is why back() is read below.
  Result<std::vector<PgResult>> results = pipeline_results(drop.empty() ? 2 : 3, Deadline::max(), nullptr, &sqlstate);
  if (!results) return fail(std::move(results).error());
  PgResult& described = results->back();
  if (!described) return fail(error_of(nullptr));
  PgResult description(PQcopyResult(described.get(), PG_COPYRES_ATTRS));
  if (!description) return fail(error_of(nullptr));
  // Stored only after the server has parsed it, so a failed parse leaves no entry whose name
  // doesn't exist. The description is moved in, and the copy made above goes to the caller.
  own_.push_back(OwnStatement{text, std::move(types), next, std::move(described), ++kept_uses_});
  name = std::move(next);
  return description;
}

// Starts a statement prepared before, where an empty name means the unnamed one, and leaves its
// results to next_result(). With `then_roll_back` a ROLLBACK travels in the same pipeline, which
// saves waiting for a round trip at the end.
Result<void> PostgresConnection::send_prepared(const std::vector<PgParam>& params, bool then_roll_back,
                                               PgFormat result_format, std::string_view statement) {
  if (auto settled = settle(); !settled) return settled;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PgParam& param : params) {
    values.push_back(param.value ? param.value->data() : nullptr);
    lengths.push_back(param.value ? static_cast<int>(param.value->size()) : 0);
    formats.push_back(static_cast<int>(param.format));
  }
  ++sends_;
  if (then_roll_back && PQenterPipelineMode(conn_) == 0) return fail(error_of(nullptr));
  const std::string name(statement);
  if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                          formats.data(), static_cast<int>(result_format)) == 0) {
    // A pipeline entered and left half sent is no link to use again.
    if (then_roll_back) lost_ = true;
    return fail(error_of(nullptr));
  }
  // Must be set before the first PQgetResult(), or all rows would be gathered in one result.
  PQsetSingleRowMode(conn_);
  if (!then_roll_back) return {};
  // The flush sends the run's results before the rollback is made; one sync
  // for both, so a run that fails skips the rollback, which the session then
  // sends as before.
  if (PQsendFlushRequest(conn_) == 0 ||
      PQsendQueryParams(conn_, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0) == 0 ||
      PQpipelineSync(conn_) == 0) {
    lost_ = true;
    return fail(error_of(nullptr));
  }
  rollback_follows_ = true;
  return {};
}

PgResult PostgresConnection::next_result() {
  PgResult result(PQgetResult(conn_));
  if (result) {
    end_copy(conn_, result.status());
    // Noted for the end of the run: after a failure the server skips the queued rollback, so there
    // is no rollback answer to expect.
    if (rollback_follows_ && result.status() == PGRES_FATAL_ERROR) follow_failed_ = true;
    // The server lost the names kept on the link: they are parsed again.
    if (result.status() == PGRES_FATAL_ERROR && error_field(result.get(), PG_DIAG_SQLSTATE) == "26000") {
      forget_kept_statements();
    }
  } else if (rollback_follows_) {
    end_followed_run();
  }
  return result;
}

void PostgresConnection::end_followed_run() {
  rollback_follows_ = false;
  if (!std::exchange(follow_failed_, false)) {
    // The rollback will be answered, but nobody waits for it here; the next settle() reads it.
    rollback_owed_ = true;
    return;
  }
  // The server skipped the rollback and is done with the pipeline.
  (void)read_to_pipeline_end(Deadline::max());
}

// Reads what follows the run and leaves pipeline mode. Answers true if the rollback was carried
// out, false if it was skipped. After a good run three reads are enough: the command's OK, the
// null that ends it and the sync.
Result<bool> PostgresConnection::read_to_pipeline_end(Deadline deadline) {
  // The rollback's result or the mark that it was skipped, the end of its
  // results and the sync: a few, never a stream.
  constexpr int kMostResults = 8;
  bool rolled_back = false;
  bool synced = false;
  for (int count = 0; count < kMostResults && !synced; ++count) {
    // What came with the run's results is read without waiting.
    if (PQisBusy(conn_) != 0) (void)PQconsumeInput(conn_);
    while (PQisBusy(conn_) != 0) {
      if (auto ready = wait_socket(conn_, false, deadline); !ready || PQconsumeInput(conn_) == 0) {
        lost_ = true;
        return fail(ready ? error_of(nullptr) : std::move(ready).error());
      }
    }
    PGresult* raw = PQgetResult(conn_);
    if (raw != nullptr && PQresultStatus(raw) == PGRES_COMMAND_OK) rolled_back = true;
    synced = raw != nullptr && PQresultStatus(raw) == PGRES_PIPELINE_SYNC;
    PQclear(raw);
  }
  // Without the sync mark it isn't known which statement the next answer would belong to, so the
  // link is given up.
  if (!synced || PQexitPipelineMode(conn_) == 0) {
    lost_ = true;
    return fail(error_of(nullptr));
  }
  return rolled_back;
}

Result<void> PostgresConnection::send_copy_out(std::string_view sql) {
  if (auto settled = settle(); !settled) return settled;
  const std::string text(sql);
  ++sends_;
  if (PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, static_cast<int>(PgFormat::text)) ==
      0) {
    return fail(error_of(nullptr));
  }
  // Waits for the start of the copy, so a refused statement fails here and not at the first row.
  PgResult first(PQgetResult(conn_));
  if (first && first.status() == PGRES_COPY_OUT) return {};
  // Made before the rest is read, since further libpq calls may replace the connection's message.
  AppError error = error_of(first.get());
  if (first) end_copy(conn_, first.status());
  drain();
  return fail(std::move(error));
}

Result<bool> PostgresConnection::copy_row(std::string_view& row) {
  // The row handed out by the previous call ends here: `row` points into libpq's buffer, so a
  // caller who needs it longer must copy it.
  if (copy_buffer_ != nullptr) PQfreemem(std::exchange(copy_buffer_, nullptr));
  const int size = PQgetCopyData(conn_, &copy_buffer_, 0);
  if (size >= 0) {
    row = std::string_view(copy_buffer_, static_cast<std::size_t>(size));
    return true;
  }
  // -1 is the end of the data. The command's final result is still unread then, and drain() can
  // take it.
  if (size == -1) return false;
  return fail(error_of(nullptr));
}

void PostgresConnection::drain() { static_cast<void>(drain_cancelled()); }

// Reads and drops all that is left of the running statement. True means that its last fatal error
// was 57014, the code for a cancelled query; a statement that ended before the cancel reached it
// gives false.
bool PostgresConnection::drain_cancelled() {
  if (!settle()) return false;
  bool cancelled = false;
  while (PGresult* raw = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(raw);
    end_copy(conn_, status);
    if (status == PGRES_FATAL_ERROR) {
      if (rollback_follows_) follow_failed_ = true;
      const char* code = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
      cancelled = code != nullptr && std::string_view(code) == "57014";
    }
    PQclear(raw);
    if (is_broken()) return false;
  }
  // The loop has read the null that next_result() would have met, so the end of the run is handled
  // here in its place.
  if (rollback_follows_) end_followed_run();
  return cancelled;
}

// A cancel that arrives after its statement has ended would hit the next one. SELECT 1 is sent to
// take that blow, up to three times; a good answer or another error, such as that of an aborted
// transaction, ends the probing.
void PostgresConnection::absorb_late_cancel() {
  for (int probe = 0; probe < 3 && !is_broken(); ++probe) {
    Result<PgResult> answer = exec("SELECT 1");
    if (answer || !answer.error().db || answer.error().db->code != "57014") return;
  }
}

bool PostgresConnection::send_rollback_unanswered() {
  // Only on a blocking link, which flushes the whole message before this
  // returns, so the server ends the transaction without waiting for the
  // next use (a copy that failed midway may have left it non-blocking).
  if (unanswered_ || is_broken() || PQisBusy(conn_) != 0 || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF ||
      PQisnonblocking(conn_) != 0) {
    return false;
  }
  ++sends_;
  if (PQsendQuery(conn_, "ROLLBACK") == 0) return false;
  // From here on the answer is owed: settle() reads it before the next statement goes out.
  unanswered_ = true;
  return true;
}

// Collects the answer of a rollback sent earlier: either the one queued behind a run
// (rollback_owed_) or the plain one of send_rollback_unanswered() (unanswered_). With neither owed
// it returns at once.
Result<void> PostgresConnection::settle(Deadline deadline) {
  if (lost_) return fail(error_of(nullptr));
  if (std::exchange(rollback_owed_, false)) {
    // Notices that come with the owed answer belong to the earlier work, so a running capture is
    // paused while it is read.
    const bool capturing = std::exchange(capturing_, false);
    Result<bool> ended = read_to_pipeline_end(deadline);
    capturing_ = capturing;
    if (ended && *ended && PQstatus(conn_) == CONNECTION_OK) return {};
    // Anything but a confirmed rollback gives up the link: its transaction might still be open,
    // and the next statement would run inside it.
    lost_ = true;
    return fail(error_of(nullptr));
  }
  if (!unanswered_) return {};
  unanswered_ = false;
  const bool capturing = std::exchange(capturing_, false);
  bool rolled_back = false;
  bool answered = false;
  while (!answered) {
    while (PQisBusy(conn_) != 0) {
      if (auto ready = wait_socket(conn_, false, deadline); !ready || PQconsumeInput(conn_) == 0) {
        lost_ = true;
        capturing_ = capturing;
        return fail(ready ? error_of(nullptr) : std::move(ready).error());
      }
    }
    PGresult* raw = PQgetResult(conn_);
    answered = raw == nullptr;
    // The null that ends the answer doesn't touch the flag, so it keeps the outcome of the last
    // real result.
    if (raw != nullptr) rolled_back = PQresultStatus(raw) == PGRES_COMMAND_OK;
    PQclear(raw);
  }
  capturing_ = capturing;
  if (rolled_back && PQstatus(conn_) == CONNECTION_OK) return {};
  lost_ = true;
  return fail(error_of(nullptr));
}

// An SQLSTATE marks an error the server reported, with its fields; without one the failure is
// libpq's own. That one is an io error when the link is broken and a protocol error when it still
// stands.
ClientError PostgresConnection::client_error(const PGresult* result) const {
  std::optional<std::string> code = result != nullptr ? error_field(result, PG_DIAG_SQLSTATE) : std::nullopt;
  if (code) {
    PgErrorFields fields;
    fields.severity = error_field(result, PG_DIAG_SEVERITY).value_or("");
    fields.position = error_field(result, PG_DIAG_STATEMENT_POSITION);
    fields.internal_position = error_field(result, PG_DIAG_INTERNAL_POSITION);
    fields.internal_query = error_field(result, PG_DIAG_INTERNAL_QUERY);
    fields.detail = error_field(result, PG_DIAG_MESSAGE_DETAIL);
    fields.hint = error_field(result, PG_DIAG_MESSAGE_HINT);
    fields.where = error_field(result, PG_DIAG_CONTEXT);
    std::string message = error_field(result, PG_DIAG_MESSAGE_PRIMARY).value_or("");
    return ClientError{ClientErrorKind::database, std::move(message), std::move(code), std::move(fields)};
  }
  const std::string_view text =
      trim_line_ends(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  // Giving up the link after an unconfirmed rollback may leave libpq without any message, so a
  // fixed text stands in for it.
  if (lost_ && text.empty()) return ClientError{ClientErrorKind::io, std::string(kRollbackUnanswered)};
  if (is_broken()) return ClientError{ClientErrorKind::io, std::string(text)};
  return ClientError{ClientErrorKind::protocol, std::string(text)};
}

AppError PostgresConnection::error_of(const PGresult* result) const {
  return app_error_from_client(client_error(result));
}

}  // namespace pelmar

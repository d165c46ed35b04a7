// The PostgreSQL client layer: RAII wrappers over libpq's connection and
// result handles, blocking statement calls that answer Result<PgResult>,
// and the translation of libpq's failures into ClientError / AppError.
// Everything else of the engine (sessions, catalog reads, writes) talks to
// the server only through this header.
//
// Thread safety: a PostgresConnection is used by one thread at a time,
// except cancel(), which may be called from any thread while a statement
// runs (it goes through a separate cancel handle, as libpq allows).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/mod/db_errors.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class PgTypeCatalog;  // pg_types.hpp

// A few built-in type OIDs used for binding parameters and reading answers.
namespace pg_oid {
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kOid = 26;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kDate = 1082;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kJsonb = 3802;
}  // namespace pg_oid

// The wire format of parameter values and result columns.
enum class PgFormat : int { text = 0, binary = 1 };

// An owned PGresult; empty when default-constructed or moved from.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result) {}
  PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  explicit operator bool() const { return result_ != nullptr; }
  PGresult* get() const { return result_; }
  ExecStatusType status() const;

  int row_count() const;
  int column_count() const;
  std::string_view column_name(int column) const;
  Oid column_type(int column) const;
  PgFormat column_format(int column) const;
  bool is_null(int row, int column) const;
  // The value's bytes (binary or text per column_format); empty for NULL.
  std::string_view value(int row, int column) const;
  // The rows the command reports as affected (also the count of a SELECT);
  // 0 when it reports none.
  std::uint64_t affected_rows() const;
  // The rows the command changed: its count for INSERT, UPDATE, DELETE and
  // MERGE, and for a SELECT or COPY that sent no rows to the client (CREATE
  // TABLE AS, COPY FROM); 0 for a read.
  std::uint64_t changed_rows(bool sent_rows) const;
  // The command tag, e.g. "INSERT 0 1".
  std::string_view command_status() const;

 private:
  PGresult* result_ = nullptr;
};

// One bound parameter. No value is SQL NULL; type 0 lets the server infer
// the type from the statement.
struct PgParam {
  Oid type = 0;
  std::optional<std::string> value;
  PgFormat format = PgFormat::text;
};

PgParam pg_text_param(std::string text, Oid type = 0);
PgParam pg_null_param(Oid type = 0);
PgParam pg_int4_param(std::int32_t value);
PgParam pg_int8_param(std::int64_t value);

// The options handed to libpq. Empty user or database leave libpq's
// defaults (PGUSER / the login name, a database named like the user); the
// password is always sent as given, and neither the PGPASSWORD variable nor
// the password file is ever consulted.
struct PgConnectOptions {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::string password;
  std::string database;
  std::string sslmode = "prefer";
  std::optional<std::string> sslrootcert;
  std::optional<std::string> sslcert;
  std::optional<std::string> sslkey;
  std::string application_name = "Pelmar";
  // Run-time parameters sent in the start-up packet's "options" field as
  // "-c key=value", in order; empty sends no "options" at all.
  std::vector<std::pair<std::string, std::string>> startup_settings;

  bool operator==(const PgConnectOptions&) const = default;
};

inline constexpr std::string_view kNoPasswordFile = "/nonexistent/pelmar/no-password-file";

// The libpq connection keywords and values of the options, in order (the
// "options" value already built). Exposed for tests of the mapping.
std::vector<std::pair<std::string, std::string>> pg_connect_keywords(const PgConnectOptions& options);

// The text values of a pipeline's statements' parameters, by statement.
using PipelineValues = std::vector<std::vector<std::string>>;

// A pipeline's failed statement, and the results of those before it.
struct PipelineFailure {
  std::size_t at = 0;
  std::vector<PgResult> before;
};

// One live libpq connection. Owns the PGconn, its cancel handle, and the
// capture of the server's notices: while a capture is open, every NOTICE,
// WARNING and lower-severity message the server sends is kept, up to the
// capture's limit; outside a capture they are dropped.
class PostgresConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects and waits for the server's readiness until the deadline; the
  // deadline passing fails as the pool time-out ("database connection timed
  // out"). Login and start-up refusals keep the server's message.
  static Result<std::unique_ptr<PostgresConnection>> connect(const PgConnectOptions& options, Deadline deadline);

  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  PGconn* raw() const { return conn_; }
  // The server process id of this connection.
  std::int32_t backend_pid() const;
  // The process id the server itself answered for this connection, once
  // asked; it stays the same for the connection's life.
  std::optional<std::int32_t> asked_pid() const { return asked_pid_; }
  void remember_asked_pid(std::int32_t pid) { asked_pid_ = pid; }
  // The link is broken: nothing more can be sent on it.
  bool is_broken() const;
  // Whether the server reports an open (or failed) transaction block.
  bool in_transaction_block();
  // How often the connection forgot the names it kept, the server having
  // lost one or its state unknown: a run that fails and moves it failed on
  // such a name, unless the link broke.
  std::uint64_t names_forgotten() const { return names_forgotten_; }
  // As the server reported it at login: 150004 for 15.4.
  int server_version() const;

  // Runs a text through the simple protocol (several statements allowed,
  // text results); answers the last result or the first error.
  Result<PgResult> exec(std::string_view sql);
  // Runs one statement through the extended protocol with the parameters
  // bound in order; results in `result_format`.
  Result<PgResult> exec_params(std::string_view sql, const std::vector<PgParam>& params,
                               PgFormat result_format = PgFormat::binary);
  // COPY ... FROM STDIN: runs the statement, sends `data` as the copy's
  // bytes through the poll loop, ends the copy and answers the server's
  // closing result. When sending fails the copy is aborted with
  // `abort_message` and the sending error answered.
  Result<PgResult> copy_in(std::string_view sql, std::string_view data, std::string_view abort_message);
  // copy_in in pieces, for bytes that come in parts: the statement started,
  // each part sent (waiting only while the socket is full), then the copy
  // ended, or aborted with the message when one is given, and the server's
  // closing result answered.
  Result<void> copy_start(std::string_view sql);
  Result<void> copy_send(std::string_view data);
  Result<PgResult> copy_finish(std::optional<std::string_view> abort_message);
  // Whether the server has sent something not yet read; during a copy it
  // says nothing unless the copy failed.
  bool input_waiting() const;
  // The single text value of a one-row, one-column answer (SHOW, SELECT of
  // a scalar): none when NULL or when there is no row.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  // The client's liveness check: a short round trip.
  bool ping();
  // Sends "ROLLBACK" at once without waiting for its answer: the link's
  // next use reads that answer before anything else, and a link that fails
  // there, or answers anything but the rollback's success, is broken from
  // then on. False, nothing sent, where the link is broken, busy, in a
  // pipeline, non-blocking or still owes such an answer.
  bool send_rollback_unanswered();
  // Whether the answer of a rollback sent after a run is owed: the run
  // ended without an error, so the server ends its transaction.
  bool rollback_owed() const { return rollback_owed_; }
  // Sends the statements in one pipeline, each as one statement through the
  // extended protocol (text results), and waits for all of them until the
  // deadline: one round trip. A statement listed in `own`, which the caller
  // vouches names nothing but the program's own objects (the catalog's; its
  // literals may hold anything), is run by a name of this connection's once
  // a pipeline begun outside a transaction sent its text before: parsed and
  // planned once (see KeptStatement). Any other text is parsed afresh, since
  // a kept statement does not see a table made later under a name it
  // resolves. Answers each statement's result in order, or
  // the first error; after an error the later statements are skipped by the
  // server. Past the deadline the run is cancelled and the time-out
  // answered, and the connection must not be used again. `failure`, when
  // given, is told which statement answered the error and the results of
  // those before it. `values`, by statement where given: the text values
  // of its parameters, $1 on.
  Result<std::vector<PgResult>> pipeline(const std::vector<std::string>& statements, Deadline deadline,
                                         PipelineFailure* failure = nullptr, const std::vector<std::size_t>& own = {},
                                         const PipelineValues& values = {});
  // As pipeline, and after the statements `describe` is parsed as the
  // unnamed statement and described, in the same round trip; its failure is
  // the pipeline's, at the index after the statements. The next prepare()
  // of that text without parameters takes the description instead of
  // asking, when nothing else was sent meanwhile.
  // With `keep_described`, a text of the program's own sent in every call
  // (kept_name_of's): described by the name it is kept by, or parsed under
  // one where it was sent before, as the statements are.
  Result<std::vector<PgResult>> pipeline_describing(const std::vector<std::string>& statements,
                                                    std::string_view describe, Deadline deadline,
                                                    PipelineFailure* failure = nullptr,
                                                    const std::vector<std::size_t>& own = {},
                                                    const PipelineValues& values = {}, bool keep_described = false);
  // The name a pipeline keeps the text parsed by, now its newest use; none
  // where it keeps none.
  std::optional<std::string> kept_name_of(std::string_view sql);

  // Asks the server to stop the running statement. Any thread, any time.
  void cancel();

  // Starting a capture drops what a previous one kept.
  void begin_notice_capture(std::size_t limit);
  std::vector<std::string> take_notices();

  // Streaming, in single-row mode: after a send, next_result() yields one
  // PGresult per row (PGRES_SINGLE_TUPLE), one closing result per statement
  // (PGRES_TUPLES_OK, PGRES_COMMAND_OK ...) and an empty PgResult at the end.
  //
  // send_simple: the whole text through the simple protocol (several
  // statements allowed, text results, no parameters).
  Result<void> send_simple(std::string_view sql);
  // prepare: parses `sql` as the unnamed statement with the parameter types
  // given (0: inferred) and answers its description (result columns);
  // send_prepared then runs it with the values bound, its results in
  // `result_format` (one for every column).
  // `from_pipeline`, when given, is told whether the description (and the
  // unnamed statement) is the one a pipeline_describing parsed; `kept_name`
  // the name it described by, where it kept the text by one (else "").
  Result<PgResult> prepare(std::string_view sql, const std::vector<PgParam>& params, bool* from_pipeline = nullptr,
                           std::string* kept_name = nullptr);
  // prepare for a text of the program's own that it sends again and again
  // with other values (never user text: a kept statement does not see a
  // table made later under a name it resolves): parsed and described once
  // under a name of this connection, which `name` is told, and answered from
  // what was kept from then on; send_prepared runs it by that name. A few
  // are kept: a new text takes the place of the least recently used one,
  // deallocated in the same round trip. A name the server lost (DEALLOCATE
  // ALL or DISCARD ALL on the link) fails its run, or the deallocation, and
  // the next prepare_own parses the text again.
  Result<PgResult> prepare_own(std::string_view sql, const std::vector<PgParam>& params, std::string& name);
  // With `then_roll_back`, "ROLLBACK" follows the run in the same write, in
  // a pipeline, and the server sends the run's results before it rolls back.
  // They end as before; the rollback's answer is then owed, read at the
  // link's next use as send_rollback_unanswered's is (rollback_owed). A run
  // that fails skips the rollback: its transaction is still open.
  // `statement`: the name prepare_own gave; the unnamed statement by default.
  Result<void> send_prepared(const std::vector<PgParam>& params, bool then_roll_back = false,
                             PgFormat result_format = PgFormat::binary, std::string_view statement = {});
  PgResult next_result();
  // COPY (...) TO STDOUT through the extended protocol (one statement, no
  // parameters): sends it and waits for the copy to start. Each row then
  // comes from copy_row (false at the copy's end, whose outcome is the next
  // result). No single-row mode: libpq hands over each row as it arrived,
  // without making a result of it.
  Result<void> send_copy_out(std::string_view sql);
  Result<bool> copy_row(std::string_view& row);
  // Reads and drops what the connection still has to deliver, so that a new
  // statement can be sent.
  void drain();
  // As drain; answers whether the statement ended with the server's
  // "canceling statement" error, which shows a cancel was spent on it.
  bool drain_cancelled();
  // After a cancel that may have come once its statement had ended:
  // probes until the server spent it, so that it stops no later statement.
  void absorb_late_cancel();

  // The catalog of the server's types this connection resolves result
  // columns against; shared by the connections of one pool (OIDs are the
  // same across a database). Never null.
  const std::shared_ptr<PgTypeCatalog>& type_catalog() const { return types_; }
  void set_type_catalog(std::shared_ptr<PgTypeCatalog> types);

  // The client error of a failed result (or of the connection when the
  // result is empty), as db_errors expects it.
  ClientError client_error(const PGresult* result) const;
  AppError error_of(const PGresult* result) const;

 private:
  explicit PostgresConnection(PGconn* conn);
  // The results of a pipeline of `commands` already synced, each command's
  // last, then the pipeline ended; as pipeline() answers them.
  // `sqlstate`, when given, is told the failed statement's code.
  Result<std::vector<PgResult>> pipeline_results(std::size_t commands, Deadline deadline,
                                                 PipelineFailure* failure = nullptr, std::string* sqlstate = nullptr);
  // What a pipeline describes after its statements; `keep`: by a name the
  // link keeps (pipeline_describing's keep_described), `name` told the one
  // it described by ("" for the unnamed statement).
  struct Describing {
    std::string sql;
    bool keep = false;
    std::string name;
  };
  // The statements, then `describe` parsed and described when given:
  // results and failures counted by statement, the description last. A
  // name the server no longer knows (a DEALLOCATE ALL or DISCARD ALL ran on
  // the link) rolls the begun pipeline back and sends it once more without
  // names.
  Result<std::vector<PgResult>> run_pipeline(const std::vector<std::string>& statements, Describing* describe,
                                             Deadline deadline, PipelineFailure* failure,
                                             const std::vector<std::size_t>& own, const PipelineValues& values);
  Result<std::vector<PgResult>> send_pipeline_once(const std::vector<std::string>& statements, Describing* describe,
                                                   Deadline deadline, PipelineFailure* failure,
                                                   const std::vector<std::size_t>& own, const PipelineValues& values,
                                                   bool by_name, bool& stale_name);
  // Queues one statement of a pipeline, by name where it is kept or was
  // seen before; answers how many commands it took.
  Result<std::size_t> queue_statement(const std::string& statement, const std::vector<std::string>& values,
                                      bool by_name, std::vector<std::pair<std::size_t, std::string>>& prepared,
                                      std::size_t at);
  // Whether the text was sent before, unnamed: true once, where it then
  // goes under a name; false the first time, when it is remembered.
  bool seen_before(const std::string& sql);
  // Queues the parse of `sql` under a new name, `name` told it, besides the
  // `parsing` a pipeline parses already, the least recently used one
  // deallocated first where every slot is taken: how many commands it took,
  // or none where no room can be made.
  Result<std::optional<std::size_t>> parse_to_keep(const std::string& sql, std::size_t parsing, std::string& name);
  // Queues the description, by a kept name where `describe` asks and one is
  // kept or can be; `parsed` told the command that parses under a new one.
  Result<std::size_t> queue_description(Describing& describe, bool by_name,
                                        std::optional<std::pair<std::size_t, std::string>>& parsed, std::size_t parsing,
                                        std::size_t at);
  void forget_kept_statements();
  // Parses and describes a text of prepare_own's under a new name, first
  // deallocating the least recently used one where every slot is taken;
  // `sqlstate` is told the code of a failure.
  Result<PgResult> parse_own(std::string_view sql, std::vector<Oid> types, std::string& name, std::string& sqlstate);
  static void receive_notice(void* self, const PGresult* notice);
  // Reads the answer of a rollback sent unanswered or after a run, if one is owed, waiting
  // at most until the deadline; fails as the link's failure.
  Result<void> settle(Deadline deadline = Deadline::max());
  // At the end of the results of a statement a rollback follows: its answer
  // is owed, or, where the statement failed and it was skipped, the
  // pipeline's end is read now.
  void end_followed_run();
  // Reads a pipeline's results to its sync and leaves it: whether one of
  // them was a rollback's success; a link that fails there is lost.
  Result<bool> read_to_pipeline_end(Deadline deadline);

  PGconn* conn_ = nullptr;
  PGcancel* cancel_ = nullptr;
  std::shared_ptr<PgTypeCatalog> types_;
  std::mutex cancel_mutex_;  // guards the use of cancel_ from other threads
  std::optional<std::int32_t> asked_pid_;

  char* copy_buffer_ = nullptr;  // the last row copy_row gave, freed at the next call

  // Every send counts, so a description kept from a pipeline is known to
  // still be the unnamed statement's.
  std::uint64_t sends_ = 0;
  struct Described {
    std::string sql;
    PgResult description;
    std::uint64_t sends = 0;  // sends_ once it was asked
    std::string name;         // "" for the unnamed statement
  };
  std::optional<Described> described_;

  // The statements pipelines send again and again (the begin, a catalog
  // guard, a snapshot) cost the server a parse and a plan each time, more
  // than they take to run. Names are never reused, so forgetting one the
  // server still holds is safe; a name the server lost fails its pipeline,
  // which is sent again without names.
  struct KeptStatement {
    std::string sql;
    std::string name;
    std::uint64_t used = 0;  // kept_uses_ at its last use
  };
  std::vector<KeptStatement> kept_;  // at most kMaxKeptStatements
  // The texts prepare_own keeps, with what their description answered.
  struct OwnStatement {
    std::string sql;
    std::vector<Oid> types;
    std::string name;
    PgResult description;
    std::uint64_t used = 0;  // kept_uses_ at its last use
  };
  std::vector<OwnStatement> own_;       // at most kMaxOwnStatements
  std::vector<std::string> seen_once_;  // texts sent once unnamed, the newest last
  std::uint64_t kept_uses_ = 0;
  std::uint64_t kept_names_ = 0;
  std::uint64_t names_forgotten_ = 0;

  // A rollback's answer is owed (send_rollback_unanswered); `lost_`: its
  // reading failed, so the link is not used again.
  bool unanswered_ = false;
  bool lost_ = false;
  // A rollback follows the running statement in a pipeline (send_prepared);
  // the statement failed; its results ended and the rollback's answer is owed.
  bool rollback_follows_ = false;
  bool follow_failed_ = false;
  bool rollback_owed_ = false;
  bool capturing_ = false;  // touched only by the thread using the connection
  std::size_t capture_limit_ = 0;
  std::vector<std::string> notices_;
};

// The failure of a link whose rollback, sent unanswered, was not answered
// as one, where the link itself reports nothing.
inline constexpr std::string_view kRollbackUnanswered = "the server did not answer the rollback of the last read";

// A ClientError of libpq's connection-level failure text (no result).
ClientError pg_connection_error(std::string_view message);

}  // namespace pelmar

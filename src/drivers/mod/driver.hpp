// The driver interfaces as the rest of the program sees them: a live
// connection holds exactly one driver, SQL (`SqlDriver`) or key-value
// (`KvDriver`), and a SQL driver opens dedicated sessions (`SqlSession`).
// Engines implement these classes in their own folders; code above the
// engines calls only them.
//
// Every operation that waits on a server is a plain blocking call, made from
// a task of the task runtime, whose threads may block. Operations answer
// `Result<T>`: the engines build their failures with `app_error_from_client`
// (db_errors.hpp), so a failure keeps the server's fields and says, by its
// kind and message, whether the session was lost.
//
// The operations are declared in the order of the interfaces' tables; an
// engine overrides them in the same order. Operations without a default
// are pure; driver_stubs.hpp has stand-ins for tests that need only a few.
//
// The records named here are declared under records/; this header only
// forward-declares them so that it stays light for the many files that only
// pass drivers around. ParamValue, a type alias, comes from params/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "params/param_value.hpp"

namespace pelmar {

enum class SqlEngine;  // records/catalog_details.hpp: mysql, postgres, sqlite, mssql
enum class Engine;     // records/connection_config.hpp
struct ChangeCounts;
struct Changeset;
struct DatabaseSize;
struct DbObject;
struct DefinitionMatch;
struct EnumValues;
struct FetchOptions;
struct IncomingForeignKey;
struct ObjectDependencies;
struct RedisEdit;  // the Redis value editor's change record
struct RedisKeyMeta;
struct RedisKeyValue;
struct RedisStreamPage;
struct RedisValueDto;
struct ReplicationStatus;
struct RowsPage;
struct ScanPage;
struct ServerInfo;
struct ServerSession;
struct ServerVersion;
struct SessionActivity;
struct StatementAnalysis;  // sql_text/statement_analysis.hpp
struct TableComments;
struct TableInfo;
struct TableSnap;
struct TableStats;
struct TableStructure;
struct TopQueriesReply;
class ResultSender;
class ResultCancelHandle;

// The statement-statistics report: source, available, note, queries.
using TopQueryReport = TopQueriesReply;
// Whose statements a statistics read lists: the whole server's, or only
// those run in the session's own database.
enum class StatementScope { server, this_database };

// ------------------------------------------------------------ read-only --

// The read-only switch of one live SQL connection. Shared by the driver and
// every session it opens (hence the shared handle made by
// new_read_only_flag), so switching it reaches sessions already open.
// Written with sequentially consistent exchanges, read with plain loads; no
// lock guards it.
struct ReadOnlyFlag {
  std::atomic<bool> read_only{false};
  // Set together with read_only and never cleared: a session that was put
  // into the server's read-only mode must switch writes back on explicitly.
  std::atomic<bool> ever_read_only{false};

  // Turns read-only on or off; answers the previous read_only.
  bool set(bool on);
  // The read-only refusal while read_only is on, otherwise none: the answer
  // of SqlDriver::read_only_error for the engines that hold a flag.
  std::optional<AppError> refusal() const;
};

// A flag with both fields false, then set(read_only).
std::shared_ptr<ReadOnlyFlag> new_read_only_flag(bool read_only);

// ------------------------------------------------------- write handles --

// The engines' own client connections, defined in their folders.
class PostgresConnection;
class MysqlConnection;
class SqliteConnection;
class MssqlConnection;

// copy_out.hpp
struct CopyOutRequest;
struct CopyOutRead;
class CopyOutSink;

// A borrowed handle to a session's own client connection, for writes that
// need the engine's client directly. Never null; valid while the session
// that handed it out is held and not used for anything else.
struct WriteConnection {
  std::variant<PostgresConnection*, MysqlConnection*, SqliteConnection*, MssqlConnection*> connection;
  // Stops the statement the connection runs now, blocking until the server
  // took the request; from another thread. Set where the client can't do it
  // itself (MySQL: KILL QUERY on another connection).
  std::function<void()> interrupt = {};
};

// One thing a statement would read or do, as the engine reports it while
// preparing the statement without running it.
struct PreparedAccess {
  enum class Kind : std::uint8_t { read, function, other };
  Kind kind = Kind::other;
  std::string object;  // the table read, the function called, or the action's code
  std::string column;  // the column read; empty for the others
};

// ------------------------------------------------------ literal rows --

// How a script writes one column of literal_rows: a number bare, bytes as
// the engine's byte literal.
struct LiteralColumn {
  bool numeric = false;
  bool binary = false;
};

// Takes the rows of literal_rows one by one, on the reading thread.
class LiteralRowSink {
 public:
  virtual ~LiteralRowSink() = default;
  // The text the next row's literals are appended to, joined by ", ".
  virtual std::string& row_text() = 0;
  // The row is complete. False stops the read (a cancel, a failed write).
  virtual bool row_done() = 0;
};

// ------------------------------------------------------------- session --

// How a session resolves the names of a statement, as its engine describes
// it (PostgreSQL: the role and the schemas searched, as one JSON text).
struct NameResolution {
  std::string text;
};

// A statement's one row, asked in the round trip that began a transaction.
struct BeginAlong {
  std::string sql;
  std::vector<std::optional<std::string>> cells;  // as text
  std::vector<std::string> params;                // the values it was sent with
};

// A statement of the program's own and the values of its parameters, $1 on:
// its text stays the same from one value to the next, so a session keeps it
// parsed by a name.
struct OwnStatementWithValues {
  std::string sql;
  std::vector<std::string> params;
};

struct VerbosePlan {
  std::string json;
  bool own_type_code = true;
};

// A statement planned in the round trip that begins a transaction, asking
// along, when `type_code`, whether the database has type code of its own.
// A `guard`, when given, goes just before the plan: where it fails, nothing
// is planned and planned_with_begin answers plan_guard_failed(). With
// `guard_without_jit`, the transaction plans from the guard on without JIT
// compiling, where the server has it: a catalog walk's estimates are far
// above its cost.
struct PlanAlong {
  std::string_view sql;
  bool type_code = false;
  std::string_view guard = {};
  bool guard_without_jit = false;
  std::span<const std::string> guard_params = {};  // the guard's $1 on
  // A text the program sends in every call (a data map's sample): where the
  // engine can, kept parsed by a name of the link, which the plan then
  // explains and the read runs by.
  bool by_kept_name = false;
};
// The answer of a plan whose guard failed; the read is to be judged afresh.
AppError plan_guard_failed();
bool is_plan_guard_failed(const AppError& error);

// How a PostgreSQL read-only read begins. Read committed whatever the
// database's or role's default: each statement's snapshot comes after the
// one before, so a catalog read after a plan that waited for a lock sees
// the definitions the plan was made with.
inline constexpr std::string_view kPgReadOnlyBegin = "BEGIN TRANSACTION READ ONLY ISOLATION LEVEL READ COMMITTED";

// One dedicated session of a live SQL connection, owning one pooled
// connection for its whole life. Dropping it gives the connection back to
// the pool, or closes it when set_flag was called.
//
// One operation at a time: an operation started while another one runs on
// the session from another thread fails with an `internal` error and never
// reaches the engine. An operation may call further operations of the same
// session on its own thread (an engine's explain collects its rows through
// run), which count as part of it. backend_id, set_flag and interrupt are
// exempt.
//
// Engines override the private do_* members; the public members add the
// one-operation rule and then call them.
class SqlSession {
 public:
  virtual ~SqlSession() = 0;
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  // The server's id of this session in decimal (backend process, connection
  // or session id); none where the engine has no such id.
  std::optional<std::string> backend_id() const;
  // Marks the pooled connection to be closed, not reused, when the session
  // is dropped. The session keeps working until then.
  void set_flag();
  // Whether the session's link to the server is gone (the server ended it).
  bool link_lost() const;
  // Whether the transaction's last statement failed only because the server
  // no longer holds a statement the session kept parsed by a name (a
  // pooler's or a user's DEALLOCATE ALL), and nothing but the program's own
  // statements ran in the transaction: rolled back and begun again, the
  // same read runs as it would have, the text parsed anew.
  bool lost_kept_name() const;
  // Whether the session must not serve another statement: on a read-only
  // connection whose server keeps what a read leaves (a user variable) and
  // has no statement to clear it, outside a transaction.
  bool spent_by_read() const;
  // From now on the session's JSON documents come as their text, exactly as
  // the server sent it, not as parsed values, which lose a string's quotes,
  // digits past a double and JSON null: for files that must read back.
  // False where the engine keeps giving parsed values.
  bool keep_json_text();
  // From now on a blob in a result column not declared as one (SQLite's
  // "NULL", which fixes no storage class, or an INTEGER, REAL or TEXT that
  // holds a blob all the same) comes as JSON binary, its bytes, not as the
  // base64 text a column of text may hold as well: for files and copies that
  // keep each value's storage class. False where no column is so.
  bool mark_untyped_blobs();
  // From now on a value whose window form would lose it (a type marker, a
  // year or unit the engine doesn't read back) comes as the engine's own
  // text, and a value with no such text ends the run with an error naming
  // its column (inexact_value_error): for files, copies and compares, which
  // never take a marker for data. False where the cells are exact already.
  bool read_exact_values();
  Result<void> ping();
  // Runs a SQL text and sends its results through the sender (result_stream.hpp),
  // which is dropped, ending the stream, when the run ends. The engine
  // analyses the text first (statement_analysis.hpp).
  Result<void> run(std::string_view sql, ResultSender sender);
  Result<void> run_with_params(std::string_view sql, const std::vector<ParamValue>& params, ResultSender sender);
  // run_with_params for a text of the program's own (never user text) that
  // it sends again and again with other values: where the engine can, parsed
  // and planned once on the session's connection, kept there by a name and
  // run by it from then on; a new connection parses it again.
  Result<void> run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params, ResultSender sender);
  // The same for a text analysed where it was prepared, for the session's
  // engine: the session reads the analysis, not the text.
  Result<void> run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                            const std::vector<ParamValue>& params, ResultSender sender);
  // Ends the session's transaction as running "ROLLBACK" does, whatever it
  // answers dropped; the session knows its engine's words, so no text is
  // analysed for it.
  Result<void> roll_back();
  // roll_back without waiting for the server's answer, which the session's
  // link reads at its next use: true when the rollback went out. False,
  // nothing done, where the engine or the session needs the answer first.
  bool roll_back_unanswered();
  // For a read that is the last of its read-only transaction: where the
  // engine can, the next run's statement goes with the transaction's
  // ROLLBACK after it, in one write. Unless that run fails, it ends the
  // transaction, and nothing but a rollback runs on the session after it.
  // Elsewhere nothing changes: the rollback goes as before.
  void roll_back_with_next_run();
  // Begins a read-only transaction whose statements stop at the timeout and
  // asks whether the server reports it read-only, in one round trip: true
  // when it does. None where the engine begins it statement by statement.
  // `plan`'s statement is planned in the same round trip, before `also`, a
  // statement of one row, goes last, its row kept for along_with_begin.
  // Where the engine can, the limit and the answer come as columns of the
  // guard's statement, or of `also`'s where nothing is planned.
  std::optional<Result<bool>> begin_read_only_at_once(std::chrono::milliseconds statement_timeout,
                                                      std::string_view also = {}, PlanAlong plan = {});
  // The row of the statement asked along with the begin; none where it
  // wasn't asked or didn't answer one row.
  std::optional<BeginAlong> along_with_begin() const;
  // The row of the plan's guard, asked along with the begin; none where no
  // guard was asked, it failed or it didn't answer one row.
  std::optional<BeginAlong> guard_with_begin() const;
  // The plan asked along with the begin, or its error (the transaction is
  // then aborted); none where none was asked.
  std::optional<Result<VerbosePlan>> planned_with_begin() const;
  // How the session resolves names right now, outside a transaction; none
  // where the engine or the session's state does not tell (inside one).
  Result<std::optional<NameResolution>> name_resolution();
  // The plan rows of a statement.
  Result<RowsPage> explain(std::string_view sql);
  Result<ServerInfo> server_info();
  Result<std::vector<SessionActivity>> server_sessions();
  Result<TopQueryReport> statement_statistics(std::uint64_t limit, StatementScope scope = StatementScope::server);
  // Statistics of one table (plain or schema-qualified name, resolved by the
  // server) or of every table.
  Result<std::vector<TableStats>> table_stats(const std::optional<std::string>& table);
  Result<ReplicationStatus> replication_status();
  Result<std::vector<DbObject>> list_objects();
  // As SqlDriver's list_tables and table_snapshots, on this session (inside
  // its transaction, if it has one). Default: not available.
  Result<std::vector<TableInfo>> list_tables();
  Result<std::vector<TableSnap>> table_snapshots(std::vector<TableInfo> tables);
  // None when the object is missing or has no definition of its own.
  Result<std::optional<std::string>> object_definition(const DbObject& object);
  // The definitions of many objects, one for each in the order given.
  Result<std::vector<std::optional<std::string>>> object_definitions(const std::vector<DbObject>& objects);
  Result<ObjectDependencies> object_dependencies(const DbObject& object);
  Result<std::vector<DefinitionMatch>> search_definitions(std::string_view text, std::uint64_t limit);
  // Refuses while the connection is read-only; switches a session that was
  // read-only back to writable first; answers the session's own connection.
  Result<WriteConnection> prepare_write();
  // Whether literal_rows is offered: by engines whose text protocol gives a
  // value's literal faster than its cell (MySQL). Others read cells.
  bool offers_literal_rows() const;
  // The rows of one SELECT the program built itself (never user text), each
  // appended to the sink as the engine's SQL literals, one per column of
  // `columns`. A stop by the sink ends the statement on the server. Answers
  // the rows read.
  Result<std::uint64_t> literal_rows(std::string_view sql, const std::vector<LiteralColumn>& columns,
                                     LiteralRowSink& sink);
  // Reads a table's rows as the engine's COPY data into the sink, inside the
  // session's read-only transaction: refused outside one (copy_out.hpp).
  Result<CopyOutRead> copy_out(const CopyOutRequest& request, CopyOutSink& sink);

  // Cancels the runs in flight on this session: their senders fail from now
  // on and the engine's own cancel is called (result_stream.hpp). Safe to
  // call from any thread at any time, also while an operation runs.
  void interrupt();

 protected:
  SqlSession() = default;
  // do_roll_back of the sessions that read a text's words (postgres, mysql, sqlite).
  Result<void> roll_back_analysed_once(Engine engine, ResultSender& sender);

 private:
  class Operation;
  class InFlightRun;

  virtual std::optional<std::string> do_backend_id() const;  // default: none
  virtual void do_set_flag();                                // default: nothing
  virtual bool do_link_lost() const;                         // default: false
  virtual bool do_lost_kept_name() const;                    // default: false
  virtual bool do_spent_by_read() const;                     // default: false
  virtual bool do_keep_json_text();                          // default: false
  virtual bool do_mark_untyped_blobs();                      // default: false
  virtual bool do_read_exact_values();                       // default: false
  virtual Result<void> do_ping();                            // default: success
  virtual Result<void> do_run(std::string_view sql, ResultSender& sender) = 0;
  virtual Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                          ResultSender& sender) = 0;
  // Default: do_run_with_params.
  virtual Result<void> do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                              ResultSender& sender);
  // Default: do_run_with_params, for sessions that read no words of a text.
  virtual Result<void> do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                       const std::vector<ParamValue>& params, ResultSender& sender);
  // Default: do_run of "ROLLBACK", for sessions that read no words of a text.
  virtual Result<void> do_roll_back(ResultSender& sender);
  virtual bool do_roll_back_unanswered();     // default: false
  virtual void do_roll_back_with_next_run();  // default: nothing
  virtual std::optional<Result<bool>> do_begin_read_only_at_once(std::chrono::milliseconds statement_timeout,
                                                                 std::string_view also,
                                                                 PlanAlong plan);  // default: none
  virtual std::optional<BeginAlong> do_along_with_begin() const;                   // default: none
  virtual std::optional<BeginAlong> do_guard_with_begin() const;                   // default: none
  virtual std::optional<Result<VerbosePlan>> do_planned_with_begin() const;        // default: none
  virtual Result<std::optional<NameResolution>> do_name_resolution();              // default: none
  virtual Result<RowsPage> do_explain(std::string_view sql) = 0;
  virtual Result<ServerInfo> do_server_info() = 0;
  virtual Result<std::vector<SessionActivity>> do_server_sessions();  // default: not available
  // default: not available
  virtual Result<TopQueryReport> do_statement_statistics(std::uint64_t limit, StatementScope scope);
  virtual Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>& table) = 0;
  virtual Result<ReplicationStatus> do_replication_status();  // default: not available
  virtual Result<std::vector<DbObject>> do_list_objects() = 0;
  virtual Result<std::vector<TableInfo>> do_list_tables();                                   // default: not available
  virtual Result<std::vector<TableSnap>> do_table_snapshots(std::vector<TableInfo> tables);  // default: not available
  virtual Result<std::optional<std::string>> do_object_definition(const DbObject& object) = 0;
  // Default: do_object_definition for each, the first failure failing all.
  virtual Result<std::vector<std::optional<std::string>>> do_object_definitions(const std::vector<DbObject>& objects);
  virtual Result<ObjectDependencies> do_object_dependencies(const DbObject& object) = 0;
  virtual Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view text, std::uint64_t limit) = 0;
  virtual Result<WriteConnection> do_prepare_write() = 0;
  virtual bool do_offers_literal_rows() const;  // default: false
  virtual Result<std::uint64_t> do_literal_rows(std::string_view sql, const std::vector<LiteralColumn>& columns,
                                                LiteralRowSink& sink);                        // default: not available
  virtual Result<CopyOutRead> do_copy_out(const CopyOutRequest& request, CopyOutSink& sink);  // default: not available

  // The thread running the current operation (none when idle) and how deep
  // its calls into this session are nested; depth_ is touched only by that
  // thread.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;

  std::mutex runs_mutex_;
  std::vector<ResultCancelHandle*> runs_;  // guarded by runs_mutex_: cancel handles of the runs in flight
};

// The refusal of an operation on a session that is busy with another one.
AppError session_busy_error();
// "{feature} isn't available on this engine." (kind queryError), the default
// answer of the session operations an engine does not offer.
AppError not_available_error(std::string_view feature);

// -------------------------------------------------------------- driver --

// What a layer above learned of a connection's database and keeps with the
// connection (the read gates' model of its catalog): handed out and
// replaced whole, so a reader keeps what it was given while another call
// puts a newer one.
class KeptKnowledge {
 public:
  std::shared_ptr<const void> get() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void put(std::shared_ptr<const void> held) {
    std::lock_guard lock(mutex_);
    held_ = std::move(held);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const void> held_;  // guarded by mutex_
};

// A live SQL connection. Shared by every task of its window for as long as
// the connection is open; every operation may run concurrently with the
// others. Sessions it opened do not borrow it: they may outlive it.
class SqlDriver {
 public:
  virtual ~SqlDriver() = 0;

  virtual Result<void> ping() = 0;
  virtual Result<std::vector<TableInfo>> list_tables() = 0;
  virtual Result<RowsPage> fetch_rows(const TableInfo& table, const FetchOptions& options) = 0;
  // Every table with its column names and comments.
  virtual Result<std::vector<TableComments>> schema_columns() = 0;
  // A new dedicated session on a pooled connection.
  virtual Result<std::unique_ptr<SqlSession>> open_session() = 0;
  // A session whose first statement begins a read-only transaction: its link
  // may go unchecked when used just before, since a dead one then fails that
  // statement (link_lost) before anything is read. Default: open_session.
  virtual Result<std::unique_ptr<SqlSession>> open_read_session();
  // Asks the server to stop what the session with this backend id runs.
  virtual Result<void> cancel_backend(std::string_view backend_id) = 0;
  // Ends the session with this backend id; default: cancel_backend.
  virtual Result<void> terminate_backend(std::string_view backend_id);
  // Makes later statements of this connection and of its open sessions
  // read-only or writable. Answers at once.
  virtual void set_read_only(bool on) = 0;
  // The read-only refusal while the connection is read-only, else none.
  virtual std::optional<AppError> read_only_error() const = 0;
  virtual Result<std::vector<ServerSession>> list_sessions();  // default: empty
  // Opens one idle pooled connection when none is idle, so that a check
  // asked beside a running statement, and ending it from outside (MariaDB's
  // KILL QUERY), connect nothing then. Default: nothing.
  virtual void warm_spare_connection();
  // The plan rows of a statement.
  virtual Result<RowsPage> explain(std::string_view sql) = 0;
  // What one statement would read, reported by the engine while it prepares
  // the statement; nothing runs. Default: not available.
  virtual Result<std::vector<PreparedAccess>> prepared_accesses(std::string_view sql);
  // The EXPLAIN (VERBOSE, FORMAT JSON) text of one statement, planned in a
  // read-only transaction under the time limit; nothing runs. Default: not
  // available.
  virtual Result<std::string> verbose_plan(std::string_view sql, std::chrono::milliseconds time_limit);
  // verbose_plan, and in the same transaction whether the database has casts,
  // domains or type input functions of its own. Default: verbose_plan, with
  // the answer yes, so that every type is followed.
  virtual Result<VerbosePlan> verbose_plan_and_type_code(std::string_view sql, std::chrono::milliseconds time_limit);
  // verbose_plan, planned as a session that resolves names as `names` says
  // (SqlSession::name_resolution); fails when the planning session cannot.
  // A `guard`, when given, is asked in the same transaction before the path
  // is set, JIT off from there on; where it fails nothing is planned and the
  // answer is plan_guard_failed(). Default: not available.
  virtual Result<std::string> verbose_plan_resolving(std::string_view sql, std::chrono::milliseconds time_limit,
                                                     const NameResolution& names, std::string_view guard = {});
  // verbose_plan_and_type_code of `sql` as it runs with `values` bound: a
  // generic plan of the statement prepared with the types the values are
  // sent as, so that each numbered parameter stays a parameter of its type
  // (a value the planner could fold would hide which routine a call of it
  // reaches). Resolving names as `names` says when given, behind `guard`
  // as verbose_plan_resolving. Default: not available.
  virtual Result<VerbosePlan> verbose_bound_plan(std::string_view sql, std::span<const ParamValue> values,
                                                 std::chrono::milliseconds time_limit,
                                                 const NameResolution* names = nullptr, std::string_view guard = {});
  // The key columns in key order.
  virtual Result<std::vector<std::string>> primary_key(const TableInfo& table) = 0;
  // The statements of a grid edit in the order they would run, one per
  // change; touches no connection, so it answers also while read-only.
  virtual std::vector<std::string> changeset_sql(const TableInfo& table, const Changeset& changeset) const = 0;
  virtual Result<ChangeCounts> apply_changeset(const TableInfo& table, const Changeset& changeset) = 0;
  // Runs a statement on a pooled connection, for its effect only.
  virtual Result<void> execute(std::string_view sql) = 0;
  virtual Result<TableStructure> table_structure(const TableInfo& table) = 0;
  // The structures and primary keys of many tables, in the order given. The
  // first structure that can't be read fails the whole list; a key that
  // can't be read is left empty. Default: table by table; engines that read
  // them set-wise send the same few statements for any number.
  virtual Result<std::vector<TableSnap>> table_snapshots(std::vector<TableInfo> tables);
  // Whether its sessions list tables and read their structures, so that a
  // whole snapshot fits in one read-only transaction. Default: false.
  virtual bool reads_tables_on_sessions() const;
  virtual SqlEngine engine() const = 0;
  virtual Result<std::vector<std::string>> list_functions() = 0;
  virtual Result<std::string> function_definition(std::string_view name) = 0;
  // None when the view has no definition the server shows.
  virtual Result<std::optional<std::string>> view_definition(const TableInfo& view) = 0;
  virtual Result<std::vector<DatabaseSize>> list_databases();   // default: empty
  virtual Result<void> create_database(std::string_view name);  // default: refused
  virtual Result<void> drop_database(std::string_view name);    // default: refused
  virtual Result<ServerVersion> server_version() = 0;
  // Enumerated values by column name; default: none.
  virtual Result<std::map<std::string, EnumValues>> column_enums(const TableInfo& table);
  virtual Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) = 0;

  // Kept for this connection only: never shared with another connection,
  // login or database.
  KeptKnowledge& kept_knowledge() { return kept_knowledge_; }

 private:
  KeptKnowledge kept_knowledge_;
};

// ---------------------------------------------------------- key-value --

// A live key-value (Redis) connection. Shared like SqlDriver; every
// operation may run concurrently with the others. No defaults.
class KvDriver {
 public:
  virtual ~KvDriver() = 0;

  virtual Result<void> ping() = 0;
  // One page of keys matching the pattern from the cursor on; `count` is the
  // page size hint. The names are the keys' bytes, UTF-8 or not.
  virtual Result<ScanPage> scan_keys(std::string_view pattern, std::uint64_t cursor, std::uint32_t count) = 0;
  virtual Result<RedisKeyValue> get_value(std::string_view key) = 0;
  virtual Result<void> set_value(std::string_view key, const RedisValueDto& value) = 0;
  virtual Result<void> delete_key(std::string_view key) = 0;
  // Zero or less removes the expiry.
  virtual Result<void> set_ttl(std::string_view key, std::int64_t seconds) = 0;
  virtual Result<void> select_db(std::int64_t database) = 0;
  virtual std::int64_t current_db() const = 0;
  virtual Result<ServerVersion> server_version() = 0;
  virtual Result<void> edit_value(std::string_view key, const RedisEdit& edit) = 0;
  // Creates a key that must not exist yet, with an expiry when given.
  virtual Result<void> create_key(std::string_view key, const RedisValueDto& value,
                                  std::optional<std::int64_t> ttl_seconds) = 0;
  virtual Result<void> rename_key(std::string_view from, std::string_view to) = 0;
  virtual Result<void> copy_key(std::string_view from, std::string_view to) = 0;
  virtual Result<RedisKeyMeta> key_info(std::string_view key) = 0;
  // Up to `count` entries from `start` (the first entry when none).
  virtual Result<RedisStreamPage> stream_range(std::string_view key, const std::optional<std::string>& start,
                                               std::uint64_t count) = 0;
  // One console command, split into its arguments; writes are refused
  // unless allowed. Answers the server's reply as JSON.
  virtual Result<nlohmann::json> run_command(const std::vector<std::string>& arguments, bool allow_writes) = 0;
};

// ----------------------------------------------------- live connection --

// What opening a saved connection produces: exactly one driver, of the `Sql`
// or the `Redis` kind. Held through a shared handle by the registry and by
// every command using it; the driver closes when the last holder lets go.
// The SSH tunnel, when there is one, is kept beside it by its owner.
class LiveConnection {
 public:
  explicit LiveConnection(std::unique_ptr<SqlDriver> driver);
  explicit LiveConnection(std::unique_ptr<KvDriver> driver);

  // The driver of the `Sql` kind, or null for a Redis connection.
  SqlDriver* sql() const;
  // The driver of the `Redis` kind, or null for a SQL connection.
  KvDriver* redis() const;

 private:
  std::variant<std::unique_ptr<SqlDriver>, std::unique_ptr<KvDriver>> driver_;  // never null
};

}  // namespace pelmar

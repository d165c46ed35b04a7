// The SQLite client connection: one open database handle with the client
// defaults every pooled connection gets (busy time-out, extended result
// codes, foreign keys on), the read-only authorizer, and the few calls the
// driver makes on it directly. SQLite's errors leave here already turned
// into AppError (db_errors.hpp), with the result code in `db`.
//
// Thread safety: one thread uses a connection at a time (the pool lends it
// out exclusively); interrupt() may be called from any thread while it is
// in use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connection_pool.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "errors/app_error.hpp"
#include "params/param_value.hpp"

namespace pelmar {

// How a pooled connection opens its database.
struct SqliteOpenOptions {
  std::string filename;  // a file path, or a shared in-memory URI
  int flags = 0;         // sqlite3_open_v2 flags
};

// A file at `path`, never created; read-only open when asked.
SqliteOpenOptions sqlite_file_options(std::string path, bool read_only);
// A fresh in-memory database under a name of its own, shared by every
// connection opened with the same options and by no other.
SqliteOpenOptions sqlite_memory_options();

// A prepared statement, finalized when dropped.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}

  sqlite3_stmt* get() const { return statement_.get(); }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// The columns and rows of one statement's result, values as the result
// stream carries them.
struct SqliteQueryResult {
  std::vector<ColumnBrief> columns;
  std::vector<ResultRow> rows;
};

class SqliteConnection {
 public:
  // Opens the database and applies the client defaults. `flag` is the live
  // connection's read-only switch, consulted by the authorizer whenever a
  // statement is prepared; it is shared with the driver and its sessions.
  static Result<std::unique_ptr<SqliteConnection>> open(const SqliteOpenOptions& options,
                                                        std::shared_ptr<const ReadOnlyFlag> flag);

  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // The raw handle, for writes that need the client directly (bulk loads).
  // Owned by this object; valid while it lives.
  sqlite3* handle() const { return db_; }

  // Prepares the first statement of `sql`; `tail` receives the offset of
  // the rest. A text of only white space or comments gives an empty
  // statement.
  Result<SqliteStatement> prepare(std::string_view sql, std::size_t* tail = nullptr);
  // What the one statement of `sql` would read and call, as SQLite's
  // authorizer reports while preparing it; the statement never runs. A
  // second statement after it fails the call.
  Result<std::vector<PreparedAccess>> prepared_accesses(std::string_view sql);
  // Runs every statement of the text, discarding rows.
  Result<void> execute(std::string_view sql);
  // Runs one statement with its parameters bound in order and reads all rows.
  Result<SqliteQueryResult> query(std::string_view sql, const std::vector<ParamValue>& params = {});
  // The first cell of the first row as a whole number; none for no row or a
  // cell that is not an integer.
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE, triggers excluded.
  std::int64_t changes() const;
  // Rows changed since the connection opened, triggers included.
  std::int64_t total_changes() const;
  // False while a transaction is open on the connection.
  bool in_autocommit() const;
  // Stops the statement running on the connection; safe from any thread.
  void interrupt() const;

  // The error of a failed call that returned `result_code`: SQLite's message
  // and code, or the read-only refusal when the authorizer refused a write.
  AppError error_from(int result_code);

 private:
  struct Authorizer;
  struct Token {};

 public:
  // Only open() can name the token.
  SqliteConnection(Token, sqlite3* db, std::unique_ptr<Authorizer> authorizer);

 private:
  sqlite3* db_;                             // owned; closed by the destructor
  std::unique_ptr<Authorizer> authorizer_;  // its address is registered with SQLite
};

using SqlitePool = ConnectionPool<SqliteConnection>;
using PooledSqlite = PooledConnection<SqliteConnection>;

// One statement on a connection taken from the pool for it alone.
Result<SqliteQueryResult> query_on_pool(SqlitePool& pool, std::string_view sql,
                                        const std::vector<ParamValue>& params = {});

// Binds a parameter value at a 1-based position.
int bind_param(sqlite3_stmt* statement, int position, const ParamValue& value);

}  // namespace pelmar

// A MysqlSession: one pooled MySQL / MariaDB connection held as a
// SqlSession. It runs texts through the shared statement runner (rows read
// one by one from the server, never held whole), keeps a read-only
// connection read-only statement by statement, stops an abandoned run with
// KILL QUERY on another pooled connection, and lists the server's warnings
// after a statement that is not a read.
//
// Read-only protocol, before each statement while the connection is
// read-only: the session default is set again, then the server is asked
// whether the session, and the transaction in progress, are read-only. Where
// the server cannot report the transaction's access mode (performance_schema
// off, or not tracking transactions), transaction starts not declared read
// only are refused and a transaction left from a writable period is rolled
// back once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_pool.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

// Whether the server can report the access mode of the transaction in
// progress; learnt once per live connection, shared by all its sessions.
enum class AccessModeProbe : std::uint8_t { unknown, available, unavailable };

inline constexpr std::string_view kWritesBlocked =
    "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
    "changes.";

// What every session of one live connection shares with its driver.
struct MySharedState {
  std::shared_ptr<MyPool> pool;
  std::shared_ptr<ReadOnlyFlag> flag;
  std::shared_ptr<std::atomic<AccessModeProbe>> access_mode_probe;
  // The process-wide warnings switch; null reads as on.
  std::shared_ptr<const std::atomic<bool>> warnings;
  // The server is MariaDB, whose JSON is a text column the server checks.
  bool maria_db = false;
};

// CREATE / ALTER / DROP of a function, procedure, trigger or event, read
// from the first 12 words ("/*!" comments read as code).
bool is_routine_definition(std::string_view sql);
// "Level Code: Message" of one SHOW WARNINGS row.
std::string mysql_warning_text(const std::optional<std::string>& level, const std::optional<std::string>& code,
                               const std::optional<std::string>& message);
// The texts of at most `limit` warnings of the statement the connection
// answered last; none where SHOW WARNINGS fails.
std::vector<std::string> read_mysql_warnings(MysqlConnection& connection, std::size_t limit);
// The statement run under the sql_mode Pelmar's scripts are written for
// (MariaDB: for this statement alone), whatever the session's own: under
// ANSI_QUOTES the server prints the identifiers of defaults, CHECKs,
// generated columns and views in double quotes, which the scripts, the
// diff and the loads would read as strings. MySQL: as it is.
std::string under_script_sql_mode(std::string_view sql, bool maria_db);
// An optional "+" and decimal digits within 64 bits.
std::optional<std::uint64_t> parse_connection_id(std::string_view text);
// The server's error number of a failure the server reported, else none.
std::optional<std::int64_t> mysql_error_number(const AppError& error);
// "KILL QUERY <id>" on another pooled connection; errors dropped.
void kill_query(MyPool& pool, std::uint64_t connection_id);
// After a kill_query of this connection: runs probes until the statement
// the kill interrupts is one of them.
void absorb_late_interrupt(MysqlConnection& connection);

class MysqlSession final : public SqlSession {
 public:
  MysqlSession(MyPooledConnection connection, MySharedState shared, std::uint64_t connection_id);

  MysqlConnection& connection() { return *connection_; }
  std::uint64_t connection_id() const { return connection_id_; }

 private:
  std::optional<std::string> do_backend_id() const override;
  void do_set_flag() override;
  bool do_spent_by_read() const override;
  bool do_keep_json_text() override;
  bool do_read_exact_values() override;
  Result<void> do_ping() override;
  Result<void> do_run(std::string_view sql, ResultSender& sender) override;
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                  ResultSender& sender) override;
  Result<void> do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                      ResultSender& sender) override;
  Result<void> do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                               const std::vector<ParamValue>& params, ResultSender& sender) override;
  Result<void> do_roll_back(ResultSender& sender) override;
  Result<RowsPage> do_explain(std::string_view sql) override;
  Result<ServerInfo> do_server_info() override;
  Result<std::vector<SessionActivity>> do_server_sessions() override;
  Result<TopQueryReport> do_statement_statistics(std::uint64_t limit, StatementScope scope) override;
  Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>& table) override;
  Result<ReplicationStatus> do_replication_status() override;
  Result<std::vector<DbObject>> do_list_objects() override;
  Result<std::optional<std::string>> do_object_definition(const DbObject& object) override;
  Result<std::vector<std::optional<std::string>>> do_object_definitions(const std::vector<DbObject>& objects) override;
  Result<ObjectDependencies> do_object_dependencies(const DbObject& object) override;
  Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view text, std::uint64_t limit) override;
  Result<WriteConnection> do_prepare_write() override;
  bool do_offers_literal_rows() const override { return true; }
  Result<std::uint64_t> do_literal_rows(std::string_view sql, const std::vector<LiteralColumn>& columns,
                                        LiteralRowSink& sink) override;
  Result<CopyOutRead> do_copy_out(const CopyOutRequest& request, CopyOutSink& sink) override;

  // The read-only protocol before a statement; an error ends the run.
  Result<void> guard_read_only(const StatementAnalysis& analysis);
  // The statement as the protocol lets it run, past its guard.
  Result<void> run_past_guard(std::string_view sql, const StatementAnalysis& analysis,
                              const std::vector<ParamValue>& params, ResultSender& sender);
  // Whether a read of the program's own may skip the guard: the session is
  // inside the read-only transaction it began, which the server still
  // reports open and read-only, and nothing else ran in it since.
  bool inside_own_read_only_transaction(const StatementAnalysis& analysis) const;
  // Whether the server reports the session read-only, and whether that
  // answer covers the transaction in progress (confirmed).
  struct ReadOnlyAnswer {
    bool read_only = false;
    bool confirmed = false;
  };
  Result<ReadOnlyAnswer> ask_read_only();
  Result<void> execute(std::string_view sql);
  template <class T>
  T watched(T result);

  MyPooledConnection connection_;
  const MySharedState shared_;
  const std::uint64_t connection_id_;
  bool writes_reenabled_ = false;
  bool read_only_confirmed_ = false;
  // Began by START TRANSACTION READ ONLY on a read-only connection, its
  // statements the program's own reads since.
  bool own_read_only_transaction_ = false;
  bool json_text_ = false;     // JSON documents as the server's text
  bool exact_values_ = false;  // values as the server's text where cells lose them
};

// Takes a pooled connection and reads its connection id.
Result<std::unique_ptr<MysqlSession>> open_mysql_session(const MySharedState& shared);

}  // namespace pelmar

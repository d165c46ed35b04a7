// SqliteSession: one pooled SQLite connection held for as long as the
// session lives, so that a tab's statements, transactions and temporary
// objects stay on one connection. Its texts run through the framework's
// statement runner; its catalog reads go through its own run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "drivers/sqlite/sqlite_connection.hpp"

namespace pelmar {

// "EXPLAIN QUERY PLAN " and the text without a leading EXPLAIN and QUERY
// PLAN.
std::string strip_explain_prefix(std::string_view sql);

// The runner's view of a SQLite connection for one text: statements are
// prepared and stepped one after another, parameters consumed in order
// across them. `prepare_hook` runs before anything of the text.
class SqliteStatementClient final : public StatementClient {
 public:
  SqliteStatementClient(SqliteConnection& connection, std::function<Result<void>()> prepare_hook,
                        bool mark_untyped_blobs = false);
  ~SqliteStatementClient() override;
  SqliteStatementClient(const SqliteStatementClient&) = delete;
  SqliteStatementClient& operator=(const SqliteStatementClient&) = delete;

  Result<void> prepare() override;
  Result<void> start(std::string_view sql, const std::vector<ParamValue>& params, bool unprepared) override;
  Result<ClientItem> next() override;
  std::vector<ColumnBrief> row_columns() override;
  ResultRow row_values() override;
  void read_row(ResultRow& row) override;
  std::vector<ColumnBrief> describe_prepared() override;
  void interrupt() override;
  // The text's last statement, when SQLite calls it read-only: reset part-way,
  // it leaves the database and the session as they were.
  bool may_stop_reading() override;

 private:
  Result<bool> start_next_statement();

  SqliteConnection& connection_;
  std::function<Result<void>()> prepare_hook_;
  bool mark_untyped_blobs_ = false;
  std::string_view sql_;
  const std::vector<ParamValue>* params_ = nullptr;
  std::size_t offset_ = 0;      // where the next statement of the text starts
  std::size_t next_param_ = 0;  // the first parameter not bound yet
  SqliteStatement current_;     // the statement being stepped, if any
  std::int64_t changes_before_ = 0;
  std::vector<ColumnBrief> first_columns_;  // of the first statement that had result columns
  // Set from another thread. sqlite3_interrupt alone is forgotten when it
  // lands before a statement starts, so a progress handler checks this too.
  std::atomic<bool> interrupted_{false};
};

class SqliteSession final : public SqlSession {
 public:
  SqliteSession(PooledSqlite connection, std::shared_ptr<ReadOnlyFlag> flag);
  ~SqliteSession() override;

 private:
  Result<void> do_run(std::string_view sql, ResultSender& sender) override;
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                  ResultSender& sender) override;
  Result<void> do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                               const std::vector<ParamValue>& params, ResultSender& sender) override;
  Result<void> do_roll_back(ResultSender& sender) override;
  Result<RowsPage> do_explain(std::string_view sql) override;
  Result<ServerInfo> do_server_info() override;
  Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>& table) override;
  Result<std::vector<DbObject>> do_list_objects() override;
  Result<std::optional<std::string>> do_object_definition(const DbObject& object) override;
  Result<std::vector<std::optional<std::string>>> do_object_definitions(const std::vector<DbObject>& objects) override;
  Result<ObjectDependencies> do_object_dependencies(const DbObject& object) override;
  Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view text, std::uint64_t limit) override;
  Result<WriteConnection> do_prepare_write() override;
  bool do_mark_untyped_blobs() override;

  PooledSqlite connection_;
  std::shared_ptr<ReadOnlyFlag> flag_;  // shared with the driver and its other sessions
  bool query_only_off_ = false;
  bool mark_untyped_blobs_ = false;
};

}  // namespace pelmar

// SqliteDriver: the SqlDriver of a live SQLite connection. Its operations
// run on connections taken from the pool for that operation, one statement
// at a time and without a transaction (apply_changeset excepted); sessions
// keep one pooled connection each.
//
// Thread safety: every operation may run concurrently with the others; the
// pool (at most 4 connections) makes further callers wait up to 8 seconds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_connection.hpp"

namespace pelmar {

class SqliteDriver final : public SqlDriver {
 public:
  // The pool is shared with the sessions this driver opens; the flag with
  // them and with every pooled connection's authorizer.
  SqliteDriver(std::shared_ptr<SqlitePool> pool, std::shared_ptr<ReadOnlyFlag> flag);
  ~SqliteDriver() override;

  Result<void> ping() override;
  Result<std::vector<TableInfo>> list_tables() override;
  Result<RowsPage> fetch_rows(const TableInfo& table, const FetchOptions& options) override;
  Result<std::vector<TableComments>> schema_columns() override;
  Result<std::unique_ptr<SqlSession>> open_session() override;
  // SQLite has no server process to ask: succeeds and does nothing.
  Result<void> cancel_backend(std::string_view backend_id) override;
  void set_read_only(bool on) override;
  std::optional<AppError> read_only_error() const override;
  Result<RowsPage> explain(std::string_view sql) override;
  Result<std::vector<PreparedAccess>> prepared_accesses(std::string_view sql) override;
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override;
  std::vector<std::string> changeset_sql(const TableInfo& table, const Changeset& changeset) const override;
  Result<ChangeCounts> apply_changeset(const TableInfo& table, const Changeset& changeset) override;
  Result<void> execute(std::string_view sql) override;
  Result<TableStructure> table_structure(const TableInfo& table) override;
  Result<std::vector<TableSnap>> table_snapshots(std::vector<TableInfo> tables) override;
  SqlEngine engine() const override;
  // SQLite has no stored routines.
  Result<std::vector<std::string>> list_functions() override;
  Result<std::string> function_definition(std::string_view name) override;
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override;
  Result<ServerVersion> server_version() override;
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) override;

 private:
  const std::shared_ptr<SqlitePool> pool_;
  const std::shared_ptr<ReadOnlyFlag> flag_;
};

}  // namespace pelmar

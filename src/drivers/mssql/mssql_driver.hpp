// The SQL Server live connection: a pool of up to 10 client connections
// (8-second acquire limit) for the catalog reads and writes, and dedicated
// connections for sessions and explain. The connection's read-only setting
// is not enforced here: the checks before the driver guard it.
// Thread safety: every operation may run concurrently (one pooled
// connection each).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "drivers/mod/connection_pool.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mssql/mssql_client.hpp"
#include "drivers/mssql/mssql_config.hpp"
#include "drivers/mssql/mssql_rows.hpp"

namespace pelmar {

using MssqlPool = ConnectionPool<MssqlConnection>;

class MssqlDriver final : public SqlDriver {
 public:
  MssqlDriver(MssqlClientConfig config, std::optional<std::string> start_statement, std::shared_ptr<MssqlPool> pool);

  Result<void> ping() override;
  Result<std::vector<TableInfo>> list_tables() override;
  Result<RowsPage> fetch_rows(const TableInfo& table, const FetchOptions& options) override;
  Result<std::vector<TableComments>> schema_columns() override;
  Result<std::unique_ptr<SqlSession>> open_session() override;
  Result<void> cancel_backend(std::string_view backend_id) override;
  void set_read_only(bool on) override;
  std::optional<AppError> read_only_error() const override;
  Result<std::vector<ServerSession>> list_sessions() override;
  Result<RowsPage> explain(std::string_view sql) override;
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override;
  std::vector<std::string> changeset_sql(const TableInfo& table, const Changeset& changeset) const override;
  Result<ChangeCounts> apply_changeset(const TableInfo& table, const Changeset& changeset) override;
  Result<void> execute(std::string_view sql) override;
  Result<TableStructure> table_structure(const TableInfo& table) override;
  SqlEngine engine() const override;
  Result<std::vector<std::string>> list_functions() override;
  Result<std::string> function_definition(std::string_view name) override;
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override;
  Result<std::vector<DatabaseSize>> list_databases() override;
  Result<void> create_database(std::string_view name) override;
  Result<void> drop_database(std::string_view name) override;
  Result<ServerVersion> server_version() override;
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) override;

  // One statement on a pooled connection, its values bound as @P1, @P2, ...
  Result<MssqlRows> query_rows(std::string_view sql, const std::vector<std::string>& params);

 private:
  Result<void> run_write(std::string_view sql);

  const MssqlClientConfig config_;
  const std::optional<std::string> start_statement_;
  const std::shared_ptr<MssqlPool> pool_;  // shared with its pooled connections' handles
};

// The pool of the driver's connections, opened with one trial connection.
Result<std::shared_ptr<MssqlPool>> open_mssql_pool(const MssqlClientConfig& config,
                                                   const std::optional<std::string>& start_statement);

}  // namespace pelmar

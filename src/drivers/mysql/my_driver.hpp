// MysqlDriver: the SqlDriver of a live MySQL or MariaDB connection. It holds
// the database name of the connect target, the connection pool, the
// connection's ReadOnlyFlag and the access-mode probe, all shared with every
// session it opens. Each driver operation borrows a pooled connection for
// its own duration; every write it performs starts with
// mysql_guard_read_only.
//
// Thread safety: every operation may run concurrently with the others.
// Dropping the driver closes the pool: idle connections close at once,
// connections held by sessions close when those sessions end.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mysql/my_rows.hpp"
#include "drivers/mysql/my_session.hpp"

namespace pelmar {

class MysqlDriver final : public SqlDriver {
 public:
  MysqlDriver(std::string database, MySharedState shared);
  ~MysqlDriver() override;
  MysqlDriver(const MysqlDriver&) = delete;
  MysqlDriver& operator=(const MysqlDriver&) = delete;

  Result<void> ping() override;
  Result<std::vector<TableInfo>> list_tables() override;
  Result<RowsPage> fetch_rows(const TableInfo& table, const FetchOptions& options) override;
  Result<std::vector<TableComments>> schema_columns() override;
  Result<std::unique_ptr<SqlSession>> open_session() override;
  Result<void> cancel_backend(std::string_view backend_id) override;
  Result<void> terminate_backend(std::string_view backend_id) override;
  void set_read_only(bool on) override;
  std::optional<AppError> read_only_error() const override;
  Result<RowsPage> explain(std::string_view sql) override;
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override;
  std::vector<std::string> changeset_sql(const TableInfo& table, const Changeset& changeset) const override;
  Result<ChangeCounts> apply_changeset(const TableInfo& table, const Changeset& changeset) override;
  Result<void> execute(std::string_view sql) override;
  Result<TableStructure> table_structure(const TableInfo& table) override;
  Result<std::vector<TableSnap>> table_snapshots(std::vector<TableInfo> tables) override;
  SqlEngine engine() const override;
  Result<std::vector<std::string>> list_functions() override;
  Result<std::string> function_definition(std::string_view name) override;
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override;
  Result<std::vector<ServerSession>> list_sessions() override;
  void warm_spare_connection() override;
  Result<std::vector<DatabaseSize>> list_databases() override;
  Result<void> create_database(std::string_view name) override;
  Result<void> drop_database(std::string_view name) override;
  Result<ServerVersion> server_version() override;
  Result<std::map<std::string, EnumValues>> column_enums(const TableInfo& table) override;
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) override;

  // The first step of every write of the driver: refuses while read-only;
  // on a connection that was ever read-only switches the borrowed
  // connection's session default back to read-write.
  Result<MyPooledConnection> mysql_guard_read_only();

  const std::string& database() const { return database_; }
  const MySharedState& shared() const { return shared_; }

 private:
  // The first result set of a prepared statement on a pooled connection.
  Result<MyRows> catalog_rows(std::string_view sql, const std::vector<ParamValue>& params);
  // One table's structure (`one`: its statements name it) or many tables'
  // with the statements of the whole database.
  Result<std::vector<TableSnap>> read_table_snapshots(std::vector<TableInfo> tables, bool one);
  // "<verb> `name`" for a checked database name, on a writable connection.
  Result<void> change_database(std::string_view verb, std::string_view name);
  // Runs the statement "<verb> <id>" for a parsed connection id.
  Result<void> kill(std::string_view verb, std::string_view backend_id);

  const std::string database_;
  const MySharedState shared_;
};

}  // namespace pelmar

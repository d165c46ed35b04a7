// PostgresDriver: the SqlDriver of a live PostgreSQL connection. It holds
// the connection pool (shared with every session it opens), the
// connection's ReadOnlyFlag (likewise shared) and whether the pool starts
// its connections read-only by start-up option. Each driver operation
// borrows a pooled connection for its own duration; catalog reads are the
// functions of pg_catalog.hpp, writes and plans live in pg_writes.cpp.
//
// Thread safety: every operation may run concurrently with the others.
// Dropping the driver closes the pool: idle connections close at once,
// connections held by sessions close when those sessions end.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/postgres/pg_pool.hpp"

namespace pelmar {

class PostgresDriver final : public SqlDriver {
 public:
  PostgresDriver(std::shared_ptr<PgPool> pool, std::shared_ptr<ReadOnlyFlag> flag, bool startup_read_only);
  ~PostgresDriver() override;
  PostgresDriver(const PostgresDriver&) = delete;
  PostgresDriver& operator=(const PostgresDriver&) = delete;

  Result<void> ping() override;
  Result<std::vector<TableInfo>> list_tables() override;
  Result<RowsPage> fetch_rows(const TableInfo& table, const FetchOptions& options) override;
  Result<std::vector<TableComments>> schema_columns() override;
  Result<std::unique_ptr<SqlSession>> open_session() override;
  Result<std::unique_ptr<SqlSession>> open_read_session() override;
  Result<void> cancel_backend(std::string_view backend_id) override;
  Result<void> terminate_backend(std::string_view backend_id) override;
  void set_read_only(bool on) override;
  std::optional<AppError> read_only_error() const override;
  Result<std::vector<ServerSession>> list_sessions() override;
  void warm_spare_connection() override;
  Result<RowsPage> explain(std::string_view sql) override;
  // One round trip on a pooled connection: the read-only transaction, its
  // time limit, its check and the rollback are pipelined around the
  // explain.
  Result<std::string> verbose_plan(std::string_view sql, std::chrono::milliseconds time_limit) override;
  Result<VerbosePlan> verbose_plan_and_type_code(std::string_view sql, std::chrono::milliseconds time_limit) override;
  Result<std::string> verbose_plan_resolving(std::string_view sql, std::chrono::milliseconds time_limit,
                                             const NameResolution& names, std::string_view guard = {}) override;
  Result<VerbosePlan> verbose_bound_plan(std::string_view sql, std::span<const ParamValue> values,
                                         std::chrono::milliseconds time_limit, const NameResolution* names = nullptr,
                                         std::string_view guard = {}) override;
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override;
  std::vector<std::string> changeset_sql(const TableInfo& table, const Changeset& changeset) const override;
  Result<ChangeCounts> apply_changeset(const TableInfo& table, const Changeset& changeset) override;
  Result<void> execute(std::string_view sql) override;
  Result<TableStructure> table_structure(const TableInfo& table) override;
  Result<std::vector<TableSnap>> table_snapshots(std::vector<TableInfo> tables) override;
  bool reads_tables_on_sessions() const override { return true; }
  SqlEngine engine() const override;
  Result<std::vector<std::string>> list_functions() override;
  Result<std::string> function_definition(std::string_view name) override;
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override;
  Result<std::vector<DatabaseSize>> list_databases() override;
  Result<void> create_database(std::string_view name) override;
  Result<void> drop_database(std::string_view name) override;
  Result<ServerVersion> server_version() override;
  Result<std::map<std::string, EnumValues>> column_enums(const TableInfo& table) override;
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) override;

  // The first step of every write of the driver: refuses while read-only,
  // and on a connection that was ever read-only switches the session
  // default back off on the borrowed connection.
  Result<PgPooledConnection> acquire_writable_connection();

  const std::shared_ptr<PgPool>& pool() const { return pool_; }
  const std::shared_ptr<ReadOnlyFlag>& read_only_flag() const { return flag_; }
  bool startup_read_only() const { return startup_read_only_; }

 private:
  Result<VerbosePlan> plan_read_only(std::string_view sql, std::chrono::milliseconds time_limit, bool ask_type_code,
                                     const NameResolution* names = nullptr, std::span<const ParamValue> values = {},
                                     std::string_view guard = {});
  // Runs `body(PostgresConnection&)` on a pooled connection; a connection
  // whose link broke is closed instead of going back.
  template <class Body>
  auto with_connection(Body&& body) -> decltype(body(std::declval<PostgresConnection&>()));
  // with_connection, the server writing the instants of its texts (defaults,
  // CHECKs, views) in UTC meanwhile, so they read alike whatever zone the
  // database or role set; the connection's own zone is back after it.
  template <class Body>
  auto with_utc_texts(Body&& body) -> decltype(body(std::declval<PostgresConnection&>()));

  std::shared_ptr<PgPool> pool_;        // shared with the sessions this driver opened
  std::shared_ptr<ReadOnlyFlag> flag_;  // shared with the sessions this driver opened
  const bool startup_read_only_;
};

template <class Body>
auto PostgresDriver::with_connection(Body&& body) -> decltype(body(std::declval<PostgresConnection&>())) {
  Result<PgPooledConnection> connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  auto answer = body(**connection);
  if ((*connection)->is_broken()) connection->close_on_release();
  return answer;
}

template <class Body>
auto PostgresDriver::with_utc_texts(Body&& body) -> decltype(body(std::declval<PostgresConnection&>())) {
  Result<PgPooledConnection> connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  if (auto set = (*connection)->exec("SET TimeZone = 'UTC'"); !set) {
    connection->close_on_release();
    return fail(std::move(set).error());
  }
  auto answer = body(**connection);
  // A session may take the connection next: one whose zone can't be put back goes.
  if (!(*connection)->exec("RESET TimeZone") || (*connection)->is_broken()) connection->close_on_release();
  return answer;
}

// The 32-bit process id of a backend id text: an optional sign and digits.
std::optional<std::int32_t> parse_backend_pid(std::string_view text);

// The largest $n of a statement outside strings, quoted names and comments
// (in both readings of backslashes), at most 100; 0 when there is none.
std::size_t pg_placeholder_count(std::string_view sql);

}  // namespace pelmar

/*
 * Carries out the driver's operations on SQLite through a pool of connections and a read-only
 * flag, both held by shared pointer. Plain reads go through query_on_pool and turn rows into
 * records, while explain and prepared_accesses hold a connection for the length of the call and
 * open_session hands one over to the session. Writes ask sqlite_writable_connection for theirs,
 * which is given the flag. Failures are returned as values at each step, and the pool is closed
 * when the driver is destroyed.
 */
#include "drivers/sqlite/sqlite_driver.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/changeset.hpp"
#include "drivers/mod/grid_page.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "drivers/sqlite/sqlite_read_only.hpp"
#include "drivers/sqlite/sqlite_session.hpp"
#include "drivers/sqlite/sqlite_structure.hpp"
#include "drivers/sqlite/sqlite_values.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

// Names that begin with `sqlite_` are reserved for SQLite's own tables, such as sqlite_sequence,
// and are kept out of the list.
constexpr std::string_view kTableListing =
    "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER BY name";

// One grid edit on a pooled connection already cleared for writing.
class SqliteChangeTransaction final : public ChangeTransaction {
 public:
  // Keeps only a reference, so the connection has to outlive the transaction; apply_changeset
  // declares the connection first for that reason.
  explicit SqliteChangeTransaction(SqliteConnection& connection) : connection_(connection) {}

  Result<void> begin() override { return connection_.execute("BEGIN"); }
  Result<std::uint64_t> execute(std::string_view sql) override {
    if (auto ran = connection_.execute(sql); !ran) return fail(std::move(ran).error());
    // Read straight after the statement, before a later one can replace the count.
    return static_cast<std::uint64_t>(connection_.changes());
  }
  Result<void> commit() override { return connection_.execute("COMMIT"); }
  void rollback() override {
    // SQLite rolls back by itself on some errors, such as a full disk, and is then in autocommit
    // again, where a ROLLBACK would only fail. Its result is dropped because this method has no
    // way to return one.
    if (!connection_.in_autocommit()) (void)connection_.execute("ROLLBACK");
  }

 private:
  SqliteConnection& connection_;
};

// Converts through the iterator-range constructor and keeps the order, so the nth text stays the
// nth parameter of the statement.
std::vector<ParamValue> text_params(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

RowsPage plan_page(SqliteQueryResult result, std::string plan) {
  // The rows are tested here, before the next line moves them away. A plan without rows gets no
  // columns either.
  std::vector<ColumnBrief> columns = result.rows.empty() ? std::vector<ColumnBrief>{} : std::move(result.columns);
  // The total is left empty since nothing was counted, and the plan's text goes where fetch_rows
  // puts its SQL.
  return RowsPage{std::move(columns), std::move(result.rows), std::nullopt, std::move(plan)};
}

}  // namespace

SqliteDriver::SqliteDriver(std::shared_ptr<SqlitePool> pool, std::shared_ptr<ReadOnlyFlag> flag)
    : pool_(std::move(pool)), flag_(std::move(flag)) {}

// Connections lent to sessions close when those sessions end.
SqliteDriver::~SqliteDriver() { pool_->close(); }

Result<void> SqliteDriver::ping() {
  Result<SqliteQueryResult> answered = query_on_pool(*pool_, "SELECT 1");
  if (!answered) return fail(std::move(answered).error());
  return {};
}

Result<std::vector<TableInfo>> SqliteDriver::list_tables() {
  Result<SqliteQueryResult> rows = query_on_pool(*pool_, kTableListing);
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableInfo> tables;
  for (const ResultRow& row : rows->rows) {
    // Anything but `view`, a missing type included, counts as a table; the query lets only these
    // two types through.
    const TableKind kind = json_as_text(cell_at(row, 1)) == "view" ? TableKind::view : TableKind::table;
    tables.push_back(TableInfo{std::nullopt, json_as_text(cell_at(row, 0)).value_or(""), kind});
  }
  return tables;
}

// Runs up to four queries: the primary key, the page, the column list when the page is empty, and
// the row count. Apart from the key, a failure in any of them fails the whole call.
Result<RowsPage> SqliteDriver::fetch_rows(const TableInfo& table, const FetchOptions& options) {
  Result<std::vector<std::string>> key = sqlite_primary_key(*pool_, table.name);
  // A key that can't be read isn't an error here: the page is then built as for a table without
  // key columns.
  const std::vector<std::string> key_columns = key ? std::move(*key) : std::vector<std::string>{};
  Result<PageQuery> page = build_page_query(Engine::sqlite, table, options, key_columns, true);
  if (!page) return fail(std::move(page).error());
  Result<SqliteQueryResult> rows = query_on_pool(*pool_, page->sql, text_params(page->params));
  if (!rows) return fail(std::move(rows).error());

  std::vector<ColumnBrief> columns = std::move(rows->columns);
  // With no rows to show, the columns are taken from the table's declaration in place of the
  // result's, so an empty table still has its headings.
  if (rows->rows.empty()) {
    Result<SqliteQueryResult> info = query_on_pool(*pool_, "PRAGMA table_info(" + quote_ident_double(table.name) + ")");
    if (!info) return fail(std::move(info).error());
    columns = sqlite_table_info_columns(info->rows);
  }
  // Counts the whole table; the fetch options that shaped the page play no part in the total.
  Result<SqliteQueryResult> count = query_on_pool(*pool_, "SELECT COUNT(*) FROM " + quote_ident_double(table.name));
  if (!count) return fail(std::move(count).error());
  const std::optional<std::int64_t> total =
      count->rows.empty() ? std::nullopt : json_as_i64(cell_at(count->rows[0], 0));
  return RowsPage{std::move(columns), std::move(rows->rows), total, std::move(page->sql)};
}

Result<std::vector<TableComments>> SqliteDriver::schema_columns() {
  Result<std::vector<TableInfo>> tables = list_tables();
  if (!tables) return fail(std::move(tables).error());
  std::vector<TableComments> listed;
  for (const TableInfo& table : *tables) {
    Result<SqliteQueryResult> info = query_on_pool(*pool_, "PRAGMA table_info(" + quote_ident_double(table.name) + ")");
    if (!info) return fail(std::move(info).error());
    TableComments entry;
    entry.table = table.name;
    for (const ResultRow& row : info->rows) entry.columns.push_back(json_as_text(cell_at(row, 1)).value_or(""));
    listed.push_back(std::move(entry));
  }
  return listed;
}

Result<std::unique_ptr<SqlSession>> SqliteDriver::open_session() {
  Result<PooledSqlite> connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  // The session owns the connection from here on and shares the flag object itself, so a later
  // set_read_only changes the flag it holds.
  return std::unique_ptr<SqlSession>(std::make_unique<SqliteSession>(std::move(*connection), flag_));
}

// SQLite runs inside this process and has no server backend to cancel, so the argument is ignored
// and success is reported.
Result<void> SqliteDriver::cancel_backend(std::string_view) { return {}; }

void SqliteDriver::set_read_only(bool on) { flag_->set(on); }

std::optional<AppError> SqliteDriver::read_only_error() const { return flag_->refusal(); }

Result<std::vector<PreparedAccess>> SqliteDriver::prepared_accesses(std::string_view sql) {
  Result<PooledSqlite> connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  return (*connection)->prepared_accesses(sql);
}

Result<RowsPage> SqliteDriver::explain(std::string_view sql) {
  std::string plan = strip_explain_prefix(sql);
  Result<PooledSqlite> connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  // This has to come before the query below: while the flag is on, the text runs only once
  // sqlite_enforce_read_only has succeeded on this very connection.
  if (flag_->read_only.load()) {
    bool query_only_off = false;  // a fresh temporary session's memory
    if (auto enforced = sqlite_enforce_read_only(**connection, *flag_, query_only_off); !enforced) {
      return fail(std::move(enforced).error());
    }
  }
  Result<SqliteQueryResult> rows = (*connection)->query(plan);
  if (!rows) return fail(std::move(rows).error());
  // Rows and text are moved out together, so the page carries exactly the statement that was run.
  return plan_page(std::move(*rows), std::move(plan));
}

Result<std::vector<std::string>> SqliteDriver::primary_key(const TableInfo& table) {
  return sqlite_primary_key(*pool_, table.name);
}

std::vector<std::string> SqliteDriver::changeset_sql(const TableInfo& table, const Changeset& changeset) const {
  return engine_changeset_sql(SqlEngine::sqlite, table, changeset);
}

Result<ChangeCounts> SqliteDriver::apply_changeset(const TableInfo& table, const Changeset& changeset) {
  // Built before a connection is asked for, so none is held from the pool meanwhile.
  const std::vector<ChangeStatement> statements = engine_changeset_statements(SqlEngine::sqlite, table, changeset);
  Result<PooledSqlite> connection = sqlite_writable_connection(*pool_, *flag_);
  if (!connection) return fail(std::move(connection).error());
  SqliteChangeTransaction transaction(**connection);
  return apply_change_statements(transaction, statements);
}

Result<void> SqliteDriver::execute(std::string_view sql) {
  Result<PooledSqlite> connection = sqlite_writable_connection(*pool_, *flag_);
  if (!connection) return fail(std::move(connection).error());
  // The result is kept and not returned at once, because the check below must run after a failure
  // too: in `BEGIN; <bad statement>` the second part fails with the transaction already open.
  Result<void> ran = (*connection)->execute(sql);
  // A text that opened a transaction must not leave it open in the pool.
  if (!(*connection)->in_autocommit()) connection->close_on_release();
  return ran;
}

Result<TableStructure> SqliteDriver::table_structure(const TableInfo& table) {
  return sqlite_table_structure(*pool_, table.name);
}

Result<std::vector<TableSnap>> SqliteDriver::table_snapshots(std::vector<TableInfo> tables) {
  return sqlite_table_snapshots(*pool_, std::move(tables));
}

SqlEngine SqliteDriver::engine() const { return SqlEngine::sqlite; }

// SQLite keeps no functions in the database file; programs register them on each connection. The
// list is therefore empty and not an error.
Result<std::vector<std::string>> SqliteDriver::list_functions() { return std::vector<std::string>{}; }

Result<std::string> SqliteDriver::function_definition(std::string_view) { return std::string(); }

// Tells three outcomes apart: an error when the query fails, an empty optional when no view has
// that name, and otherwise its CREATE VIEW text. The `=` compares case-sensitively, so the name
// must be spelled as sqlite_master has it.
Result<std::optional<std::string>> SqliteDriver::view_definition(const TableInfo& view) {
  Result<SqliteQueryResult> rows =
      query_on_pool(*pool_, "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?", {ParamValue{view.name}});
  if (!rows) return fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<std::string>{};
  return json_as_text(cell_at(rows->rows.front(), 0));
}

Result<ServerVersion> SqliteDriver::server_version() {
  Result<SqliteQueryResult> rows = query_on_pool(*pool_, "SELECT sqlite_version()");
  if (!rows) return fail(std::move(rows).error());
  // The version is that of the SQLite library in use, not of the database file. If no text comes
  // back it is left empty and the call still succeeds.
  const std::string version = rows->rows.empty() ? "" : json_as_text(cell_at(rows->rows[0], 0)).value_or("");
  return ServerVersion{"SQLite", version, "SQLite " + version};
}

Result<std::vector<IncomingForeignKey>> SqliteDriver::incoming_foreign_keys(const TableInfo& table) {
  return sqlite_incoming_foreign_keys(*pool_, table.name);
}

}  // namespace pelmar

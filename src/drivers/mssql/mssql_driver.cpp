/*
 * Carries out the driver's operations on SQL Server. Reads go through query_rows and single
 * statements through run_write; both borrow a pooled connection, run, take the server's messages
 * off it and turn a client error into an AppError. Catalog methods build their records from the
 * rows by column name. Sessions and explain open connections of their own from the kept
 * configuration, so what they set on a connection doesn't reach the pool.
 */
#include "drivers/mssql/mssql_driver.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drivers/mod/changeset.hpp"
#include "drivers/mod/grid_page.hpp"
#include "drivers/mod/server_products.hpp"
#include "drivers/mssql/mssql_catalog_sql.hpp"
#include "drivers/mssql/mssql_session.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::chrono::seconds kConnectLimit{8};
constexpr std::size_t kMaxDatabaseName = 64;

// The catalog queries receive this bracketed name as a bound parameter; it is not pasted into
// their text.
std::string qualified(const TableInfo& table) { return qualify_name(table, &quote_ident_brackets); }

std::vector<ParamValue> bound(const std::vector<std::string>& params) { return {params.begin(), params.end()}; }

// Collects the first result set only; rows of later sets are passed over. The reader keeps a
// reference to `out`, which must therefore outlive the run. Columns are taken from whichever
// callback comes first, so a set without rows can still have them.
MssqlReplyReader first_result_into(MssqlRows& out) {
  MssqlReplyReader reader;
  reader.on_row = [&out](std::size_t index, const std::vector<MssqlColumn>& columns, std::vector<MssqlValue>&& values) {
    if (index != 0) return true;
    if (out.columns.empty()) out.columns = columns;
    out.rows.push_back(std::move(values));
    return true;
  };
  reader.on_columns = [&out](std::size_t index, const std::vector<MssqlColumn>& columns) {
    if (index == 0 && out.columns.empty()) out.columns = columns;
    return true;
  };
  return reader;
}

// Accepts 1 to 64 bytes of ASCII word characters and hyphens, counted after trimming: "sales-2024"
// passes, while "a.b", "my db" and names with non-ASCII letters don't.
bool is_database_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxDatabaseName) return false;
  for (char byte : trimmed) {
    if (!is_ascii_word_byte(byte) && byte != '-') return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<MssqlPool>> open_mssql_pool(const MssqlClientConfig& config,
                                                   const std::optional<std::string>& start_statement) {
  PoolHooks<MssqlConnection> hooks;
  // The hook holds copies of the configuration and the start statement, since the pool may connect
  // long after this function returned. The copy also keeps the settings-file section in place for
  // as long as the hook exists.
  hooks.connect = [config,
                   start_statement](PoolHooks<MssqlConnection>::Deadline) -> Result<std::unique_ptr<MssqlConnection>> {
    // Each attempt gets the full kConnectLimit; the deadline that the pool hands over is left
    // unnamed and plays no part.
    auto connection = MssqlConnection::open(config, start_statement, kConnectLimit);
    if (!connection) return fail(connect_error_from_mssql(connection.error()));
    return std::move(*connection);
  };
  // The flag is tested first, so a connection already known to be dead costs no round trip; the
  // others must answer a real statement.
  hooks.is_alive = [](MssqlConnection& connection) {
    return !connection.is_dead() && connection.run_batch("SELECT 1", {}).has_value();
  };
  PoolOptions options;
  options.max_connections = 10;
  options.acquire_timeout = std::chrono::milliseconds(8000);
  return MssqlPool::open(options, std::move(hooks));
}

MssqlDriver::MssqlDriver(MssqlClientConfig config, std::optional<std::string> start_statement,
                         std::shared_ptr<MssqlPool> pool)
    : config_(std::move(config)), start_statement_(std::move(start_statement)), pool_(std::move(pool)) {}

Result<MssqlRows> MssqlDriver::query_rows(std::string_view sql, const std::vector<std::string>& params) {
  auto connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  MssqlRows out;
  // Without parameters the text runs as a plain batch; with them it goes through run_executesql,
  // which gets the values apart from the text, in the order given.
  auto ran = params.empty() ? (*connection)->run_batch(sql, first_result_into(out))
                            : (*connection)->run_executesql(sql, bound(params), first_result_into(out));
  (*connection)->take_messages();
  // The messages were taken before this check, so a failed statement doesn't leave its messages
  // for whoever borrows the connection next.
  if (!ran) return fail(app_error_from_mssql(ran.error()));
  return out;
}

// Takes finished SQL text and ignores any rows. There are no parameters, so callers put names and
// numbers in beforehand: drop_database quotes its name, cancel_backend formats a parsed number.
Result<void> MssqlDriver::run_write(std::string_view sql) {
  auto connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  auto ran = (*connection)->run_batch(sql, {});
  (*connection)->take_messages();
  if (!ran) return fail(app_error_from_mssql(ran.error()));
  return {};
}

// Fails both when no connection can be borrowed and when the statement itself fails.
Result<void> MssqlDriver::ping() {
  auto rows = query_rows("SELECT 1", {});
  if (!rows) return fail(std::move(rows).error());
  return {};
}

Result<std::vector<TableInfo>> MssqlDriver::list_tables() {
  auto rows = query_rows(mssql_sql::kListTables, {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableInfo> tables;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    MssqlRowReader row(*rows, index);
    TableInfo table;
    table.schema = row.required_text("TABLE_SCHEMA");
    table.name = row.required_text("TABLE_NAME");
    // Anything but the exact text "VIEW", a null included, is listed as a table.
    table.kind = row.text("TABLE_TYPE") == "VIEW" ? TableKind::view : TableKind::table;
    tables.push_back(std::move(table));
  }
  return tables;
}

// Columns come back in the order of the query's rows. A table without a primary key gives an empty
// list, not an error.
Result<std::vector<std::string>> MssqlDriver::primary_key(const TableInfo& table) {
  auto rows = query_rows(mssql_sql::kPrimaryKey, {qualified(table)});
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> columns;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    columns.push_back(MssqlRowReader(*rows, index).required_text("col"));
  }
  return columns;
}

Result<RowsPage> MssqlDriver::fetch_rows(const TableInfo& table, const FetchOptions& options) {
  // A failed key lookup only costs the page its stable order.
  auto key_lookup = primary_key(table);
  std::vector<std::string> key = key_lookup ? std::move(*key_lookup) : std::vector<std::string>{};
  auto page_query = build_page_query(Engine::mssql, table, options, key, true);
  if (!page_query) return fail(std::move(page_query).error());
  auto rows = query_rows(page_query->sql, page_query->params);
  if (!rows) return fail(std::move(rows).error());
  RowsPage page;
  page.query = page_query->sql;
  for (const auto& values : rows->rows) {
    nlohmann::json cells = mssql_row_values(values, rows->columns);
    // The cells are moved out of the JSON array, which is a temporary of this pass and isn't read
    // again.
    page.rows.emplace_back(std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
  }
  // An empty page takes its columns from the catalog instead, so the grid still has its headings.
  // A table without a schema is looked up under "dbo".
  if (!page.rows.empty()) {
    page.columns = mssql_columns(rows->columns);
  } else {
    auto columns = query_rows(mssql_sql::kPageColumns, {table.schema.value_or("dbo"), table.name});
    if (!columns) return fail(std::move(columns).error());
    for (std::size_t index = 0; index < columns->rows.size(); ++index) {
      MssqlRowReader row(*columns, index);
      page.columns.push_back({row.required_text("COLUMN_NAME"), row.required_text("DATA_TYPE")});
    }
  }
  auto estimate = query_rows(mssql_sql::kRowEstimate, {qualified(table)});
  // Unlike the key lookup, a failed estimate fails the whole page. A query that succeeds without a
  // row just leaves the estimate unset.
  if (!estimate) return fail(std::move(estimate).error());
  if (!estimate->rows.empty()) page.total_estimate = MssqlRowReader(*estimate, 0).integer("n");
  return page;
}

// The session takes ownership of a connection opened for it alone, so a long-lived session doesn't
// use up one of the pool's ten places.
Result<std::unique_ptr<SqlSession>> MssqlDriver::open_session() {
  auto connection = MssqlConnection::open(config_, start_statement_, kConnectLimit);
  if (!connection) return fail(connect_failure_from_mssql(connection.error()));
  MssqlRows spid;
  auto ran = (*connection)->run_batch("SELECT @@SPID", first_result_into(spid));
  if (!ran) return fail(app_error_from_mssql(ran.error()));
  std::optional<std::string> backend_id;
  if (!spid.rows.empty() && !spid.rows[0].empty()) {
    // @@SPID is a smallint, hence the 16-bit type. If the value has another type or is missing,
    // the session opens without an id. The decimal text is the form that cancel_backend parses.
    if (const auto* id = std::get_if<std::int16_t>(&spid.rows[0][0])) backend_id = std::to_string(*id);
  }
  return std::unique_ptr<SqlSession>(std::make_unique<MssqlSession>(std::move(*connection), std::move(backend_id)));
}

Result<void> MssqlDriver::cancel_backend(std::string_view backend_id) {
  std::string_view digits = backend_id;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // The limits are those of a signed 32-bit number, whose negative side reaches one further. "57"
  // and "+57" give 57, "-5" gives -5, and "2147483648" is refused while "-2147483648" passes.
  auto value = parse_plain_unsigned(digits, negative ? 2147483648ULL : 2147483647ULL);
  // Only one sign was removed above, so "++5" still starts with a plus here and is refused.
  if (digits.empty() || digits.front() == '+' || !value) return fail(AppError::internal("bad session id"));
  // Negated in 64 bits, where 2147483648 fits. KILL takes no bound parameter, so the statement is
  // built from this number and not from the caller's text.
  const auto id = negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
  return run_write(fmt::format("KILL {}", id));
}

void MssqlDriver::set_read_only(bool) {}

std::optional<AppError> MssqlDriver::read_only_error() const { return std::nullopt; }

Result<std::vector<ServerSession>> MssqlDriver::list_sessions() {
  auto rows = query_rows(mssql_sql::kListSessions, {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<ServerSession> sessions;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    MssqlRowReader row(*rows, index);
    ServerSession session;
    if (auto id = row.integer("session_id")) session.id = std::to_string(*id);
    // A null in one of these columns leaves the field empty; it doesn't fail the listing.
    session.user = row.text("login_name");
    session.host = row.text("host_name");
    session.database = row.text("db");
    session.state = row.text("status");
    session.duration_secs = row.integer("secs");
    session.query = row.text("query");
    sessions.push_back(std::move(session));
  }
  return sessions;
}

Result<RowsPage> MssqlDriver::explain(std::string_view sql) {
  // This connection ends when the function returns, so no setting made for the plan can affect
  // later statements on a pooled one.
  auto connection = MssqlConnection::open(config_, start_statement_, kConnectLimit);
  if (!connection) return fail(connect_error_from_mssql(connection.error()));
  return mssql_showplan(**connection, sql);
}

std::vector<std::string> MssqlDriver::changeset_sql(const TableInfo& table, const Changeset& changeset) const {
  return engine_changeset_sql(SqlEngine::mssql, table, changeset);
}

Result<ChangeCounts> MssqlDriver::apply_changeset(const TableInfo& table, const Changeset& changeset) {
  const std::vector<ChangeStatement> statements = engine_changeset_statements(SqlEngine::mssql, table, changeset);
  // An empty changeset returns zero counts without borrowing a connection.
  if (statements.empty()) return ChangeCounts{};
  auto connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  // All statements go to the server as one batch on one connection, so there is a single result to
  // check for the whole changeset.
  auto ran = (*connection)->run_batch(mssql_changeset_batch(statements), {});
  (*connection)->take_messages();
  if (!ran) return fail(mssql_changeset_failure(app_error_from_mssql(ran.error())));
  // The counts are taken from the statements that were sent, not from row counts reported by the
  // server.
  return counts_of_statements(statements);
}

Result<void> MssqlDriver::execute(std::string_view sql) { return run_write(sql); }

SqlEngine MssqlDriver::engine() const { return SqlEngine::mssql; }

Result<std::vector<std::string>> MssqlDriver::list_functions() {
  auto rows = query_rows(mssql_sql::kListFunctions, {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> names;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    names.push_back(MssqlRowReader(*rows, index).required_text("name"));
  }
  return names;
}

Result<std::string> MssqlDriver::function_definition(std::string_view name) {
  // Split at the first dot: "sales.tax.v2" means schema "sales" and function "tax.v2". A name
  // without a dot uses the query for the default schema.
  const std::size_t dot = name.find('.');
  auto rows = dot == std::string_view::npos
                  ? query_rows(mssql_sql::kFunctionDefinitionDefaultSchema, {std::string(name)})
                  : query_rows(mssql_sql::kFunctionDefinition,
                               {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))});
  if (!rows) return fail(std::move(rows).error());
  // An unknown function gives an empty string, not an error.
  if (rows->rows.empty()) return std::string();
  return MssqlRowReader(*rows, 0).required_text("def");
}

Result<std::optional<std::string>> MssqlDriver::view_definition(const TableInfo& view) {
  auto rows = query_rows(mssql_sql::kViewDefinition, {qualified(view)});
  if (!rows) return fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<std::string>{};
  auto definition = MssqlRowReader(*rows, 0).text("def");
  // A null definition is treated like a missing view: both give no text and no error.
  if (!definition) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trim_unicode_white_space(*definition))};
}

Result<std::vector<DatabaseSize>> MssqlDriver::list_databases() {
  auto rows = query_rows(mssql_sql::kListDatabases, {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<DatabaseSize> databases;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    MssqlRowReader row(*rows, index);
    // The name must be there, but the size may be null and then stays empty.
    databases.push_back({row.required_text("name"), row.integer("size")});
  }
  return databases;
}

Result<void> MssqlDriver::create_database(std::string_view name) {
  if (!is_database_name(name)) return fail(AppError::query("invalid database name"));
  // CREATE DATABASE can't take its name as a parameter, so the name is checked first and then
  // quoted. The brackets are needed even for accepted names, since a hyphen isn't allowed in a
  // bare identifier.
  return run_write("CREATE DATABASE " + quote_ident_brackets(name));
}

Result<void> MssqlDriver::drop_database(std::string_view name) {
  if (!is_database_name(name)) return fail(AppError::query("invalid database name"));
  return run_write("DROP DATABASE " + quote_ident_brackets(name));
}

Result<ServerVersion> MssqlDriver::server_version() {
  auto rows = query_rows(mssql_sql::kServerVersion, {});
  if (!rows) return fail(std::move(rows).error());
  // No row is not an error: the caller gets a placeholder version. Further down, a null "ee"
  // counts as 0.
  if (rows->rows.empty()) return ServerVersion{"unknown", "", "unknown version"};
  MssqlRowReader row(*rows, 0);
  return detect_mssql_product(row.required_text("v"), row.required_text("e"), row.required_text("l"),
                              row.integer("ee").value_or(0));
}

Result<std::vector<IncomingForeignKey>> MssqlDriver::incoming_foreign_keys(const TableInfo& table) {
  auto rows = query_rows(mssql_sql::kIncomingForeignKeys, {qualified(table)});
  if (!rows) return fail(std::move(rows).error());
  std::vector<IncomingForeignKey> keys;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    MssqlRowReader row(*rows, index);
    std::string name = row.required_text("fk");
    std::string schema = row.required_text("sch");
    std::string table_name = row.required_text("tbl");
    // The query gives one row per column pair, and neighbouring rows with the same key name, table
    // and schema are joined. Two rows of one key, a to x and b to y, become one entry with columns
    // {a, b} and ref_columns {x, y}. Only the last entry is compared, so the rows of a key must
    // arrive next to each other.
    if (keys.empty() || keys.back().name != name || keys.back().table != table_name || keys.back().schema != schema) {
      keys.push_back({std::move(name), std::move(schema), std::move(table_name), {}, {}});
    }
    // Both lists grow together, so the same position in each names one column pair.
    keys.back().columns.push_back(row.required_text("col"));
    keys.back().ref_columns.push_back(row.required_text("refcol"));
  }
  return keys;
}

}  // namespace pelmar

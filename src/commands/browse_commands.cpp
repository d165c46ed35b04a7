/*
 * Answers the commands that list a database's tables, describe their structure and read pages of
 * their rows, and builds the SELECT the exports run. Each command function first resolves the
 * caller's id and window to a live SQL connection, then asks its driver; a failed step returns at
 * once as a failed Result. Row pages take one of three routes, chosen in fetch_rows: straight to
 * the driver, to the driver after a gate check, or through a statement built here and run in a
 * read-only transaction.
 */
#include "commands/browse_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "commands/command_guards.hpp"
#include "commands/database_commands.hpp"
#include "commands/database_dump.hpp"
#include "commands/schema_dump.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/grid_page.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/catalog_details.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

namespace {

// A page read with a hand-written condition ends its server work after this.
constexpr std::chrono::seconds kRawPageTimeLimit{60};

Result<std::vector<TableInfo>> list_tables(std::string id, CallingWindow window, ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->list_tables();
}

Result<TableStructure> table_structure(std::string id, TableInfo table, CallingWindow window,
                                       ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->table_structure(table);
}

Result<std::vector<TableComments>> schema_columns(std::string id, CallingWindow window, ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->schema_columns();
}

bool has_raw_filter(const FetchOptions& options) {
  return std::any_of(options.filters.begin(), options.filters.end(),
                     [](const RowFilter& filter) { return filter.op == FilterOp::raw; });
}

// The page's statement with every value inline: a bound LIKE pattern reaches
// the server untyped, as a literal does, so the text leads to the routines the
// driver's own page reaches.
Result<PageQuery> inline_page_query(SqlDriver& driver, Engine engine, const TableInfo& table,
                                    const FetchOptions& options) {
  // A failed key lookup isn't passed on: the page is then built with no key columns. With the key
  // id the statement ends in ORDER BY id even when no sort was asked for; with no key and a sort
  // on a it orders by a alone.
  auto keys = driver.primary_key(table);
  const std::vector<std::string> key_columns = keys ? std::move(*keys) : std::vector<std::string>();
  return build_page_query(engine, table, options, key_columns, false);
}

// A page whose filters include a hand-written condition: read in a verified
// read-only transaction of its own, under a time limit.
Result<RowsPage> fetch_raw_page(SqlDriver& driver, TaskRuntime& runtime, Engine engine, const TableInfo& table,
                                const std::string& sql) {
  auto page = run_read_only(runtime, driver, engine, kRawPageTimeLimit,
                            [&sql](SqlSession& session) { return collect_results(session, sql); });
  if (!page) return fail(std::move(page).error());
  // No row estimate is made for a hand-written condition, so the total is cleared. The query field
  // carries the exact text that ran.
  page->total_estimate = std::nullopt;
  page->query = sql;
  if (page->columns.empty()) {
    // An empty result carries no column descriptions; the grid still needs them.
    auto described = driver.fetch_rows(table, FetchOptions{1, 0, std::nullopt, {}});
    if (!described) return fail(std::move(described).error());
    // Only the column list is taken over. A row that came with it is dropped, since it needn't
    // match the condition.
    page->columns = std::move(described->columns);
  }
  return page;
}

// A plain page of a writable connection is the driver's own read. On a
// read-only connection the page goes through the read gate first, as every
// read there does; a page with a hand-written condition is built here.
Result<RowsPage> fetch_rows(std::string id, TableInfo table, FetchOptions options, CallingWindow window, AppHandle& app,
                            ConnectionStore& store, ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver& driver = *connection->driver;
  const bool raw = has_raw_filter(options);
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // The saved profile may be absent. A plain page asks no more of it than this test, while the
  // other routes need its engine, so known_profile turns an absent profile into an error.
  if (!raw && !(*saved && (*saved)->read_only)) return driver.fetch_rows(table, options);
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  auto page_query = inline_page_query(driver, (*profile)->engine, table, options);
  if (!page_query) return fail(std::move(page_query).error());
  // This check must stay ahead of both reads below, since it decides whether either may start. A
  // condition such as 1; drop table t has to fail before a session is opened for the page.
  if (auto inside = ensure_read_stays_inside(app.runtime(), **profile, driver, page_query->sql, {}); !inside) {
    return fail(std::move(inside).error());
  }
  if (!raw) return driver.fetch_rows(table, options);
  return fetch_raw_page(driver, app.runtime(), (*profile)->engine, table, page_query->sql);
}

void append(std::vector<CommandSpec>& table, std::vector<CommandSpec> rows) {
  table.insert(table.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace

Result<std::string> build_table_select(SqlEngine engine, const TableInfo& table, const std::optional<Sort>& sort,
                                       const std::vector<RowFilter>& filters,
                                       const std::vector<std::string>& key_columns) {
  const SqlDialect dialect = dialect_for(engine);
  std::string sql = "SELECT * FROM " + qualify_name(table, dialect.quote_ident);
  // Values are written into the text, so the result stands alone with no parameter list to carry
  // along. A comparison filter whose value is blank fails the whole call.
  ValueSink inline_values{dialect.placeholder, dialect.literal, false, {}};
  auto conditions = build_filter_condition(filters, dialect, inline_values);
  if (!conditions) return fail(std::move(conditions).error());
  if (!conditions->empty()) sql += fmt::format(" WHERE {}", fmt::join(*conditions, " AND "));
  // An empty term list leaves ORDER BY out. A sort column that is also a key appears once: a
  // descending sort on id with the keys id and line gives id DESC, line.
  const std::vector<std::string> terms = order_by_terms(sort, key_columns, dialect.quote_ident);
  if (!terms.empty()) sql += fmt::format("\n ORDER BY {}", fmt::join(terms, ", "));
  return sql;
}

std::vector<CommandSpec> browse_commands() {
  using namespace command;
  // Each entry lists its argument sources in the order of the function's parameters: for
  // fetch_rows that is id, table, opts, window, app, store, registry. A parameter added or moved
  // in a function has to be added or moved here too.
  std::vector<CommandSpec> table{
      task("list_tables", &list_tables, arg<std::string>("id"), window(), state<ConnectionRegistry>("registry")),
      task("table_structure", &table_structure, arg<std::string>("id"), arg<TableInfo>("table"), window(),
           state<ConnectionRegistry>("registry")),
      task("schema_columns", &schema_columns, arg<std::string>("id"), window(), state<ConnectionRegistry>("registry")),
      task("fetch_rows", &fetch_rows, arg<std::string>("id"), arg<TableInfo>("table"), arg<FetchOptions>("opts"),
           window(), app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
  };
  append(table, database_commands());
  table.push_back(dump_schema_command());
  table.push_back(export_database_command());
  return table;
}

}  // namespace pelmar

// The MySQL driver's listings: tables, grid pages, column comments, routine
// names, primary keys and enumerated values, read from information_schema
// with the driver's database bound as the schema.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "drivers/mod/grid_page.hpp"
#include "drivers/mysql/my_driver.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// A cell past the end of the row and a cell without text both come back as an empty string, so
// callers can index freely but can't tell NULL from ''.
std::string cell_text(const std::vector<nlohmann::json>& row, std::size_t index) {
  return index < row.size() ? json_as_text(row[index]).value_or("") : "";
}

}  // namespace

// Runs one catalog query on a pooled connection held only for this call. Two calls in a row may
// therefore use different sessions, and nothing set on one of them can be counted on in the next.
Result<MyRows> MysqlDriver::catalog_rows(std::string_view sql, const std::vector<ParamValue>& params) {
  auto connection = shared_.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  // The connection has to be in hand before the text is final, because under_script_sql_mode is
  // told whether the server is MariaDB.
  auto rows = mysql_query_rows(**connection, under_script_sql_mode(sql, (*connection)->is_maria_db()), params);
  // Checked on success and failure alike, before the handle leaves scope: a session that was lost
  // is closed on release, so that the next borrower doesn't get it.
  if ((*connection)->is_broken()) connection->close_on_release();
  return rows;
}

Result<std::vector<TableInfo>> MysqlDriver::list_tables() {
  auto rows = catalog_rows(
      "SELECT CAST(table_name AS CHAR) AS table_name, CAST(table_type AS CHAR) AS table_type FROM "
      "information_schema.tables WHERE table_schema = ? ORDER BY table_name",
      {database_});
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableInfo> tables;
  for (const auto& row : rows->rows) {
    TableInfo table;
    table.name = cell_text(row, 0);
    // Just the exact word VIEW makes a view. Other kinds, such as BASE TABLE, are listed as
    // tables.
    table.kind = cell_text(row, 1) == "VIEW" ? TableKind::view : TableKind::table;
    tables.push_back(std::move(table));
  }
  return tables;
}

// Reads one grid page with up to four separate queries: key, page, columns when the page is empty,
// and row estimate. They don't share a transaction, so the estimate and the rows may reflect
// different moments.
Result<RowsPage> MysqlDriver::fetch_rows(const TableInfo& table, const FetchOptions& options) {
  std::vector<std::string> keys;
  // A failed key lookup doesn't fail the page: the query is then built with an empty key list,
  // just as for a table without a primary key.
  if (auto key = primary_key(table)) keys = std::move(*key);
  auto query = build_page_query(Engine::mysql, table, options, keys, true);
  if (!query) return fail(std::move(query).error());
  std::vector<ParamValue> params(query->params.begin(), query->params.end());
  auto page = catalog_rows(query->sql, params);
  if (!page) return fail(std::move(page).error());
  RowsPage rows_page;
  rows_page.query = query->sql;
  // An empty page takes its columns from the catalog, in table order, so the grid still has
  // headers. Their types are then the declared ones, for instance varchar(20), and not those of
  // the result.
  if (!page->rows.empty()) {
    rows_page.columns = std::move(page->columns);
  } else {
    auto columns = catalog_rows(
        "SELECT CAST(column_name AS CHAR), CAST(column_type AS CHAR) FROM information_schema.columns WHERE "
        "table_schema = ? AND table_name = ? ORDER BY ordinal_position",
        {database_, table.name});
    if (!columns) return fail(std::move(columns).error());
    for (const auto& row : columns->rows)
      rows_page.columns.push_back(ColumnBrief{cell_text(row, 0), cell_text(row, 1)});
  }
  rows_page.rows = std::move(page->rows);
  // For engines such as InnoDB table_rows is an approximation, so it serves as an estimate and not
  // as a count. If the catalog has no row for the table, total_estimate keeps its initial state.
  auto estimate = catalog_rows(
      "SELECT CAST(table_rows AS SIGNED) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
      {database_, table.name});
  if (!estimate) return fail(std::move(estimate).error());
  if (!estimate->rows.empty() && !estimate->rows.front().empty()) {
    rows_page.total_estimate = json_as_i64(estimate->rows.front().front());
  }
  return rows_page;
}

Result<std::vector<TableComments>> MysqlDriver::schema_columns() {
  // The tables side names the schema itself: MariaDB fills a joined catalog
  // table for every database otherwise.
  auto rows = catalog_rows(
      "SELECT CAST(c.table_name AS CHAR) AS t, CAST(c.column_name AS CHAR) AS c, CAST(c.column_comment AS CHAR) AS "
      "cc, CAST(t.table_comment AS CHAR) AS tc FROM information_schema.columns c JOIN information_schema.tables t ON "
      "t.table_name = c.table_name WHERE c.table_schema = ? AND t.table_schema = ? ORDER BY c.table_name, "
      "c.ordinal_position",
      {database_, database_});
  if (!rows) return fail(std::move(rows).error());
  // The query gives one row per column, and the loop folds them into one entry per table. Rows (a,
  // x), (a, y), (b, z) become a with x and y, then b with z.
  std::vector<TableComments> tables;
  for (const auto& row : rows->rows) {
    const std::string table = cell_text(row, 0);
    // Comparing with the last entry is enough because the rows are ordered by table name. Without
    // that ORDER BY a table could get several entries.
    if (tables.empty() || tables.back().table != table) {
      TableComments entry;
      entry.table = table;
      const std::string comment = cell_text(row, 3);
      // The server puts the word VIEW in the table comment of a view, so it isn't taken for a
      // comment. A table whose comment is exactly VIEW loses it too.
      if (!comment.empty() && comment != "VIEW") entry.table_comment = comment;
      tables.push_back(std::move(entry));
    }
    const std::string column = cell_text(row, 1);
    tables.back().columns.push_back(column);
    // The column list above holds each column, while the comment map holds just those with a
    // comment. A lookup in the map must expect a missing key.
    if (std::string comment = cell_text(row, 2); !comment.empty()) {
      tables.back().column_comments[column] = std::move(comment);
    }
  }
  return tables;
}

// Names cover procedures as well as functions. The two may share a name in one schema, hence the
// DISTINCT; function_definition then returns the text of both.
Result<std::vector<std::string>> MysqlDriver::list_functions() {
  auto rows = catalog_rows(
      "SELECT DISTINCT CAST(routine_name AS CHAR) AS n FROM information_schema.routines WHERE routine_schema = ? "
      "ORDER BY n",
      {database_});
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> names;
  for (const auto& row : rows->rows) names.push_back(cell_text(row, 0));
  return names;
}

// Joins the definitions of the function and the procedure of this name with a blank line between
// them. A name that matches no routine gives an empty string, not an error.
Result<std::string> MysqlDriver::function_definition(std::string_view name) {
  auto rows = catalog_rows(
      "SELECT CAST(routine_type AS CHAR), CAST(routine_definition AS CHAR) FROM information_schema.routines WHERE "
      "routine_schema = ? AND routine_name = ? ORDER BY routine_type",
      {database_, std::string(name)});
  if (!rows) return fail(std::move(rows).error());
  std::string definitions;
  for (const auto& row : rows->rows) {
    // SHOW CREATE takes no placeholders, so the statement is put together as text: the kind is one
    // of two fixed words, and both names are quoted as identifiers.
    const std::string_view kind = equals_ignoring_ascii_case(cell_text(row, 0), "procedure") ? "PROCEDURE" : "FUNCTION";
    const std::string show =
        "SHOW CREATE " + std::string(kind) + " " + quote_ident_backtick(database_) + "." + quote_ident_backtick(name);
    std::optional<std::string> text;
    if (auto connection = shared_.pool->acquire()) {
      auto created =
          mysql_query_rows(**connection, under_script_sql_mode(show, (*connection)->is_maria_db()), {}, true);
      // SHOW CREATE FUNCTION and SHOW CREATE PROCEDURE give the name, the sql_mode and then the
      // full statement, so the text is at index 2 and a row needs at least three cells.
      if (created && !created->rows.empty() && created->rows.front().size() > 2) {
        text = json_as_text(created->rows.front()[2]);
      }
    }
    if (!definitions.empty()) definitions += "\n\n";
    // When SHOW CREATE gave no text, the routine_definition from the catalog stands in. That is
    // the body alone, without name, parameters or return type.
    definitions += text ? *text : cell_text(row, 1);
  }
  return definitions;
}

// MySQL names each primary key's constraint PRIMARY. Columns come in key order, not table order: a
// key on (b, a) gives b, a. A table without a key gives an empty list, which is not an error.
Result<std::vector<std::string>> MysqlDriver::primary_key(const TableInfo& table) {
  auto rows = catalog_rows(
      "SELECT CAST(column_name AS CHAR) FROM information_schema.key_column_usage WHERE table_schema = ? AND "
      "table_name = ? AND constraint_name = 'PRIMARY' ORDER BY ordinal_position",
      {database_, table.name});
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> keys;
  for (const auto& row : rows->rows) keys.push_back(cell_text(row, 0));
  return keys;
}

Result<std::map<std::string, EnumValues>> MysqlDriver::column_enums(const TableInfo& table) {
  auto rows = catalog_rows(
      "SELECT CAST(column_name AS CHAR), CAST(column_type AS CHAR) FROM information_schema.columns WHERE "
      "table_schema = ? AND table_name = ? AND data_type IN ('enum', 'set') ORDER BY ordinal_position",
      {database_, table.name});
  if (!rows) return fail(std::move(rows).error());
  std::map<std::string, EnumValues> enums;
  for (const auto& row : rows->rows) {
    // A column whose type text parse_enum_type can't read is left out of the map, so a missing key
    // doesn't prove that the column is no enum or set.
    if (auto values = parse_enum_type(cell_text(row, 1))) enums[cell_text(row, 0)] = std::move(*values);
  }
  return enums;
}

// Holds its own connection instead of going through catalog_rows, so it repeats the check for a
// broken session before looking at the result.
Result<std::optional<std::string>> MysqlDriver::view_definition(const TableInfo& view) {
  auto connection = shared_.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  const std::string show =
      "SHOW CREATE VIEW " + quote_ident_backtick(database_) + "." + quote_ident_backtick(view.name);
  auto rows = mysql_query_rows(**connection, under_script_sql_mode(show, (*connection)->is_maria_db()), {}, true);
  if ((*connection)->is_broken()) connection->close_on_release();
  if (!rows) return fail(std::move(rows).error());
  // SHOW CREATE VIEW puts the statement in its second column. No row, or a shorter one, means no
  // definition and is not an error.
  if (rows->rows.empty() || rows->rows.front().size() < 2) return std::optional<std::string>{};
  return json_as_text(rows->rows.front()[1]);
}

// The LEFT JOIN keeps schemas that have no tables, and COALESCE gives them size 0 instead of NULL.
// The server's four own schemas are left out.
Result<std::vector<DatabaseSize>> MysqlDriver::list_databases() {
  auto rows = catalog_rows(
      "SELECT s.schema_name, CAST(COALESCE(t.sz, 0) AS SIGNED) FROM information_schema.schemata s LEFT JOIN (SELECT "
      "table_schema, SUM(data_length + index_length) sz FROM information_schema.tables GROUP BY table_schema) t ON "
      "t.table_schema = s.schema_name WHERE s.schema_name NOT IN "
      "('information_schema','performance_schema','mysql','sys') ORDER BY s.schema_name",
      {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<DatabaseSize> databases;
  for (const auto& row : rows->rows) {
    databases.push_back(DatabaseSize{cell_text(row, 0), row.size() > 1 ? json_as_i64(row[1]) : std::nullopt});
  }
  return databases;
}

Result<std::vector<ServerSession>> MysqlDriver::list_sessions() {
  auto rows = catalog_rows(
      "SELECT id, user, host, db, command, time, state, info FROM information_schema.processlist ORDER BY time DESC",
      {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<ServerSession> sessions;
  for (const auto& row : rows->rows) {
    // Unlike cell_text, this keeps an absent value apart from an empty one, since the session
    // fields are optional.
    auto cell = [&row](std::size_t index) { return index < row.size() ? json_as_text(row[index]) : std::nullopt; };
    ServerSession session;
    // MariaDB declares the id unsigned: any whole number is taken.
    const auto id = row.empty() ? std::nullopt : json_as_i64(row[0]);
    session.id = id ? std::to_string(*id) : "";
    session.user = cell(1);
    session.host = cell(2);
    session.database = cell(3);
    session.duration_secs = row.size() > 5 ? json_as_i64(row[5]) : std::nullopt;
    const auto command = cell(4);
    const auto state = cell(6);
    // Command and state are shown as one text: Query with state init gives "Query · init", Sleep
    // with an empty state gives just "Sleep", and without a command the state stands alone.
    if (!command) {
      session.state = state;
    } else if (state && !state->empty()) {
      session.state = *command + " · " + *state;
    } else {
      session.state = command;
    }
    session.query = cell(7);
    sessions.push_back(std::move(session));
  }
  return sessions;
}

namespace {

// Trims the name and then allows ASCII letters, digits, underscore and hyphen, up to 64 bytes: "
// shop-1 " becomes "shop-1", while "my shop" is refused. This is narrower than what MySQL itself
// accepts between backticks.
std::optional<std::string> checked_database_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  const bool plain = std::ranges::all_of(
      trimmed, [](char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '-'; });
  if (!plain) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The verb goes into the statement unquoted, so it must be a constant of this program, as it is in
// both callers below. The name is checked before a connection is taken, so a bad one costs no
// session.
Result<void> MysqlDriver::change_database(std::string_view verb, std::string_view name) {
  const auto checked = checked_database_name(name);
  if (!checked) return fail(AppError::query("invalid database name"));
  // The connection comes from the read-only guard, not straight from the pool, because these
  // statements write. An error from the guard ends the call before anything runs.
  auto connection = mysql_guard_read_only();
  if (!connection) return fail(std::move(connection).error());
  auto ran = (*connection)->exec(std::string(verb) + " " + quote_ident_backtick(*checked));
  if ((*connection)->is_broken()) connection->close_on_release();
  return ran;
}

Result<void> MysqlDriver::create_database(std::string_view name) { return change_database("CREATE DATABASE", name); }

Result<void> MysqlDriver::drop_database(std::string_view name) { return change_database("DROP DATABASE", name); }

}  // namespace pelmar

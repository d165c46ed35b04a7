/*
 * Pairs fixed catalog queries with readers that turn each row, cell by cell and by position, into
 * the driver's records, so the order of a SELECT list and the indexes its reader uses must change
 * together. A row reader hands its text and bound parameters to pg_catalog_rows, returns the error
 * if that fails, and otherwise builds its answer from the rows. Tables are found in two ways: by
 * schema and name compared as plain values, or by one quoted name that the server resolves with
 * to_regclass. The create and drop builders need no connection and only validate a name and return
 * text. Nothing is kept between calls.
 */
#include "drivers/postgres/pg_catalog.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/pg_relation_filter.hpp"
#include "drivers/mod/server_products.hpp"
#include "drivers/postgres/pg_catalog_rows.hpp"
#include "records/catalog_details.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kListedRelations = kPgRelationFilter;

// The third cell holds words such as BASE TABLE or VIEW instead of a relkind letter, which is why
// read_tables has to be told which listing its rows came from.
constexpr std::string_view kTablesFallback =
    "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema NOT IN "
    "('pg_catalog','information_schema') ORDER BY table_schema, table_name";

// Selects three cells and no comments. The order by schema and table is required, because
// group_columns only joins rows that follow one another.
constexpr std::string_view kColumnsFallback =
    "SELECT table_schema, table_name, column_name FROM information_schema.columns WHERE table_schema NOT IN "
    "('pg_catalog','information_schema') ORDER BY table_schema, table_name, ordinal_position";

// Cells are read by index in pg_list_sessions. A session that has not run a query has a null
// query_start, so its secs is null too and it sorts last.
constexpr std::string_view kSessions =
    "SELECT pid, usename, client_addr::text AS client, datname, state, EXTRACT(EPOCH FROM (now() - "
    "query_start))::bigint AS secs, query FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type = "
    "'client backend' ORDER BY query_start NULLS LAST";

// The CASE keeps pg_database_size from being called for a database the user may not connect to; a
// permission error there would fail the whole listing instead of leaving one size null.
constexpr std::string_view kDatabases =
    "SELECT datname, CASE WHEN has_database_privilege(datname, 'CONNECT') THEN pg_database_size(datname) END FROM "
    "pg_database WHERE NOT datistemplate ORDER BY datname";

// The regprocedure text includes the argument types, as in add(integer,integer), so overloads stay
// distinct, and it is the form kFunctionDefinition parses back. Overloads share a proname and are
// then ordered by that text. Aggregates are left out by the prokind list, since pg_get_functiondef
// raises an error for them.
constexpr std::string_view kFunctions =
    "SELECT p.oid::regprocedure::text FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
    "n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND p.prokind IN "
    "('f','p','w') ORDER BY p.proname, 1";

// to_regprocedure gives null for an unknown routine, the comparison then matches no row, and the
// reader returns empty text instead of an error.
constexpr std::string_view kFunctionDefinition =
    "SELECT pg_get_functiondef(p.oid) FROM pg_proc p WHERE p.oid = to_regprocedure($1) AND p.prokind IN "
    "('f','p','w')";

// An unknown name still produces one row, whose cell is null, because a null from to_regclass
// passes through pg_get_viewdef. The reader therefore tests the cell as well as the row count.
constexpr std::string_view kViewDefinition = "SELECT pg_get_viewdef(to_regclass($1), true)";

constexpr std::string_view kPageColumns =
    "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2 "
    "ORDER BY ordinal_position";

constexpr std::string_view kRowEstimate =
    "SELECT reltuples FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
    "c.relname = $2";

// indkey lists key columns first and INCLUDE columns after them, and ORDINALITY numbers them from
// 1. For PRIMARY KEY (b, a) INCLUDE (c) it holds b, a, c with indnkeyatts 2, so the ord test keeps
// b and a, in that order rather than in table order.
constexpr std::string_view kPrimaryKey =
    "SELECT a.attname FROM pg_index i CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
    "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum WHERE i.indrelid = to_regclass($1) AND "
    "i.indisprimary AND k.ord <= i.indnkeyatts ORDER BY k.ord";

// The join is on the column's own type, so an array of an enum or a domain over one yields no
// rows. enumsortorder gives the labels in the enum's own order, which need not be alphabetical.
constexpr std::string_view kColumnEnums =
    "SELECT a.attname::text, e.enumlabel::text FROM pg_attribute a JOIN pg_enum e ON e.enumtypid = a.atttypid "
    "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum, "
    "e.enumsortorder";

// conrelid is the table that holds the key and confrelid the one it points at. Both arrays are
// ordered by position in the constraint, so they pair up index by index: for FOREIGN KEY (a, b)
// REFERENCES t (x, y) they are {a,b} and {x,y}. Sorting either one by name would break the
// pairing.
constexpr std::string_view kIncomingForeignKeys =
    "SELECT c.conname::text, n.nspname::text, cl.relname::text, ARRAY(SELECT a.attname::text FROM unnest(c.conkey) "
    "WITH ORDINALITY k(attnum, ord) JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum ORDER BY "
    "k.ord), ARRAY(SELECT a.attname::text FROM unnest(c.confkey) WITH ORDINALITY k(attnum, ord) JOIN pg_attribute a "
    "ON a.attrelid = c.confrelid AND a.attnum = k.attnum ORDER BY k.ord) FROM pg_constraint c JOIN pg_class cl ON "
    "cl.oid = c.conrelid JOIN pg_namespace n ON n.oid = cl.relnamespace WHERE c.contype = 'f' AND c.confrelid = "
    "to_regclass($1) ORDER BY n.nspname, cl.relname, c.conname";

// Compared with the size after trimming, so surrounding white space doesn't count.
constexpr std::size_t kMaxDatabaseNameBytes = 64;

std::string tables_sql() {
  return fmt::format(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace WHERE {} ORDER BY n.nspname, c.relname",
      kListedRelations);
}

// The comments joined set-wise: col_description and obj_description would
// each look one up per column.
std::string columns_sql() {
  // The left joins keep columns and tables that have no comment. An objoid is unique only within
  // one catalog, hence the classoid tests; objsubid is the column number for a column comment and
  // 0 for the table's own. The ORDER BY keeps each table's rows together, as group_columns
  // requires, and its columns in table order.
  return fmt::format(
      "SELECT n.nspname::text, c.relname::text, a.attname::text, cd.description::text, td.description::text FROM "
      "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid AND "
      "a.attnum > 0 AND NOT a.attisdropped LEFT JOIN pg_description cd ON cd.objoid = c.oid AND cd.classoid = "
      "'pg_catalog.pg_class'::regclass AND cd.objsubid = a.attnum LEFT JOIN pg_description td ON td.objoid = c.oid "
      "AND td.classoid = 'pg_catalog.pg_class'::regclass AND td.objsubid = 0 WHERE {} ORDER BY n.nspname, c.relname, "
      "a.attnum",
      kListedRelations);
}

// The standard-error line of a listing that falls back to the information
// schema, the one diagnostic the desktop mode prints for it.
void report_listing_fallback(std::string_view operation, const AppError& error) {
  std::cerr << "postgres " << operation << ": pg_class listing unavailable (" << error.message
            << "); using information_schema\n";
}

// Cells read strictly by their type: anything else is none.
std::optional<std::string> string_cell(const nlohmann::json& cell) {
  if (!cell.is_string()) return std::nullopt;
  return cell.get<std::string>();
}
std::optional<std::int64_t> integer_cell(const nlohmann::json& cell) {
  if (!cell.is_number_integer()) return std::nullopt;
  return json_as_i64(cell);
}

// Adds one entry per array element, so two lists read from paired arrays stay aligned. A cell that
// is not an array, null included, gives an empty list.
std::vector<std::string> text_list(const nlohmann::json& cell) {
  std::vector<std::string> texts;
  if (!cell.is_array()) return texts;
  for (const nlohmann::json& item : cell) texts.push_back(text_or_empty(item));
  return texts;
}

// Letters not tested here, such as "r" for an ordinary table, come out as a plain table.
TableKind kind_of_relkind(std::string_view relkind) {
  if (relkind == "v") return TableKind::view;
  if (relkind == "m") return TableKind::materializedView;
  if (relkind == "p") return TableKind::partitionedTable;
  if (relkind == "f") return TableKind::foreignTable;
  return TableKind::table;
}

// The flag selects how the third cell is understood: as an information schema word, where only
// VIEW is told apart, or as a relkind letter. With the wrong flag a view would be listed as a
// table, since "v" is not "VIEW" and the reverse.
std::vector<TableInfo> read_tables(const std::vector<ResultRow>& rows, bool from_information_schema) {
  std::vector<TableInfo> tables;
  tables.reserve(rows.size());
  for (const ResultRow& row : rows) {
    const std::string kind_text = text_or_empty(cell_at(row, 2));
    TableKind kind = from_information_schema ? (kind_text == "VIEW" ? TableKind::view : TableKind::table)
                                             : kind_of_relkind(kind_text);
    tables.push_back(TableInfo{text_or_empty(cell_at(row, 0)), text_or_empty(cell_at(row, 1)), kind});
  }
  return tables;
}

// Makes an empty comment the same as an absent one, so callers have a single case to test.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Rows of (schema, table, column[, column comment, table comment]) grouped
// into one entry per consecutive table.
std::vector<TableComments> group_columns(const std::vector<ResultRow>& rows) {
  std::vector<TableComments> tables;
  for (const ResultRow& row : rows) {
    std::optional<std::string> schema = json_as_text(cell_at(row, 0));
    // Must happen before the comparison below, because stored entries already have "public"
    // written as none; otherwise each column of a public table would open a new entry.
    if (schema == "public") schema.reset();
    std::string table = text_or_empty(cell_at(row, 1));
    std::string column = text_or_empty(cell_at(row, 2));
    // Only the last entry is compared, so the rows must arrive sorted by schema and table. The
    // schema is part of the test because a.users may be followed directly by b.users.
    if (tables.empty() || tables.back().table != table || tables.back().schema != schema) {
      TableComments entry;
      entry.schema = std::move(schema);
      entry.table = std::move(table);
      // The table comment is repeated on each row of the table, so the first row is enough. Rows
      // of kColumnsFallback stop at cell 2, so this and the column comment rely on cell_at
      // accepting an index past the end.
      entry.table_comment = non_empty(json_as_text(cell_at(row, 4)));
      tables.push_back(std::move(entry));
    }
    // Has to come before the next line, which moves the column name away. Only columns with a
    // comment get a map entry, while the columns list receives all of them.
    if (auto comment = non_empty(json_as_text(cell_at(row, 3)))) tables.back().column_comments[column] = *comment;
    tables.back().columns.push_back(std::move(column));
  }
  return tables;
}

// Returns the trimmed name, or none if it breaks a rule: " shop-1 " becomes "shop-1", while "my
// shop" fails on its inner space. Bytes are tested one by one, so a non-ASCII letter fails as
// well.
std::optional<std::string> valid_database_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxDatabaseNameBytes) return std::nullopt;
  const bool allowed = std::all_of(trimmed.begin(), trimmed.end(), [](char byte) {
    return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '-';
  });
  if (!allowed) return std::nullopt;
  return std::string(trimmed);
}

// The verb must end with a space, since the name is appended directly. Quoting is needed even
// after validation: a hyphen is not legal in a bare identifier, and unquoted capitals would be
// folded to lower case. "shop-1" gives CREATE DATABASE "shop-1".
Result<std::string> database_statement(std::string_view verb, std::string_view name) {
  std::optional<std::string> valid = valid_database_name(name);
  if (!valid) return fail(AppError::query("invalid database name"));
  return std::string(verb) + quote_ident_double(*valid);
}

// The version number of a text such as "PostgreSQL 16.2 on x86_64-pc-linux-gnu".
std::string second_word(std::string_view text) {
  const std::vector<std::string_view> words = white_space_words(text);
  return words.size() > 1 ? std::string(words[1]) : std::string();
}

// For queries that compare the schema as a bound value. It reverses group_columns, which writes
// "public" as none.
std::string schema_or_public(const TableInfo& table) { return table.schema.value_or("public"); }

// For queries that use to_regclass, which parses its argument as SQL does: without the quotes,
// Orders would be looked up as orders.
std::string regclass_text(const TableInfo& table) { return qualify_name(table, quote_ident_double); }

}  // namespace

Result<std::vector<TableInfo>> pg_list_tables(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, tables_sql());
  if (rows) return read_tables(*rows, false);
  report_listing_fallback("list_tables", rows.error());
  auto fallback = pg_catalog_rows(connection, kTablesFallback);
  // The caller sees the second failure only; the first one has gone to standard error.
  if (!fallback) return fail(std::move(fallback).error());
  return read_tables(*fallback, true);
}

Result<std::vector<TableComments>> pg_schema_columns(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, columns_sql());
  if (rows) return group_columns(*rows);
  report_listing_fallback("columns_meta", rows.error());
  auto fallback = pg_catalog_rows(connection, kColumnsFallback);
  if (!fallback) return fail(std::move(fallback).error());
  // The same grouping serves both queries because their first three cells agree; entries from this
  // path carry no comments.
  return group_columns(*fallback);
}

Result<std::vector<ServerSession>> pg_list_sessions(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, kSessions);
  if (!rows) return fail(std::move(rows).error());
  std::vector<ServerSession> sessions;
  sessions.reserve(rows->size());
  for (const ResultRow& row : *rows) {
    ServerSession session;
    const std::optional<std::int64_t> pid = integer_cell(cell_at(row, 0));
    // The id is text, so a pid cell that is not an integer leaves it empty and the session is
    // still listed.
    session.id = pid ? std::to_string(*pid) : std::string();
    session.user = string_cell(cell_at(row, 1));
    session.host = string_cell(cell_at(row, 2));
    session.database = string_cell(cell_at(row, 3));
    session.state = string_cell(cell_at(row, 4));
    session.duration_secs = integer_cell(cell_at(row, 5));
    session.query = string_cell(cell_at(row, 6));
    sessions.push_back(std::move(session));
  }
  return sessions;
}

Result<std::vector<DatabaseSize>> pg_list_databases(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, kDatabases);
  if (!rows) return fail(std::move(rows).error());
  std::vector<DatabaseSize> databases;
  databases.reserve(rows->size());
  for (const ResultRow& row : *rows) {
    databases.push_back(DatabaseSize{text_or_empty(cell_at(row, 0)), json_as_i64(cell_at(row, 1))});
  }
  return databases;
}

Result<std::vector<std::string>> pg_list_functions(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, kFunctions);
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> signatures;
  signatures.reserve(rows->size());
  for (const ResultRow& row : *rows) signatures.push_back(text_or_empty(cell_at(row, 0)));
  return signatures;
}

Result<std::string> pg_function_definition(PostgresConnection& connection, std::string_view signature) {
  auto rows = pg_catalog_rows(connection, kFunctionDefinition, {pg_text_param(std::string(signature))});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::string();
  return text_or_empty(cell_at(rows->front(), 0));
}

Result<std::optional<std::string>> pg_view_definition(PostgresConnection& connection, const TableInfo& view) {
  const std::string name = regclass_text(view);
  auto rows = pg_catalog_rows(connection, kViewDefinition, {pg_text_param(name)});
  if (!rows) return fail(std::move(rows).error());
  // No row and a null cell are both treated as a missing view.
  std::optional<std::string> definition = rows->empty() ? std::nullopt : json_as_text(cell_at(rows->front(), 0));
  if (!definition) return std::optional<std::string>();
  // This view points into definition, which must stay alive and unchanged until the text is
  // formatted. Trailing semicolons are then removed, so "SELECT 1;" becomes "SELECT 1" and the
  // script ends without one.
  std::string_view body = trim_unicode_white_space_end(*definition);
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  // PostgreSQL has no OR REPLACE form for materialized views, so that script fails if the view
  // already exists.
  const std::string_view create =
      view.kind == TableKind::materializedView ? "CREATE MATERIALIZED VIEW" : "CREATE OR REPLACE VIEW";
  return std::optional<std::string>(fmt::format("{} {} AS\n{}", create, name, body));
}

Result<ServerVersion> pg_server_version(PostgresConnection& connection) {
  auto long_text = connection.query_text("SELECT version()");
  if (!long_text) return fail(std::move(long_text).error());
  const std::string version_text = long_text->value_or("");
  auto short_text = connection.query_text("SHOW server_version");
  // Two checks, one for a statement that succeeded and one for a value that is not null. Unlike a
  // failure of version(), a failure here is not returned: the number is taken from the long text,
  // so "PostgreSQL 16.2 on ..." gives "16.2".
  const std::string server_version = short_text && *short_text ? **short_text : second_word(version_text);
  return detect_pg_product(server_version, version_text);
}

Result<std::string> pg_create_database_sql(std::string_view name) {
  return database_statement("CREATE DATABASE ", name);
}

Result<std::string> pg_drop_database_sql(std::string_view name) { return database_statement("DROP DATABASE ", name); }

Result<std::vector<ColumnBrief>> pg_catalog_column_briefs(PostgresConnection& connection, const TableInfo& table) {
  auto rows =
      pg_catalog_rows(connection, kPageColumns, {pg_text_param(schema_or_public(table)), pg_text_param(table.name)});
  if (!rows) return fail(std::move(rows).error());
  std::vector<ColumnBrief> columns;
  columns.reserve(rows->size());
  for (const ResultRow& row : *rows) {
    columns.push_back(ColumnBrief{text_or_empty(cell_at(row, 0)), text_or_empty(cell_at(row, 1))});
  }
  return columns;
}

Result<std::optional<std::int64_t>> pg_row_estimate(PostgresConnection& connection, const TableInfo& table) {
  auto rows =
      pg_catalog_rows(connection, kRowEstimate, {pg_text_param(schema_or_public(table)), pg_text_param(table.name)});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::int64_t>();
  const nlohmann::json& cell = cell_at(rows->front(), 0);
  // Accepts integer and floating JSON numbers alike, since reltuples is a floating-point column.
  // Anything else is an error, kept distinct from the empty answer for a table that was not found.
  if (!cell.is_number()) return fail(AppError::query("the row estimate of pg_class is not a number"));
  // A never-analysed table reports -1.
  const double estimate = std::max(cell.get<double>(), 0.0);
  // The cast comes after the clamp: -1 becomes 0, and 1234.0 becomes 1234.
  return std::optional<std::int64_t>(static_cast<std::int64_t>(estimate));
}

Result<std::vector<std::string>> pg_primary_key(PostgresConnection& connection, const TableInfo& table) {
  auto rows = pg_catalog_rows(connection, kPrimaryKey, {pg_text_param(regclass_text(table))});
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> columns;
  columns.reserve(rows->size());
  for (const ResultRow& row : *rows) columns.push_back(text_or_empty(cell_at(row, 0)));
  return columns;
}

Result<std::map<std::string, EnumValues>> pg_column_enums(PostgresConnection& connection, const TableInfo& table) {
  auto rows = pg_catalog_rows(connection, kColumnEnums, {pg_text_param(regclass_text(table))});
  if (!rows) return fail(std::move(rows).error());
  std::map<std::string, EnumValues> enums;
  for (const ResultRow& row : *rows) {
    // The first label of a column creates its entry and later ones append, so labels keep the
    // query's order. The map itself is sorted by column name, not by position, and a column
    // without rows has no entry.
    enums[text_or_empty(cell_at(row, 0))].values.push_back(text_or_empty(cell_at(row, 1)));
  }
  return enums;
}

Result<std::vector<IncomingForeignKey>> pg_incoming_foreign_keys(PostgresConnection& connection,
                                                                 const TableInfo& table) {
  auto rows = pg_catalog_rows(connection, kIncomingForeignKeys, {pg_text_param(regclass_text(table))});
  if (!rows) return fail(std::move(rows).error());
  std::vector<IncomingForeignKey> keys;
  keys.reserve(rows->size());
  for (const ResultRow& row : *rows) {
    // The cells are, in order, the constraint's name, the schema and table that hold it, its
    // columns there, and the columns it references in this table.
    keys.push_back(IncomingForeignKey{text_or_empty(cell_at(row, 0)), text_or_empty(cell_at(row, 1)),
                                      text_or_empty(cell_at(row, 2)), text_list(cell_at(row, 3)),
                                      text_list(cell_at(row, 4))});
  }
  return keys;
}

}  // namespace pelmar

/*
 * Asks a live server's catalog about the tables an export is going to write, then refuses the
 * export or amends the dumped tables. One half matches catalog rows against the caller's TableInfo
 * list to find kinds the script can't hold, with a query per engine. The other half edits
 * DumpTable entries in place: words are inserted into the script text, and column names are added
 * to the lists that say how values are read. A table without a schema is taken to be in the
 * engine's default one, main or public. The first failed query or session ends a function with its
 * error.
 */
#include "commands/dump_table_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/pg_money_columns.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

std::string text_at(const std::vector<nlohmann::json>& row, std::size_t index) {
  // A short row, an SQL NULL and a value that is not a JSON string all read as empty text, so
  // callers compare the result without checking first. The queries here cast to text for that
  // reason: a number or boolean would come back empty.
  return index < row.size() && row[index].is_string() ? row[index].get<std::string>() : std::string();
}

// MariaDB's table types past a base table, each with why the script can't hold it.
std::string mysql_kind_reason(std::string_view type, std::string_view options) {
  // The tests run from the most specific kind to the fallback, and the fallback names the server's
  // own word for the type.
  if (type == "SYSTEM VERSIONED") return "it is system-versioned, and the script has no form for its history";
  if (type == "SEQUENCE") return "it is a sequence, which the script would write as a plain table";
  // The options must arrive lower-cased, as mysql_unwritable passes them, because this search is
  // case-sensitive.
  if (type == "BASE TABLE" && options.find("partitioned") != std::string_view::npos)
    return "it is partitioned, and the script would write it without its partitions";
  return fmt::format("its kind ({}) is not one the script can write", type);
}

// The listed object the row names, if any.
const TableInfo* listed_object(const std::vector<TableInfo>& objects, std::string_view name,
                               std::optional<std::string_view> schema, std::string_view default_schema) {
  // Without a schema to match, the name alone decides. With one, an object that carries no schema
  // counts as being in default_schema: an object "t" with no schema matches ("t", "main") when the
  // default is "main", but not ("t", "temp").
  const auto found = std::ranges::find_if(objects, [&](const TableInfo& object) {
    return object.name == name && (!schema || object.schema.value_or(std::string(default_schema)) == *schema);
  });
  // The pointer leads into the caller's vector, so it holds only while that vector is unchanged.
  // The callers here copy the object out at once.
  return found == objects.end() ? nullptr : &*found;
}

// Reads the kinds of the session's current database and keeps the listed tables that are neither
// views nor unpartitioned base tables. Create options are part of the query because a partitioned
// table still reports itself as a BASE TABLE.
Result<std::vector<UnwritableTable>> mysql_unwritable(SqlSession& session, const std::vector<TableInfo>& objects) {
  auto rows = collect_results(session,
                              "SELECT CAST(table_name AS CHAR), CAST(table_type AS CHAR), "
                              "CAST(IFNULL(create_options, '') AS CHAR) FROM information_schema.tables WHERE "
                              "table_schema = DATABASE() ORDER BY table_name");
  if (!rows) return fail(std::move(rows).error());
  std::vector<UnwritableTable> found;
  for (const auto& row : rows->rows) {
    const std::string type = text_at(row, 1);
    const std::string options = ascii_lowered(text_at(row, 2));
    const bool plain = type == "VIEW" || (type == "BASE TABLE" && options.find("partitioned") == std::string::npos);
    // The query is confined to DATABASE(), so the name is enough and no schema is compared. Plain
    // tables skip the search and fall through as null, as do tables the caller didn't list.
    const TableInfo* object = plain ? nullptr : listed_object(objects, text_at(row, 0), std::nullopt, "");
    if (object) found.push_back({*object, mysql_kind_reason(type, options)});
  }
  return found;
}

// The query filters out ordinary tables and views itself, so each row is already unwritable and
// only needs to be matched with a listed object.
Result<std::vector<UnwritableTable>> sqlite_unwritable(SqlSession& session, const std::vector<TableInfo>& objects) {
  // A virtual table sorts before the shadow tables that hold its data.
  auto rows = collect_results(session,
                              "SELECT name, type, schema FROM pragma_table_list WHERE type NOT IN ('table', 'view') "
                              "ORDER BY type DESC, name");
  if (!rows) return fail(std::move(rows).error());
  std::vector<UnwritableTable> found;
  for (const auto& row : rows->rows) {
    const TableInfo* object = listed_object(objects, text_at(row, 0), text_at(row, 2), "main");
    if (!object) continue;
    const std::string type = text_at(row, 1);
    // The kind picks the wording, and a type other than virtual or shadow is reported under its
    // own name.
    std::string reason = type == "virtual" ? "it is a virtual table, which the script would write as a plain table"
                         : type == "shadow"
                             ? "it holds the data of a virtual table, which the script would write as a plain table"
                             : fmt::format("its kind ({}) is not one the script can write", type);
    found.push_back({*object, std::move(reason)});
  }
  return found;
}

// A child's rows are also its parent's: SELECT of the parent reads them, and the load would hold them twice. A
// typed table's script would name no type, and the type is one the script doesn't create.
constexpr std::string_view kPgUnwritableTablesSql =
    "SELECT n.nspname::text, c.relname::text, CASE WHEN c.reloftype <> 0 THEN 't' ELSE 'i' END FROM "
    "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') "
    "AND NOT c.relispartition AND (c.reloftype <> 0 OR EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE "
    "i.inhrelid = c.oid)) ORDER BY 1, 2";

// Foreign tables are recognised from the listed objects, without the catalog, and come first in
// the result. The query then adds typed and inheriting tables by schema and name. It looks at
// relkind r and p only, so a foreign table is not reported a second time.
Result<std::vector<UnwritableTable>> postgres_unwritable(SqlSession& session, const std::vector<TableInfo>& objects) {
  std::vector<UnwritableTable> found;
  for (const TableInfo& object : objects) {
    if (object.kind == TableKind::foreignTable)
      found.push_back({object, "it is a foreign table, whose rows live on another server"});
  }
  auto rows = collect_results(session, kPgUnwritableTablesSql);
  if (!rows) return fail(std::move(rows).error());
  for (const auto& row : rows->rows) {
    const TableInfo* object = listed_object(objects, text_at(row, 1), text_at(row, 0), "public");
    if (!object) continue;
    // The query's third column is "t" for a typed table and "i" for one found through pg_inherits.
    // Partitions have pg_inherits rows too, but the query drops them with relispartition.
    found.push_back({*object, text_at(row, 2) == "t"
                                  ? "it is a typed table (OF a composite type), which the script would write as a "
                                    "plain table"
                                  : "it inherits from another table, whose rows the script would then hold twice"});
  }
  return found;
}

// The columns whose type, or whose array's element type, an extension made.
constexpr std::string_view kPgExtensionTypedColumnsSql =
    "SELECT x.extname::text, n.nspname::text, c.relname::text, a.attname::text FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid JOIN pg_catalog.pg_depend d ON d.classid = "
    "'pg_catalog.pg_type'::regclass AND d.objid = CASE WHEN t.typcategory = 'A' AND t.typelem <> 0 THEN t.typelem "
    "ELSE t.oid END AND d.refclassid = 'pg_catalog.pg_extension'::regclass AND d.deptype = 'e' "
    "JOIN pg_catalog.pg_extension x ON x.oid = d.refobjid WHERE a.attnum > 0 AND NOT a.attisdropped AND "
    "c.relkind IN ('r', 'p') ORDER BY 1, 2, 3, a.attnum";

// One table's columns in order, each with whether an extension made its type or its array's element type.
constexpr std::string_view kPgColumnsOfExtensionTypesSql =
    "SELECT a.attname::text, EXISTS (SELECT 1 FROM pg_catalog.pg_type t JOIN pg_catalog.pg_depend d ON d.classid = "
    "'pg_catalog.pg_type'::regclass AND d.objid = CASE WHEN t.typcategory = 'A' AND t.typelem <> 0 THEN t.typelem "
    "ELSE t.oid END AND d.refclassid = 'pg_catalog.pg_extension'::regclass AND d.deptype = 'e' WHERE t.oid = "
    "a.atttypid)::text FROM pg_catalog.pg_attribute a WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT "
    "a.attisdropped ORDER BY a.attnum";

// Every money column of the database's tables: (schema, table, column, kind).
std::string pg_money_columns_sql() {
  // The lateral subquery gives the spliced expression a name, so the select list and the IS NOT
  // NULL filter use one value. Ordering by attnum keeps each table's columns in their declared
  // order.
  return "SELECT n.nspname::text, c.relname::text, a.attname::text, k.kind FROM pg_catalog.pg_attribute a JOIN "
         "pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
         "CROSS JOIN LATERAL (SELECT " +
         std::string(kPgMoneyKindOfColumn) +
         " AS kind) k WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'p') AND k.kind IS NOT NULL "
         "ORDER BY 1, 2, a.attnum";
}

// The trailing space closes the name: a warning that opens "Extension postgis_topology " doesn't
// count as naming postgis.
bool names_extension(const std::vector<std::string>& warnings, std::string_view extension) {
  const std::string opening = fmt::format("Extension {} ", extension);
  return std::ranges::any_of(warnings, [&](const std::string& warning) { return warning.starts_with(opening); });
}

}  // namespace

// SQL Server gets an empty list without a session being opened. For the others a session of its
// own is opened and released on return, and an engine that is neither MySQL nor SQLite takes the
// PostgreSQL path.
Result<std::vector<UnwritableTable>> unwritable_tables(SqlDriver& driver, const std::vector<TableInfo>& objects) {
  const SqlEngine engine = driver.engine();
  if (engine == SqlEngine::mssql) return std::vector<UnwritableTable>();
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  return engine == SqlEngine::mysql    ? mysql_unwritable(**session, objects)
         : engine == SqlEngine::sqlite ? sqlite_unwritable(**session, objects)
                                       : postgres_unwritable(**session, objects);
}

// Must run before output begins, since its message promises that nothing was written. A failure to
// read the catalog also stops the export, so an unchecked table is not let through.
Result<void> refuse_unwritable_tables(SqlDriver& driver, const std::vector<TableInfo>& objects) {
  auto found = unwritable_tables(driver, objects);
  if (!found) return fail(std::move(found).error());
  if (found->empty()) return {};
  // Only the first entry is named, even when several tables are unwritable. On PostgreSQL that is
  // a foreign table whenever there is one.
  return fail(AppError::query(fmt::format(
      "The database export can't write the table \u201c{}\u201d: {}. Nothing was written. Back the database up "
      "with Backup instead, which runs the server's own dump tool.",
      found->front().table.name, found->front().reason)));
}

Result<std::string> sqlite_table_options(SqlSession& session, const TableInfo& table) {
  // Both flags come back as one value, strict first: "1,0" is a STRICT table with a rowid, "0,1" a
  // WITHOUT ROWID table that is not strict.
  auto flags = read_one_value(session, "SELECT strict || ',' || wr FROM pragma_table_list WHERE schema = " +
                                           quote_sql_string(table.schema.value_or("main"), SqlEngine::sqlite) +
                                           " AND name = " + quote_sql_string(table.name, SqlEngine::sqlite));
  if (!flags) return fail(std::move(flags).error());
  // No row for that schema and name means no options rather than an error.
  if (!*flags) return std::string();
  std::string options;
  if ((*flags)->starts_with("1,")) options = " STRICT";
  // The comma is needed only after STRICT: "1,1" gives " STRICT, WITHOUT ROWID", while "0,1" gives
  // " WITHOUT ROWID". The leading space lets the result be inserted straight after the
  // parenthesis.
  if ((*flags)->ends_with(",1")) options += options.empty() ? " WITHOUT ROWID" : ", WITHOUT ROWID";
  return options;
}

// The engine is not checked here, so callers must pass a SQLite driver. One session serves the
// lookups for the whole list.
Result<void> add_sqlite_table_options(SqlDriver& driver, std::vector<DumpTable>& tables) {
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  for (DumpTable& dumped : tables) {
    // Scripts that open differently, such as a view's, have no place for table options and are
    // left alone.
    if (!dumped.script.starts_with("CREATE TABLE ")) continue;
    auto options = sqlite_table_options(**session, dumped.table);
    if (!options) return fail(std::move(options).error());
    // Relies on the script putting its closing parenthesis at the start of a line. Without such a
    // line the script stays as it is.
    const std::size_t close = dumped.script.find("\n)");
    if (options->empty() || close == std::string::npos) continue;
    // The two characters skipped are the line break and the parenthesis: "\n);" becomes "\n)
    // STRICT;".
    dumped.script.insert(close + 2, *options);
  }
  return {};
}

// Reads the unlogged tables of the database in one query, then marks the dumped ones among them.
// Another engine or an empty list returns before a session is opened.
Result<void> add_pg_unlogged(SqlDriver& driver, std::vector<DumpTable>& tables) {
  if (driver.engine() != SqlEngine::postgres || tables.empty()) return {};
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  auto rows = collect_results(**session,
                              "SELECT n.nspname::text, c.relname::text FROM pg_catalog.pg_class c JOIN "
                              "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' AND "
                              "c.relpersistence = 'u'");
  if (!rows) return fail(std::move(rows).error());
  constexpr std::string_view kCreate = "CREATE TABLE ";
  for (DumpTable& dumped : tables) {
    const bool unlogged = std::ranges::any_of(rows->rows, [&](const auto& row) {
      return dumped.table.name == text_at(row, 1) && dumped.table.schema.value_or("public") == text_at(row, 0);
    });
    // The insertion lands just after CREATE, turning "CREATE TABLE t" into "CREATE UNLOGGED TABLE
    // t". A script changed this way no longer starts with kCreate, so a second run leaves it
    // alone.
    if (unlogged && dumped.script.starts_with(kCreate))
      dumped.script.insert(std::string_view("CREATE").size(), " UNLOGGED");
  }
  return {};
}

// Works in two steps: rows are matched to dumped tables, marking their columns and gathering them
// by extension, and then one note is written per extension. Columns of tables outside the dump
// neither get marked nor cause a note.
Result<void> note_extension_types(SqlDriver& driver, std::vector<DumpTable>& tables,
                                  std::vector<std::string>& warnings) {
  if (driver.engine() != SqlEngine::postgres || tables.empty()) return {};
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  auto rows = collect_results(**session, kPgExtensionTypedColumnsSql);
  if (!rows) return fail(std::move(rows).error());
  // The map keeps the extensions sorted by name, which fixes the order of the notes.
  std::map<std::string, std::vector<std::string>> used;
  for (const auto& row : rows->rows) {
    const std::string schema = text_at(row, 1);
    const std::string name = text_at(row, 2);
    const std::string column = text_at(row, 3);
    const auto dumped = std::ranges::find_if(tables, [&](const DumpTable& table) {
      return table.table.name == name && table.table.schema.value_or("public") == schema;
    });
    if (dumped == tables.end()) continue;
    // The list may already hold the column from earlier work on the table, so it is added only
    // when absent.
    if (std::ranges::find(dumped->user_typed_columns, column) == dumped->user_typed_columns.end())
      dumped->user_typed_columns.push_back(column);
    used[text_at(row, 0)].push_back(name + "." + column);
  }
  std::vector<std::string> notes;
  for (const auto& [extension, columns] : used) {
    // Only the note is skipped here; the columns were marked above all the same. The notes start
    // with the opening that names_extension looks for, so running again over the same warnings
    // adds none twice.
    if (names_extension(warnings, extension)) continue;
    notes.push_back(fmt::format(
        "Extension {0} is not included, and the columns {1} are of its types: create it in the target database "
        "before loading the script (CREATE EXTENSION {0}).",
        extension, join_texts(columns, ", ")));
  }
  // The notes go ahead of the warnings already gathered, since they ask for a step to be taken
  // before the load.
  warnings.insert(warnings.begin(), notes.begin(), notes.end());
  return {};
}

// Sorts each money column into one of two lists of its table: kind "a" goes to the arrays, any
// other kind to the single values. Columns are appended without a duplicate check, so run it once
// for a set of tables.
Result<void> note_money_columns(SqlDriver& driver, std::vector<DumpTable>& tables) {
  if (driver.engine() != SqlEngine::postgres || tables.empty()) return {};
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  auto rows = collect_results(**session, pg_money_columns_sql());
  if (!rows) return fail(std::move(rows).error());
  for (const auto& row : rows->rows) {
    const auto dumped = std::ranges::find_if(tables, [&](const DumpTable& table) {
      return table.table.name == text_at(row, 1) && table.table.schema.value_or("public") == text_at(row, 0);
    });
    if (dumped == tables.end()) continue;
    (text_at(row, 3) == "a" ? dumped->money_array_columns : dumped->money_columns).push_back(text_at(row, 2));
  }
  return {};
}

// An empty optional means the table needs no special select list: another engine, a table
// to_regclass can't find, or no column of an extension type.
Result<std::optional<std::string>> pg_extension_text_columns(SqlDriver& driver, const TableInfo& table) {
  if (driver.engine() != SqlEngine::postgres) return std::optional<std::string>();
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  std::vector<ParamValue> params;
  // The qualified name is bound as text for to_regclass, which parses it as an identifier, so its
  // parts must already be quoted. An unknown table gives NULL there, hence no rows and no error.
  params.emplace_back(std::in_place_type<std::string>, qualify_name(table, &quote_ident_double));
  auto rows = collect_results_with_params(**session, kPgColumnsOfExtensionTypesSql, params);
  if (!rows) return fail(std::move(rows).error());
  std::string list;
  bool any = false;
  for (const auto& row : rows->rows) {
    const std::string name = quote_ident_double(text_at(row, 0));
    // PostgreSQL casts a boolean to the words "true" and "false", not to "t" and "f".
    const bool extension_typed = text_at(row, 1) == "true";
    any = any || extension_typed;
    // Plain columns are listed too, so the result can stand for the whole select list. With id
    // plain and geom of an extension type it reads, quoting aside, id, geom::text AS geom; the
    // alias keeps the column's name.
    list += (list.empty() ? "" : ", ") + (extension_typed ? name + "::text AS " + name : name);
  }
  return any ? std::optional<std::string>(list) : std::optional<std::string>();
}

}  // namespace pelmar

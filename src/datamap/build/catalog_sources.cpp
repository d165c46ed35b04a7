#include "datamap/build/catalog_sources.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "code_objects/table_catalog.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/schema_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kMysqlColumns =
    "SELECT CAST(TABLE_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR), CAST(COLUMN_TYPE AS CHAR), CASE WHEN COLUMN_KEY = "
    "'PRI' THEN 1 ELSE 0 END, CASE WHEN COLUMN_KEY = 'UNI' THEN 1 ELSE 0 END FROM information_schema.COLUMNS WHERE "
    "TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION";
// indkey is an int2vector, whose array starts at 0: the position is
// counted from the array's lower bound. A column alone under a unique index
// is a key as well.
constexpr std::string_view kPostgresColumns =
    "SELECT n.nspname::text, c.relname::text, a.attname::text, format_type(a.atttypid, a.atttypmod)::text, "
    "COALESCE((SELECT array_position(i.indkey::int2[], a.attnum) + 1 - array_lower(i.indkey::int2[], 1) FROM "
    "pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisprimary LIMIT 1), 0), EXISTS (SELECT FROM "
    "pg_catalog.pg_index u WHERE u.indrelid = c.oid AND u.indisunique AND u.indnatts = 1 AND u.indkey[0] = a.attnum "
    "AND u.indpred IS NULL) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN "
    "pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped WHERE c.relkind IN "
    "('r', 'p', 'v', 'm', 'f') AND NOT c.relispartition AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
    "AND n.nspname NOT LIKE 'pg_toast%' ORDER BY 1, 2, a.attnum";
constexpr std::string_view kSqliteColumns =
    "SELECT m.name, p.name, p.type, p.pk FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type IN "
    "('table', 'view') AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid";
constexpr std::string_view kMssqlColumns =
    "SELECT s.name, o.name, c.name, ty.name, ISNULL((SELECT TOP 1 ic.key_ordinal FROM sys.indexes i JOIN "
    "sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE i.object_id = o.object_id "
    "AND i.is_primary_key = 1 AND ic.column_id = c.column_id), 0) FROM sys.columns c JOIN sys.objects o ON "
    "o.object_id = c.object_id AND o.type IN ('U', 'V') JOIN sys.schemas s ON s.schema_id = o.schema_id JOIN "
    "sys.types ty ON ty.user_type_id = c.user_type_id WHERE o.is_ms_shipped = 0 ORDER BY s.name, o.name, c.column_id";

constexpr std::string_view kMysqlForeignKeys =
    "SELECT CAST(CONSTRAINT_NAME AS CHAR), CAST(TABLE_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR), CASE WHEN "
    "REFERENCED_TABLE_SCHEMA = DATABASE() THEN 1 ELSE 0 END, CAST(REFERENCED_TABLE_NAME AS CHAR), "
    "CAST(REFERENCED_COLUMN_NAME AS CHAR) FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_NAME IS NOT "
    "NULL AND TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION";
// A partition's own keys are its partitioned root's (the map shows the root
// only); keys a partition took over from its parent's declaration are that
// declaration's copies and left out. The last two cells say whether each
// side is a partition, whose root the connection may not see.
constexpr std::string_view kPostgresForeignKeys =
    "WITH RECURSIVE up(rel, root) AS (SELECT c.oid, c.oid FROM pg_catalog.pg_class c WHERE c.relkind = 'p' AND NOT "
    "c.relispartition UNION ALL SELECT i.inhrelid, up.root FROM pg_catalog.pg_inherits i JOIN up ON i.inhparent = "
    "up.rel JOIN pg_catalog.pg_class k ON k.oid = i.inhrelid AND k.relispartition) SELECT con.conname::text, "
    "ns.nspname::text, cl.relname::text, json_agg(a.attname::text ORDER BY k.ord)::text, rns.nspname::text, "
    "rcl.relname::text, json_agg(ra.attname::text ORDER BY k.ord)::text, COALESCE(bool_or(cu.rel <> cu.root), false), "
    "COALESCE(bool_or(ru.rel <> ru.root), false) FROM pg_catalog.pg_constraint con LEFT JOIN "
    "up cu ON cu.rel = con.conrelid LEFT JOIN up ru ON ru.rel = con.confrelid JOIN pg_catalog.pg_class cl ON cl.oid "
    "= COALESCE(cu.root, con.conrelid) JOIN pg_catalog.pg_namespace ns ON ns.oid = cl.relnamespace JOIN "
    "pg_catalog.pg_class rcl ON rcl.oid = COALESCE(ru.root, con.confrelid) JOIN pg_catalog.pg_namespace rns ON "
    "rns.oid = rcl.relnamespace CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(col, refcol, "
    "ord) JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.col JOIN "
    "pg_catalog.pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.refcol WHERE con.contype = 'f' AND "
    "con.conparentid = 0 AND ns.nspname NOT IN ('pg_catalog', 'information_schema') GROUP BY con.oid, con.conname, "
    "ns.nspname, cl.relname, rns.nspname, rcl.relname";
constexpr std::string_view kSqliteForeignKeys =
    "SELECT m.name, f.id, f.\"table\", f.\"from\", f.\"to\" FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) "
    "f WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, f.id, f.seq";
constexpr std::string_view kMssqlForeignKeys =
    "SELECT fk.name, SCHEMA_NAME(pt.schema_id), pt.name, pc.name, SCHEMA_NAME(rt.schema_id), rt.name, rc.name FROM "
    "sys.foreign_key_columns fkc JOIN sys.foreign_keys fk ON fk.object_id = fkc.constraint_object_id JOIN sys.tables "
    "pt ON pt.object_id = fkc.parent_object_id JOIN sys.columns pc ON pc.object_id = pt.object_id AND pc.column_id = "
    "fkc.parent_column_id JOIN sys.tables rt ON rt.object_id = fkc.referenced_object_id JOIN sys.columns rc ON "
    "rc.object_id = rt.object_id AND rc.column_id = fkc.referenced_column_id ORDER BY SCHEMA_NAME(pt.schema_id), "
    "pt.name, fk.name, fkc.constraint_column_id";
// A capped map reads its kept tables only. PostgreSQL and SQLite take them as
// one JSON array, so the statement is the same for any number of tables;
// MySQL/MariaDB, whose JSON table function not every version has, one
// placeholder each, compared byte for byte (its catalog compares names
// without regard to case, and a cut "Orders" is not a kept "orders").
constexpr std::string_view kPgKeptColumns =
    " AND (n.nspname::text, c.relname::text) IN (SELECT k.s, k.t FROM json_to_recordset($1::json) AS k(s text, t "
    "text))";
constexpr std::string_view kPgKeptKeys =
    " AND (ns.nspname::text, cl.relname::text) IN (SELECT k.s, k.t FROM json_to_recordset($1::json) AS k(s text, t "
    "text))";
constexpr std::string_view kSqliteKept = " AND m.name IN (SELECT value FROM json_each(?))";

// The statement with the kept tables' filter put before its clause `before`.
std::string with_kept_filter(std::string_view statement, std::string_view filter, std::string_view before) {
  const std::size_t at = statement.rfind(before);
  std::string sql(statement.substr(0, at));
  sql += filter;
  sql += statement.substr(at);
  return sql;
}

ParamValue kept_tables_param(const std::vector<TableInfo>& kept) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const TableInfo& table : kept) pairs.push_back({{"s", table.schema.value_or("")}, {"t", table.name}});
  return ParamValue(pairs.dump());
}

ParamValue kept_names_param(const std::vector<TableInfo>& kept) {
  nlohmann::json names = nlohmann::json::array();
  for (const TableInfo& table : kept) names.push_back(table.name);
  return ParamValue(names.dump());
}

struct KeptFilter {
  std::string sql;
  std::vector<ParamValue> params;
};

KeptFilter mysql_kept_filter(std::string_view column, const std::vector<TableInfo>& kept) {
  KeptFilter filter{fmt::format(" AND CAST({} AS BINARY) IN (", column), {}};
  for (const TableInfo& table : kept) {
    filter.sql += filter.params.empty() ? "?" : ", ?";
    filter.params.emplace_back(table.name);
  }
  filter.sql += ')';
  return filter;
}

// The kept-table filter of `engine` over the statement's tables, whose names
// the statement calls `mysql_column` on MySQL/MariaDB.
KeptFilter kept_filter(Engine engine, std::string_view pg_filter, std::string_view mysql_column,
                       const std::vector<TableInfo>& kept) {
  switch (engine) {
    case Engine::postgres: return {std::string(pg_filter), {kept_tables_param(kept)}};
    case Engine::sqlite: return {std::string(kSqliteKept), {kept_names_param(kept)}};
    case Engine::mysql: return mysql_kept_filter(mysql_column, kept);
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

bool reads_kept_only(Engine engine) {
  return engine == Engine::postgres || engine == Engine::sqlite || engine == Engine::mysql;
}

// The primary-key columns of each parent, named as the keys spell them, in one statement for any number of keys.
constexpr std::string_view kSqliteParentKeys =
    "SELECT j.value, p.name FROM json_each(?) j JOIN pragma_table_info(j.value) p WHERE p.pk > 0 ORDER BY j.key, "
    "p.pk";

std::vector<std::string> single_column(const nlohmann::json& cell) {
  auto text = json_as_text(cell);
  if (!text) return {};
  return {std::move(*text)};
}

// Rows of one key are consecutive; a change of any part of the grouping key
// starts the next. Callers form the grouping before handing the record over.
struct GroupedKeys {
  std::vector<CatalogForeignKey> keys;
  std::optional<std::vector<nlohmann::json>> last;

  void add(std::vector<nlohmann::json> grouping, CatalogForeignKey record) {
    const bool starts_new = !last || *last != grouping;
    last = std::move(grouping);
    push_or_extend_fk(keys, starts_new, std::move(record));
  }
};

std::vector<CatalogForeignKey> group_pair_rows(const std::vector<ResultRow>& rows, Engine engine) {
  GroupedKeys grouped;
  for (const ResultRow& row : rows) {
    CatalogForeignKey key;
    if (engine == Engine::mysql) {
      if (!json_as_bool(cell_at(row, 3))) continue;
      key.name = text_or_empty(row, 0);
      key.table = text_or_empty(row, 1);
      key.columns = single_column(cell_at(row, 2));
      key.ref_table = text_or_empty(row, 4);
      key.ref_columns = single_column(cell_at(row, 5));
      std::vector<nlohmann::json> grouping{key.name, key.table};
      grouped.add(std::move(grouping), std::move(key));
    } else if (engine == Engine::sqlite) {
      key.table = text_or_empty(row, 0);
      key.ref_table = text_or_empty(row, 2);
      key.columns = single_column(cell_at(row, 3));
      key.ref_columns = single_column(cell_at(row, 4));
      std::vector<nlohmann::json> grouping{key.table, json_as_i64(cell_at(row, 1)).value_or(0)};
      grouped.add(std::move(grouping), std::move(key));
    } else {
      key.name = text_or_empty(row, 0);
      key.schema = json_as_text(cell_at(row, 1));
      key.table = text_or_empty(row, 2);
      key.columns = single_column(cell_at(row, 3));
      key.ref_schema = json_as_text(cell_at(row, 4));
      key.ref_table = text_or_empty(row, 5);
      key.ref_columns = single_column(cell_at(row, 6));
      std::vector<nlohmann::json> grouping{key.name, key.schema ? nlohmann::json(*key.schema) : nlohmann::json(),
                                           key.table};
      grouped.add(std::move(grouping), std::move(key));
    }
  }
  return std::move(grouped.keys);
}

std::vector<CatalogForeignKey> postgres_keys(const std::vector<ResultRow>& rows) {
  std::vector<CatalogForeignKey> keys;
  for (const ResultRow& row : rows) {
    keys.push_back(CatalogForeignKey{text_or_empty(row, 0), json_as_text(cell_at(row, 1)), text_or_empty(row, 2),
                                     json_as_text_list(cell_at(row, 3)), json_as_text(cell_at(row, 4)),
                                     text_or_empty(row, 5), json_as_text_list(cell_at(row, 6)),
                                     json_as_bool(cell_at(row, 7)), json_as_bool(cell_at(row, 8))});
  }
  return keys;
}

bool names_known_table(const std::vector<TableInfo>& known, std::string_view name) {
  return std::ranges::any_of(known,
                             [&](const TableInfo& table) { return equals_ignoring_ascii_case(table.name, name); });
}

bool names_no_parent_columns(const CatalogForeignKey& key, const std::vector<TableInfo>& known) {
  return key.ref_columns.size() != key.columns.size() && names_known_table(known, key.ref_table);
}

Result<void> resolve_sqlite_parents(SqlSession& session, std::vector<CatalogForeignKey>& keys,
                                    const std::vector<TableInfo>& known) {
  nlohmann::json parents = nlohmann::json::array();
  std::unordered_set<std::string> asked;
  for (const CatalogForeignKey& key : keys) {
    if (names_no_parent_columns(key, known) && asked.insert(key.ref_table).second) parents.push_back(key.ref_table);
  }
  if (parents.empty()) return {};
  auto rows = catalog_rows(session, kSqliteParentKeys, {ParamValue(parents.dump())});
  if (!rows) return fail(std::move(rows).error());
  std::unordered_map<std::string, std::vector<std::string>> key_columns;
  for (const ResultRow& row : *rows) {
    auto parent = json_as_text(cell_at(row, 0));
    auto name = json_as_text(cell_at(row, 1));
    if (parent && name) key_columns[*parent].push_back(std::move(*name));
  }
  for (CatalogForeignKey& key : keys) {
    if (!names_no_parent_columns(key, known)) continue;
    const auto found = key_columns.find(key.ref_table);
    key.ref_columns = found == key_columns.end() ? std::vector<std::string>{} : found->second;
  }
  return {};
}

bool is_complete_key(const CatalogForeignKey& key) {
  return !key.columns.empty() && key.columns.size() == key.ref_columns.size() && !key.table.empty() &&
         !key.ref_table.empty();
}

}  // namespace

std::vector<std::string> json_as_text_list(const nlohmann::json& cell) {
  const auto text = json_as_text(cell);
  if (!text) return {};
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> list;
  for (const nlohmann::json& item : parsed) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

void push_or_extend_fk(std::vector<CatalogForeignKey>& keys, bool starts_new_key, CatalogForeignKey record) {
  if (keys.empty() || starts_new_key) {
    keys.push_back(std::move(record));
    return;
  }
  CatalogForeignKey& last = keys.back();
  last.columns.insert(last.columns.end(), record.columns.begin(), record.columns.end());
  last.ref_columns.insert(last.ref_columns.end(), record.ref_columns.begin(), record.ref_columns.end());
}

Result<std::vector<TableDetails>> read_kept_estimates(SqlSession& session, Engine engine,
                                                      const std::vector<TableInfo>& kept) {
  if (engine == Engine::mysql) {
    if (kept.empty()) return std::vector<TableDetails>{};
    const KeptFilter filter = mysql_kept_filter("t.TABLE_NAME", kept);
    return mysql_table_details(session, filter.sql, filter.params);
  }
  if (auto limited = run_for_effect(session, "SET LOCAL lock_timeout = '2s'"); !limited) {
    return fail(std::move(limited).error());
  }
  auto details = pg_table_details(session, kPgKeptColumns, {kept_tables_param(kept)});
  if (!details) return fail(named_lock(std::move(details).error()));
  return details;
}

Result<void> read_catalog_columns(SqlSession& session, Engine engine, const std::vector<TableInfo>* kept,
                                  const std::function<void(CatalogColumn&&)>& take_column) {
  if (engine == Engine::redis) return {};
  const bool with_schema = engine == Engine::postgres || engine == Engine::mssql;
  const std::string_view statement = engine == Engine::mysql      ? kMysqlColumns
                                     : engine == Engine::postgres ? kPostgresColumns
                                     : engine == Engine::sqlite   ? kSqliteColumns
                                                                  : kMssqlColumns;
  const bool only_kept = kept != nullptr && reads_kept_only(engine);
  if (only_kept && kept->empty()) return {};
  const KeptFilter filter = only_kept ? kept_filter(engine, kPgKeptColumns, "TABLE_NAME", *kept) : KeptFilter{};
  const std::size_t first = with_schema ? 1 : 0;
  // Each row is made a column as its batch arrives: a catalog of 600,000
  // columns is held once, not also as the cells of its result.
  const auto take = [&](const ResultRow& row) {
    auto table = json_as_text(cell_at(row, first));
    auto column = json_as_text(cell_at(row, first + 1));
    if (!table || !column) return;
    const nlohmann::json& unique = cell_at(row, first + 4);
    take_column(CatalogColumn{with_schema ? json_as_text(cell_at(row, 0)) : std::nullopt, std::move(*table),
                              std::move(*column), text_or_empty(row, first + 2),
                              json_as_i64(cell_at(row, first + 3)).value_or(0), json_as_bool(unique)});
  };
  ResultSender sink = make_result_sink([&take](ResultEvent&& event) {
    if (const auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) {
      for (const ResultRow& row : batch->rows) take(row);
    }
    return true;
  });
  const std::string sql = only_kept ? with_kept_filter(statement, filter.sql, " ORDER BY") : std::string(statement);
  Result<void> ran = filter.params.empty() ? session.run(sql, std::move(sink))
                                           : session.run_with_params(sql, filter.params, std::move(sink));
  if (!ran) return fail(std::move(ran).error());
  return {};
}

Result<std::vector<CatalogColumn>> read_catalog_columns(SqlSession& session, Engine engine,
                                                        const std::vector<TableInfo>* kept) {
  std::vector<CatalogColumn> columns;
  Result<void> read = read_catalog_columns(
      session, engine, kept, [&columns](CatalogColumn&& column) { columns.push_back(std::move(column)); });
  if (!read) return fail(std::move(read).error());
  return columns;
}

Result<std::vector<CatalogForeignKey>> read_foreign_keys(SqlSession& session, Engine engine,
                                                         const std::vector<TableInfo>& known_tables, bool only_known) {
  if (engine == Engine::redis) return std::vector<CatalogForeignKey>{};
  const std::string_view statement = engine == Engine::mysql      ? kMysqlForeignKeys
                                     : engine == Engine::postgres ? kPostgresForeignKeys
                                     : engine == Engine::sqlite   ? kSqliteForeignKeys
                                                                  : kMssqlForeignKeys;
  const bool only_kept = only_known && reads_kept_only(engine);
  if (only_kept && known_tables.empty()) return std::vector<CatalogForeignKey>{};
  const KeptFilter filter = only_kept ? kept_filter(engine, kPgKeptKeys, "TABLE_NAME", known_tables) : KeptFilter{};
  const std::string_view before = engine == Engine::postgres ? " GROUP BY" : " ORDER BY";
  auto rows = only_kept ? catalog_rows(session, with_kept_filter(statement, filter.sql, before), filter.params)
                        : catalog_rows(session, statement);
  if (!rows) return fail(std::move(rows).error());
  std::vector<CatalogForeignKey> keys =
      engine == Engine::postgres ? postgres_keys(*rows) : group_pair_rows(*rows, engine);
  if (engine == Engine::sqlite) {
    if (auto resolved = resolve_sqlite_parents(session, keys, known_tables); !resolved) return fail(resolved.error());
  }
  std::erase_if(keys, [](const CatalogForeignKey& key) { return !is_complete_key(key); });
  return keys;
}

}  // namespace pelmar

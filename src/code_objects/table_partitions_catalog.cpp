/*
 * Reads how a table is partitioned from the PostgreSQL, MySQL and SQL Server catalogs. The three
 * *_table_partitions reads each turn catalog rows into one TablePartitions, and an answer with
 * neither method nor partitions stands for a table that is not partitioned. A second path, for
 * PostgreSQL only, hangs the partitions on table snapshots: one query loads every partition, a
 * walk from each partitioned table collects its descendants, and a last pass adds the indexes they
 * own. Statements for a partition's own indexes and constraints are built separately. A failed
 * catalog read ends the call with its error, and nothing is kept between calls.
 */
#include "code_objects/table_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// A name that to_regclass can't resolve gives no row, while a relation that isn't partitioned
// gives one row holding NULL. pg_partition_key answers both with an empty optional.
constexpr std::string_view kPgPartitionKey =
    "SELECT CASE WHEN c.relkind = 'p' THEN pg_get_partkeydef(c.oid) END FROM pg_class c WHERE c.oid = "
    "to_regclass($1)";

// The direct partitions, by name, with the default partition last.
constexpr std::string_view kPgPartitions =
    "SELECT n.nspname::text, c.relname::text, pg_get_expr(c.relpartbound, c.oid)::text, CASE WHEN c.relkind = 'p' "
    "THEN NULL ELSE GREATEST(c.reltuples, 0)::bigint END, pg_total_relation_size(c.oid)::bigint, c.relkind::text "
    "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "i.inhparent = to_regclass($1) ORDER BY pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT', c.relname";

// Every partition with its parent, bound and (where it is partitioned
// itself) key; a parent's partitions by name, the default one last.
constexpr std::string_view kPgAllPartitions =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text, pn.nspname::text, p.relname::text, "
    "pg_get_expr(c.relpartbound, c.oid)::text, CASE WHEN c.relkind = 'p' THEN pg_get_partkeydef(c.oid) END FROM "
    "pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_namespace n ON n.oid = c.relnamespace JOIN "
    "pg_class p ON p.oid = i.inhparent JOIN pg_namespace pn ON pn.oid = p.relnamespace WHERE c.relispartition "
    "ORDER BY pn.nspname, p.relname, pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT', n.nspname, c.relname";

// The indexes on partitions that are attached to one of their parent's:
// the parent's index makes them, so they are not a partition's own.
constexpr std::string_view kPgAttachedPartitionIndexes =
    "SELECT n.nspname::text, c.relname::text, x.relname::text FROM pg_inherits h JOIN pg_class x ON x.oid = "
    "h.inhrelid JOIN pg_index i ON i.indexrelid = x.oid JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n "
    "ON n.oid = c.relnamespace WHERE c.relispartition";

// Partitions of partitions, deeper than any schema we have met.
constexpr int kMaxSnapshotPartitionDepth = 8;

// A partition's indexes of its own: not attached to an index of its parent
// and not behind one of its constraints, which come with the constraint. A
// partitioned partition's index built on all its partitions is written
// without ONLY, so its partitions, made after it, get theirs.
constexpr std::string_view kPgPartitionOwnIndexes =
    "SELECT CASE WHEN x.relkind = 'I' AND i.indisvalid AND substr(d.def, p.at, 9) = ' ON ONLY ' THEN overlay(d.def "
    "placing ' ON ' from p.at for 9) ELSE d.def END FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid CROSS "
    "JOIN LATERAL (SELECT pg_get_indexdef(i.indexrelid) AS def) d CROSS JOIN LATERAL (SELECT length('CREATE ' || "
    "CASE WHEN i.indisunique THEN 'UNIQUE ' ELSE '' END || 'INDEX ' || quote_ident(x.relname)) + 1 AS at) p WHERE "
    "i.indrelid = to_regclass($1) AND NOT EXISTS (SELECT 1 FROM pg_inherits h WHERE h.inhrelid = i.indexrelid) AND NOT "
    "EXISTS "
    "(SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid AND k.conrelid = i.indrelid) ORDER BY "
    "x.relname";

// A partition's constraints of its own, foreign keys last: the parent's are
// cloned onto the partition when it is attached.
constexpr std::string_view kPgPartitionOwnConstraints =
    "SELECT conname::text, pg_get_constraintdef(oid), contype = 'f' FROM pg_constraint WHERE conrelid = "
    "to_regclass($1) AND conparentid = 0 AND conislocal AND contype IN ('p', 'u', 'c', 'x', 'f') ORDER BY contype = "
    "'f', conname";

// One row per partition of the heap or clustered index; none for a table
// not stored on a partition scheme.
constexpr std::string_view kMssqlPartitions =
    "SELECT p.partition_number, CAST(p.rows AS bigint), pf.name, pf.boundary_value_on_right, CAST(lo.value AS "
    "nvarchar(200)), CAST(hi.value AS nvarchar(200)), (SELECT TOP 1 c.name FROM sys.index_columns ic JOIN "
    "sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE ic.object_id = i.object_id "
    "AND ic.index_id = i.index_id AND ic.partition_ordinal = 1), (SELECT CAST(SUM(a.total_pages) AS bigint) * 8192 "
    "FROM sys.allocation_units a WHERE a.container_id = p.partition_id) FROM sys.partitions p JOIN sys.indexes i ON "
    "i.object_id = p.object_id AND i.index_id = p.index_id JOIN sys.partition_schemes ps ON ps.data_space_id = "
    "i.data_space_id JOIN sys.partition_functions pf ON pf.function_id = ps.function_id LEFT JOIN "
    "sys.partition_range_values lo ON lo.function_id = pf.function_id AND lo.boundary_id = p.partition_number - 1 "
    "LEFT JOIN sys.partition_range_values hi ON hi.function_id = pf.function_id AND hi.boundary_id = "
    "p.partition_number WHERE p.object_id = OBJECT_ID(@P1) AND p.index_id IN (0, 1) ORDER BY p.partition_number";

// One row per partition, or per sub-partition where there are some.
constexpr std::string_view kMysqlPartitions =
    "SELECT CAST(PARTITION_NAME AS CHAR), CAST(SUBPARTITION_NAME AS CHAR), CAST(PARTITION_METHOD AS CHAR), "
    "CAST(PARTITION_EXPRESSION AS CHAR), CAST(PARTITION_DESCRIPTION AS CHAR), CAST(TABLE_ROWS AS SIGNED), "
    "CAST(DATA_LENGTH + INDEX_LENGTH AS SIGNED) FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = ? AND PARTITION_NAME IS NOT NULL ORDER BY PARTITION_ORDINAL_POSITION, "
    "SUBPARTITION_ORDINAL_POSITION";

// The one-letter relkind of a partition; anything else is a plain table.
TableKind pg_relation_kind(const std::optional<std::string>& relkind) {
  // The test on the size also keeps the index below from reading an empty string.
  if (!relkind || relkind->size() != 1) return TableKind::table;
  switch ((*relkind)[0]) {
    case 'f': return TableKind::foreignTable;
    case 'm': return TableKind::materializedView;
    case 'p': return TableKind::partitionedTable;
    case 'v': return TableKind::view;
    // Ordinary tables, relkind 'r', arrive here along with letters that have no case of their own.
    default: return TableKind::table;
  }
}

// Sub-partitions have no level of their own in the answer: each becomes one entry whose name joins
// both parts. Partition p0 with sub-partition s1 is listed as "p0.s1", and p0 without any stays
// "p0".
PartitionInfo mysql_partition_row(const ResultRow& row) {
  std::string name = text_or_empty(cell_at(row, 0));
  if (auto sub = json_as_non_blank(cell_at(row, 1))) name = fmt::format("{}.{}", name, *sub);
  // The first and last fields stay empty because the query returns neither a schema nor a relation
  // kind for a partition.
  return PartitionInfo{std::nullopt,
                       std::move(name),
                       mysql_partition_bound(json_as_text(cell_at(row, 2)), json_as_text(cell_at(row, 4))),
                       json_as_i64(cell_at(row, 5)),
                       json_as_i64(cell_at(row, 6)),
                       std::nullopt};
}

// SQL Server partitions have numbers and no names, so the name is made from the number, as in
// "partition 3". `right` comes from the caller, which reads it once for the whole table.
PartitionInfo mssql_partition_row(const ResultRow& row, bool right) {
  return PartitionInfo{
      std::nullopt,
      "partition " + text_or_empty(cell_at(row, 0)),
      mssql_partition_bound(right, json_as_non_blank(cell_at(row, 4)), json_as_non_blank(cell_at(row, 5))),
      json_as_i64(cell_at(row, 1)),
      json_as_i64(cell_at(row, 7)),
      std::nullopt};
}

using PartitionRows = std::map<std::pair<std::string, std::string>, std::vector<const ResultRow*>>;

// Walks depth first and adds a partition before its own partitions, so in `out` a parent stands
// ahead of its children. The top table is depth 0 and the walk stops at depth 8, so at most eight
// levels are collected and the recursion ends whatever the rows say.
void collect_partitions(const PartitionRows& rows, const TableInfo& parent, int depth,
                        std::vector<SnapPartition>& out) {
  // The map is keyed by the schema name the catalog gives, so a table without a schema is looked
  // up under "public". A parent with no entry has no partitions, which is not an error.
  const auto found = rows.find({parent.schema.value_or("public"), parent.name});
  if (found == rows.end() || depth >= kMaxSnapshotPartitionDepth) return;
  for (const ResultRow* row : found->second) {
    SnapPartition partition{TableInfo{text_or_empty(cell_at(*row, 0)), text_or_empty(cell_at(*row, 1)),
                                      pg_relation_kind(json_as_text(cell_at(*row, 2)))},
                            parent, text_or_empty(cell_at(*row, 5)), json_as_non_blank(cell_at(*row, 6))};
    // Copied before the move below empties `partition`. The recursive call also needs a parent
    // that lives outside `out`, since growing that vector can move its elements.
    TableInfo child = partition.table;
    out.push_back(std::move(partition));
    // Only a partition that is partitioned itself can have rows under its name, so leaves skip the
    // lookup.
    if (child.kind == TableKind::partitionedTable) collect_partitions(rows, child, depth + 1, out);
  }
}

using IndexOwner = std::tuple<std::string, std::string, std::string>;

// Every partition's own indexes, read as the tables' are, less those
// attached to an index of its parent.
Result<std::monostate> read_partition_indexes(SqlSession& session, std::vector<TableSnap>& tables) {
  // These two lists run in parallel: the partition at one position is the one whose table is at
  // the same position in `wanted`. The pointers lead into the snapshots' own vectors, so those
  // must not grow or shrink until the indexes are stored.
  std::vector<SnapPartition*> partitions;
  std::vector<TableInfo> wanted;
  for (TableSnap& table : tables) {
    if (!table.partitions) continue;
    for (SnapPartition& partition : *table.partitions) {
      partitions.push_back(&partition);
      wanted.push_back(partition.table);
    }
  }
  // With no partitions to fill, neither of the two reads below is made.
  if (wanted.empty()) return std::monostate{};
  auto attached_rows = catalog_rows(session, kPgAttachedPartitionIndexes);
  if (!attached_rows) return fail(std::move(attached_rows).error());
  // The owner is schema, table and index name together, so an index is dropped only for the very
  // partition it was listed under.
  std::set<IndexOwner> attached;
  for (const ResultRow& row : *attached_rows)
    attached.emplace(text_or_empty(cell_at(row, 0)), text_or_empty(cell_at(row, 1)), text_or_empty(cell_at(row, 2)));
  auto snaps = session.table_snapshots(std::move(wanted));
  if (!snaps) return fail(std::move(snaps).error());
  // Results are matched to partitions by position alone, so a different count would give a
  // partition the indexes of another. The whole read fails instead.
  if (snaps->size() != partitions.size())
    return fail(AppError::internal("the partitions' structures didn't come back one for each partition"));
  for (std::size_t at = 0; at < partitions.size(); ++at) {
    const TableInfo& table = partitions[at]->table;
    std::vector<StructIndex> own = std::move((*snaps)[at].structure.indexes);
    // The missing schema is read as "public" here too, to agree with the schema names the catalog
    // query put in the set.
    std::erase_if(own, [&](const StructIndex& index) {
      return attached.contains({table.schema.value_or("public"), table.name, index.name});
    });
    partitions[at]->indexes = std::move(own);
  }
  return std::monostate{};
}

}  // namespace

// Fills `partitions` on the snapshots of partitioned tables in place; the other snapshots keep
// what they had. On failure the error is returned, and partitions already stored stay there
// without their indexes if the index pass is what failed.
Result<std::monostate> pg_snapshot_partitions(SqlSession& session, std::vector<TableSnap>& tables) {
  // A schema without partitioned tables costs no catalog query at all.
  if (std::ranges::none_of(tables, [](const TableSnap& t) { return t.table.kind == TableKind::partitionedTable; }))
    return std::monostate{};
  auto rows = catalog_rows(session, kPgAllPartitions);
  if (!rows) return fail(std::move(rows).error());
  // The map holds pointers into `rows`, so `rows` has to stay alive and unchanged until the walks
  // are done. Within one parent the rows keep the query's order, which leaves the default
  // partition last.
  PartitionRows by_parent;
  for (const ResultRow& row : *rows)
    by_parent[{text_or_empty(cell_at(row, 3)), text_or_empty(cell_at(row, 4))}].push_back(&row);
  for (TableSnap& table : tables) {
    if (table.table.kind != TableKind::partitionedTable) continue;
    std::vector<SnapPartition> partitions;
    collect_partitions(by_parent, table.table, 0, partitions);
    // Set even when the walk found nothing, so a partitioned table with no partitions yet has an
    // empty list and not an absent one.
    table.partitions = std::move(partitions);
  }
  // Has to come after the loop, because it works from the partition lists stored there.
  return read_partition_indexes(session, tables);
}

// Words a partition's bound the way MySQL's DDL does. Method "RANGE" with description "100" gives
// "VALUES LESS THAN (100)", and "LIST" with "1,2" gives "VALUES IN (1,2)". A blank description, as
// hash and key partitions have, gives no bound; a description under another method, or none, is
// passed on as it is.
std::optional<std::string> mysql_partition_bound(const std::optional<std::string>& method,
                                                 const std::optional<std::string>& description) {
  if (!description || trim_unicode_white_space(*description).empty()) return std::nullopt;
  if (!method) return description;
  const std::string kind = ascii_uppered(*method);
  // Matching the start of the word also takes in "RANGE COLUMNS", and the line below does the same
  // for "LIST COLUMNS".
  if (kind.starts_with("RANGE")) return fmt::format("VALUES LESS THAN ({})", *description);
  if (kind.starts_with("LIST")) return fmt::format("VALUES IN ({})", *description);
  return description;
}

// The side says which partition owns a boundary value. For boundaries 10 and 20, the middle
// partition is "≥ 10 and < 20" when the function is RANGE RIGHT and "> 10 and ≤ 20" when it is
// RANGE LEFT. The first partition has only an upper bound and the last only a lower one.
std::optional<std::string> mssql_partition_bound(bool right, const std::optional<std::string>& lower,
                                                 const std::optional<std::string>& upper) {
  const std::string_view lower_sign = right ? "\u2265" : ">";
  const std::string_view upper_sign = right ? "<" : "\u2264";
  if (lower && upper) return fmt::format("{} {} and {} {}", lower_sign, *lower, upper_sign, *upper);
  if (lower) return fmt::format("{} {}", lower_sign, *lower);
  if (upper) return fmt::format("{} {}", upper_sign, *upper);
  // Without boundaries there is a single partition that takes every value, so there is nothing to
  // write.
  return std::nullopt;
}

// Expects the columns in the order kPgPartitions selects them. The row count is empty for a
// partition that is partitioned itself, since the query gives NULL there; its size comes from the
// same row.
PartitionInfo pg_partition_row(const ResultRow& row) {
  const TableKind kind = pg_relation_kind(json_as_text(cell_at(row, 5)));
  return PartitionInfo{json_as_text(cell_at(row, 0)),      text_or_empty(cell_at(row, 1)),
                       json_as_non_blank(cell_at(row, 2)), json_as_i64(cell_at(row, 3)),
                       json_as_i64(cell_at(row, 4)),       kind};
}

// The method and expression repeat on each row, so the first row speaks for the table: "HASH" with
// expression "id" becomes "HASH (id)". Without an expression the method stands alone.
TablePartitions mysql_partitions_of(const std::vector<ResultRow>& rows) {
  TablePartitions answer;
  // The query leaves out rows without a partition name, so a table that isn't partitioned arrives
  // here with no rows and gets the empty answer.
  if (rows.empty()) return answer;
  std::string method = text_or_empty(cell_at(rows.front(), 2));
  if (auto expression = json_as_non_blank(cell_at(rows.front(), 3))) {
    method = fmt::format("{} ({})", method, *expression);
  }
  answer.method = std::move(method);
  for (const ResultRow& row : rows) answer.partitions.push_back(mysql_partition_row(row));
  return answer;
}

TablePartitions mssql_partitions_of(const std::vector<ResultRow>& rows) {
  TablePartitions answer;
  if (rows.empty()) return answer;
  const ResultRow& first = rows.front();
  // The side belongs to the partition function, so the first row says it for all.
  const bool right = json_as_bool(cell_at(first, 3));
  // A function pf with the boundary on the right and the column day reads "RANGE RIGHT on
  // pf(day)".
  answer.method = fmt::format("RANGE {} on {}({})", right ? "RIGHT" : "LEFT", text_or_empty(cell_at(first, 2)),
                              text_or_empty(cell_at(first, 6)));
  for (const ResultRow& row : rows) answer.partitions.push_back(mssql_partition_row(row, right));
  return answer;
}

// Has three outcomes: an error when the read failed, an empty optional when the table is missing
// or not partitioned, and otherwise the key as pg_get_partkeydef writes it, such as "RANGE (day)".
Result<std::optional<std::string>> pg_partition_key(SqlSession& session, const TableInfo& table) {
  auto rows = catalog_rows(session, kPgPartitionKey, {pg_qualified_name(table)});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::string>();
  return json_as_non_blank(cell_at(rows->front(), 0));
}

// Lists the index statements first and the constraints after them. The constraint query sorts
// foreign keys to the end, and the flag beside each statement is true for those alone, so a caller
// can tell them apart without parsing the SQL.
Result<std::vector<PartitionStatement>> pg_partition_own_statements(SqlSession& session, const TableInfo& partition) {
  const std::vector<ParamValue> name = {pg_qualified_name(partition)};
  auto indexes = catalog_rows(session, kPgPartitionOwnIndexes, name);
  if (!indexes) return fail(std::move(indexes).error());
  auto constraints = catalog_rows(session, kPgPartitionOwnConstraints, name);
  if (!constraints) return fail(std::move(constraints).error());
  std::vector<PartitionStatement> statements;
  // pg_get_indexdef gives the statement without its closing semicolon.
  for (const ResultRow& row : *indexes) statements.push_back({text_or_empty(cell_at(row, 0)) + ";", false});
  const std::string table = qualify_name(partition, &quote_ident_double);
  for (const ResultRow& row : *constraints) {
    // The constraint's name is quoted here because it comes raw from the catalog, while
    // pg_get_constraintdef already returns finished SQL.
    statements.push_back({"ALTER TABLE " + table + " ADD CONSTRAINT " +
                              quote_ident_double(text_or_empty(cell_at(row, 0))) + " " +
                              text_or_empty(cell_at(row, 1)) + ";",
                          json_as_bool(cell_at(row, 2))});
  }
  return statements;
}

// Asks for the key first and for the partitions only when there is one, so a plain table costs one
// query. A partitioned table without partitions still answers with its key and an empty list.
Result<TablePartitions> pg_table_partitions(SqlSession& session, const TableInfo& table) {
  auto key = pg_partition_key(session, table);
  if (!key) return fail(std::move(key).error());
  if (!*key) return TablePartitions{};
  auto rows = catalog_rows(session, kPgPartitions, {pg_qualified_name(table)});
  if (!rows) return fail(std::move(rows).error());
  TablePartitions answer{std::move(*key), {}};
  answer.partitions.reserve(rows->size());
  for (const ResultRow& row : *rows) answer.partitions.push_back(pg_partition_row(row));
  return answer;
}

// Looks the table up by name alone in the connection's current database; table.schema plays no
// part.
Result<TablePartitions> mysql_table_partitions(SqlSession& session, const TableInfo& table) {
  auto rows = catalog_rows(session, kMysqlPartitions, {table.name});
  if (!rows) return fail(std::move(rows).error());
  return mysql_partitions_of(*rows);
}

// The qualified name goes in as a parameter for OBJECT_ID. A name it can't resolve matches no
// rows, so a missing table looks the same as one that is not partitioned.
Result<TablePartitions> mssql_table_partitions(SqlSession& session, const TableInfo& table) {
  auto rows = catalog_rows(session, kMssqlPartitions, {mssql_qualified_name(table.schema, table.name)});
  if (!rows) return fail(std::move(rows).error());
  return mssql_partitions_of(*rows);
}

}  // namespace pelmar

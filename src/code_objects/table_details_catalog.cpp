/*
 * Builds the statements that read table figures from the PostgreSQL, MySQL and SQL Server
 * catalogs, and turns their rows into TableDetails. A reader runs its statement through
 * catalog_rows, returns the error if that fails, and otherwise converts the rows in the order the
 * server sent them. The row functions read cells by position, so the column order of a statement
 * and its row function must change together. The partition count is left empty for a table that is
 * not split, by the SQL itself on PostgreSQL and by a threshold on the other two.
 */
#include "code_objects/table_catalog.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/catalog/pg_relation_filter.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

namespace {

// Partitioned tables sum their direct partitions; views and foreign tables
// have no figures. A table never analysed (-1 from PostgreSQL 14 on) has no
// row estimate rather than none of rows, nor a parent one of whose partitions was.
constexpr std::string_view kPgDetailsHead =
    "SELECT n.nspname::text, c.relname::text, CASE WHEN c.relkind = 'p' THEN (SELECT CASE WHEN bool_or(k.reltuples < "
    "0) THEN NULL ELSE SUM(k.reltuples)::bigint END FROM pg_inherits i JOIN pg_class k ON k.oid = i.inhrelid WHERE "
    "i.inhparent = c.oid) WHEN c.relkind IN ('r', 'm') AND c.reltuples >= 0 THEN c.reltuples::bigint END, CASE WHEN "
    "c.relkind = 'p' THEN (SELECT SUM(pg_total_relation_size(i.inhrelid))::bigint FROM pg_inherits i WHERE "
    "i.inhparent = c.oid) WHEN c.relkind IN ('r', 'm') THEN pg_total_relation_size(c.oid)::bigint END, CASE WHEN "
    "c.relkind = 'p' THEN (SELECT COUNT(*)::bigint FROM pg_inherits i WHERE i.inhparent = c.oid) END FROM pg_class "
    "c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE ";

// Index ids 0 and 1 are the heap and the clustered index, so rows and partitions are counted once
// however many other indexes exist. The size has no such filter and takes in the pages of all
// indexes, at 8192 bytes a page: 9 pages give 73728.
constexpr std::string_view kMssqlDetails =
    "SELECT SCHEMA_NAME(t.schema_id), t.name, (SELECT CAST(SUM(p.rows) AS bigint) FROM sys.partitions p WHERE "
    "p.object_id = t.object_id AND p.index_id IN (0, 1)), (SELECT CAST(SUM(a.total_pages) AS bigint) * 8192 FROM "
    "sys.partitions p JOIN sys.allocation_units a ON a.container_id = p.partition_id WHERE p.object_id = "
    "t.object_id), (SELECT CAST(COUNT(*) AS bigint) FROM sys.partitions p WHERE p.object_id = t.object_id AND "
    "p.index_id IN (0, 1)) FROM sys.tables t WHERE t.is_ms_shipped = 0 ORDER BY 1, 2";

// Ends inside the WHERE clause so that a filter can follow. An unpartitioned table has one
// PARTITIONS row with a null name, which the name test drops to give 0. Subpartitions have a row
// each, so 2 partitions of 2 count as 4. Without a current database DATABASE() is null and no
// table matches.
constexpr std::string_view kMysqlDetails =
    "SELECT CAST(t.TABLE_NAME AS CHAR), CAST(t.TABLE_ROWS AS SIGNED), CAST(t.DATA_LENGTH + t.INDEX_LENGTH AS "
    "SIGNED), (SELECT CAST(COUNT(*) AS SIGNED) FROM information_schema.PARTITIONS p WHERE p.TABLE_SCHEMA = "
    "t.TABLE_SCHEMA AND p.TABLE_NAME = t.TABLE_NAME AND p.PARTITION_NAME IS NOT NULL) FROM information_schema.TABLES "
    "t WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE = 'BASE TABLE'";

// A table stored whole is one partition on SQL Server and none on MySQL.
constexpr std::int64_t kMssqlLeastPartitions = 2;
constexpr std::int64_t kMysqlLeastPartitions = 1;

// With a least of 2, a count of 1 becomes empty and 3 stays 3; an empty count stays empty.
std::optional<std::int64_t> at_least(std::optional<std::int64_t> count, std::int64_t least) {
  if (!count || *count < least) return std::nullopt;
  return count;
}

// Expects schema, name, row estimate, bytes and partition count, in that order.
TableDetails schema_table_row(const ResultRow& row) {
  return TableDetails{json_as_text(cell_at(row, 0)), text_or_empty(cell_at(row, 1)), json_as_i64(cell_at(row, 2)),
                      json_as_i64(cell_at(row, 3)), json_as_i64(cell_at(row, 4))};
}

template <class RowReader>
Result<std::vector<TableDetails>> details_of(SqlSession& session, std::string_view sql, RowReader read_row,
                                             const std::vector<ParamValue>& params = {}) {
  auto rows = catalog_rows(session, sql, params);
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableDetails> details;
  details.reserve(rows->size());
  for (const ResultRow& row : *rows) details.push_back(read_row(row));
  return details;
}

}  // namespace

// Applies no threshold: the query gives null for a table that is not partitioned, so a 0 here
// means a partitioned table that has no partitions yet.
TableDetails pg_table_details_row(const ResultRow& row) { return schema_table_row(row); }

TableDetails mssql_table_details_row(const ResultRow& row) {
  TableDetails details = schema_table_row(row);
  details.partitions = at_least(details.partitions, kMssqlLeastPartitions);
  return details;
}

// The statement selects no schema, so the cells sit one place further left than in
// schema_table_row.
TableDetails mysql_table_details_row(const ResultRow& row) {
  return TableDetails{std::nullopt, text_or_empty(cell_at(row, 0)), json_as_i64(cell_at(row, 1)),
                      json_as_i64(cell_at(row, 2)), at_least(json_as_i64(cell_at(row, 3)), kMysqlLeastPartitions)};
}

Result<std::vector<TableDetails>> pg_table_details(SqlSession& session) { return pg_table_details(session, {}, {}); }

// The filter is pasted into the statement as SQL text right after kPgRelationFilter, so it has to
// continue that condition, and the values it refers to go in params. Empty, it leaves the full
// listing.
Result<std::vector<TableDetails>> pg_table_details(SqlSession& session, std::string_view and_filter,
                                                   const std::vector<ParamValue>& params) {
  auto rows =
      catalog_rows(session, fmt::format("{}{}{} ORDER BY 1, 2", kPgDetailsHead, kPgRelationFilter, and_filter), params);
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableDetails> details;
  details.reserve(rows->size());
  for (const ResultRow& row : *rows) details.push_back(pg_table_details_row(row));
  return details;
}

Result<std::vector<TableDetails>> mysql_table_details(SqlSession& session) {
  return mysql_table_details(session, {}, {});
}

Result<std::vector<TableDetails>> mysql_table_details(SqlSession& session, std::string_view and_filter,
                                                      const std::vector<ParamValue>& params) {
  return details_of(session, fmt::format("{}{} ORDER BY 1", kMysqlDetails, and_filter), &mysql_table_details_row,
                    params);
}

Result<std::vector<TableDetails>> mssql_table_details(SqlSession& session) {
  return details_of(session, kMssqlDetails, &mssql_table_details_row);
}

}  // namespace pelmar

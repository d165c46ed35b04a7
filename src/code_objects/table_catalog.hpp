// The catalog reads behind table details and table partitions, one per
// engine, and the pure row readers they use (tested on their own).
//
// Each read runs its fixed statements on the session it is given, which the
// caller holds inside a read-only transaction; values reach the server only
// as bound parameters. Row readers never fail: a missing or odd cell gives
// null or the cell reader's value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class SqlSession;
struct PartitionInfo;
struct PartitionStatement;
struct TableDetails;
struct TableInfo;
struct TablePartitions;
struct TableSnap;

// ------------------------------------------------------------- details --

Result<std::vector<TableDetails>> pg_table_details(SqlSession& session);
// The relations that also meet `and_filter` (" AND ..." over pg_class c and
// pg_namespace n), with its parameters.
Result<std::vector<TableDetails>> pg_table_details(SqlSession& session, std::string_view and_filter,
                                                   const std::vector<ParamValue>& params);
Result<std::vector<TableDetails>> mysql_table_details(SqlSession& session);
// The tables that also meet `and_filter` (" AND ..." over information_schema.TABLES t).
Result<std::vector<TableDetails>> mysql_table_details(SqlSession& session, std::string_view and_filter,
                                                      const std::vector<ParamValue>& params);
Result<std::vector<TableDetails>> mssql_table_details(SqlSession& session);

TableDetails pg_table_details_row(const ResultRow& row);
TableDetails mysql_table_details_row(const ResultRow& row);
TableDetails mssql_table_details_row(const ResultRow& row);

// ---------------------------------------------------------- partitions --

// The partition key of a PostgreSQL partitioned table as the server prints
// it; nothing for any other relation or a name that matches none.
Result<std::optional<std::string>> pg_partition_key(SqlSession& session, const TableInfo& table);
Result<TablePartitions> pg_table_partitions(SqlSession& session, const TableInfo& table);
// A PostgreSQL partition's own indexes and constraints (not its parent's), as statements.
Result<std::vector<PartitionStatement>> pg_partition_own_statements(SqlSession& session, const TableInfo& partition);
// Looks in the session's current database; the table's schema is not used.
Result<TablePartitions> mysql_table_partitions(SqlSession& session, const TableInfo& table);
Result<TablePartitions> mssql_table_partitions(SqlSession& session, const TableInfo& table);

// Sets the partitions of every partitioned table of a PostgreSQL snapshot,
// read in one statement.
Result<std::monostate> pg_snapshot_partitions(SqlSession& session, std::vector<TableSnap>& tables);

PartitionInfo pg_partition_row(const ResultRow& row);
TablePartitions mysql_partitions_of(const std::vector<ResultRow>& rows);
TablePartitions mssql_partitions_of(const std::vector<ResultRow>& rows);

// The bound of one MySQL partition: its description D wrapped by the
// partitioning method (RANGE: VALUES LESS THAN (D), LIST: VALUES IN (D)).
std::optional<std::string> mysql_partition_bound(const std::optional<std::string>& method,
                                                 const std::optional<std::string>& description);
// The range of one SQL Server partition between its non-blank boundary
// values; `right` when the boundary values start the next partition.
std::optional<std::string> mssql_partition_bound(bool right, const std::optional<std::string>& lower,
                                                 const std::optional<std::string>& upper);

}  // namespace pelmar

// The catalog statements of the SQL Server session's server overview,
// activity, statistics and definition search. Values reach them only as
// @P1, @P2, ...; the "{}" of a template is filled by the reader with a fixed
// SQL fragment, never with a value.
#pragma once

#include <string_view>

namespace pelmar::mssql_sql {

// SERVERPROPERTY returns sql_variant, so each property is cast to a plain text type. The single
// row ends with the current database's name.
inline constexpr std::string_view kInfoVersion =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS "
    "nvarchar(128)), CAST(SERVERPROPERTY('ProductLevel') AS nvarchar(128)), DB_NAME()";
// Style 120 writes the start as yyyy-mm-dd hh:mi:ss. The uptime in seconds is taken against the
// server's clock, so the client's clock and time zone play no part.
inline constexpr std::string_view kInfoStartTime =
    "SELECT CONVERT(nvarchar(30), sqlserver_start_time, 120), DATEDIFF(SECOND, sqlserver_start_time, SYSDATETIME()) "
    "FROM sys.dm_os_sys_info";
// File sizes are counted in pages of 8192 bytes: 128 pages give 1048576 bytes. The cast to bigint
// sits inside the SUM, because adding up int page counts could overflow. Log files count as well
// as data files.
inline constexpr std::string_view kInfoDatabaseSizes =
    "SELECT d.name, SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf JOIN sys.databases d ON "
    "d.database_id = mf.database_id GROUP BY d.name ORDER BY 2 DESC";
// Same two columns as kInfoDatabaseSizes, with NULL for the size.
inline constexpr std::string_view kInfoDatabaseNames =
    "SELECT name, CAST(NULL AS bigint) FROM sys.databases ORDER BY name";
// The second column is the configured value and the third the running one; they differ while a
// change waits to take effect.
inline constexpr std::string_view kInfoSettings =
    "SELECT name, CAST(value AS nvarchar(64)), CAST(value_in_use AS nvarchar(64)) FROM sys.configurations ORDER BY "
    "name";
inline constexpr std::string_view kInfoDatabaseOptions =
    "SELECT compatibility_level, recovery_model_desc, is_read_committed_snapshot_on, snapshot_isolation_state_desc "
    "FROM sys.databases WHERE database_id = DB_ID()";

// Starts from the sessions, so idle ones are listed too, with their last request's time and last
// statement text. Requiring a NULL parent connection keeps the extra connections of a MARS session
// from multiplying its row. The 50-year checks turn placeholder dates such as 1900-01-01 into
// NULL; DATEDIFF in seconds overflows an int after about 68 years. NULL sorts first, so sessions
// without a transaction precede the rest, which follow from the oldest transaction on.
inline constexpr std::string_view kServerSessions =
    "SELECT CAST(s.session_id AS nvarchar(10)), s.login_name, s.host_name, DB_NAME(COALESCE(r.database_id, "
    "s.database_id)), COALESCE(r.status, s.status), CASE WHEN COALESCE(r.start_time, s.last_request_start_time) > "
    "DATEADD(YEAR, -50, SYSDATETIME()) THEN DATEDIFF(SECOND, COALESCE(r.start_time, s.last_request_start_time), "
    "SYSDATETIME()) END, t.text, CASE WHEN r.wait_type IS NOT NULL THEN r.wait_type + N' (' + CAST(r.wait_time AS "
    "nvarchar(20)) + N' ms)' END, CAST(NULLIF(r.blocking_session_id, 0) AS nvarchar(10)), CASE WHEN tx.began > "
    "DATEADD(YEAR, -50, SYSDATETIME()) THEN DATEDIFF(SECOND, tx.began, SYSDATETIME()) END, s.program_name, "
    "c.client_net_address FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r ON r.session_id = "
    "s.session_id LEFT JOIN sys.dm_exec_connections c ON c.session_id = s.session_id AND c.parent_connection_id IS "
    "NULL OUTER APPLY sys.dm_exec_sql_text(COALESCE(r.sql_handle, c.most_recent_sql_handle)) t OUTER APPLY (SELECT "
    "MIN(at.transaction_begin_time) AS began FROM sys.dm_tran_session_transactions st JOIN "
    "sys.dm_tran_active_transactions at ON at.transaction_id = st.transaction_id WHERE st.session_id = s.session_id) "
    "tx WHERE s.is_user_process = 1 AND s.session_id <> @@SPID ORDER BY tx.began, s.session_id";

// The offsets are bytes of UTF-16 text, SUBSTRING wants characters from 1. Offsets 20 and 58 give
// start 20 / 2 + 1 = 11 and length 38 / 2 + 1 = 20. An end of -1 means the rest of the batch.
// Elapsed time is kept in microseconds, so dividing by 1000.0 yields milliseconds.
inline constexpr std::string_view kStatementStatistics =
    "SELECT TOP (@P1) SUBSTRING(t.text, (qs.statement_start_offset / 2) + 1, ((CASE qs.statement_end_offset WHEN -1 "
    "THEN DATALENGTH(t.text) ELSE qs.statement_end_offset END - qs.statement_start_offset) / 2) + 1), "
    "qs.execution_count, CAST(qs.total_elapsed_time / 1000.0 AS float), CAST(qs.total_elapsed_time / 1000.0 / "
    "NULLIF(qs.execution_count, 0) AS float), qs.total_rows, DB_NAME(t.dbid) FROM sys.dm_exec_query_stats qs CROSS "
    "APPLY sys.dm_exec_sql_text(qs.sql_handle) t ORDER BY qs.total_elapsed_time DESC";

// Placeholders: the statistics date, the two usage columns, the filter.
inline constexpr std::string_view kTableStatsTemplate =
    "SELECT TOP 300 s.name, t.name, (SELECT SUM(ps.row_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = "
    "t.object_id AND ps.index_id IN (0, 1)), (SELECT SUM(ps.reserved_page_count) FROM sys.dm_db_partition_stats ps "
    "WHERE ps.object_id = t.object_id) * 8192, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps "
    "WHERE ps.object_id = t.object_id AND ps.index_id IN (0, 1)) * 8192, (SELECT SUM(ps.used_page_count) FROM "
    "sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id > 1) * 8192, {}, {} FROM "
    "sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE t.is_ms_shipped = 0 {} ORDER BY 4 DESC, 1, 2";
// Placeholders: the statistics date, the filter.
inline constexpr std::string_view kTableStatsFallbackTemplate =
    "SELECT TOP 300 s.name, t.name, (SELECT SUM(p.rows) FROM sys.partitions p WHERE p.object_id = t.object_id AND "
    "p.index_id IN (0, 1)), CAST(NULL AS bigint), CAST(NULL AS bigint), CAST(NULL AS bigint), {}, CAST(NULL AS "
    "bigint), CAST(NULL AS bigint) FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE "
    "t.is_ms_shipped = 0 {} ORDER BY 3 DESC, 1, 2";
// The newest date over all statistics of the table, NULL when there is none. It refers to the
// alias t of the surrounding template.
inline constexpr std::string_view kTableStatsDate =
    "CONVERT(nvarchar(30), (SELECT MAX(STATS_DATE(st.object_id, st.stats_id)) FROM sys.stats st WHERE st.object_id = "
    "t.object_id), 120)";
// One fragment supplies two columns, so it fills a single placeholder. Scans are counted on the
// heap or clustered index alone, seeks and lookups on every index. The view spans the whole server
// and object ids repeat between databases, hence the DB_ID() condition.
inline constexpr std::string_view kTableStatsUsage =
    "(SELECT SUM(us.user_scans) FROM sys.dm_db_index_usage_stats us WHERE us.database_id = DB_ID() AND us.object_id "
    "= t.object_id AND us.index_id IN (0, 1)), (SELECT SUM(us.user_seeks + us.user_lookups) FROM "
    "sys.dm_db_index_usage_stats us WHERE us.database_id = DB_ID() AND us.object_id = t.object_id)";
// Starts with AND because it continues the template's WHERE. A name that OBJECT_ID can't resolve
// gives NULL, which matches no table.
inline constexpr std::string_view kTableStatsFilter = "AND t.object_id = OBJECT_ID(@P1)";
// Condition index_id > 0 leaves out the heap entry, which has no name. The usage sum is NULL, not
// 0, for an index without a usage row, as after a server restart.
inline constexpr std::string_view kTableIndexUsage =
    "SELECT i.name, i.is_unique, i.is_primary_key, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps "
    "WHERE ps.object_id = i.object_id AND ps.index_id = i.index_id) * 8192, us.user_seeks + us.user_scans + "
    "us.user_lookups, i.type_desc FROM sys.indexes i LEFT JOIN sys.dm_db_index_usage_stats us ON us.database_id = "
    "DB_ID() AND us.object_id = i.object_id AND us.index_id = i.index_id WHERE i.object_id = OBJECT_ID(@P1) AND "
    "i.index_id > 0 ORDER BY i.name";

// Placeholder: the object kind expression over o.type.
inline constexpr std::string_view kSearchDefinitionsTemplate =
    "SELECT TOP (@P2) SCHEMA_NAME(o.schema_id), o.name, {}, CASE WHEN o.type = 'TR' THEN "
    "OBJECT_NAME(o.parent_object_id) END, CAST(o.object_id AS nvarchar(20)), m.definition FROM sys.sql_modules m JOIN "
    "sys.objects o ON o.object_id = m.object_id WHERE o.is_ms_shipped = 0 AND CHARINDEX(LOWER(@P1), "
    "LOWER(m.definition)) > 0 ORDER BY 3, 1, 2";

}  // namespace pelmar::mssql_sql

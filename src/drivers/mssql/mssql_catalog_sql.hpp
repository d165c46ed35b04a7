// The catalog statements of the SQL Server driver. Values reach them only as
// @P1, @P2, ...; objects are named by a bracket-quoted name bound as text
// and resolved with OBJECT_ID, so a missing object gives empty results.
#pragma once

#include <string_view>

namespace pelmar::mssql_sql {

inline constexpr std::string_view kListTables =
    "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_SCHEMA, TABLE_NAME";
inline constexpr std::string_view kPrimaryKey =
    "SELECT c.name AS col FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND "
    "ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
    "i.is_primary_key = 1 AND i.object_id = OBJECT_ID(@P1) ORDER BY ic.key_ordinal";
inline constexpr std::string_view kPageColumns =
    "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = @P1 AND TABLE_NAME = @P2 "
    "ORDER BY ORDINAL_POSITION";
inline constexpr std::string_view kRowEstimate =
    "SELECT CAST(SUM(p.rows) AS BIGINT) AS n FROM sys.partitions p WHERE p.object_id = OBJECT_ID(@P1) AND p.index_id "
    "IN (0,1)";
inline constexpr std::string_view kListSessions =
    "SELECT s.session_id, s.login_name, s.host_name, DB_NAME(s.database_id) AS db, s.status, CASE WHEN "
    "s.last_request_start_time > DATEADD(YEAR, -50, GETDATE()) THEN DATEDIFF(SECOND, s.last_request_start_time, "
    "GETDATE()) END AS secs, t.text AS query FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r ON "
    "r.session_id = s.session_id OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE s.is_user_process = 1 AND "
    "s.session_id <> @@SPID ORDER BY s.last_request_start_time DESC";
inline constexpr std::string_view kListDatabases =
    "SELECT d.name AS name, (SELECT SUM(CAST(mf.size AS BIGINT)) * 8 * 1024 FROM sys.master_files mf WHERE "
    "mf.database_id = d.database_id) AS size FROM sys.databases d WHERE d.database_id > 4 ORDER BY d.name";
inline constexpr std::string_view kListFunctions =
    "SELECT s.name + '.' + o.name AS name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE "
    "o.type IN ('FN','IF','TF','P') AND o.is_ms_shipped = 0 ORDER BY o.name, s.name";
inline constexpr std::string_view kServerVersion =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) AS v, CAST(SERVERPROPERTY('Edition') AS "
    "nvarchar(128)) AS e, CAST(SERVERPROPERTY('ProductLevel') AS nvarchar(128)) AS l, "
    "CAST(SERVERPROPERTY('EngineEdition') AS int) AS ee";
inline constexpr std::string_view kViewDefinition = "SELECT OBJECT_DEFINITION(OBJECT_ID(@P1)) AS def";
inline constexpr std::string_view kFunctionDefinition =
    "SELECT OBJECT_DEFINITION(o.object_id) AS def FROM sys.objects o JOIN sys.schemas s ON s.schema_id = "
    "o.schema_id WHERE s.name = @P1 AND o.name = @P2";
inline constexpr std::string_view kFunctionDefinitionDefaultSchema =
    "SELECT OBJECT_DEFINITION(OBJECT_ID(QUOTENAME(@P1))) AS def";
inline constexpr std::string_view kIncomingForeignKeys =
    "SELECT fk.name AS fk, SCHEMA_NAME(t.schema_id) AS sch, t.name AS tbl, pc.name AS col, rc.name AS refcol FROM "
    "sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.tables "
    "t ON t.object_id = fk.parent_object_id JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND "
    "pc.column_id = fkc.parent_column_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND "
    "rc.column_id = fkc.referenced_column_id WHERE fk.referenced_object_id = OBJECT_ID(@P1) ORDER BY sch, tbl, "
    "fk.name, fkc.constraint_column_id";

}  // namespace pelmar::mssql_sql

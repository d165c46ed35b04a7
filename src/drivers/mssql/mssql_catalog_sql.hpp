// The catalog statements of the SQL Server driver. Values reach them only as
// @P1, @P2, ...; objects are named by a bracket-quoted name bound as text
// and resolved with OBJECT_ID, so a missing object gives empty results.
#pragma once

#include <string_view>

namespace pelmar::mssql_sql {

// Takes no parameter. INFORMATION_SCHEMA.TABLES holds views as well as tables, and TABLE_TYPE
// tells them apart as BASE TABLE or VIEW.
inline constexpr std::string_view kListTables =
    "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_SCHEMA, TABLE_NAME";
// key_ordinal is a column's place in the key, which may differ from its place in the table: a key
// on (b, a) gives b before a even when a is the table's first column. A table without a primary
// key gives no rows.
inline constexpr std::string_view kPrimaryKey =
    "SELECT c.name AS col FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND "
    "ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
    "i.is_primary_key = 1 AND i.object_id = OBJECT_ID(@P1) ORDER BY ic.key_ordinal";
// Compares @P1 and @P2 with the stored names instead of going through OBJECT_ID, so schema and
// table are bound plain: the text [dbo] would not match a schema called dbo.
inline constexpr std::string_view kPageColumns =
    "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = @P1 AND TABLE_NAME = @P2 "
    "ORDER BY ORDINAL_POSITION";
// Index id 0 is the heap and 1 the clustered index. A table has one or the other, so the sum over
// its partitions counts each row once; further index ids would add the same rows again. As an
// aggregate without GROUP BY it gives one row even for a missing object, with n NULL.
inline constexpr std::string_view kRowEstimate =
    "SELECT CAST(SUM(p.rows) AS BIGINT) AS n FROM sys.partitions p WHERE p.object_id = OBJECT_ID(@P1) AND p.index_id "
    "IN (0,1)";
// The LEFT JOIN and OUTER APPLY keep sessions that run nothing, with a NULL query. DATEDIFF in
// seconds returns an int, which overflows after about 68 years, so a start time more than 50 years
// back, such as 1900-01-01, gives NULL secs instead of failing the whole list.
inline constexpr std::string_view kListSessions =
    "SELECT s.session_id, s.login_name, s.host_name, DB_NAME(s.database_id) AS db, s.status, CASE WHEN "
    "s.last_request_start_time > DATEADD(YEAR, -50, GETDATE()) THEN DATEDIFF(SECOND, s.last_request_start_time, "
    "GETDATE()) END AS secs, t.text AS query FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r ON "
    "r.session_id = s.session_id OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE s.is_user_process = 1 AND "
    "s.session_id <> @@SPID ORDER BY s.last_request_start_time DESC";
// mf.size counts 8 KB pages: 128 pages give 128 * 8 * 1024 = 1048576 bytes. The cast to BIGINT
// comes before the sum and the product because an int would overflow from 262144 pages (2 GiB) on.
// Ids 1 to 4 are the system databases.
inline constexpr std::string_view kListDatabases =
    "SELECT d.name AS name, (SELECT SUM(CAST(mf.size AS BIGINT)) * 8 * 1024 FROM sys.master_files mf WHERE "
    "mf.database_id = d.database_id) AS size FROM sys.databases d WHERE d.database_id > 4 ORDER BY d.name";
// P adds stored procedures to the scalar, inline and multi-statement functions. Rows sort by
// object name first, although the returned text starts with the schema.
inline constexpr std::string_view kListFunctions =
    "SELECT s.name + '.' + o.name AS name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE "
    "o.type IN ('FN','IF','TF','P') AND o.is_ms_shipped = 0 ORDER BY o.name, s.name";
// SERVERPROPERTY returns sql_variant, which the client's cell_value hands out as an opaque value;
// the casts turn the four properties into plain text and a number.
inline constexpr std::string_view kServerVersion =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) AS v, CAST(SERVERPROPERTY('Edition') AS "
    "nvarchar(128)) AS e, CAST(SERVERPROPERTY('ProductLevel') AS nvarchar(128)) AS l, "
    "CAST(SERVERPROPERTY('EngineEdition') AS int) AS ee";
// A SELECT without FROM gives one row even when the name does not resolve; def is then NULL.
inline constexpr std::string_view kViewDefinition = "SELECT OBJECT_DEFINITION(OBJECT_ID(@P1)) AS def";
// Schema and name are bound plain and matched against the catalog, so an unknown function gives no
// row rather than a NULL def.
inline constexpr std::string_view kFunctionDefinition =
    "SELECT OBJECT_DEFINITION(o.object_id) AS def FROM sys.objects o JOIN sys.schemas s ON s.schema_id = "
    "o.schema_id WHERE s.name = @P1 AND o.name = @P2";
// Takes a plain name without a schema. QUOTENAME adds the brackets, so a]b becomes [a]]b], and
// OBJECT_ID resolves the one-part name starting from the user's default schema.
inline constexpr std::string_view kFunctionDefinitionDefaultSchema =
    "SELECT OBJECT_DEFINITION(OBJECT_ID(QUOTENAME(@P1))) AS def";
// In the catalog the parent is the table that holds the constraint, so the filter on
// referenced_object_id finds the tables that point at @P1. A key over two columns gives two rows,
// which the sort keeps together in the key's column order.
inline constexpr std::string_view kIncomingForeignKeys =
    "SELECT fk.name AS fk, SCHEMA_NAME(t.schema_id) AS sch, t.name AS tbl, pc.name AS col, rc.name AS refcol FROM "
    "sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.tables "
    "t ON t.object_id = fk.parent_object_id JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND "
    "pc.column_id = fkc.parent_column_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND "
    "rc.column_id = fkc.referenced_column_id WHERE fk.referenced_object_id = OBJECT_ID(@P1) ORDER BY sch, tbl, "
    "fk.name, fkc.constraint_column_id";

// Table structure: every statement binds the bracket-quoted table as @P1.
inline constexpr std::string_view kStructureForeignKeys =
    "SELECT fk.name AS fk_name, pc.name AS col, SCHEMA_NAME(rt.schema_id) AS ref_schema, rt.name AS ref_table, "
    "rc.name AS ref_col, fk.delete_referential_action_desc AS on_del, fk.update_referential_action_desc AS on_upd "
    "FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN "
    "sys.columns pc ON pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.tables rt "
    "ON rt.object_id = fkc.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND "
    "rc.column_id = fkc.referenced_column_id WHERE fk.parent_object_id = OBJECT_ID(@P1) ORDER BY fk.name, "
    "fkc.constraint_column_id";
// The LEFT JOINs keep a column that has no computed definition, identity or description.
// max_length counts bytes: nvarchar(50) gives 100, nvarchar(max) gives -1. coll is filled only
// where a column's collation differs from the database's. Seeds, increments and descriptions are
// sql_variant in the catalog, hence the casts.
inline constexpr std::string_view kStructureColumns =
    "SELECT c.name AS col, t.name AS type_name, SCHEMA_NAME(t.schema_id) AS type_schema, t.is_user_defined AS "
    "user_type, c.max_length, c.precision, c.scale, c.is_nullable, OBJECT_DEFINITION(c.default_object_id) AS def, "
    "c.is_computed, cc.definition AS comp_def, cc.is_persisted, c.is_identity, CAST(ic.seed_value AS bigint) AS seed, "
    "CAST(ic.increment_value AS bigint) AS incr, CAST(ep.value AS nvarchar(4000)) AS col_desc, CASE WHEN "
    "c.collation_name IS NOT NULL AND c.collation_name <> CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS "
    "nvarchar(128)) THEN c.collation_name END AS coll, OBJECT_NAME(c.default_object_id) AS def_name FROM sys.columns "
    "c JOIN sys.types t ON t.user_type_id = c.user_type_id LEFT JOIN sys.computed_columns cc ON cc.object_id = "
    "c.object_id AND cc.column_id = c.column_id LEFT JOIN sys.identity_columns ic ON ic.object_id = c.object_id AND "
    "ic.column_id = c.column_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = c.object_id "
    "AND ep.minor_id = c.column_id AND ep.name = N'MS_Description' WHERE c.object_id = OBJECT_ID(@P1) ORDER BY "
    "c.column_id";
// Leaves out the indexes behind primary keys and unique constraints, which
// kStructureKeyConstraints returns. Included columns have key ordinal 0, so they sort after the
// key columns and then by index_column_id.
inline constexpr std::string_view kStructureIndexes =
    "SELECT i.name AS idx, c.name AS col, i.is_unique AS is_unique, ic.is_included_column AS incl, "
    "ic.is_descending_key AS descending, i.type_desc AS type_desc, i.has_filter AS has_filter, i.filter_definition "
    "AS filter_def FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = "
    "i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = "
    "OBJECT_ID(@P1) AND i.is_primary_key = 0 AND i.is_unique_constraint = 0 AND i.name IS NOT NULL ORDER BY i.name, "
    "ic.is_included_column, ic.key_ordinal, ic.index_column_id";
inline constexpr std::string_view kStructureTriggers =
    "SELECT tr.name AS name, tr.is_instead_of_trigger AS instead_of FROM sys.triggers tr WHERE tr.parent_id = "
    "OBJECT_ID(@P1) ORDER BY tr.name";
// Goes from the constraint to its backing index to reach the columns. The type code sorts PK
// before UQ, so the primary key's rows come first.
inline constexpr std::string_view kStructureKeyConstraints =
    "SELECT kc.name AS name, kc.type AS ktype, kc.is_system_named AS sys_named, c.name AS col, ic.is_descending_key "
    "AS descending, i.type_desc AS type_desc FROM sys.key_constraints kc JOIN sys.indexes i ON i.object_id = "
    "kc.parent_object_id AND i.index_id = kc.unique_index_id JOIN sys.index_columns ic ON ic.object_id = i.object_id "
    "AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id "
    "WHERE kc.parent_object_id = OBJECT_ID(@P1) ORDER BY kc.type, kc.name, ic.key_ordinal";
inline constexpr std::string_view kStructureChecks =
    "SELECT name, definition, is_system_named AS sys_named, is_disabled AS disabled FROM sys.check_constraints WHERE "
    "parent_object_id = OBJECT_ID(@P1) ORDER BY name";
// minor_id 0 is the table's own description; a column's description carries its column id there.
inline constexpr std::string_view kStructureComment =
    "SELECT CAST(value AS nvarchar(4000)) AS d FROM sys.extended_properties WHERE class = 1 AND major_id = "
    "OBJECT_ID(@P1) AND minor_id = 0 AND name = N'MS_Description'";

// Covers the whole database without a parameter. Descriptions are keyed by column id, which can
// have gaps after a column is dropped, so the id is looked up with COLUMNPROPERTY rather than
// taken from ORDINAL_POSITION. The LEFT JOINs keep columns and tables that have no description.
inline constexpr std::string_view kSchemaColumns =
    "SELECT c.TABLE_SCHEMA, c.TABLE_NAME, c.COLUMN_NAME, CAST(cd.value AS nvarchar(4000)) AS COLUMN_DESC, "
    "CAST(td.value AS nvarchar(4000)) AS TABLE_DESC FROM INFORMATION_SCHEMA.COLUMNS c LEFT JOIN "
    "sys.extended_properties td ON td.class = 1 AND td.name = N'MS_Description' AND td.minor_id = 0 AND td.major_id "
    "= OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + QUOTENAME(c.TABLE_NAME)) LEFT JOIN sys.extended_properties cd ON "
    "cd.class = 1 AND cd.name = N'MS_Description' AND cd.major_id = OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + "
    "QUOTENAME(c.TABLE_NAME)) AND cd.minor_id = COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + "
    "QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, 'ColumnId') ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, c.ORDINAL_POSITION";

}  // namespace pelmar::mssql_sql

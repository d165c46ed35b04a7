// Scripted replies for the SQL Server catalog reads of table structure,
// schema columns, the server overview, sessions, statistics and definition
// search. One fixture table, dbo.orders, with a column, index and constraint
// of each kind the readers tell apart; some reads fail on purpose so that
// the readers' fallbacks run.
export const text = (name) => ({ name, type: 'nvarchar' });
export const long = (name) => ({ name, type: 'nvarcharmax' });
export const bit = (name) => ({ name, type: 'bitn' });
export const small = (name) => ({ name, type: 'smallintn' });
export const tiny = (name) => ({ name, type: 'tinyintn' });
export const big = (name) => ({ name, type: 'bigintn' });
const int = (name) => ({ name, type: 'intn' });
const float = (name) => ({ name, type: 'floatn' });
export const result = (columns, rows) => [{ result: { columns, rows } }];
const refused = (number, message) => [{ error: { number, state: 1, class: 14, text: message } }];

const structure = [
  [
    "SELECT fk.name AS fk_name, pc.name AS col, SCHEMA_NAME(rt.schema_id) AS ref_schema, rt.name AS ref_table, rc.name AS ref_col, fk.delete_referential_action_desc AS on_del, fk.update_referential_action_desc AS on_upd FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.tables rt ON rt.object_id = fkc.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = fkc.referenced_column_id WHERE fk.parent_object_id = OBJECT_ID(@P1) ORDER BY fk.name, fkc.constraint_column_id",
    result(
      [text('fk_name'), text('col'), text('ref_schema'), text('ref_table'), text('ref_col'), text('on_del'), text('on_upd')],
      [
        ['FK_customer', 'customer_id', 'dbo', 'customers', 'id', 'NO_ACTION', 'NO_ACTION'],
        ['FK_region', 'region_id', 'sales', 'regions', 'id', 'CASCADE', 'SET_NULL'],
        ['FK_region', 'region_code', 'sales', 'regions', 'code', 'CASCADE', 'SET_NULL'],
      ],
    ),
  ],
  [
    "SELECT c.name AS col, t.name AS type_name, SCHEMA_NAME(t.schema_id) AS type_schema, t.is_user_defined AS user_type, c.max_length, c.precision, c.scale, c.is_nullable, OBJECT_DEFINITION(c.default_object_id) AS def, c.is_computed, cc.definition AS comp_def, cc.is_persisted, c.is_identity, CAST(ic.seed_value AS bigint) AS seed, CAST(ic.increment_value AS bigint) AS incr, CAST(ep.value AS nvarchar(4000)) AS col_desc, CASE WHEN c.collation_name IS NOT NULL AND c.collation_name <> CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS nvarchar(128)) THEN c.collation_name END AS coll, OBJECT_NAME(c.default_object_id) AS def_name FROM sys.columns c JOIN sys.types t ON t.user_type_id = c.user_type_id LEFT JOIN sys.computed_columns cc ON cc.object_id = c.object_id AND cc.column_id = c.column_id LEFT JOIN sys.identity_columns ic ON ic.object_id = c.object_id AND ic.column_id = c.column_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = N'MS_Description' WHERE c.object_id = OBJECT_ID(@P1) ORDER BY c.column_id",
    result(
      [
        text('col'), text('type_name'), text('type_schema'), bit('user_type'), small('max_length'), tiny('precision'), tiny('scale'),
        bit('is_nullable'), long('def'), bit('is_computed'), long('comp_def'), bit('is_persisted'), bit('is_identity'), big('seed'),
        big('incr'), text('col_desc'), text('coll'), text('def_name'),
      ],
      [
        ['id', 'int', 'sys', false, 4, 10, 0, false, null, false, null, null, true, 100, 10, null, null, null],
        ['qty', 'int', 'sys', false, 4, 10, 0, false, '((1))', false, null, null, false, null, null, '', null, 'DF_orders_qty'],
        ['price', 'decimal', 'sys', false, 9, 10, 2, true, null, false, null, null, false, null, null, 'Unit price', null, null],
        ['total', 'decimal', 'sys', false, 17, 21, 2, true, null, true, '([qty]*[price])', true, false, null, null, null, null, null],
        ['note', 'nvarchar', 'sys', false, -1, 0, 0, true, null, false, null, null, false, null, null, null, 'Latin1_General_BIN2', null],
        ['phone', 'Phone', 'dbo', true, 40, 0, 0, true, null, false, null, null, false, null, null, null, null, null],
        ['phone2', 'Phone]x', 'app', true, 40, 0, 0, true, null, false, null, null, false, null, null, null, null, null],
        ['customer_id', 'int', 'sys', false, 4, 10, 0, false, null, false, null, null, false, null, null, null, null, null],
        ['region_id', 'int', 'sys', false, 4, 10, 0, true, null, false, null, null, false, null, null, null, null, null],
        ['region_code', 'nchar', 'sys', false, 6, 0, 0, true, null, false, null, null, false, null, null, null, null, null],
        ['created', 'datetime2', 'sys', false, 8, 27, 7, false, '(sysdatetime())', false, null, null, false, null, null, null, null, 'DF_created'],
      ],
    ),
  ],
  [
    "SELECT i.name AS idx, c.name AS col, i.is_unique AS is_unique, ic.is_included_column AS incl, ic.is_descending_key AS descending, i.type_desc AS type_desc, i.has_filter AS has_filter, i.filter_definition AS filter_def FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = OBJECT_ID(@P1) AND i.is_primary_key = 0 AND i.is_unique_constraint = 0 AND i.name IS NOT NULL ORDER BY i.name, ic.is_included_column, ic.key_ordinal, ic.index_column_id",
    result(
      [text('idx'), text('col'), bit('is_unique'), bit('incl'), bit('descending'), text('type_desc'), bit('has_filter'), long('filter_def')],
      [
        ['CX_orders', 'created', false, false, false, 'CLUSTERED', false, null],
        ['IX_a]b', 'customer_id', false, false, true, 'NONCLUSTERED', false, null],
        ['IX_created', 'created', false, false, false, 'NONCLUSTERED', false, null],
        ['IX_created', 'id', false, false, false, 'NONCLUSTERED', false, null],
        ['IX_open', 'qty', true, false, false, 'NONCLUSTERED', true, '([qty]>(0))'],
        ['IX_open', 'note', true, true, false, 'NONCLUSTERED', true, '([qty]>(0))'],
        ['XML_note', 'note', false, false, false, 'XML', false, null],
      ],
    ),
  ],
  [
    "SELECT tr.name AS name, tr.is_instead_of_trigger AS instead_of FROM sys.triggers tr WHERE tr.parent_id = OBJECT_ID(@P1) ORDER BY tr.name",
    result([text('name'), bit('instead_of')], [['tr_audit', false], ['tr_instead', true]]),
  ],
  [
    "SELECT kc.name AS name, kc.type AS ktype, kc.is_system_named AS sys_named, c.name AS col, ic.is_descending_key AS descending, i.type_desc AS type_desc FROM sys.key_constraints kc JOIN sys.indexes i ON i.object_id = kc.parent_object_id AND i.index_id = kc.unique_index_id JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE kc.parent_object_id = OBJECT_ID(@P1) ORDER BY kc.type, kc.name, ic.key_ordinal",
    result(
      [text('name'), text('ktype'), bit('sys_named'), text('col'), bit('descending'), text('type_desc')],
      [
        ['PK_orders', 'PK', false, 'id', false, 'NONCLUSTERED'],
        ['UQ__orders__1', 'UQ', true, 'region_id', false, 'NONCLUSTERED'],
        ['UQ__orders__1', 'UQ', true, 'region_code', true, 'NONCLUSTERED'],
        ['UQ_clustered', 'UQ', false, 'qty', false, 'CLUSTERED'],
      ],
    ),
  ],
  [
    "SELECT name, definition, is_system_named AS sys_named, is_disabled AS disabled FROM sys.check_constraints WHERE parent_object_id = OBJECT_ID(@P1) ORDER BY name",
    result(
      [text('name'), long('definition'), bit('sys_named'), bit('disabled')],
      [['CK__orders__price', '([price]>=(0))', true, false], ['CK_qty', '([qty]>(0))', false, true]],
    ),
  ],
  ["SELECT CAST(value AS nvarchar(4000)) AS d FROM sys.extended_properties WHERE class = 1 AND major_id = OBJECT_ID(@P1) AND minor_id = 0 AND name = N'MS_Description'", result([text('d')], [['Customer orders']])],
  [
    "SELECT c.TABLE_SCHEMA, c.TABLE_NAME, c.COLUMN_NAME, CAST(cd.value AS nvarchar(4000)) AS COLUMN_DESC, CAST(td.value AS nvarchar(4000)) AS TABLE_DESC FROM INFORMATION_SCHEMA.COLUMNS c LEFT JOIN sys.extended_properties td ON td.class = 1 AND td.name = N'MS_Description' AND td.minor_id = 0 AND td.major_id = OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + QUOTENAME(c.TABLE_NAME)) LEFT JOIN sys.extended_properties cd ON cd.class = 1 AND cd.name = N'MS_Description' AND cd.major_id = OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + QUOTENAME(c.TABLE_NAME)) AND cd.minor_id = COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, 'ColumnId') ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, c.ORDINAL_POSITION",
    result(
      [text('TABLE_SCHEMA'), text('TABLE_NAME'), text('COLUMN_NAME'), text('COLUMN_DESC'), text('TABLE_DESC')],
      [
        ['dbo', 'customers', 'id', null, 'People who order'],
        ['dbo', 'customers', 'name', 'Full name', 'People who order'],
        ['dbo', 'customers', 'note', '', 'People who order'],
        ['sales', 'customers', 'id', null, ''],
        ['sales', 'v_orders', 'total', 'Sum of lines', null],
      ],
    ),
  ],
];

// The overview: no right to the start time nor to the database files, so
// those reads fail and the overview degrades around them.
const overview = [
  ["SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS nvarchar(128)), CAST(SERVERPROPERTY('ProductLevel') AS nvarchar(128)), DB_NAME()", result([text(''), text(''), text(''), text('')], [['16.0.1000.6', 'Developer Edition (64-bit)', 'RTM', 'shop']])],
  ["SELECT CONVERT(nvarchar(30), sqlserver_start_time, 120), DATEDIFF(SECOND, sqlserver_start_time, SYSDATETIME()) FROM sys.dm_os_sys_info", refused(297, 'The user does not have permission to perform this action.')],
  ["SELECT d.name, SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf JOIN sys.databases d ON d.database_id = mf.database_id GROUP BY d.name ORDER BY 2 DESC", refused(229, "The SELECT permission was denied on the object 'master_files'.")],
  ["SELECT name, CAST(NULL AS bigint) FROM sys.databases ORDER BY name", result([text('name'), big('')], [['master', null], [null, null], ['shop', null]])],
  [
    "SELECT name, CAST(value AS nvarchar(64)), CAST(value_in_use AS nvarchar(64)) FROM sys.configurations ORDER BY name",
    result(
      [text('name'), text(''), text('')],
      [
        ['max degree of parallelism', '4', '4'],
        ['Max Server Memory (MB)', '2147483647', '2147483647'],
        ['remote access', '1', '1'],
        ['xp_cmdshell', '0', '1'],
        [null, '1', '2'],
      ],
    ),
  ],
  ["SELECT compatibility_level, recovery_model_desc, is_read_committed_snapshot_on, snapshot_isolation_state_desc FROM sys.databases WHERE database_id = DB_ID()", result([tiny('compatibility_level'), text('recovery_model_desc'), bit(''), text('')], [[150, 'FULL', true, 'ON']])],
];

const activity = [
  [
    "SELECT CAST(s.session_id AS nvarchar(10)), s.login_name, s.host_name, DB_NAME(COALESCE(r.database_id, s.database_id)), COALESCE(r.status, s.status), CASE WHEN COALESCE(r.start_time, s.last_request_start_time) > DATEADD(YEAR, -50, SYSDATETIME()) THEN DATEDIFF(SECOND, COALESCE(r.start_time, s.last_request_start_time), SYSDATETIME()) END, t.text, CASE WHEN r.wait_type IS NOT NULL THEN r.wait_type + N' (' + CAST(r.wait_time AS nvarchar(20)) + N' ms)' END, CAST(NULLIF(r.blocking_session_id, 0) AS nvarchar(10)), CASE WHEN tx.began > DATEADD(YEAR, -50, SYSDATETIME()) THEN DATEDIFF(SECOND, tx.began, SYSDATETIME()) END, s.program_name, c.client_net_address FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r ON r.session_id = s.session_id LEFT JOIN sys.dm_exec_connections c ON c.session_id = s.session_id AND c.parent_connection_id IS NULL OUTER APPLY sys.dm_exec_sql_text(COALESCE(r.sql_handle, c.most_recent_sql_handle)) t OUTER APPLY (SELECT MIN(at.transaction_begin_time) AS began FROM sys.dm_tran_session_transactions st JOIN sys.dm_tran_active_transactions at ON at.transaction_id = st.transaction_id WHERE st.session_id = s.session_id) tx WHERE s.is_user_process = 1 AND s.session_id <> @@SPID ORDER BY tx.began, s.session_id",
    result(
      [text(''), text(''), text(''), text(''), text(''), int(''), long(''), text(''), text(''), int(''), text(''), text('')],
      [
        ['58', 'sa', 'host1', 'shop', 'suspended', 12, '  SELECT * FROM t WITH (UPDLOCK)', 'LCK_M_S (1500 ms)', '61', 30, 'SSMS', '10.0.0.5'],
        ['61', 'app', null, null, 'sleeping', null, ' \n ', ' ', null, null, '  ', null],
      ],
    ),
  ],
  [
    "SELECT TOP (@P1) SUBSTRING(t.text, (qs.statement_start_offset / 2) + 1, ((CASE qs.statement_end_offset WHEN -1 THEN DATALENGTH(t.text) ELSE qs.statement_end_offset END - qs.statement_start_offset) / 2) + 1), qs.execution_count, CAST(qs.total_elapsed_time / 1000.0 AS float), CAST(qs.total_elapsed_time / 1000.0 / NULLIF(qs.execution_count, 0) AS float), qs.total_rows, DB_NAME(t.dbid) FROM sys.dm_exec_query_stats qs CROSS APPLY sys.dm_exec_sql_text(qs.sql_handle) t ORDER BY qs.total_elapsed_time DESC",
    result(
      [long(''), big(''), float(''), float(''), big(''), text('')],
      [
        ['\n    SELECT * FROM orders\n  ', 5, 12.5, 2.5, 10, 'shop'],
        [null, 0, 0, null, 0, null],
      ],
    ),
  ],
  // Every table: the usage view answers.
  [
    "SELECT TOP 300 s.name, t.name, (SELECT SUM(ps.row_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id IN (0, 1)), (SELECT SUM(ps.reserved_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id) * 8192, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id IN (0, 1)) * 8192, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id > 1) * 8192, CONVERT(nvarchar(30), (SELECT MAX(STATS_DATE(st.object_id, st.stats_id)) FROM sys.stats st WHERE st.object_id = t.object_id), 120), (SELECT SUM(us.user_scans) FROM sys.dm_db_index_usage_stats us WHERE us.database_id = DB_ID() AND us.object_id = t.object_id AND us.index_id IN (0, 1)), (SELECT SUM(us.user_seeks + us.user_lookups) FROM sys.dm_db_index_usage_stats us WHERE us.database_id = DB_ID() AND us.object_id = t.object_id) FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE t.is_ms_shipped = 0  ORDER BY 4 DESC, 1, 2",
    result(
      [text(''), text(''), big(''), big(''), big(''), big(''), text(''), big(''), big('')],
      [['dbo', 'orders', 1200, 262144, 196608, 65536, '2026-12-01 10:00:00', 3, 40], ['sales', 'regions', 5, 16384, 8192, null, null, null, null]],
    ),
  ],
  // One table: the usage view is refused, so the fallback runs.
  ["SELECT TOP 300 s.name, t.name, (SELECT SUM(ps.row_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id IN (0, 1)), (SELECT SUM(ps.reserved_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id) * 8192, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id IN (0, 1)) * 8192, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id AND ps.index_id > 1) * 8192, CONVERT(nvarchar(30), (SELECT MAX(STATS_DATE(st.object_id, st.stats_id)) FROM sys.stats st WHERE st.object_id = t.object_id), 120), (SELECT SUM(us.user_scans) FROM sys.dm_db_index_usage_stats us WHERE us.database_id = DB_ID() AND us.object_id = t.object_id AND us.index_id IN (0, 1)), (SELECT SUM(us.user_seeks + us.user_lookups) FROM sys.dm_db_index_usage_stats us WHERE us.database_id = DB_ID() AND us.object_id = t.object_id) FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE t.is_ms_shipped = 0 AND t.object_id = OBJECT_ID(@P1) ORDER BY 4 DESC, 1, 2", refused(300, 'VIEW SERVER STATE permission was denied on object \'server\', database \'master\'.')],
  ["SELECT TOP 300 s.name, t.name, (SELECT SUM(p.rows) FROM sys.partitions p WHERE p.object_id = t.object_id AND p.index_id IN (0, 1)), CAST(NULL AS bigint), CAST(NULL AS bigint), CAST(NULL AS bigint), CONVERT(nvarchar(30), (SELECT MAX(STATS_DATE(st.object_id, st.stats_id)) FROM sys.stats st WHERE st.object_id = t.object_id), 120), CAST(NULL AS bigint), CAST(NULL AS bigint) FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE t.is_ms_shipped = 0 AND t.object_id = OBJECT_ID(@P1) ORDER BY 3 DESC, 1, 2", result([text(''), text(''), big(''), big(''), big(''), big(''), text(''), big(''), big('')], [['dbo', 'orders', 1200, null, null, null, '2026-12-01 10:00:00', null, null]])],
  [
    "SELECT i.name, i.is_unique, i.is_primary_key, (SELECT SUM(ps.used_page_count) FROM sys.dm_db_partition_stats ps WHERE ps.object_id = i.object_id AND ps.index_id = i.index_id) * 8192, us.user_seeks + us.user_scans + us.user_lookups, i.type_desc FROM sys.indexes i LEFT JOIN sys.dm_db_index_usage_stats us ON us.database_id = DB_ID() AND us.object_id = i.object_id AND us.index_id = i.index_id WHERE i.object_id = OBJECT_ID(@P1) AND i.index_id > 0 ORDER BY i.name",
    result(
      [text(''), bit(''), bit(''), big(''), big(''), text('')],
      [['IX_open', true, false, 16384, null, 'NONCLUSTERED'], ['PK_orders', true, true, 180224, 77, 'CLUSTERED']],
    ),
  ],
  [
    "SELECT TOP (@P2) SCHEMA_NAME(o.schema_id), o.name, CASE WHEN o.type = 'U' THEN 'table' WHEN o.type = 'V' THEN 'view' WHEN o.type IN ('P', 'PC') THEN 'procedure' WHEN o.type IN ('FN', 'IF', 'TF', 'FS', 'FT') THEN 'function' WHEN o.type = 'TR' THEN 'trigger' WHEN o.type = 'SO' THEN 'sequence' WHEN o.type = 'SN' THEN 'synonym' ELSE 'table' END, CASE WHEN o.type = 'TR' THEN OBJECT_NAME(o.parent_object_id) END, CAST(o.object_id AS nvarchar(20)), m.definition FROM sys.sql_modules m JOIN sys.objects o ON o.object_id = m.object_id WHERE o.is_ms_shipped = 0 AND CHARINDEX(LOWER(@P1), LOWER(m.definition)) > 0 ORDER BY 3, 1, 2",
    result(
      [text(''), text(''), text(''), text(''), text(''), long('')],
      [
        ['dbo', 'usp_orders', 'procedure', null, '101', "CREATE PROCEDURE dbo.usp_orders AS\r\n  -- orders: password='hunter2'\r\n  SELECT * FROM Orders"],
        ['dbo', 'tr_audit', 'trigger', 'orders', '102', 'CREATE TRIGGER tr_audit ON orders AFTER INSERT AS SELECT 1'],
        ['dbo', 'broken', 'index', null, '103', 'orders'],
        [null, 'v_orders', 'view', null, ' ', null],
      ],
    ),
  ],
];

export const CATALOG_SCRIPT = [...structure, ...overview, ...activity];

// What the test server answers: its one login, its named instances and the
// statements the tests send, each with its scripted reply. A statement
// missing here gets an error token saying so; SET statements get a plain
// DONE.

import { CATALOG_SCRIPT } from './script_catalog.mjs';
import { CODE_OBJECT_SCRIPT } from './script_code_objects.mjs';
import { ROLES_SCRIPT } from './script_roles.mjs';
import { OPS_SCRIPT } from './script_ops.mjs';
import { TABLE_SCRIPTS_SCRIPT, forObject } from './script_tablescripts.mjs';
import { TABLE_DETAILS_SCRIPT } from './script_tabledetails.mjs';
import { DATAMAP_SCRIPT } from './script_datamap.mjs';
import { ROUTINE_SCRIPT } from './script_routines.mjs';
import { MIGRATE_SCRIPT } from './script_migrate.mjs';
import { IMPORT_SCRIPT, IMPORT_TABLE_SCRIPT } from './script_import.mjs';
import { ASSISTANT_SCRIPT } from './script_assistant.mjs';
import { DATASYNC_SCRIPT } from './script_datasync.mjs';
import { EXPORT_DATABASE, EXPORT_SCRIPT, forDatabase } from './script_export.mjs';

export const LOGIN = { user: 'pelmar', password: 'tds-test-pw' };

// Instances the Browser knows; all point at the plain TDS port.
export const INSTANCES = [{ name: 'SQLEXPRESS' }, { name: 'NOTCP', tcp: false }, { name: 'MALFORMED', malformed: true }];

const GUID = '0f8fad5b-d9cb-469f-a165-70867728950e';

const entries = [
  ['SELECT 1 AS a', [{ result: { columns: [{ name: 'a', type: 'int4', nullable: false }], rows: [[1]] } }]],
  ['SELECT 1', [{ result: { columns: [{ name: '', type: 'int4', nullable: false }], rows: [[1]] } }]],
  ['SELECT @@SPID', [{ result: { columns: [{ name: '', type: 'smallintn' }], rows: [[57]] } }]],
  // Echoes the bound value, so a test sees what the server parsed.
  ['SELECT @P1 AS echoed', (values) => [{ result: { columns: [{ name: 'echoed', type: 'nvarcharmax' }], rows: [[values[0]]] } }]],
  [
    'SELECT 1; SELECT 2, 3',
    [
      { result: { columns: [{ name: '', type: 'int4', nullable: false }], rows: [[1]] } },
      { result: { columns: [{ name: '', type: 'int4', nullable: false }, { name: '', type: 'int4', nullable: false }], rows: [[2, 3]] } },
    ],
  ],
  ['SELECT n FROM rows450', [{ result: { columns: [{ name: 'n', type: 'intn' }], repeat: { count: 450, row: ['#'] } } }]],
  ['SELECT n FROM slow_rows', [{ result: { columns: [{ name: 'n', type: 'intn' }], repeat: { count: 2000, row: ['#'] }, delayMs: 5 } }]],
  ['UPDATE t SET x = 1', [{ count: 3 }]],
  ['UPDATE t SET x = 1; UPDATE u SET y = 2', [{ count: 3 }, { count: 4 }]],
  ['INSERT INTO t OUTPUT inserted.id VALUES (1)', [{ result: { columns: [{ name: 'id', type: 'int4' }], rows: [[1]] } }]],
  ["PRINT 'hello'; SELECT 1", [{ info: { number: 0, text: 'hello' } }, { result: { columns: [{ name: '', type: 'int4', nullable: false }], rows: [[1]] } }]],
  ['USE other', [{ envchange: { type: 'database', value: 'other' } }, { info: { number: 5701, state: 1, text: "Changed database context to 'other'." } }]],
  ['BEGIN TRAN', [{ envchange: { type: 'begin' } }]],
  ['SELECT 1/0', [{ result: { columns: [{ name: '', type: 'intn' }], rows: [] } }, { error: { number: 8134, state: 1, class: 16, text: 'Divide by zero error encountered.' } }]],
  [
    "SELECT 1 AS a; RAISERROR('x', 16, 1)",
    [{ result: { columns: [{ name: 'a', type: 'int4', nullable: false }], rows: [[1]] } }, { error: { number: 50000, state: 1, class: 16, text: 'x' } }],
  ],
  ['SELECT n FROM closes_midway', [{ result: { columns: [{ name: 'n', type: 'intn' }], repeat: { count: 10, row: ['#'] } } }, { close: true }]],
  [
    'SELECT * FROM all_types',
    [
      {
        result: {
          columns: [
            { name: 'i', type: 'int4', nullable: false },
            { name: 'n', type: 'intn' },
            { name: 'b', type: 'bigintn' },
            { name: 'bit', type: 'bitn' },
            { name: 'f', type: 'floatn' },
            { name: 'm', type: 'money', nullable: false },
            { name: 'd', type: 'decimal', precision: 38, scale: 0 },
            { name: 'd2', type: 'decimal', precision: 10, scale: 2 },
            { name: 'g', type: 'guid' },
            { name: 's', type: 'nvarchar' },
            { name: 'v', type: 'varchar' },
            { name: 'dt', type: 'datetime', nullable: false },
            { name: 'dt2', type: 'datetime2', scale: 7 },
            { name: 'dto', type: 'datetimeoffset', scale: 0 },
            { name: 'da', type: 'date' },
            { name: 'ti', type: 'time', scale: 0 },
            { name: 'bin', type: 'varbinarymax' },
            { name: 'x', type: 'xml' },
            { name: 'sv', type: 'variant' },
          ],
          rows: [
            [
              7, null, '9007199254740993', true, 0.5, 12.34, '99999999999999999999999999999999999999', '-1.50', GUID, 'héllo', 'abc',
              { raw: 'ebb0000087903200' }, { raw: '071768b71946460b' }, { raw: '252b0046460b7800' }, { raw: '46460b' }, { raw: '5cc100' },
              '000102', '<a/>', { raw: '3800' + '2a000000' },
            ],
          ],
        },
      },
    ],
  ],
];

// The catalog reads of the SQL Server driver, with the texts it sends.
const text = (name) => ({ name, type: 'nvarchar' });
const catalog = [
  [
    'SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_SCHEMA, TABLE_NAME',
    [{ result: { columns: [text('TABLE_SCHEMA'), text('TABLE_NAME'), text('TABLE_TYPE')], rows: [['dbo', 'items', 'BASE TABLE'], ['dbo', 'v', 'VIEW']] } }],
  ],
  [
    'SELECT c.name AS col FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE i.is_primary_key = 1 AND i.object_id = OBJECT_ID(@P1) ORDER BY ic.key_ordinal',
    [{ result: { columns: [text('col')], rows: [['id']] } }],
  ],
  [
    'SELECT * FROM [dbo].[items] ORDER BY [id] OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY',
    [{ result: { columns: [{ name: 'id', type: 'int4', nullable: false }, text('name')], rows: [[1, 'a'], [2, 'b']] } }],
  ],
  [
    'SELECT * FROM [dbo].[items] ORDER BY [id] OFFSET 50 ROWS FETCH NEXT 2 ROWS ONLY',
    [{ result: { columns: [{ name: 'id', type: 'int4', nullable: false }, text('name')], rows: [] } }],
  ],
  [
    'SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = @P1 AND TABLE_NAME = @P2 ORDER BY ORDINAL_POSITION',
    [{ result: { columns: [text('COLUMN_NAME'), text('DATA_TYPE')], rows: [['id', 'int'], ['name', 'nvarchar']] } }],
  ],
  [
    'SELECT CAST(SUM(p.rows) AS BIGINT) AS n FROM sys.partitions p WHERE p.object_id = OBJECT_ID(@P1) AND p.index_id IN (0,1)',
    [{ result: { columns: [{ name: 'n', type: 'bigintn' }], rows: [['120']] } }],
  ],
  ['SELECT OBJECT_DEFINITION(OBJECT_ID(@P1)) AS def', [{ result: { columns: [{ name: 'def', type: 'nvarcharmax' }], rows: [['\n CREATE VIEW v AS SELECT 1 AS x \n']] } }]],
  [
    'SELECT OBJECT_DEFINITION(o.object_id) AS def FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE s.name = @P1 AND o.name = @P2',
    [{ result: { columns: [{ name: 'def', type: 'nvarcharmax' }], rows: [['CREATE FUNCTION f() ']] } }],
  ],
  [
    'SELECT fk.name AS fk, SCHEMA_NAME(t.schema_id) AS sch, t.name AS tbl, pc.name AS col, rc.name AS refcol FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.tables t ON t.object_id = fk.parent_object_id JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = fkc.referenced_column_id WHERE fk.referenced_object_id = OBJECT_ID(@P1) ORDER BY sch, tbl, fk.name, fkc.constraint_column_id',
    [
      {
        result: {
          columns: [text('fk'), text('sch'), text('tbl'), text('col'), text('refcol')],
          rows: [['fk_a', 'dbo', 'orders', 'item_id', 'id'], ['fk_a', 'dbo', 'orders', 'item_rev', 'rev'], ['fk_a', 'sales', 'orders', 'item_id', 'id']],
        },
      },
    ],
  ],
  [
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) AS v, CAST(SERVERPROPERTY('Edition') AS nvarchar(128)) AS e, CAST(SERVERPROPERTY('ProductLevel') AS nvarchar(128)) AS l, CAST(SERVERPROPERTY('EngineEdition') AS int) AS ee",
    [{ result: { columns: [text('v'), text('e'), text('l'), { name: 'ee', type: 'intn' }], rows: [['16.0.4135.4', 'Developer Edition (64-bit)', 'RTM', 3]] } }],
  ],
  ['KILL 57', []],
];

export const SCRIPT = new Map([...entries, ...catalog, ...CODE_OBJECT_SCRIPT, ...OPS_SCRIPT, ...CATALOG_SCRIPT, ...ROUTINE_SCRIPT, ...MIGRATE_SCRIPT, ...ASSISTANT_SCRIPT]);
for (const [sql, steps] of ROLES_SCRIPT) SCRIPT.set(sql, steps);
for (const [sql, steps] of DATASYNC_SCRIPT) SCRIPT.set(sql, steps);
for (const [sql, object, steps] of TABLE_SCRIPTS_SCRIPT) SCRIPT.set(sql, forObject(object, steps, SCRIPT.get(sql)));
for (const [sql, steps] of TABLE_DETAILS_SCRIPT) SCRIPT.set(sql, steps);
for (const [sql, steps] of DATAMAP_SCRIPT) SCRIPT.set(sql, steps);
// Last: its transaction statements answer as the others' do and also keep the connection's @@TRANCOUNT.
for (const [sql, steps] of IMPORT_SCRIPT) SCRIPT.set(sql, steps);
for (const [sql, object, steps] of IMPORT_TABLE_SCRIPT) SCRIPT.set(sql, forObject(object, steps, SCRIPT.get(sql)));
// The export test's database answers its own listing and tables; the rest as above.
for (const [sql, object, steps] of EXPORT_SCRIPT) {
  const before = SCRIPT.get(sql);
  SCRIPT.set(sql, forDatabase(EXPORT_DATABASE, object === null ? steps : forObject(object, steps, before), before));
}

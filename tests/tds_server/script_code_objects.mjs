// The code-object reads of the SQL Server driver and the statements of an
// applied object script, with their scripted replies: a view, a procedure,
// a trigger on a table, a sequence and a synonym.

const text = (name) => ({ name, type: 'nvarchar' });
const int = (name) => ({ name, type: 'intn' });
const kindOf = (c) =>
  `CASE WHEN ${c} = 'U' THEN 'table' WHEN ${c} = 'V' THEN 'view' WHEN ${c} IN ('P', 'PC') THEN 'procedure' WHEN ${c} IN ('FN', 'IF', 'TF', 'FS', 'FT') THEN 'function' WHEN ${c} = 'TR' THEN 'trigger' WHEN ${c} = 'SO' THEN 'sequence' WHEN ${c} = 'SN' THEN 'synonym' ELSE 'table' END`;
const dependencies = (idColumn, matchColumn) =>
  `SELECT OBJECT_SCHEMA_NAME(d.${idColumn}), OBJECT_NAME(d.${idColumn}), ${kindOf('o.type')} FROM sys.sql_expression_dependencies d JOIN sys.objects o ON o.object_id = d.${idColumn} WHERE d.${matchColumn} = @P1`;
const rows = (columns, values) => [{ result: { columns, rows: values } }];

export const CODE_OBJECT_SCRIPT = [
  [
    `SELECT SCHEMA_NAME(o.schema_id), o.name, ${kindOf('o.type')}, CASE WHEN o.type = 'TR' THEN OBJECT_NAME(o.parent_object_id) END, CAST(o.object_id AS nvarchar(20)) FROM sys.objects o WHERE o.is_ms_shipped = 0 AND o.type IN ('U', 'V', 'P', 'PC', 'FN', 'IF', 'TF', 'FS', 'FT', 'TR', 'SO', 'SN') ORDER BY 3, 1, 2`,
    rows(
      [text(''), text('name'), text(''), text(''), text('')],
      [
        ['dbo', 'reorder', 'procedure', null, '581577110'],
        ['dbo', 'tickets', 'sequence', null, '597577167'],
        ['dbo', 'parts', 'synonym', null, '613577224'],
        ['dbo', 'items', 'table', null, '565577053'],
        ['dbo', 'stamp', 'trigger', 'items', '629577281'],
        ['dbo', 'stocked', 'view', null, '549576996'],
      ],
    ),
  ],
  ['SELECT OBJECT_ID(@P1)', rows([int('')], [[549576996]])],
  ['SELECT OBJECT_DEFINITION(@P1)', rows([{ name: '', type: 'nvarcharmax' }], [['CREATE VIEW dbo.stocked AS SELECT name FROM dbo.items WHERE qty > 0']])],
  [
    'SELECT SCHEMA_NAME(s.schema_id), s.name, TYPE_NAME(s.user_type_id), CAST(s.start_value AS nvarchar(40)), CAST(s.increment AS nvarchar(40)), CAST(s.minimum_value AS nvarchar(40)), CAST(s.maximum_value AS nvarchar(40)), CAST(s.is_cycling AS int) FROM sys.sequences s WHERE s.object_id = @P1',
    rows([text(''), text(''), text(''), text(''), text(''), text(''), text(''), int('')], [['dbo', 'tickets', 'bigint', '100', '5', '1', '9223372036854775807', 0]]),
  ],
  ['SELECT SCHEMA_NAME(s.schema_id), s.name, s.base_object_name FROM sys.synonyms s WHERE s.object_id = @P1', rows([text(''), text('name'), text('base_object_name')], [['dbo', 'parts', '[dbo].[items]']])],
  [dependencies('referenced_id', 'referencing_id'), rows([text(''), text(''), text('')], [['dbo', 'items', 'table']])],
  [
    'SELECT OBJECT_SCHEMA_NAME(fk.referenced_object_id), OBJECT_NAME(fk.referenced_object_id), fk.name FROM sys.foreign_keys fk WHERE fk.parent_object_id = @P1',
    rows([text(''), text(''), text('name')], []),
  ],
  ['SELECT OBJECT_SCHEMA_NAME(t.parent_id), OBJECT_NAME(t.parent_id) FROM sys.triggers t WHERE t.object_id = @P1 AND t.parent_class = 1', rows([text(''), text('')], [])],
  [dependencies('referencing_id', 'referenced_id'), rows([text(''), text(''), text('')], [['dbo', 'reorder', 'procedure']])],
  [
    'SELECT OBJECT_SCHEMA_NAME(fk.parent_object_id), OBJECT_NAME(fk.parent_object_id), fk.name FROM sys.foreign_keys fk WHERE fk.referenced_object_id = @P1',
    rows([text(''), text(''), text('name')], []),
  ],
  ['SELECT OBJECT_SCHEMA_NAME(t.object_id), t.name FROM sys.triggers t WHERE t.parent_id = @P1', rows([text(''), text('name')], [])],
  ['BEGIN TRANSACTION', [{ envchange: { type: 'begin' } }]],
  ['COMMIT TRANSACTION', []],
  ['IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION', []],
  ['CREATE OR ALTER PROCEDURE dbo.reorder AS SELECT 1', []],
  ['CREATE OR ALTER VIEW dbo.broken AS SELECT nothing', [{ error: { number: 207, state: 1, class: 16, text: "Invalid column name 'nothing'." } }]],
];

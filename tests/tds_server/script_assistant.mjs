// The assistant's reads: the rollback that ends each read-only transaction,
// a result far past the tools' row cap, the estimated plan of one statement
// (sent only under SET SHOWPLAN_ALL ON, so its reply is the plan), the
// routine list the redaction policy reads with the columns of
// script_catalog.mjs, and reads of dbo.customers, whose note column a test
// hides: one allowed, one failing with a message that quotes a value.
const text = (name) => ({ name, type: 'nvarchar' });

export const ASSISTANT_SCRIPT = [
  [
    'ROLLBACK',
    (_values, session) => {
      session.trancount = 0;
      return [  ["SELECT s.name + '.' + o.name AS name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE o.type IN ('FN','IF','TF','P') AND o.is_ms_shipped = 0 ORDER BY o.name, s.name", [{ result: { columns: [text('name')], rows: [] } }]],
  ['SELECT OBJECT_NAME(object_id), name FROM sys.computed_columns', [{ result: { columns: [text(''), text('name')], rows: [] } }]],
  ['SELECT id, name FROM dbo.customers', [{ result: { columns: [{ name: 'id', type: 'int4', nullable: false }, text('name')], rows: [[1, 'Ann']] } }]],
  [
    'SELECT CAST(name AS int) AS n FROM dbo.customers',
    [{ error: { number: 245, state: 1, class: 16, text: "Conversion failed when converting the nvarchar value 'NOTE-PLANTED-7' to data type int." } }],
  ],
];
    },
  ],
  ['SELECT n FROM assistant_rows', [{ result: { columns: [{ name: 'n', type: 'intn' }], repeat: { count: 100000, row: ['#'] } } }]],
  [
    'SELECT id FROM dbo.items WHERE id = 7',
    [
      {
        result: {
          columns: [text('StmtText'), text('PhysicalOp'), text('LogicalOp'), { name: 'EstimateRows', type: 'floatn' }],
          rows: [
            ['SELECT id FROM dbo.items WHERE id = 7', null, null, 1],
            ['  |--Clustered Index Seek(OBJECT:([shop].[dbo].[items].[pk_items]), SEEK:([id]=(7)))', 'Clustered Index Seek', 'Clustered Index Seek', 1],
          ],
        },
      },
    ],
  ],
  ["SELECT s.name + '.' + o.name AS name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE o.type IN ('FN','IF','TF','P') AND o.is_ms_shipped = 0 ORDER BY o.name, s.name", [{ result: { columns: [text('name')], rows: [] } }]],
  ['SELECT OBJECT_NAME(object_id), name FROM sys.computed_columns', [{ result: { columns: [text(''), text('name')], rows: [] } }]],
  ['SELECT id, name FROM dbo.customers', [{ result: { columns: [{ name: 'id', type: 'int4', nullable: false }, text('name')], rows: [[1, 'Ann']] } }]],
  [
    'SELECT CAST(name AS int) AS n FROM dbo.customers',
    [{ error: { number: 245, state: 1, class: 16, text: "Conversion failed when converting the nvarchar value 'NOTE-PLANTED-7' to data type int." } }],
  ],
];

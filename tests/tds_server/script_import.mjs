import { CATALOG_SCRIPT } from './script_catalog.mjs';
// The statements of the import tests: the load's transaction, the INSERT and
// MERGE batches, the identity path, the bulk load, and two failing batches
// after which the server does or doesn't hold the transaction any more.
// SELECT @@TRANCOUNT answers what the connection's own statements left.
const count = (n) => [{ count: n }];
const transactions = (trancount) => (_values, session) => {
  session.trancount = trancount;
  return trancount ? [{ envchange: { type: 'begin' } }] : [];
};
const failing = (ended) => (_values, session) => {
  if (ended) session.trancount = 0;
  return [{ error: { number: 2627, state: 1, class: 14, text: "Violation of PRIMARY KEY constraint 'pk_t'." } }];
};

export const IMPORT_SCRIPT = [
  ['BEGIN TRANSACTION', transactions(1)],
  ['COMMIT TRANSACTION', transactions(0)],
  ['IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION', transactions(0)],
  ['SAVE TRANSACTION pelmar_bulk', []],
  ['ROLLBACK TRANSACTION pelmar_bulk', []],
  ["INSERT INTO [dbo].[t] ([id], [name]) VALUES (1,'Ann'),(2,'O''Brien')", count(2)],
  ["INSERT INTO [dbo].[t] ([id], [name]) VALUES ('1','Ann'),('2','O''Brien')", count(2)],
  ["INSERT INTO [dbo].[t] ([id], [name]) VALUES (1,'Ann')", count(1)],
  [
    "MERGE INTO [dbo].[t] WITH (HOLDLOCK) AS tgt USING (VALUES (1,'Ann'),(2,'O''Brien')) AS src ([id], [name]) ON tgt.[id] = src.[id] WHEN MATCHED THEN UPDATE SET tgt.[name] = src.[name] WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES (src.[id], src.[name]);",
    count(2),
  ],
  ["INSERT INTO [dbo].[ident] ([id], [name]) VALUES (5,'x'),(6,'y')", count(2)],
  // The same rows from a CSV file, whose values stay texts.
  ["INSERT INTO [dbo].[ident] ([id], [name]) VALUES ('5','x'),('6','y')", count(2)],
  [
    "MERGE INTO [dbo].[ident] WITH (HOLDLOCK) AS tgt USING (VALUES (5,'x'),(6,'y')) AS src ([id], [name]) ON tgt.[id] = src.[id] WHEN MATCHED THEN UPDATE SET tgt.[name] = src.[name] WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES (src.[id], src.[name]);",
    count(2),
  ],
  ["DBCC CHECKIDENT ('[dbo].[ident]', RESEED) WITH NO_INFOMSGS", []],
  ["INSERT INTO [dbo].[ends] ([id], [name]) VALUES (1,'a'),(1,'b')", failing(true)],
  ["INSERT INTO [dbo].[keeps] ([id], [name]) VALUES (1,'a'),(1,'b')", failing(false)],
  // The columns a bulk load reads before it sends rows.
  [
    'SET FMTONLY ON select * from [dbo].[bt] SET FMTONLY OFF',
    [
      {
        result: {
          columns: [
            { name: 'serial', type: 'int4', nullable: false, identity: true },
            { name: 'id', type: 'intn' },
            { name: 'name', type: 'nvarchar' },
            { name: 'amount', type: 'decimal', precision: 10, scale: 2 },
            { name: 'flag', type: 'bitn' },
            { name: 'day', type: 'date' },
            { name: 'stamp', type: 'datetime2', scale: 7 },
            { name: 'uid', type: 'guid' },
          ],
          rows: [],
        },
      },
    ],
  ],
  ['insert bulk [dbo].[bt] ([id] INT, [name] NVARCHAR(4000), [amount] DECIMAL(10,2), [flag] BIT, [day] DATE, [stamp] DATETIME2, [uid] UNIQUEIDENTIFIER)', []],
  // The same table as tedious's bulk load declares it.
  ['insert bulk [dbo].[bt]([id] int, [name] nvarchar(4000), [amount] decimal(10, 2), [flag] bit, [day] date, [uid] uniqueidentifier)', []],
  ["INSERT INTO [dbo].[bt] ([id], [name], [amount], [flag], [day], [stamp], [uid]) VALUES (3,'z',NULL,NULL,NULL,NULL,NULL)", count(1)],
  // A .sql file run as a script: the wrapping statements and two batches.
  ['COMMIT', transactions(0)],
  ['IF @@TRANCOUNT > 0 ROLLBACK', transactions(0)],
  ["INSERT INTO [dbo].[script_t] VALUES (1, N'a')", count(1)],
  ["INSERT INTO [dbo].[script_t] VALUES (2, N'b')", count(1)],
  ["BACKUP DATABASE shop TO DISK = 'shop.bak'", []],
  ["INSERT INTO [dbo].[script_t] VALUES (1, N'again')", failing(false)],
  ['SELECT @@TRANCOUNT', (_values, session) => [{ result: { columns: [{ name: '', type: 'int4', nullable: false }], rows: [[session.trancount ?? 0]] } }]],
];

// The columns of [dbo].[ident] as the command-line import reads them before it loads: an identity id and a name.
// Each entry is [statement, object, reply] (script_tablescripts.mjs's forObject).
const columnsSql = CATALOG_SCRIPT.find(([sql]) => sql.startsWith('SELECT c.name AS col, t.name AS type_name'))[0];
const text = (name) => ({ name, type: 'nvarchar' });
const typed = (name, type) => ({ name, type });
export const IMPORT_TABLE_SCRIPT = [
  [
    columnsSql,
    '[dbo].[ident]',
    [
      {
        result: {
          columns: [
            text('col'), text('type_name'), text('type_schema'), typed('user_type', 'bitn'), typed('max_length', 'smallintn'),
            typed('precision', 'tinyintn'), typed('scale', 'tinyintn'), typed('is_nullable', 'bitn'), typed('def', 'nvarcharmax'),
            typed('is_computed', 'bitn'), typed('comp_def', 'nvarcharmax'), typed('is_persisted', 'bitn'), typed('is_identity', 'bitn'),
            typed('seed', 'bigintn'), typed('incr', 'bigintn'), text('col_desc'), text('coll'), text('def_name'),
          ],
          rows: [
            ['id', 'int', 'sys', false, 4, 10, 0, false, null, false, null, null, true, 1, 1, null, null, null],
            ['name', 'nvarchar', 'sys', false, 80, 0, 0, true, null, false, null, null, false, null, null, null, null, null],
          ],
        },
      },
    ],
  ],
];

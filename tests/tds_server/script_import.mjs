// The statements of the import tests: the load's transaction, the INSERT and
// MERGE batches, the identity path, and two failing batches after which the
// server does or doesn't hold the transaction any more (SELECT @@TRANCOUNT
// answers for the connection that sent the failing batch).
const count = (n) => [{ count: n }];
const failing = (ended) => (_values, session) => {
  session.transactionEnded = ended;
  return [{ error: { number: 2627, state: 1, class: 14, text: "Violation of PRIMARY KEY constraint 'pk_t'." } }];
};

export const IMPORT_SCRIPT = [
  ['BEGIN TRANSACTION', []],
  ['COMMIT TRANSACTION', []],
  ['IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION', []],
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
  ["DBCC CHECKIDENT ('[dbo].[ident]', RESEED) WITH NO_INFOMSGS", []],
  ["INSERT INTO [dbo].[ends] ([id], [name]) VALUES (1,'a'),(1,'b')", failing(true)],
  ["INSERT INTO [dbo].[keeps] ([id], [name]) VALUES (1,'a'),(1,'b')", failing(false)],
  ['SELECT @@TRANCOUNT', (_values, session) => [{ result: { columns: [{ name: '', type: 'int4', nullable: false }], rows: [[session.transactionEnded ? 0 : 1]] } }]],
];

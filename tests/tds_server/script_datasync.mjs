// The statements of the data compare and copy tests with [sales].[lines] as
// the target (its structure is scripted with the table scripts): the count,
// the ordered read of the compare, the sync's statements and the copy's rows.
const count = (n) => [{ count: n }];
const int = (name) => ({ name, type: 'intn' });

export const DATASYNC_SCRIPT = [
  ['SELECT COUNT(*) FROM [sales].[lines]', [{ result: { columns: [int('')], rows: [[3]] } }]],
  [
    'SELECT [order_id], [line no], [qty], [price], [sku] FROM [sales].[lines] ORDER BY [order_id], [line no]',
    [
      {
        result: {
          columns: [int('order_id'), { name: 'line no', type: 'smallintn' }, int('qty'), { name: 'price', type: 'money' }, { name: 'sku', type: 'varchar' }],
          rows: [
            [1, 1, 2, 9.5, 'A-1'],
            [1, 2, 4, 1.25, 'B-2'],
            [3, 1, 1, 7, 'C-3'],
          ],
        },
      },
    ],
  ],
  // The sync as one batch (a SET batch would get a plain DONE anyway: kept here so the text is the script's).
  [
    [
      'SET XACT_ABORT ON;',
      'BEGIN TRAN;',
      'UPDATE [sales].[lines] SET [qty] = 5 WHERE [line no] = 2 AND [order_id] = 1 AND [qty] = 4;',
      "IF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, 'row changed externally (line no=2, order_id=1)', 1; END",
      'DELETE FROM [sales].[lines] WHERE [line no] = 1 AND [order_id] = 3;',
      "IF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, 'row changed externally (line no=1, order_id=3)', 1; END",
      'INSERT INTO [sales].[lines] ([line no], [order_id], [price], [qty], [sku]) VALUES (1, 2, 100, 1, NULL);',
      'COMMIT TRAN;',
    ].join('\n'),
    [count(1), count(1), count(1)].flat(),
  ],
  ["INSERT INTO [sales].[lines] ([order_id], [line no], [qty], [price], [sku]) VALUES (1,1,2,9.5,'A-1'),(1,2,5,1.25,'B-2'),(2,1,1,100,NULL)", count(3)],
];

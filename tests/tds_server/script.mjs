// What the test server answers: its one login, its named instances and the
// statements the tests send, each with its scripted reply. A statement
// missing here gets an error token saying so; SET statements get a plain
// DONE.

export const LOGIN = { user: 'pelmar', password: 'tds-test-pw' };

// Instances the Browser knows; all point at the plain TDS port.
export const INSTANCES = [{ name: 'SQLEXPRESS' }, { name: 'NOTCP', tcp: false }, { name: 'MALFORMED', malformed: true }];

const GUID = '0f8fad5b-d9cb-469f-a165-70867728950e';

const entries = [
  ['SELECT 1 AS a', [{ result: { columns: [{ name: 'a', type: 'int4', nullable: false }], rows: [[1]] } }]],
  ['SELECT 1', [{ result: { columns: [{ name: '', type: 'int4', nullable: false }], rows: [[1]] } }]],
  ['SELECT @@SPID', [{ result: { columns: [{ name: '', type: 'intn' }], rows: [[57]] } }]],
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

export const SCRIPT = new Map(entries);

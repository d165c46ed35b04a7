import { describe, expect, it } from 'vitest';
import { pivotRows, pivotSql } from './pivot';

describe('pivotRows', () => {
  const rows = [
    ['b', '1.10', 2],
    [1, '2.20', null],
    ['1', null, 'x'],
    [null, '0.70', 1],
    ['a', '99999999999999999999.1', 4],
    ['b', '0.00000001', 6],
    [null, null, null],
    [{ k: 1 }, '1', 1],
  ];

  it.each([
    ['no rows gives no groups', [], 'text' as const, []],
    [
      'count descending, then key; NULL after the other equal counts; 1 and "1" share a group',
      rows,
      'text' as const,
      [
        { value: 1, count: 2, sums: ['2.2', null], means: ['2.2', null] },
        { value: 'b', count: 2, sums: ['1.10000001', '8'], means: ['0.55', '4'] },
        { value: null, count: 2, sums: ['0.7', '1'], means: ['0.7', '1'] },
        { value: { k: 1 }, count: 1, sums: ['1', '1'], means: ['1', '1'] },
        { value: 'a', count: 1, sums: ['99999999999999999999.1', '4'], means: ['99999999999999999999.1', '4'] },
      ],
    ],
  ])('%s', (_name, input, kind, expected) => {
    expect(pivotRows(input, 0, [1, 2], kind)).toEqual(expected);
  });

  it('rounds the mean to 6 decimals and leaves sums of unparsable columns empty', () => {
    const groups = pivotRows(
      [
        ['g', 1, 'x'],
        ['g', 2, 'y'],
        ['g', 2, null],
      ],
      0,
      [1, 2],
      'text',
    );
    expect(groups).toEqual([{ value: 'g', count: 3, sums: ['5', null], means: ['1.666667', null] }]);
  });

  it('orders equal counts by the typed comparison of the group column', () => {
    const groups = pivotRows([[10], [9], [100]], 0, [], 'number');
    expect(groups.map((group) => group.value)).toEqual([9, 10, 100]);
  });
});

describe('pivotSql', () => {
  it.each([
    [
      'postgres',
      'SELECT * FROM sales ;; ',
      [
        'SELECT q."region",',
        '       COUNT(*) AS "row_count",',
        '       SUM(q."amount") AS "sum_amount",',
        '       AVG(q."amount") AS "avg_amount"',
        'FROM (',
        'SELECT * FROM sales',
        ') AS q',
        'GROUP BY q."region"',
        'ORDER BY "row_count" DESC;',
      ],
    ],
    [
      'mssql',
      'select * from sales order by id',
      [
        '-- SQL Server: an ORDER BY inside the derived table needs TOP (or remove it)',
        'SELECT q.[region],',
        '       COUNT(*) AS [row_count],',
        '       SUM(q.[amount]) AS [sum_amount],',
        '       AVG(q.[amount]) AS [avg_amount]',
        'FROM (',
        'select * from sales order by id',
        ') AS q',
        'GROUP BY q.[region]',
        'ORDER BY [row_count] DESC;',
      ],
    ],
    [
      'mysql',
      'select * from sales order by id',
      [
        'SELECT q.`region`,',
        '       COUNT(*) AS `row_count`,',
        '       SUM(q.`amount`) AS `sum_amount`,',
        '       AVG(q.`amount`) AS `avg_amount`',
        'FROM (',
        'select * from sales order by id',
        ') AS q',
        'GROUP BY q.`region`',
        'ORDER BY `row_count` DESC;',
      ],
    ],
  ])('%s', (engine, statement, lines) => {
    expect(pivotSql(statement, engine, 'region', ['amount'])).toBe(lines.join('\n'));
  });

  it('quotes names that need it', () => {
    expect(pivotSql('select 1', 'postgres', 'a"b', [])).toContain('GROUP BY q."a""b"');
  });
});

import { describe, expect, it } from 'vitest';
import {
  columnKind,
  columnStats,
  filterInForce,
  filterRows,
  gridColumnKind,
  sortRows,
  type ClientFilter,
  type ValueKind,
} from './gridColumns';

describe('columnKind', () => {
  it.each([
    ['integer', 'numeric'],
    ['int4', 'numeric'],
    ['BIGINT UNSIGNED', 'numeric'],
    ['bigint(20)', 'numeric'],
    ['uint8', 'numeric'],
    ['bigserial', 'numeric'],
    ['numeric(18,4)', 'numeric'],
    ['double precision', 'numeric'],
    ['float8', 'numeric'],
    ['smallmoney', 'numeric'],
    ['character varying', 'text'],
    ['timestamp with time zone', 'text'],
    ['uuid', 'text'],
    ['interval', 'text'],
    ['point', 'unknown'],
    ['', 'unknown'],
    ['internal', 'unknown'],
  ])('%j is %s', (type, kind) => {
    expect(columnKind(type)).toBe(kind);
  });
});

describe('gridColumnKind', () => {
  it.each<[string, unknown[], ValueKind]>([
    ['numeric', ['abc'], 'number'],
    ['Boolean', [], 'bool'],
    ['tinyint(1)', [0, 1], 'number'],
    ['timestamptz', [], 'date'],
    ['interval', [], 'text'],
    ['varchar', ['1', '2'], 'text'],
    ['', [null, '1.5', -2, '3e2'], 'number'],
    ['', [true, false, null], 'bool'],
    ['', ['2024-01-02', '2024-01-02 10:11', '2024-01-02T10:11:12.5+02:00'], 'date'],
    ['', ['1', 'x'], 'text'],
    ['', [null, null], 'text'],
  ])('%j with %j is %s', (type, values, kind) => {
    expect(gridColumnKind(type, values)).toBe(kind);
  });
});

describe('filters', () => {
  it.each([
    ['between', '1', false],
    ['between', '1\n10', true],
    ['between', '1,10', true],
    ['between', ' \n10', false],
    ['in', ' , ,', false],
    ['in', 'a', true],
    ['isNull', '', true],
    ['contains', '   ', false],
    ['mystery', 'x', true],
  ])('%s with %j is in force: %s', (op, text, inForce) => {
    expect(filterInForce(op, text)).toBe(inForce);
  });

  const rows: unknown[][] = [[5], [null], [1], [10], ['A'], ['b'], [11], ['9007199254740993']];
  it.each<[string, string, number[]]>([
    ['ne', '5', [1, 2, 3, 4, 5, 6, 7]],
    ['in', 'a, b', [4, 5]],
    ['notIn', 'a\nb', [0, 1, 2, 3, 6, 7]],
    ['between', '1\n10', [0, 2, 3]],
    ['between', '1', [0, 1, 2, 3, 4, 5, 6, 7]],
    ['gt', '9007199254740992', [4, 5, 7]],
    ['gte', '10', [3, 4, 5, 6, 7]],
    ['lt', 'B', [0, 2, 3, 4, 6, 7]],
    ['contains', '1', [2, 3, 6, 7]],
    ['notContains', '1', [0, 1, 4, 5]],
    ['equals', 'a', [4]],
    ['startsWith', '9007', [7]],
    ['isNull', '', [1]],
    ['notNull', '', [0, 2, 3, 4, 5, 6, 7]],
    ['unheardOf', 'x', []],
  ])('%s %j keeps %j', (op, text, kept) => {
    expect(filterRows(rows, [{ column: 0, op, text }])).toEqual(kept);
  });

  it('keeps only rows that pass every filter', () => {
    const table = [
      [1, 'x'],
      [2, 'y'],
      [3, 'x'],
    ];
    const filters: ClientFilter[] = [
      { column: 0, op: 'gte', text: '2' },
      { column: 1, op: 'equals', text: 'X' },
    ];
    expect(filterRows(table, filters)).toEqual([2]);
  });
});

describe('sortRows', () => {
  const order = (values: unknown[], kind: ValueKind, direction: 'asc' | 'desc') =>
    sortRows(
      values.map((value) => [value]),
      values.map((_, index) => index),
      0,
      kind,
      direction,
    ).map((index) => values[index]);

  it.each<[unknown[], ValueKind, 'asc' | 'desc', unknown[]]>([
    [['10', '9.5', 'abc', null], 'number', 'asc', ['9.5', '10', 'abc', null]],
    [['10', '9.5', 'abc', null], 'number', 'desc', ['abc', '10', '9.5', null]],
    [['10', '9.5', 'abc', null], 'text', 'asc', ['9.5', '10', 'abc', null]],
    [
      ['18446744073709551615', '18446744073709551614', 3],
      'number',
      'asc',
      [3, '18446744073709551614', '18446744073709551615'],
    ],
    [['2024-03-01', 'soon', '2023-12-31T10:00'], 'date', 'asc', ['2023-12-31T10:00', '2024-03-01', 'soon']],
    [[true, 0, 'true', false, 1], 'bool', 'asc', [0, false, true, 'true', 1]],
    [[null, 2, null, 1], 'number', 'desc', [2, 1, null, null]],
  ])('%j as %s %s is %j', (values, kind, direction, sorted) => {
    expect(order(values, kind, direction)).toEqual(sorted);
  });

  it('keeps equal rows in input order', () => {
    const rows = [
      ['1.0', 'a'],
      ['1', 'b'],
      ['1.00', 'c'],
    ];
    // equal decimals fall back to their texts
    expect(sortRows(rows, [0, 1, 2], 0, 'number', 'asc')).toEqual([1, 0, 2]);
    expect(sortRows([[1], [1], [1]], [0, 1, 2], 0, 'number', 'desc')).toEqual([0, 1, 2]);
  });
});

describe('columnStats', () => {
  it('totals a decimal column exactly', () => {
    expect(columnStats([0.1, 0.2, null, '0.1'], 'number')).toEqual({
      count: 3,
      nulls: 1,
      distinct: 2,
      sum: '0.4',
      avg: '0.1333333333',
      min: 0.1,
      max: 0.2,
    });
  });

  it('gives no sum for text and unparsable numbers', () => {
    expect(columnStats(['b', 'a'], 'text')).toMatchObject({ sum: null, avg: null, min: 'a', max: 'b' });
    expect(columnStats(['x'], 'number')).toMatchObject({ count: 1, sum: null, avg: null });
  });
});

import { describe, expect, it } from 'vitest';
import type { TableInfo } from '../bridge/types';
import {
  bestMatch,
  canApply,
  compareCell,
  compareFacts,
  compareSummary,
  firstShown,
  keyColumnsFrom,
  type DataCompareResult,
} from './dataCompare';

const result = (change: Partial<DataCompareResult> = {}): DataCompareResult => ({
  sourceRows: 10,
  targetRows: 10,
  columns: ['id', 'code', 'name'],
  keyCount: 2,
  onlyInSource: 0,
  onlyInTarget: 0,
  different: 0,
  chunks: 3,
  chunksMatched: 3,
  differentRows: [],
  onlyInSourceRows: [],
  onlyInTargetRows: [],
  script: null,
  statements: 0,
  truncated: false,
  elapsedMs: 2340,
  warnings: [],
  ...change,
});

describe('keyColumnsFrom', () => {
  it.each([
    [' , id,, code ', ['id', 'code']],
    ['id', ['id']],
    ['', null],
    [' , ,', null],
  ])('%j gives %j', (text, keys) => {
    expect(keyColumnsFrom(text)).toEqual(keys);
  });
});

describe('bestMatch', () => {
  const tables: TableInfo[] = [
    { schema: 'app', name: 'Users' },
    { schema: 'public', name: 'orders' },
    { schema: 'app', name: 'orders' },
    { schema: 'app', name: 'users' },
  ];
  it.each([
    [{ schema: 'app', name: 'orders' }, 'app.orders'],
    [{ schema: 'shop', name: 'orders' }, 'public.orders'],
    [{ name: 'users' }, 'app.users'],
    [{ name: 'USERS' }, 'app.Users'],
    [{ name: 'missing' }, null],
    [null, null],
  ] as [TableInfo | null, string | null][])('%j matches %s', (table, expected) => {
    const match = bestMatch(tables, table);
    expect(match ? `${match.schema}.${match.name}` : null).toBe(expected);
  });
});

describe('summary and what follows from a result', () => {
  it.each([
    [result(), 'Identical: 10 rows, every chunk matched.', 'target', false],
    [
      result({ onlyInSource: 2, onlyInTarget: 1, different: 3, chunksMatched: 1, script: 'x', statements: 6 }),
      '2 only in the source · 1 only in the target · 3 different (1/3 chunks matched)',
      'different',
      true,
    ],
    [
      result({ onlyInSource: 2, chunksMatched: 2, script: 'x' }),
      '2 only in the source (2/3 chunks matched)',
      'source',
      true,
    ],
    [
      result({ onlyInTarget: 1, chunksMatched: 2, script: 'x', truncated: true }),
      '1 only in the target (2/3 chunks matched)',
      'target',
      false,
    ],
    [result({ different: 1, chunksMatched: 2 }), '1 different (2/3 chunks matched)', 'different', false],
  ] as [DataCompareResult, string, string, boolean][])('%#: %s', (outcome, summary, shown, applicable) => {
    expect(compareSummary(outcome)).toBe(summary);
    expect(firstShown(outcome)).toBe(shown);
    expect(canApply(outcome)).toBe(applicable);
  });

  it('names the key columns and the seconds', () => {
    expect(compareFacts(result())).toBe('10 rows in the source · 10 in the target · compared on id, code · 2.3 s');
  });
});

describe('compareCell', () => {
  it.each([
    [null, 'NULL'],
    [undefined, 'NULL'],
    ['', '""'],
    ['NULL', 'NULL'],
    [{ a: [1] }, '{"a":[1]}'],
    [1.5, '1.5'],
    [false, 'false'],
  ])('%j shows as %s', (value, text) => {
    expect(compareCell(value)).toBe(text);
  });
});

import { describe, expect, it } from 'vitest';
import { editorSqlAttachment, errorAttachment, planAttachment, resultAttachment, rowsAttachment } from './makers';

const run = {
  sql: ' select a, b from t ',
  columns: [{ name: 'a', dataType: 'int4' }, { name: '' }],
  rows: [[1, 'x'], [2, 'y'], [3]],
  rowCount: 3,
  truncated: true,
};

describe('result attachment', () => {
  it.each<[string, Parameters<typeof resultAttachment>[1], Record<string, unknown>]>([
    [
      'all rows, cut to the limit, unnamed column numbered',
      { maxRows: 2 },
      {
        columns: [
          { name: 'a', type: 'int4' },
          { name: 'column 2', type: '' },
        ],
        rows: [
          [1, 'x'],
          [2, 'y'],
        ],
        rowCount: 3,
        truncated: true,
      },
    ],
    [
      'visible columns in their order, missing cells null',
      { maxRows: -1, visible: [1, 0] },
      {
        rows: [
          ['x', 1],
          ['y', 2],
          [null, 3],
        ],
        rowCount: 3,
      },
    ],
    [
      'filtered rows report their own count and are never truncated',
      { maxRows: 100, rows: [[2, 'y']] },
      { rows: [[2, 'y']], rowCount: 1, truncated: false },
    ],
  ])('%s', (_name, options, expected) => {
    expect(resultAttachment(run, options)).toMatchObject({ kind: 'result', sql: 'select a, b from t', ...expected });
  });
});

describe('other makers', () => {
  it('a plan of 600 lines is cut to 500 and says how many more', () => {
    const rows = Array.from({ length: 600 }, (_, n) => [`step ${n}`]);
    const text = String(planAttachment('', { sql: 'select 1', columns: [{ name: 'QUERY PLAN' }], rows }).text);
    const lines = text.split('\n');
    expect(lines).toHaveLength(501);
    expect(lines.at(-1)).toBe('… 100 more plan lines');
  });

  it('a plan of several columns has a header line', () => {
    const plan = planAttachment('q', {
      columns: [{ name: 'id' }, { name: 'detail' }],
      rows: [
        [1, null],
        [2, { a: 1 }],
      ],
    });
    expect(plan.text).toBe('id | detail\n1 | \n2 | {"a":1}');
  });

  it('an error without a message says the statement failed', () => {
    expect(errorAttachment({ ...run, error: '', errorInfo: { code: '42P01' } })).toMatchObject({
      message: 'the statement failed',
      code: '42P01',
      hint: null,
    });
  });

  it.each([
    ['blank SQL', () => editorSqlAttachment('Q', '  \n', true)],
    ['no selected rows', () => rowsAttachment({ name: 't' }, ['a'], [], 10)],
  ])('%s shares nothing', (_name, make) => expect(make()).toBeNull());
});

import { describe, expect, it } from 'vitest';
import {
  editorSqlAttachment,
  errorAttachment,
  planAttachment,
  resultAttachment,
  rowsAttachment,
  serverAttachment,
  sessionsAttachment,
  topQueriesAttachment,
} from './makers';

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

describe('operations views', () => {
  const sessions = [{ id: 11 }, { id: 12 }, { id: 13 }, { id: 14 }];
  it.each<[string, number, string | number | null, unknown[], string | null]>([
    ['the whole list', 100, null, [11, 12, 13, 14], null],
    ['the asked session first, its id as text', 100, 13, [13, 11, 12, 14], '13'],
    ['cut to the row limit after the asked one moved up', 2, '14', [14, 11], '14'],
    ['a session no longer listed is no focus', 100, 99, [11, 12, 13, 14], null],
    ['no limit', -1, null, [11, 12, 13, 14], null],
  ])('sessions: %s', (_name, maxRows, focusId, ids, focus) => {
    const made = sessionsAttachment(sessions, maxRows, focusId) as unknown as {
      rows: { id: number }[];
      focus: string | null;
    };
    expect(made.rows.map((row) => row.id)).toEqual(ids);
    expect(made.focus).toBe(focus);
  });

  const top = [{ query: 'a' }, { query: 'b' }, { query: 'c' }];
  it.each<[string, number, object | null, string[], boolean]>([
    ['the table order', 100, null, ['a', 'b', 'c'], false],
    ['the asked row first', 100, top[2]!, ['c', 'a', 'b'], true],
    ['cut to the limit', 1, top[1]!, ['b'], true],
    ['a row of an older reply is no focus', 100, { query: 'b' }, ['a', 'b', 'c'], false],
  ])('top queries: %s', (_name, maxRows, focusRow, queries, focus) => {
    const made = topQueriesAttachment('pg_stat_statements', top, maxRows, focusRow) as unknown as {
      source: string;
      rows: { query: string }[];
      focus: boolean;
    };
    expect([made.source, made.rows.map((row) => row.query), made.focus]).toEqual([
      'pg_stat_statements',
      queries,
      focus,
    ]);
  });

  it('the server is shared as copies, and nothing without its data', () => {
    const info = { version: '16.2', settings: [{ name: 'work_mem', value: '4MB' }] };
    const made = serverAttachment(info, null) as unknown as { info: typeof info; replication: null };
    info.settings[0]!.value = '1GB';
    expect(made).toEqual({
      kind: 'server',
      info: { version: '16.2', settings: [{ name: 'work_mem', value: '4MB' }] },
      replication: null,
    });
    expect(serverAttachment(null, { role: 'primary' })).toBeNull();
  });
});

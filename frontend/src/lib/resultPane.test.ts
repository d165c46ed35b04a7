import { describe, expect, it } from 'vitest';
import { affectedText, collapseTitle, runLabel, truncationNotice, type RunBrief } from './resultPane';

const done = (rows: number, extra: Partial<RunBrief> = {}): RunBrief => ({
  status: 'done',
  columns: ['a'],
  rows: Array.from({ length: rows }, () => [1]),
  ...extra,
});

describe('run list labels', () => {
  it.each<[string, RunBrief, number, number, string]>([
    ['a lone run is just the result', done(3), 0, 1, 'Result'],
    ['rows held', done(3), 1, 2, 'Result 2 (3 rows)'],
    ['the count the server gave wins', done(3, { rowCount: 1200 }), 0, 2, 'Result 1 (1,200 rows)'],
    ['a partial result says there are more', done(2, { truncated: true }), 0, 3, 'Result 1 (2+ rows)'],
    ['no columns', { status: 'done', columns: [], rows: [] }, 2, 3, 'Result 3 (OK)'],
    ['failed', { status: 'error', columns: [], rows: [] }, 0, 2, 'Result 1 ✕'],
    ['running', { status: 'running', columns: ['a'], rows: [] }, 1, 2, 'Result 2 …'],
  ])('%s', (_what, run, index, count, label) => {
    expect(runLabel(run, index, count)).toBe(label);
  });
});

describe('notices', () => {
  it.each<[boolean, string]>([
    [
      true,
      'Showing 10,000 of 10,000+ rows — the result has more. Export streams all rows (it re-runs the query). Editing is disabled on a partial result. ',
    ],
    [
      false,
      'Showing 10,000 of 10,000+ rows — the result has more. Export writes only the rows shown; add a LIMIT/WHERE to see the rest. Editing is disabled on a partial result. ',
    ],
  ])('truncation with full export %s', (fullExport, text) => {
    expect(truncationNotice(10_000, fullExport)).toBe(text);
  });

  it('counts affected rows, none when the server gave no count', () => {
    expect(affectedText(3)).toBe('OK — 3 row(s) affected.');
    expect(affectedText(null)).toBe('OK — 0 row(s) affected.');
  });

  it('names what the collapse button does next', () => {
    expect(collapseTitle(true, 'Ctrl+Shift+R')).toBe('Show the results (Ctrl+Shift+R)');
    expect(collapseTitle(false, 'Ctrl+Shift+R')).toBe('Hide the results (Ctrl+Shift+R)');
  });
});

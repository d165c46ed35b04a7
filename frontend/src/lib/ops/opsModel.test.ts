import { describe, expect, it } from 'vitest';
import {
  blockingTree,
  explainErrorText,
  explainSql,
  filteredTree,
  hasPlaceholders,
  matchesFilter,
  msText,
  openedQuerySql,
  secondsText,
  shareText,
  sortedQueries,
  type SessionRow,
} from './opsModel';

const session = (id: string, blockedBy: string[] = [], extra: Partial<SessionRow> = {}): SessionRow => ({
  id,
  blockedBy,
  state: 'idle',
  ...extra,
});

const shape = (sessions: SessionRow[]) =>
  blockingTree(sessions).entries.map((entry) => [
    entry.session.id,
    entry.depth,
    entry.root,
    entry.waiters,
    entry.cycle,
  ]);

describe('blockingTree', () => {
  it('hangs a chain under its root', () => {
    const sessions = [session('c', ['b']), session('a'), session('b', ['a']), session('z')];
    expect(shape(sessions)).toEqual([
      ['a', 0, true, 2, false],
      ['b', 1, false, 1, false],
      ['c', 2, false, 0, false],
    ]);
    const tree = blockingTree(sessions);
    expect(tree.roots).toEqual(['a']);
    expect(tree.others.map((row) => row.id)).toEqual(['z']);
  });

  it('marks two sessions waiting on each other as a cycle under the first', () => {
    expect(shape([session('x'), session('a', ['b']), session('b', ['a'])])).toEqual([
      ['a', 0, true, 1, true],
      ['b', 1, false, 1, true],
    ]);
  });

  it('names an unlisted blocker and a second blocker', () => {
    const tree = blockingTree([session('a'), session('b'), session('c', ['a', 'b']), session('d', ['gone'])]);
    const c = tree.entries.find((entry) => entry.session.id === 'c')!;
    expect([c.depth, c.alsoBlockedBy]).toEqual([1, ['b']]);
    expect(tree.entries.filter((entry) => entry.session.id === 'c')).toHaveLength(1);
    const d = tree.entries.find((entry) => entry.session.id === 'd')!;
    expect([d.depth, d.root, d.unlisted]).toEqual([0, false, ['gone']]);
  });

  it('keeps a whole chain under a filter when one of it matches', () => {
    const tree = blockingTree([
      session('a'),
      session('b', ['a']),
      session('c', ['b'], { state: 'active' }),
      session('q', [], { state: 'active' }),
    ]);
    const active = filteredTree(tree, 'active');
    expect(active.entries.map((entry) => entry.session.id)).toEqual(['a', 'b', 'c']);
    expect(active.roots).toEqual(['a']);
    expect(active.others.map((row) => row.id)).toEqual(['q']);
    expect(filteredTree(tree, 'mine').entries).toEqual([]);
  });
});

describe('session filters', () => {
  it.each([
    [{ state: 'active' }, 'active', true],
    [{ state: 'idle in transaction' }, 'active', false],
    [{ state: 'background' }, 'active', false],
    [{ state: 'Sleep', xactAgeSecs: 3 }, 'idleTx', true],
    [{ state: 'Sleep' }, 'idleTx', false],
    [{ state: 'idle in transaction (aborted)' }, 'idleTx', true],
    [{ application: 'Pelmar' }, 'mine', true],
    [{ application: 'psql' }, 'mine', false],
  ] as const)('%j is %s: %s', (extra, filter, matches) => {
    expect(matchesFilter(session('s', [], extra), filter)).toBe(matches);
  });
});

describe('formats', () => {
  it.each([
    [null, ''],
    [5, '5s'],
    [125, '2m 5s'],
    [7260, '2h 1m'],
    [90000, '1d 1h'],
  ])('seconds %j', (value, text) => expect(secondsText(value)).toBe(text));
  it.each([
    [0.25, '0.25 ms'],
    [5, '5.0 ms'],
    [12.4, '12 ms'],
    [1500, '1.5 s'],
    [150000, '2.5 min'],
  ])('ms %j', (value, text) => expect(msText(value)).toBe(text));
});

describe('top queries', () => {
  const queries = [
    { query: 'a', totalMs: 10, calls: 5 },
    { query: 'b', totalMs: 30, calls: null },
    { query: 'c', totalMs: 10, calls: 7 },
  ];
  it('sorts descending, unknown last, ties in reply order', () => {
    expect(sortedQueries(queries, 'totalMs').map((q) => q.query)).toEqual(['b', 'a', 'c']);
    expect(sortedQueries(queries, 'calls').map((q) => q.query)).toEqual(['c', 'a', 'b']);
    expect(shareText(queries[1]!, queries)).toBe('60%');
    expect(shareText({ query: 'x', totalMs: null }, queries)).toBe('');
  });

  it.each([
    ['SELECT * FROM t WHERE id = $1', 'postgres', true],
    ["SELECT '?' FROM t", 'mysql', false],
    ['SELECT * FROM t WHERE id = ?', 'mysql', true],
    ['SELECT * FROM t WHERE id = ?', 'mssql', false],
  ])('placeholders in %s on %s', (query, engine, expected) => {
    expect(hasPlaceholders(query, engine)).toBe(expected);
  });

  it('explains a normalized statement as a generic plan and words the failures', () => {
    expect(explainSql('SELECT * FROM t WHERE id = $1', 'postgres')).toBe(
      'EXPLAIN (GENERIC_PLAN) SELECT * FROM t WHERE id = $1',
    );
    expect(explainSql('SELECT 1', 'postgres')).toBe('SELECT 1');
    expect(explainErrorText('unrecognized EXPLAIN option "generic_plan"', 'SELECT $1', 'postgres')).toContain(
      'needs PostgreSQL 16 or later',
    );
    expect(explainErrorText('boom', 'SELECT ?', 'mysql')).toContain('This is a normalized statement');
    expect(explainErrorText('boom', 'SELECT 1', 'mysql')).toBe('boom');
    expect(openedQuerySql('  SELECT 1 ', 'postgres')).toBe('-- From Top queries\nSELECT 1');
  });
});

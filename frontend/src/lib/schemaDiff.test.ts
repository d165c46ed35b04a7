import { describe, expect, it } from 'vitest';
import { safeFileName } from './fileNames';
import {
  applyMessage,
  baselineLabel,
  latestOnly,
  migrationPaths,
  migrationSlug,
  migrationStamp,
  proposedDescription,
  selectionCounts,
  toggleTable,
  type PlanItemView,
} from './schemaDiff';

const item = (id: string, table: string, action: string, extra: Partial<PlanItemView> = {}): PlanItemView => ({
  id,
  table,
  kind: 'table',
  action,
  summary: `${action} ${table}`,
  manual: false,
  selected: true,
  ...extra,
});

const plan = [
  item('a1', 'orders', 'alter'),
  item('a2', 'orders', 'alter', { manual: true }),
  item('c1', 'items', 'create'),
  item('d1', 'old', 'drop', { lossy: 'old: its rows are gone' }),
];

describe('schema diff rules', () => {
  it('proposes a description from the selection', () => {
    expect(proposedDescription(plan, new Set())).toBe('schema change');
    expect(proposedDescription(plan, new Set(['a1', 'c1']))).toBe('create items');
    expect(proposedDescription(plan, new Set(['a1', 'a2']))).toBe('alter orders');
    expect(proposedDescription(plan, new Set(['a1', 'd1']))).toBe('schema changes 2 tables');
    expect(proposedDescription([item('v', 'v', 'create', { kind: 'object' })], new Set(['v']))).toBe('alter v');
  });

  it('makes the slug and the two file names', () => {
    const cases: [string, string][] = [
      ['Add orders.total!', 'add_orders_total'],
      ['  create Items  ', 'create_items'],
      ['!!!', 'schema_change'],
      ['é', 'schema_change'],
      ['x'.repeat(90), 'x'.repeat(60)],
    ];
    for (const [description, slug] of cases) expect(migrationSlug(description, safeFileName)).toBe(slug);
    expect(migrationStamp(new Date(2026, 0, 5, 7, 3))).toBe('202601050703');
    expect(migrationPaths('202601050703', 'add_x')).toEqual({
      up: 'migrations/V202601050703__add_x.sql',
      down: 'migrations/V202601050703__add_x.down.sql',
    });
  });

  it('counts a selection, toggles a table and words the confirmation', () => {
    const counts = selectionCounts(plan, new Set(['a2', 'd1']));
    expect(counts).toEqual({ items: 2, drops: 1, lossy: 1, manual: 1, runnable: 1 });
    const some = toggleTable(plan, new Set(['a1']), 'orders');
    expect([...some].sort()).toEqual(['a1', 'a2']);
    expect([...toggleTable(plan, some, 'orders')]).toEqual([]);
    expect(applyMessage(counts, 'Prod', false)).toBe(
      'Run 1 change(s) on Prod.\nMySQL commits each DDL statement: if a step fails, the steps before it stay applied.\n1 of them drop something.',
    );
    expect(applyMessage(selectionCounts(plan, new Set(['a1'])), 'Dev', true)).toBe(
      'Run 1 change(s) on Dev.\nThey run in one transaction: if a step fails, nothing changes.',
    );
    expect(baselineLabel({ source: '', takenAt: '2026-03-04T05:06:07+00:00' })).toBe(
      'baseline “file” (2026-03-04 05:06)',
    );
    expect(baselineLabel(null)).toBe('baseline file');
  });

  it('keeps only the answer of the latest script request when answers arrive out of order', async () => {
    const guard = latestOnly();
    const shown: string[] = [];
    const answer = (text: string, ms: number) => new Promise<string>((done) => setTimeout(() => done(text), ms));
    const request = async (text: string, ms: number) => {
      const call = guard.begin();
      const script = await answer(text, ms);
      if (guard.isLatest(call)) shown.push(script);
    };
    await Promise.all([request('older', 30), request('newer', 5)]);
    expect(shown).toEqual(['newer']);
  });
});

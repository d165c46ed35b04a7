import { describe, expect, it } from 'vitest';
import { groupItems, historyLabel, itemScore, kPaletteActions, matchScore, offeredActions, rankItems } from './palette';
import { kShortcuts } from './shortcuts';
import { viewBuilt } from './views';

const item = (label: string, hint = '', group = 'Tables' as const) => ({ label, hint, group });

describe('palette search', () => {
  it.each([
    ['orders', 'ord', 100],
    ['customer_orders', 'ord', 80],
    ['sword', 'ord', 60],
    ['customers', 'cst', 20],
    ['Orders', 'ORD', 100],
    ['users', 'xyz', 0],
    ['anything', '  ', 1],
  ])('%s against %s scores %d', (text, query, score) => {
    expect(matchScore(text, query)).toBe(score);
  });

  it('ranks prefix, word prefix, substring, subsequence', () => {
    const ranked = rankItems([item('sword'), item('customer_orders'), item('orders'), item('o_r_d')], 'ord');
    expect(ranked.map((entry) => entry.label)).toEqual(['orders', 'customer_orders', 'sword', 'o_r_d']);
  });

  it('counts a match on the hint alone 10 less than the same match on the label', () => {
    expect(itemScore(item('x', 'orders'), 'ord')).toBe(90);
    expect(itemScore(item('orders', 'x'), 'ord')).toBe(100);
  });

  it('keeps the first 40 items for an empty query and 60 for any other', () => {
    const many = Array.from({ length: 200 }, (_, index) => item(`t${index}`));
    expect(rankItems(many, '')).toHaveLength(40);
    expect(rankItems(many, '')[0]?.label).toBe('t0');
    expect(rankItems(many, 't')).toHaveLength(60);
  });

  it('groups shown items in the order their groups first occur', () => {
    const groups = groupItems([
      item('a', '', 'Tables'),
      { ...item('b'), group: 'Actions' as never },
      item('c', '', 'Tables'),
    ]);
    expect(groups.map((group) => [group.group, group.items.length])).toEqual([
      ['Tables', 2],
      ['Actions', 1],
    ]);
  });

  it('flattens and cuts recent SQL', () => {
    expect(historyLabel('select *\n  from   t')).toBe('select * from t');
    expect(historyLabel('x'.repeat(100))).toBe(`${'x'.repeat(90)}…`);
  });
});

describe('palette actions', () => {
  const types = (open: 'none' | 'open' | 'sql') => offeredActions(open).map((row) => row.type);

  it.each([
    ['none', ['auditLog', 'databases', 'toggleTheme', 'settings', 'shortcuts']],
    ['open', ['newQuery', 'auditLog', 'databases', 'toggleTheme', 'settings', 'shortcuts']],
    [
      'sql',
      [
        'newQuery',
        'openFile',
        'newTable',
        'dumpSchema',
        'schemaDiff',
        'importData',
        'copyTable',
        'compareData',
        'exportDatabase',
        'activity',
        'topQueries',
        'server',
        'dataMap',
        'askTableMap',
        'findJoinPath',
        'followRecord',
        'personalData',
        'domains',
        'roles',
        'backup',
        'restore',
        'auditLog',
        'databases',
        'toggleTheme',
        'settings',
        'shortcuts',
      ],
    ],
  ] as const)('with %s offers only views that exist', (open, expected) => {
    expect(types(open)).toEqual(expected);
  });

  it('offers a view of later work once it is built, and not before', () => {
    const later = kPaletteActions.find((row) => row.type === 'dataMap');
    expect(later?.view).toBe('tableMaps');
    expect(viewBuilt(later?.view, new Set(['tableMaps']))).toBe(false);
    expect(viewBuilt(later?.view, new Set())).toBe(true);
  });

  it('leaves no help row pointing into the palette at an action it does not offer', () => {
    const shown = kShortcuts.filter((row) => viewBuilt(row.view));
    const offered = offeredActions('sql').map((row) => row.label);
    const pointers = shown.flatMap((row) => [...row.label.matchAll(/palette → ([^,.;]+)/g)].map((match) => match[1]));
    expect(pointers.filter((name) => !offered.some((label) => label.startsWith(name ?? '')))).toEqual([]);
    expect(shown.filter((row) => /assistant|agent/i.test(row.label))).toEqual([]);
  });
});

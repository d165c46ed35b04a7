import { describe, expect, it } from 'vitest';
import type { DataMapGraph } from '../../stores/datamap';
import { highlightIds, noPathText, pathTitle, runnableJoin, tableChoices } from './joinPaths';

const graph: DataMapGraph = {
  nodes: [
    { id: 't:sales.orders', kind: 'table', schema: 'sales', name: 'orders' },
    { id: 'c:sales.orders.id', kind: 'column', schema: 'sales', name: 'orders', column: 'id' },
    { id: 't:.Zebra', kind: 'view', schema: null, name: 'Zebra' },
    { id: 't:.apple', kind: 'materialized_view', schema: null, name: 'apple' },
    { id: 'r:sales.touch', kind: 'routine', schema: 'sales', name: 'touch' },
    { id: 't:.item10', kind: 'table', schema: null, name: 'item10' },
    { id: 't:.item9', kind: 'table', schema: null, name: 'item9' },
  ],
  edges: [],
  columns: {},
};

describe('join path finder', () => {
  it('offers only tables and views, sorted by label without regard to case', () => {
    expect(tableChoices(graph).map((choice) => choice.label)).toEqual([
      'apple',
      'item9',
      'item10',
      'sales.orders',
      'Zebra',
    ]);
    expect(tableChoices(null)).toEqual([]);
  });

  it.each([
    [false, 'No join path within 6 hops over proven, observed or declared links — try with naming guesses.'],
    [true, 'No join path within 6 hops.'],
  ])('says there is no path (naming guesses %s)', (includeAssumed, text) => {
    expect(noPathText(includeAssumed)).toBe(text);
  });

  it('names the first path and numbers the others', () => {
    expect([0, 1, 2].map(pathTitle)).toEqual(['Shortest', 'Alternative 1', 'Alternative 2']);
  });

  it('lights each table once, then the links', () => {
    const hops = [
      { from: 't:.a', to: 't:.b', edge: 'e:1' },
      { from: 't:.b', to: 't:.a', edge: 'e:2' },
      { from: 't:.a', to: 't:.c', edge: 'e:3' },
    ];
    expect(highlightIds({ weakest: '', explanation: '', warnings: [], sql: '', hops })).toEqual([
      't:.a',
      't:.b',
      't:.c',
      'e:1',
      'e:2',
      'e:3',
    ]);
  });

  it.each([
    [
      'FROM "a" "a"\nJOIN "b" "b" ON "b"."a_id" = "a"."id"',
      'SELECT *\nFROM "a" "a"\nJOIN "b" "b" ON "b"."a_id" = "a"."id"',
    ],
    ['\n  from a JOIN b ON b.a_id = a.id', 'SELECT *\nfrom a JOIN b ON b.a_id = a.id'],
    ['SELECT x FROM a JOIN b ON true', 'SELECT x FROM a JOIN b ON true'],
    ['FROMAGE', 'FROMAGE'],
  ])('makes %j a runnable statement', (sql, runnable) => {
    expect(runnableJoin(sql)).toBe(runnable);
  });
});

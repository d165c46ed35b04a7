import { describe, expect, it } from 'vitest';
import type { DataMapGraph } from '../../stores/datamap';
import { canSaveVfk, keepKnownColumns, kMaxPairs, vfkTables, type ColumnPair } from './vfkForm';

const pair = (child: string, parent: string): ColumnPair => ({ child, parent });

describe('declared link form', () => {
  it.each<[string, string, string, ColumnPair[], string, boolean]>([
    ['complete', 't:s.a', 't:s.b', [pair('b_id', 'id')], '', true],
    ['no referenced table', 't:s.a', '', [pair('b_id', 'id')], '', false],
    ['a pair without its referenced column', 't:s.a', 't:s.b', [pair('b_id', '')], '', false],
    ['no pair', 't:s.a', 't:s.b', [], '', false],
    ['eight pairs', 't:s.a', 't:s.b', Array.from({ length: kMaxPairs }, (_, i) => pair(`c${i}`, `p${i}`)), '', true],
    [
      'nine pairs',
      't:s.a',
      't:s.b',
      Array.from({ length: kMaxPairs + 1 }, (_, i) => pair(`c${i}`, `p${i}`)),
      '',
      false,
    ],
    ['a note over 2000 characters', 't:s.a', 't:s.b', [pair('b_id', 'id')], 'x'.repeat(2001), false],
  ])('%s', (_, child, parent, pairs, note, allowed) => {
    expect(canSaveVfk(child, parent, pairs, note)).toBe(allowed);
  });

  it('a newly chosen table clears only the columns it lacks', () => {
    const pairs = [pair('a', 'id'), pair('gone', 'id')];
    keepKnownColumns(pairs, 'child', ['a', 'b']);
    expect(pairs).toEqual([pair('a', 'id'), pair('', 'id')]);
  });

  it('offers tables, views and materialized views by schema then name, no columns', () => {
    const graph: DataMapGraph = {
      nodes: [
        { id: 't:s.b', kind: 'table', schema: 's', name: 'b' },
        { id: 'c:s.b.x', kind: 'column', schema: 's', name: 'b', column: 'x' },
        { id: 't:a.z', kind: 'view', schema: 'a', name: 'z' },
        { id: 't:s.a', kind: 'materialized_view', schema: 's', name: 'a' },
        { id: 'r:s.f()', kind: 'routine', schema: 's', name: 'f' },
      ],
      edges: [],
      columns: {},
    };
    expect(vfkTables(graph).map((node) => node.id)).toEqual(['t:a.z', 't:s.a', 't:s.b']);
  });
});

import { describe, expect, it } from 'vitest';
import type { DataMapGraph } from '../../stores/datamap';
import { followCellText, followCount, followFromSelection, relationText, sampleOf, sampleTitle } from './follow';

const graph: DataMapGraph = {
  nodes: [
    { id: 't:public.orders', kind: 'table', schema: 'public', name: 'orders' },
    { id: 't:public.customers', kind: 'table', schema: 'public', name: 'customers' },
    { id: 't:public.notes', kind: 'table', schema: 'public', name: 'notes' },
  ],
  edges: [
    {
      id: 'e:fk',
      from: 't:public.orders',
      to: 't:public.customers',
      evidence: [{ kind: 'declared_fk', fromColumns: ['customer_id'], toColumns: ['id'] }, { kind: 'user_vfk' }],
    },
    {
      id: 'e:vfk',
      from: 't:public.notes',
      to: 't:public.orders',
      evidence: [{ kind: 'user_vfk', fromColumns: ['order_ref', 'shop'], toColumns: ['id', 'shop'] }],
    },
    { id: 'e:seen', from: 't:public.notes', to: 't:public.customers', evidence: [{ kind: 'observed_join' }] },
  ],
  columns: {},
};

describe('follow panel texts', () => {
  it.each([
    [{ rows: [[1], [2]], total: null, more: true }, '2 of 100,000+'],
    [{ rows: Array.from({ length: 20 }, () => [1]), total: 12345, more: true }, '20 of 12,345'],
    [{ rows: [[1]], total: 1, more: false }, '1'],
    [{ rows: [], total: 0, more: false }, '0'],
  ])('counts %j as %s', (table, text) => {
    expect(followCount(table)).toBe(text);
  });

  it.each([
    [{ direction: 'start', via: '' }, 'the row you followed'],
    [{ direction: 'parent', via: 'e:fk' }, 'the row it points at (orders.customer_id → customers.id)'],
    [
      { direction: 'child', via: 'e:vfk' },
      'rows pointing at it (notes.order_ref, shop → orders.id, shop) · declared by you',
    ],
    [{ direction: 'child', via: 'e:seen' }, 'rows pointing at it'],
    [{ direction: 'child', via: 'e:gone' }, 'rows pointing at it'],
  ])('relates %j', (table, text) => {
    expect(relationText(graph, table)).toBe(text);
  });

  describe('counts of a sample', () => {
    const hop = (node: string, depth: number, via: string, shown: number, total: number | null) => ({
      node,
      hop: depth,
      via,
      rows: Array.from({ length: shown }, () => [1]),
      total,
      more: total === null || total > shown,
    });
    // customers #1 → orders (capped at 20 of 38) → notes counted from those 20; customers → a second, full branch.
    const tables = [
      hop('t:public.customers', 0, '', 1, 1),
      hop('t:public.orders', 1, 'e:fk', 20, 38),
      hop('t:public.notes', 1, 'e:seen', 2, 2),
      hop('t:public.notes', 2, 'e:vfk', 20, 54),
      hop('t:public.orders', 3, 'e:vfk', 5, 5),
    ];
    it.each([
      [0, null],
      [1, null],
      [2, null],
      [3, { shown: 20, node: 't:public.orders' }],
      [4, { shown: 20, node: 't:public.notes' }],
    ])('table %i is counted from %j', (index, sample) => {
      expect(sampleOf(graph, tables, index)).toEqual(sample);
    });

    it('takes the nearest table a hop nearer when the graph does not know the link', () => {
      const chain = [tables[0]!, tables[1]!, tables[3]!];
      expect(sampleOf(null, chain, 2)).toEqual({ shown: 20, node: 't:public.orders' });
      // Without the graph the full branch read just before is taken for the parent.
      expect(sampleOf(null, tables, 3)).toBeNull();
    });

    it('names the table counted from', () => {
      expect(sampleTitle(graph, { shown: 1200, node: 't:public.orders' })).toBe(
        'Counted from the 1,200 rows of orders shown above, not from all of its rows',
      );
    });
  });

  it('reads the edge only when a graph is loaded', () => {
    expect(relationText(null, { direction: 'parent', via: 'e:fk' })).toBe('the row it points at');
  });

  it.each([
    [null, 'NULL'],
    [undefined, 'NULL'],
    [{ a: 1 }, '{"a":1}'],
    [[1, 'x'], '[1,"x"]'],
    [7, '7'],
    [false, 'false'],
  ])('shows the cell %j as %s', (value, text) => {
    expect(followCellText(value)).toBe(text);
  });
});

describe('following from the grid', () => {
  const columns = ['id', 'shop', 'note'];
  it.each([
    [['id'], [], 'Select one row to follow it through the tables it touches'],
    [
      ['id'],
      [
        [1, 'a', 'x'],
        [2, 'a', 'y'],
      ],
      'Select one row to follow it through the tables it touches',
    ],
    [[], [[1, 'a', 'x']], 'Following a row needs its primary key: this table has none'],
    [['id', 'shop'], [[1, null, 'x']], "The row's key has a NULL value"],
    [['id', 'gone'], [[1, 'a', 'x']], "The row's key has a NULL value"],
  ])('with key %j and rows %j refuses: %s', (key, rows, reason) => {
    expect(followFromSelection('t:.orders', 'orders', key, columns, rows)).toEqual({ start: null, label: '', reason });
  });

  it.each([
    [['id'], { table: 't:.orders', key: [['id', 7]] }, 'orders #7'],
    [
      ['shop', 'id'],
      {
        table: 't:.orders',
        key: [
          ['shop', 'a'],
          ['id', 7],
        ],
      },
      'orders (a, 7)',
    ],
  ])('with key %j starts from the row', (key, start, label) => {
    expect(followFromSelection('t:.orders', 'orders', key, columns, [[7, 'a', null]])).toEqual({
      start,
      label,
      reason: '',
    });
  });
});

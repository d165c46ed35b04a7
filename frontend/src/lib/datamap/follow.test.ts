import { describe, expect, it } from 'vitest';
import type { DataMapGraph } from '../../stores/datamap';
import { followCellText, followCount, followFromSelection, relationText } from './follow';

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

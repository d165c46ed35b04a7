import { describe, expect, it } from 'vitest';
import fixture from './nodeIds.fixture.json';
import { columnNodeId, followLabel, nodeLabel, parseNodeId, tableNodeId } from './nodeIds';

interface FixtureCase {
  kind: 'table' | 'column';
  schema: string | null;
  name: string;
  column?: string;
  id: string;
}

const cases = fixture as FixtureCase[];

describe('node ids against the ids the back end wrote', () => {
  it.each(cases.map((c) => [c.id, c] as const))('%s is formed and read back', (id, c) => {
    const formed = c.kind === 'column' ? columnNodeId(c.schema, c.name, c.column ?? '') : tableNodeId(c.schema, c.name);
    expect(formed).toBe(id);
    const parsed = parseNodeId(id);
    expect(parsed).toEqual({
      prefix: c.kind === 'column' ? 'c' : 't',
      schema: c.schema || null,
      name: c.name,
      ...(c.kind === 'column' ? { column: c.column } : {}),
    });
    expect(nodeLabel(id)).toBe(c.kind === 'column' ? `${c.name}.${c.column}` : c.name);
  });
});

describe('reading node ids', () => {
  it.each<[string, ReturnType<typeof parseNodeId>]>([
    ['t:a.b.c.d', null],
    ['t:orders', null],
    ['t:public.', null],
    ['t:public.%ZZ', null],
    ['t:public.or%2', null],
    ['t:public.%FF', null],
    ['x:public.orders', null],
    ['public.orders', null],
    ['r:public.f(integer%2C text)', { prefix: 'r', schema: 'public', name: 'f' }],
    ['g:.audit', { prefix: 'g', schema: null, name: 'audit' }],
  ])('%s', (id, parsed) => {
    expect(parseNodeId(id)).toEqual(parsed);
  });
});

describe('labelling node ids', () => {
  it.each<[string, string]>([
    ['t:a.b.c.d', 't:a.b.c.d'],
    ['orders', 'orders'],
    ['t:s.bad%ZZ', 'bad%ZZ'],
    ['r:public.f(integer%2C text)', 'f'],
    ['m:story~t:public.order%2Eitems', 'order.items'],
    ['t:s.a~t:s.b', 'a~t:s.b'],
    ['story~c:s.t.id', 't.id'],
    ['story~Xt:s.t', 'story~Xt:s.t'],
  ])('%s reads as %s', (id, label) => {
    expect(nodeLabel(id)).toBe(label);
  });
});

describe('follow labels', () => {
  it.each<[string, [string, unknown][], string]>([
    ['one key column', [['id', 42]], 'orders #42'],
    ['null key', [['id', null]], 'orders #NULL'],
    [
      'several key columns',
      [
        ['a', 1],
        ['b', 'x'],
      ],
      'orders (1, x)',
    ],
    [
      'object and null values',
      [
        ['a', { k: 1 }],
        ['b', null],
      ],
      'orders ({"k":1}, NULL)',
    ],
  ])('%s', (_, key, label) => {
    expect(followLabel('orders', key)).toBe(label);
  });
});

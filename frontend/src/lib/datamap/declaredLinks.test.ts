import { describe, expect, it } from 'vitest';
import { declaredLinksOf, type DeclaredLink } from './declaredLinks';

const link = (id: string, child: string, childColumns: string[], parent: string, parentColumns: string[]) =>
  ({ id, child, childColumns, parent, parentColumns }) as DeclaredLink;
const ok = { status: 'ok' };

describe('declared links of a table', () => {
  const notesToOrders = link('a', 't:public.notes', ['order_ref'], 't:public.order%2Eitems', ['id']);
  const fkTarget = { table: 'customers', column: 'id', declared: false };

  it.each<[string, unknown, string, Record<string, unknown>, string[]]>([
    [
      'a child gets a declared jump',
      [[notesToOrders, ok]],
      't:public.notes',
      {
        order_ref: { table: 'order.items', column: 'id', declared: true },
      },
      [],
    ],
    ['a parent lists it as incoming', [[notesToOrders, ok]], 't:public.order%2Eitems', {}, ['a']],
    ['a link that is not ok is left out', [[notesToOrders, { status: 'missing' }]], 't:public.notes', {}, []],
    ['a malformed answer gives nothing', [notesToOrders, 'x'], 't:public.notes', {}, []],
  ])('%s', (_, answer, table, targets, incoming) => {
    const result = declaredLinksOf(answer, table, {});
    expect(result.targets).toEqual(targets);
    expect(result.incoming.map((entry) => entry.id)).toEqual(incoming);
  });

  it('a foreign key on the same column wins', () => {
    const onFk = link('b', 't:public.notes', ['order_ref'], 't:public.orders', ['id']);
    expect(declaredLinksOf([[onFk, ok]], 't:public.notes', { order_ref: fkTarget }).targets).toEqual({
      order_ref: fkTarget,
    });
  });
});

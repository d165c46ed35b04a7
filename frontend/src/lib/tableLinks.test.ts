import { describe, expect, it } from 'vitest';
import { columnLinks, parseForeignKey, sameTable } from './tableLinks';

describe('parseForeignKey', () => {
  it.each([
    ['orders(id)', { table: 'orders', column: 'id' }],
    ['sales.orders(order_id)', { table: 'sales.orders', column: 'order_id' }],
    ['odd(name)(id)', { table: 'odd(name)', column: 'id' }],
    [' spaced ( id ) ', { table: 'spaced', column: 'id' }],
    ['(id)', null],
    ['orders()', null],
    ['orders', null],
    [null, null],
  ])('%j is %j', (text, target) => {
    expect(parseForeignKey(text)).toEqual(target);
  });
});

describe('columnLinks', () => {
  it('keeps the targets and comments the structure gives', () => {
    expect(
      columnLinks([
        { name: 'id', comment: 'the key' },
        { name: 'parent_id', foreignKey: 'people(id)' },
        { name: 'bad', foreignKey: 'nothing' },
      ]),
    ).toEqual({
      targets: { parent_id: { table: 'people', column: 'id', declared: false } },
      comments: { id: 'the key' },
    });
  });
});

describe('sameTable', () => {
  it.each([
    ['people', { schema: 'public', name: 'people' }, true],
    ['public.people', { schema: 'public', name: 'people' }, true],
    ['other.people', { schema: 'public', name: 'people' }, false],
    ['people', { schema: null, name: 'people' }, true],
  ])('%s against %j: %s', (target, table, same) => {
    expect(sameTable(target, table)).toBe(same);
  });
});

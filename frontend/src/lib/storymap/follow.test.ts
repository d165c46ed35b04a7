import { describe, expect, it } from 'vitest';
import { followValues, isNoValue, keyValue } from './follow';
import { mapOf, table } from './fixtures';

describe('following a real record', () => {
  it.each([
    ['0042', 42],
    ['-7', -7],
    ['7a', '7a'],
    ['', ''],
    ['1.5', '1.5'],
  ])('the key %j is sent as %j', (typed, sent) => {
    expect(keyValue(typed)).toBe(sent);
  });

  const map = mapOf({ tables: ['users', 'orders', 'notes', 'tags', 'misc'].map((node) => table(node, 'a')) });
  const followed = (node: string, columns: string[], rows: unknown[][]) => ({ node, columns, rows });

  it('shows up to two columns that are not the id or the key, or the first column, or no row', () => {
    const result = {
      tables: [
        followed('users', ['id', 'email', 'name', 'age'], [[1, 'a@b.c', 'Ann', 30]]),
        followed('orders', ['id'], [[7]]),
        followed('notes', ['ID', 'User_Id', 'body'], [[1, 1, { lang: 'en' }]]),
        followed('tags', ['label'], []),
        followed('misc', ['note'], [[null]]),
      ],
    };
    expect(followValues(map, result, ['user_id'])).toEqual({
      users: 'email: a@b.c · name: Ann',
      orders: 'id: 7',
      notes: 'body: {"lang":"en"}',
      tags: 'no row',
      misc: 'note: NULL',
    });
  });

  it.each([
    [['depth 3 reached'], 'stopped at 3 hops'],
    [['time limit', 'depth 1 reached'], 'stopped at 1 hop'],
    [['time limit'], 'no row'],
    [[], 'no row'],
  ])('a table the follow never reached, stopped by %j, shows %j', (stopped, text) => {
    const result = { tables: [followed('users', ['email'], [['a@b.c']]), followed('tags', ['label'], [])], stopped };
    const values = followValues(map, result, []);
    expect(values.orders).toBe(text);
    // A table it reached without a row has none, whatever stopped the follow later.
    expect(values.tags).toBe('no row');
    expect(isNoValue(values.orders!)).toBe(true);
    expect(isNoValue(values.users!)).toBe(false);
  });

  it('cuts a long value to 24 characters', () => {
    const result = { tables: [followed('users', ['email'], [['x'.repeat(30)]])] };
    expect(followValues(map, result, []).users).toBe(`email: ${'x'.repeat(23)}…`);
  });
});

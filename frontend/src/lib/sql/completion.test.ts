import { describe, expect, it } from 'vitest';
import { completionSchema, statementColumns, tablesInStatement } from './completion';

describe('completion schema', () => {
  it('reaches default-schema and unique tables by their bare name', () => {
    const schema = completionSchema(
      [
        { schema: 'public', table: 'users', columns: ['id'] },
        { schema: 'audit', table: 'users', columns: ['at'] },
        { schema: 'audit', table: 'events', columns: ['kind'] },
        { schema: 'sales', table: 'orders', columns: ['total'] },
        { schema: 'other', table: 'orders', columns: ['x'] },
      ],
      'postgres',
    );
    expect(schema).toEqual({
      'public.users': ['id'],
      users: ['id'],
      'audit.users': ['at'],
      'audit.events': ['kind'],
      events: ['kind'],
      'sales.orders': ['total'],
      'other.orders': ['x'],
    });
  });

  it('keeps schema-less tables as they are', () => {
    expect(completionSchema([{ table: 't', columns: ['a', 'b'] }], 'sqlite')).toEqual({ t: ['a', 'b'] });
  });
});

describe('columns of a statement', () => {
  it.each([
    ['SELECT * FROM t JOIN "Sales"."Orders" o ON 1=1', ['t', 'sales.orders']],
    ['UPDATE [dbo].[x] SET', ['dbo.x']],
    ['INSERT INTO db.s.t (a)', ['s.t']],
    ['select 1', []],
  ])('%s names %j', (sql, expected) => {
    expect(tablesInStatement(sql)).toEqual(expected);
  });

  it('looks a name up by its last part when its qualifier is no known schema', () => {
    const schema = { 'public.users': ['id', 'name'], users: ['id', 'name'], 'audit.log': ['at'] };
    expect(statementColumns('SELECT FROM u.users JOIN audit.log', schema)).toEqual([
      { column: 'id', table: 'users' },
      { column: 'name', table: 'users' },
      { column: 'at', table: 'audit.log' },
    ]);
  });
});

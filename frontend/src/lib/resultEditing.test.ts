import { describe, expect, it } from 'vitest';
import { keyReason, kNotSimpleSelect, selectTarget } from './resultEditing';

describe('selectTarget', () => {
  it.each<[string, string, string | null, string]>([
    ['SELECT * FROM t', 'postgres', null, 't'],
    ['select id, name from public.people where id > 5 order by id;', 'postgres', 'public', 'people'],
    ['SELECT *, price * 2 FROM t WHERE id > 5 ORDER BY id', 'postgres', null, 't'],
    ['SELECT * FROM Users', 'postgres', null, 'users'],
    ['SELECT * FROM "Users"', 'postgres', null, 'Users'],
    ['SELECT * FROM "My ""odd"" schema".Users', 'postgres', 'My "odd" schema', 'users'],
    ['SELECT * FROM Users', 'sqlite', null, 'Users'],
    ['SELECT t.*, t.id FROM `db`.`t` t WHERE note = "x, y"', 'mysql', 'db', 't'],
    ['SELECT TOP (10) PERCENT id FROM [dbo].[Order Lines]', 'mssql', 'dbo', 'Order Lines'],
    ['SELECT ALL id FROM t', 'postgres', null, 't'],
    // Comments and quoted text hide words that would refuse the statement.
    ["-- a join\nSELECT id, 'from union' FROM t /* group by */", 'postgres', null, 't'],
    ['# distinct\nSELECT id FROM t', 'mysql', null, 't'],
    ['SELECT "join" FROM t', 'postgres', null, 't'],
  ])('%s on %s reads %s.%s', (sql, engine, schema, name) => {
    expect(selectTarget(sql, engine)).toEqual({ table: { schema, name, kind: 'table' } });
  });

  it.each<[string, string]>([
    ['SELECT a AS b FROM t', 'an alias with AS'],
    ['SELECT price * 2 doubled FROM t', 'an alias without AS'],
    ["SELECT 'x' label FROM t", 'an alias after a literal'],
    ['SELECT * FROM a, b', 'a comma join'],
    ['SELECT * FROM a x, b y', 'a comma join with aliases'],
    ['SELECT * FROM db.schema.t', 'a three-part name'],
    ['SELECT DISTINCT x FROM t', 'DISTINCT'],
    ['SELECT * FROM a JOIN b ON a.id = b.id', 'a join'],
    ['SELECT kind, count(*) FROM t GROUP BY kind', 'an aggregate'],
    ['SELECT max (id) FROM t', 'an aggregate with a space'],
    ['SELECT * FROM t WHERE id IN (SELECT id FROM u)', 'a subquery'],
    ['SELECT id FROM a UNION SELECT id FROM b', 'a union'],
    ['SELECT 1', 'no FROM'],
    ['SELECT * INTO copy FROM t', 'INTO'],
    ['UPDATE t SET a = 1', 'not a SELECT'],
    ['WITH x AS (SELECT 1) SELECT * FROM x', 'a WITH'],
    ['SELECT * FROM (VALUES (1)) v', 'no table after FROM'],
  ])('refuses %s (%s)', (sql) => {
    expect(selectTarget(sql, 'postgres')).toEqual({ reason: kNotSimpleSelect });
  });
});

describe('keyReason', () => {
  it.each<[string[], string[], string | null]>([
    [['id'], ['id', 'name'], null],
    [[], ['id', 'name'], 'read-only: people has no primary key'],
    [['a', 'b'], ['name'], 'read-only: include a, b in the SELECT to edit'],
    [['a', 'b'], ['b', 'name'], 'read-only: include a in the SELECT to edit'],
  ])('key %j over columns %j', (key, columns, reason) => {
    expect(keyReason('people', key, columns)).toBe(reason);
  });
});

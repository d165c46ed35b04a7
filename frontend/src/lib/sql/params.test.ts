import { describe, expect, it } from 'vitest';
import { detectMarkers, normalizeParamType, queryParams, resolveForRun, resolveParam } from './params';

const labels = (sql: string, engine: string) => queryParams(sql, engine).map((param) => param.label);

describe('queryParams', () => {
  it.each([
    ['repeated named marker', 'SELECT * FROM t WHERE id = :id AND owner = :id', 'postgres', [':id']],
    ['a cast is no marker', 'SELECT x::text', 'postgres', []],
    ['a marker followed by a cast', 'SELECT :id::int', 'postgres', [':id']],
    ['":::" ends no marker', 'SELECT :id:::int', 'postgres', []],
    ['inside a string', "SELECT ':id', 'it''s :x'", 'postgres', []],
    ['inside comments', 'SELECT 1 -- :a\n/* :b /* :c */ :d */', 'postgres', []],
    ['inside a dollar quote', 'SELECT $q$ :id $q$, $$ :x $$', 'postgres', []],
    ['positional PostgreSQL, leading zeros dropped', 'WHERE a = $1 OR b = $01', 'postgres', ['$1']],
    ['question marks on MySQL', 'WHERE a = ? AND b = ?', 'mysql', ['?1', '?2']],
    ['question marks on SQLite', 'VALUES (?, ?)', 'sqlite', ['?1', '?2']],
    ['question marks are nothing on PostgreSQL', 'WHERE a = ? AND b = ?', 'postgres', []],
    ['"?1" is not a bare question mark', 'WHERE a = ?1', 'sqlite', []],
    ['@name on SQL Server', 'SELECT * FROM t WHERE a = @a AND b = :b', 'mssql', ['@a', ':b']],
    ['@name is nothing elsewhere', 'SELECT @a', 'mysql', []],
    [
      'declared variables are no parameters',
      'DECLARE @n INT = 5; SELECT * FROM t WHERE a = @n AND b = @m',
      'mssql',
      ['@m'],
    ],
    ['declared case-insensitively, several at once', 'DECLARE @a INT, @B INT; SELECT @A, @b, @c', 'mssql', ['@c']],
    ['a procedure batch has none', 'CREATE PROCEDURE p @x INT AS SELECT @x, :y\nGO\nSELECT @z', 'mssql', ['@z']],
    ['bracketed names', 'SELECT [:x] FROM t WHERE a = @y', 'mssql', ['@y']],
    ['MySQL backquotes and -- without a blank', 'SELECT `:a` -- :b\n, 1 --:c', 'mysql', [':c']],
    ['e-strings on PostgreSQL', "SELECT E'\\' :x', :y", 'postgres', [':y']],
    ['a marker glued to a word', 'SELECT a:b, 1:c', 'postgres', []],
    ['redis has none', 'GET :key', 'redis', []],
  ])('%s', (_name, sql, engine, expected) => {
    expect(labels(sql, engine)).toEqual(expected);
  });

  it('counts the uses and keeps positions', () => {
    expect(queryParams('SELECT :a, :b, :a', 'postgres')).toEqual([
      { name: 'a', label: ':a', positional: false, count: 2 },
      { name: 'b', label: ':b', positional: false, count: 1 },
    ]);
    expect(detectMarkers('SELECT :a', 'postgres').list).toEqual([{ start: 7, end: 9, name: 'a' }]);
  });

  it.each([
    ['a MySQL string with an escaped quote', "SELECT 'it\\'s' , :p", 'mysql', true],
    ['the same written with doubled quotes', "SELECT 'it''s' , :p", 'mysql', false],
    ['a PostgreSQL backslash before a quote', "SELECT 'a\\', :p", 'postgres', true],
    ['a PostgreSQL e-string reads one way', "SELECT E'a\\'', :p", 'postgres', false],
  ])('%s: ambiguous %s', (_name, sql, engine, ambiguous) => {
    const detected = detectMarkers(sql, engine);
    expect(detected.ambiguous).toBe(ambiguous);
  });

  it('still sends the first reading when ambiguous', () => {
    const resolved = resolveForRun("SELECT 'it\\'s', :p", 'mysql', { p: { type: 'int', value: '1' } });
    expect(resolved.ambiguous).toBe(true);
    expect(resolved.params).toEqual([{ name: ':p', type: 'int', value: '1' }]);
  });
});

describe('resolving values', () => {
  it.each([
    ['SELECT :id, $2, ?', 'postgres', [':id', '$2']],
    ['SELECT @id, :other', 'mssql', ['@id', '@other']],
    ['SELECT ?, :x', 'sqlite', ['?1', ':x']],
  ])('%s on %s is sent as %j', (sql, engine, names) => {
    const values = {
      id: { type: 'int', value: '1' },
      other: { type: 'int', value: '1' },
      x: { type: 'int', value: '1' },
    };
    const positional = { $2: { type: 'int', value: '1' }, '?1': { type: 'int', value: '1' } };
    expect(resolveForRun(sql, engine, { ...values, ...positional }).params.map((param) => param.name)).toEqual(names);
  });

  it.each([
    ['string', 'text'],
    ['VARCHAR', 'text'],
    ['bigint', 'int'],
    ['decimal', 'float'],
    ['boolean', 'bool'],
    ['datetime', 'timestamp'],
    ['json', 'json'],
    ['blob', 'auto'],
    [undefined, 'auto'],
  ])('header type %s → %s', (type, expected) => {
    expect(normalizeParamType(type)).toBe(expected);
  });

  it('takes the typed value over the header default, which fills until then', () => {
    const header = [{ name: 'Since', type: 'date', default: '2024-01-01' }];
    expect(resolveParam(':since', {}, header)).toEqual({ type: 'date', value: '2024-01-01' });
    expect(resolveParam('since', { since: { type: 'text', value: 'x' } }, header)).toEqual({
      type: 'text',
      value: 'x',
    });
  });

  type Expected = { params?: unknown[]; missing?: string[] };
  it.each<[string, string, string, Expected]>([
    ['text with an empty value is an empty string', 'text', '', { params: [{ name: ':a', type: 'text', value: '' }] }],
    ['auto with an empty value is missing', 'auto', '', { missing: [':a'] }],
    ['null is sent as null whatever was typed', 'null', 'x', { params: [{ name: ':a', type: 'null', value: null }] }],
    ['a typed value', 'int', '42', { params: [{ name: ':a', type: 'int', value: '42' }] }],
  ])('%s', (_name, type, value, expected) => {
    const resolved = resolveForRun('SELECT :a', 'postgres', { a: { type, value } });
    expect(resolved.params).toEqual(expected.params ?? []);
    expect(resolved.missing).toEqual(expected.missing ?? []);
  });
});

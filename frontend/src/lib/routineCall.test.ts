import { describe, expect, it } from 'vitest';
import { argumentField, buildRoutineCall, callArguments, routineParams } from './routineCall';
import type { RoutineParam, RoutineSignature } from './routineCall';

function param(name: string | null, dataType: string, mode = 'IN', hasDefault = false): RoutineParam {
  return { name, dataType, mode, hasDefault };
}

function signature(params: RoutineParam[], returnsRows = false, returns: string | null = null): RoutineSignature {
  return { params, returns, returnsRows };
}

describe('buildRoutineCall', () => {
  it.each([
    [
      'postgres function',
      'postgres',
      { schema: 'public', name: 'add', kind: 'function' },
      signature([param('a', 'integer'), param('b', 'integer')], false, 'integer'),
      ['SELECT "public"."add"(CAST(:a AS integer), CAST(:b AS integer)) AS result'],
    ],
    [
      'postgres table function skips TABLE columns and OUT parameters',
      'postgres',
      { schema: 'sales', name: 'pairs', kind: 'function' },
      signature([param('n', 'integer'), param('x', 'integer', 'OUT'), param('i', 'integer', 'TABLE')], true),
      ['SELECT * FROM "sales"."pairs"(CAST(:n AS integer))'],
    ],
    [
      'postgres variadic, unnamed and non-plain types',
      'postgres',
      { schema: null, name: 'odd"name', kind: 'function' },
      signature([param(null, 'character varying(20)'), param('my arg', 'text'), param('rest', 'text[]', 'VARIADIC')]),
      ['SELECT "public"."odd""name"(:p1, CAST(:p2 AS text), VARIADIC CAST(:rest AS text[])) AS result'],
    ],
    [
      'postgres procedure passes OUT as a typed NULL',
      'postgres',
      { schema: 'public', name: 'bump', kind: 'procedure' },
      signature([param('a', 'integer'), param('b', 'integer', 'INOUT'), param('c', 'integer', 'OUT')]),
      ['CALL "public"."bump"(CAST(:a AS integer), CAST(:b AS integer), NULL::integer)'],
    ],
    [
      'mysql procedure moves INOUT through session variables',
      'mysql',
      { schema: 'shop', name: 'bump', kind: 'procedure' },
      signature([param('a', 'int'), param('b', 'int', 'INOUT'), param('c', 'int', 'OUT')]),
      ['SELECT :b INTO @b', 'CALL `shop`.`bump`(:a, @b, @c)', 'SELECT @b AS `b`, @c AS `c`'],
    ],
    [
      'mysql procedure without outputs is one CALL',
      'mysql',
      { schema: null, name: 'p', kind: 'procedure' },
      signature([]),
      ['CALL `p`()'],
    ],
    [
      'mysql function',
      'mysql',
      { schema: 'shop', name: 'echo', kind: 'function' },
      signature([param('t', 'text')], false, 'text'),
      ['SELECT `shop`.`echo`(:t) AS result'],
    ],
    [
      'sql server procedure with an output',
      'mssql',
      { schema: 'dbo', name: 'total', kind: 'procedure' },
      signature([param('@id', 'int'), param('@sum', 'decimal(10,2)', 'OUT')]),
      ['DECLARE @out2 decimal(10,2);\nEXEC [dbo].[total] :p1, @out2 OUTPUT;\nSELECT @out2 AS [@sum];'],
    ],
    [
      'sql server table-valued function',
      'mssql',
      { schema: 'dbo', name: 'rows]', kind: 'function' },
      signature([param('@n', 'int')], true, 'TABLE'),
      ['SELECT * FROM [dbo].[rows]]](CAST(:p1 AS int))'],
    ],
  ])('%s', (_label, engine, target, routine, statements) => {
    expect(buildRoutineCall(engine, target, routine)).toEqual({ statements, refusal: null });
  });

  it('refuses a MySQL procedure that would need five statements, and SQLite', () => {
    const three = signature(['a', 'b', 'c'].map((name) => param(name, 'int', 'INOUT')));
    const call = buildRoutineCall('mysql', { name: 'p', kind: 'procedure' }, three);
    expect(call.statements).toHaveLength(5);
    expect(call.refusal).not.toBeNull();
    expect(buildRoutineCall('sqlite', { name: 'f', kind: 'function' }, signature([])).refusal).not.toBeNull();
  });
});

describe('routineParams', () => {
  it('binds every input by its placeholder as text or NULL, never outputs', () => {
    const list = callArguments(
      signature([
        param('a', 'integer'),
        param(null, 'text'),
        param('c', 'integer', 'OUT'),
        param('d', 'text', 'INOUT'),
      ]),
    );
    const hostile = "'); DROP TABLE x; --";
    expect(
      routineParams('postgres', list, {
        a: { text: '7', isNull: false },
        p2: { text: hostile, isNull: false },
        d: { text: '', isNull: true },
      }),
    ).toEqual([
      { name: ':a', type: 'text', value: '7' },
      { name: ':p2', type: 'text', value: hostile },
      { name: ':d', type: 'null', value: null },
    ]);
    expect(routineParams('mssql', list, {}).map((entry) => entry.name)).toEqual(['@a', '@p2', '@d']);
  });
});

describe('argumentField', () => {
  it.each([
    ['integer', 'number'],
    ['bigint', 'number'],
    ['numeric', 'number'],
    ['decimal(10,2)', 'number'],
    ['double precision', 'number'],
    ['boolean', 'boolean'],
    ['bit', 'boolean'],
    ['interval', 'text'],
    ['text[]', 'text'],
    ['integration_kind', 'text'],
  ])('%s gets a %s field', (type, field) => {
    expect(argumentField(type)).toBe(field);
  });
});

import { describe, expect, it } from 'vitest';
import { buildRoutineCall, guessValueType } from './routineCall';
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
      'postgres function with an OUT parameter returning no rows',
      'postgres',
      { schema: 'public', name: 'f', kind: 'function' },
      signature([param('a', 'integer'), param('b', 'text', 'OUT')]),
      ['SELECT "public"."f"(CAST(:a AS integer)) AS result'],
      ['a'],
      ['b'],
    ],
    [
      'postgres table function leaves TABLE columns out',
      'postgres',
      { schema: 'sales', name: 'pairs', kind: 'function' },
      signature([param('n', 'integer'), param('i', 'integer', 'TABLE'), param(null, 'text')], true),
      ['SELECT * FROM "sales"."pairs"(CAST(:n AS integer), CAST(:p2 AS text))'],
      ['n', 'p2'],
      [],
    ],
    [
      'postgres casts safe types only, VARIADIC, quoted name without schema',
      'postgres',
      { schema: null, name: 'odd"name', kind: 'function' },
      signature([
        param('len', 'character varying(20)'),
        param('my arg', 'numeric(10, 2)[]'),
        param('odd', 'varchar(n)'),
        param('rest', 'text[]', 'VARIADIC'),
      ]),
      [
        'SELECT "odd""name"(CAST(:len AS character varying(20)), CAST(:p2 AS numeric(10, 2)[]), :odd, ' +
          'VARIADIC CAST(:rest AS text[])) AS result',
      ],
      ['len', 'p2', 'odd', 'rest'],
      [],
    ],
    [
      'postgres procedure passes OUT as a typed NULL, an unsafe type as a bare NULL',
      'postgres',
      { schema: 'public', name: 'bump', kind: 'procedure' },
      signature([
        param('a', 'integer'),
        param('b', 'integer', 'INOUT'),
        param('c', 'integer', 'OUT'),
        param(null, 'my(type', 'OUT'),
      ]),
      ['CALL "public"."bump"(CAST(:a AS integer), CAST(:b AS integer), NULL::integer, NULL)'],
      ['a', 'b'],
      ['b', 'c', '$4'],
    ],
    [
      'mysql procedure with INOUT without schema',
      'mysql',
      { schema: null, name: 'p', kind: 'procedure' },
      signature([param('x', 'INT', 'INOUT')]),
      ['SELECT :x INTO @x', 'CALL `p`(@x)', 'SELECT @x AS `x`'],
      ['x'],
      ['x'],
    ],
    [
      'mysql procedure with IN, OUT and an unnamed OUT',
      'mysql',
      { schema: 'shop', name: 'bump', kind: 'procedure' },
      signature([param('a', 'int'), param('c', 'int', 'OUT'), param(null, 'int', 'OUT')]),
      ['CALL `shop`.`bump`(:a, @c, @p3)', 'SELECT @c AS `c`, @p3 AS `p3`'],
      ['a'],
      ['c', '$3'],
    ],
    [
      'mysql function',
      'mysql',
      { schema: 'shop', name: 'echo', kind: 'function' },
      signature([param('t', 'text')], false, 'text'),
      ['SELECT `shop`.`echo`(:t) AS result'],
      ['t'],
      [],
    ],
    [
      'sql server procedure without parameters',
      'mssql',
      { schema: 'dbo', name: 'p', kind: 'procedure' },
      signature([]),
      ['EXEC [dbo].[p];'],
      [],
      [],
    ],
    [
      'sql server procedure with OUTPUT and INOUT variables',
      'mssql',
      { schema: 'dbo', name: 'total', kind: 'procedure' },
      signature([param('@id', 'int'), param('@sum', 'decimal(10,2)', 'OUT'), param(null, 'int', 'INOUT')]),
      [
        'DECLARE @sum decimal(10,2);\nDECLARE @p3 int;\nSET @p3 = :p3;\n' +
          'EXEC [dbo].[total] :id, @sum OUTPUT, @p3 OUTPUT;\nSELECT @sum AS [@sum], @p3 AS [@p3];',
      ],
      ['id', 'p3'],
      ['@sum', '$3'],
    ],
  ])('%s', (_label, engine, target, routine, statements, inputs, outputs) => {
    const call = buildRoutineCall(engine, target, routine);
    expect(call.statements).toEqual(statements);
    expect(call.inputs.map((input) => input.name)).toEqual(inputs);
    expect(call.outputs).toEqual(outputs);
    expect(call.refusal).toBeNull();
  });

  it('shows every statement ended on its own line, SQL Server its one batch as it is', () => {
    const inout = signature([param('x', 'INT', 'INOUT')]);
    expect(buildRoutineCall('mysql', { name: 'p', kind: 'procedure' }, inout).sql).toBe(
      'SELECT :x INTO @x;\nCALL `p`(@x);\nSELECT @x AS `x`;',
    );
    expect(buildRoutineCall('mssql', { schema: 'dbo', name: 'p', kind: 'procedure' }, signature([])).sql).toBe(
      'EXEC [dbo].[p];',
    );
  });

  it('labels an input by its name, else its bind name, and keeps its default flag', () => {
    const call = buildRoutineCall(
      'postgres',
      { name: 'f', kind: 'function' },
      signature([param('@who', 'text', 'IN', true), param(null, 'int[]')]),
    );
    expect(call.inputs).toEqual([
      { name: 'who', label: '@who', dataType: 'text', type: 'text', hasDefault: true },
      { name: 'p2', label: 'p2', dataType: 'int[]', type: 'text', hasDefault: false },
    ]);
  });

  it('refuses engines without routines and calls the back end cannot run', () => {
    expect(buildRoutineCall('sqlite', { name: 'f', kind: 'function' }, signature([])).refusal).toBe(
      'this engine has no stored routines',
    );
    const three = signature([param('a', 'int', 'INOUT'), param('b', 'int', 'INOUT'), param('c', 'int', 'INOUT')]);
    expect(buildRoutineCall('mysql', { name: 'p', kind: 'procedure' }, three).refusal).toMatch(/more than two INOUT/);
  });
});

describe('guessValueType', () => {
  it.each([
    ['integer[]', 'text'],
    ['_int4', 'text'],
    ['integer', 'int'],
    ['BIGINT', 'int'],
    ['int(11)', 'int'],
    ['bigserial', 'int'],
    ['tinyint(1)', 'bool'],
    ['tinyint(4)', 'int'],
    ['numeric(10,2)', 'float'],
    ['double precision', 'float'],
    ['smallmoney', 'float'],
    ['boolean', 'bool'],
    ['bit', 'bool'],
    [' date ', 'date'],
    ['daterange', 'text'],
    ['timestamp with time zone', 'timestamp'],
    ['datetime2', 'timestamp'],
    ['jsonb', 'json'],
    ['character varying', 'text'],
    ['interval', 'text'],
  ])('%s is %s', (dataType, type) => {
    expect(guessValueType(dataType)).toBe(type);
  });
});

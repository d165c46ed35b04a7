import { describe, expect, it } from 'vitest';
import {
  applyErrorPlace,
  codeObjectActions,
  lineageRowState,
  objectKey,
  objectKindLine,
  objectTitle,
} from './codeObjects';
import { objectDisplayName } from './schemaTree';

describe('codeObjectActions', () => {
  it.each([
    ['postgres', 'function', { edit: true, execute: true, drop: true, dependencies: true }],
    ['postgres', 'materializedView', { edit: true, execute: false, drop: true, dependencies: true }],
    ['postgres', 'sequence', { edit: false, execute: false, drop: true, dependencies: false }],
    ['mysql', 'event', { edit: true, execute: false, drop: true, dependencies: true }],
    ['mysql', 'type', { edit: false, execute: false, drop: true, dependencies: true }],
    ['mssql', 'procedure', { edit: true, execute: true, drop: true, dependencies: true }],
    ['mssql', 'synonym', { edit: false, execute: false, drop: true, dependencies: false }],
    ['sqlite', 'trigger', { edit: true, execute: false, drop: true, dependencies: true }],
    ['sqlite', 'function', { edit: false, execute: false, drop: true, dependencies: true }],
    ['postgres', 'table', { edit: false, execute: false, drop: false, dependencies: true }],
    ['redis', 'view', { edit: false, execute: false, drop: true, dependencies: false }],
  ])('%s %s', (engine, kind, expected) => {
    expect(codeObjectActions(engine, kind)).toEqual(expected);
  });
});

describe('object names', () => {
  it.each([
    [{ kind: 'function', schema: 'public', name: 'f', signature: 'a integer' }, 'f(a integer)', 'function'],
    [{ kind: 'view', schema: 'sales', name: 'v', signature: null }, 'sales.v', 'view'],
    [{ kind: 'trigger', schema: 'dbo', name: 't', signature: 'orders' }, 't', 'trigger on orders'],
    [{ kind: 'type', schema: null, name: 'mood', signature: "enum ('a')" }, 'mood', "type · enum ('a')"],
    [{ kind: 'materializedView', name: 'm' }, 'm', 'materialized view'],
  ])('%o', (object, title, kindLine) => {
    expect([objectTitle(object), objectKindLine(object)]).toEqual([title, kindLine]);
  });

  it('names the schema unless it is the default one', () => {
    expect(objectDisplayName({ schema: 'public', name: 'x' })).toBe('x');
    expect(objectDisplayName({ schema: 'app', name: 'x' })).toBe('app.x');
  });
});

describe('applyErrorPlace', () => {
  const rolledBack = ' Nothing was changed (the transaction was rolled back).';
  const twoStatements = 'DROP VIEW v;\nCREATE VIEW v AS\n  SELEC 1;';
  it.each([
    [
      'PostgreSQL position in the second statement',
      twoStatements,
      'postgres',
      { message: `Statement 2 of 2 failed: syntax error at or near "SELEC"${rolledBack}`, db: { position: 20 } },
      { offset: twoStatements.indexOf('SELEC'), line: 3, column: 3 },
    ],
    [
      'MySQL "near … at line" of the statement',
      'CREATE VIEW v AS\nSELEC 1',
      'mysql',
      {
        message:
          "Statement 1 of 1 failed: You have an error in your SQL syntax; check the manual near 'SELEC 1' at line 2 The previous definition was restored.",
        db: { number: 1064 },
      },
      { offset: 17, line: 2, column: 1 },
    ],
    [
      'no position from the server',
      'CREATE VIEW v AS SELECT 1',
      'sqlite',
      { message: 'Statement 1 of 1 failed: no such table: x', db: null },
      null,
    ],
    [
      'the text split differently than the server counted',
      'CREATE VIEW v AS SELECT 1',
      'postgres',
      { message: 'Statement 2 of 2 failed: boom', db: { position: 1 } },
      null,
    ],
    ['a refusal before anything ran', 'SELECT 1', 'postgres', { message: 'There is nothing to apply.' }, null],
  ])('%s', (_name, text, engine, error, expected) => {
    expect(applyErrorPlace(text, engine, error)).toEqual(expected);
  });
});

describe('dependency rows', () => {
  const fn = { kind: 'function', schema: 'public', name: 'f', signature: 'integer' };
  it.each([
    [[], 0, 'open'],
    [['view:public.v()'], 5, 'open'],
    [['view:public.v()'], 6, 'deep'],
    [['view:public.v()', 'function:public.f(integer)'], 1, 'cycle'],
    [['function:public.f(integer)'], 7, 'cycle'],
  ])('path %o at depth %i is %s', (path, depth, state) => {
    expect(lineageRowState(fn, path, depth)).toBe(state);
  });

  it('keys an object by kind, schema, name and signature, absent parts empty', () => {
    expect(objectKey({ kind: 'trigger', name: 't', schema: null, signature: null })).toBe('trigger:.t()');
  });
});

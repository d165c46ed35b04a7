import { describe, expect, it } from 'vitest';
import { errorCodeLabel, errorLocation, errorNotes, errorSpan, statementPlace } from './errorLocation';

describe('errorLocation', () => {
  const sql = 'SELECT a,\n  b FROM t\nWHERE x = 1';
  it.each([
    ['a position, counted in characters', { position: 13 }, '', { line: 2, column: 3, offset: 12 }],
    ['a position past the text', { position: sql.length + 2 }, '', null],
    ['a line', { line: 3 }, '', { line: 3, column: 1, offset: 21 }],
    [
      "MySQL's near text",
      { number: 1064 },
      "You have an error in your SQL syntax; check the manual near 'FROM t' at line 2",
      { line: 2, column: 5, offset: 14 },
    ],
    [
      "MySQL's near text at the end of a line",
      { number: 1064 },
      "syntax error near '' at line 1",
      { line: 1, column: 10, offset: 9 },
    ],
    ['nothing to go by', {}, 'oops', null],
  ])('%s', (_name, db, message, expected) => {
    expect(errorLocation(db, sql, message)).toEqual(expected);
  });

  it('counts characters beyond the basic plane as one', () => {
    expect(errorLocation({ position: 12 }, "SELECT '😀' x", '')?.offset).toBe(12);
  });
});

describe('errorCodeLabel', () => {
  it.each([
    ['postgres', { code: '42P01' }, 'SQLSTATE 42P01'],
    ['sqlite', { code: 'SQLITE_ERROR' }, 'SQLite error SQLITE_ERROR'],
    ['mysql', { number: 1064, code: '42000' }, 'Error 1064 (SQLSTATE 42000)'],
    ['mysql', { number: 1146 }, 'Error 1146'],
    ['mssql', { number: 208, class: 16, state: '1' }, 'Msg 208, Level 16, State 1'],
    ['mssql', { code: 'x' }, null],
    ['postgres', {}, null],
  ])('%s %j → %s', (engine, db, expected) => {
    expect(errorCodeLabel(db, engine)).toBe(expected);
  });

  it('lists the detail, hint and context', () => {
    expect(errorNotes({ detail: 'd', context: 'c' })).toEqual([
      { label: 'DETAIL', text: 'd' },
      { label: 'CONTEXT', text: 'c' },
    ]);
  });
});

describe('underline and place', () => {
  it.each([
    ['an identifier', 'SELECT foo.bar FROM t', 7, { from: 7, to: 14 }],
    ['one character', 'SELECT (1', 7, { from: 7, to: 8 }],
    ['the end of the text', 'SELECT 1 +', 10, { from: 9, to: 10 }],
  ])('%s', (_name, text, offset, expected) => {
    expect(errorSpan(text, offset)).toEqual(expected);
  });

  it('finds the statement at its offset, else its first occurrence', () => {
    expect(statementPlace('SELECT 1; SELECT 1', 'SELECT 1', 10)).toBe(10);
    expect(statementPlace('-- moved\nSELECT 1', 'SELECT 1', 0)).toBe(9);
    expect(statementPlace('SELECT 2', 'SELECT 1', 0)).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import { splitOptionsFor, splitStatements, statementAtCursor } from './statements';

const texts = (sql: string, engine: string) => splitStatements(sql, splitOptionsFor(engine)).map((piece) => piece.text);

describe('splitStatements', () => {
  it.each([
    ['two statements', 'postgres', 'SELECT 1; SELECT 2', ['SELECT 1', 'SELECT 2']],
    ['blank and comment-only pieces dropped', 'postgres', ';; -- note\n;SELECT 1;', ['SELECT 1']],
    [
      '";" inside strings and comments',
      'postgres',
      "SELECT ';' -- ;\n, 2 /* ; */; SELECT 3",
      ["SELECT ';' -- ;\n, 2 /* ; */", 'SELECT 3'],
    ],
    ['a quoted name holding ";"', 'postgres', 'SELECT "a;b" FROM t; SELECT 2', ['SELECT "a;b" FROM t', 'SELECT 2']],
    [
      'a dollar-quoted function body',
      'postgres',
      'CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END $body$ LANGUAGE plpgsql; SELECT f()',
      ['CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END $body$ LANGUAGE plpgsql', 'SELECT f()'],
    ],
    ['$$ body', 'postgres', 'DO $$ BEGIN PERFORM 1; END $$; SELECT 2', ['DO $$ BEGIN PERFORM 1; END $$', 'SELECT 2']],
    [
      'a MySQL procedure body with END IF',
      'mysql',
      'CREATE PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END IF; SELECT 2; END; SELECT 3',
      ['CREATE PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END IF; SELECT 2; END', 'SELECT 3'],
    ],
    [
      'CASE … END CASE inside a body',
      'mysql',
      'CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN SELECT 1; END CASE; SELECT 2; END; SELECT 3',
      ['CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN SELECT 1; END CASE; SELECT 2; END', 'SELECT 3'],
    ],
    [
      'DELIMITER lines belong to no statement',
      'mysql',
      'DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\nSELECT 2;',
      ['CREATE PROCEDURE p() BEGIN SELECT 1; END', 'SELECT 2'],
    ],
    [
      'MySQL # comments and backslash escapes',
      'mysql',
      "SELECT 'a\\';b' # ;\n; SELECT 2",
      ["SELECT 'a\\';b' # ;", 'SELECT 2'],
    ],
    [
      'a SQLite trigger body',
      'sqlite',
      'CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END; SELECT 1',
      ['CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END', 'SELECT 1'],
    ],
    [
      'BEGIN alone is a statement',
      'postgres',
      'BEGIN; UPDATE t SET a = 1; COMMIT',
      ['BEGIN', 'UPDATE t SET a = 1', 'COMMIT'],
    ],
    [
      'SQL Server batches at GO lines; ";" does not split',
      'mssql',
      'SELECT 1; SELECT 2\ngo\nSELECT 3\n  GO 2  \nSELECT 4',
      ['SELECT 1; SELECT 2', 'SELECT 3', 'SELECT 4'],
    ],
    ['GO inside a word is no separator', 'mssql', 'SELECT going FROM t\nGOTO x', ['SELECT going FROM t\nGOTO x']],
  ])('%s', (_name, engine, sql, expected) => {
    expect(texts(sql, engine)).toEqual(expected);
  });

  it('gives the offsets of the first and last non-blank character', () => {
    const sql = '  SELECT 1 ;\n\n SELECT 2  ';
    expect(splitStatements(sql, splitOptionsFor('postgres'))).toEqual([
      { from: 2, to: 10, text: 'SELECT 1' },
      { from: 15, to: 23, text: 'SELECT 2' },
    ]);
  });
});

describe('statementAtCursor', () => {
  const sql = 'SELECT 1; SELECT 2';
  it.each([
    ['inside the second statement', 12, 'SELECT 2'],
    ['right after the first statement', 8, 'SELECT 1'],
    ['after the end of the text', sql.length + 5, 'SELECT 2'],
    ['at the start', 0, 'SELECT 1'],
  ])('%s', (_name, cursor, expected) => {
    expect(statementAtCursor(sql, cursor, splitOptionsFor('postgres'))?.text).toBe(expected);
  });

  it('answers null for a text without statements', () => {
    expect(statementAtCursor('  -- nothing\n', 3, splitOptionsFor('postgres'))).toBeNull();
  });
});

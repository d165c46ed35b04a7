import { describe, expect, it } from 'vitest';
import { costGuardApplies, costVerdict, isUnboundedRead, rowEstimate } from './costGuard';
import { dangerWarnings, splitMssqlKeywords, type DangerMode } from './dangers';
import { changesSchema, transactionEffect } from './effects';

const kAllOn = { warnNoWhere: true, warnDropTruncate: true, warnProductionWrites: true };

describe('dangerWarnings', () => {
  type Case = [string, string, DangerMode, boolean, string | null, boolean?];
  it.each<Case>([
    ['a plain SELECT', 'SELECT * FROM t', 'other', false, null],
    ['DELETE without WHERE', 'DELETE FROM t', 'other', false, 'No WHERE clause'],
    ['DELETE with WHERE', 'DELETE FROM t WHERE id IN (SELECT id FROM u)', 'other', false, null],
    [
      'WHERE only inside parentheses',
      'UPDATE t SET a = (SELECT b FROM u WHERE c = 1)',
      'other',
      false,
      'No WHERE clause',
    ],
    ['WHERE inside a string', "UPDATE t SET a = 'where'", 'other', false, 'No WHERE clause'],
    ['WHERE inside a comment', 'DELETE FROM t -- where id = 1', 'other', false, 'No WHERE clause'],
    ['a DELETE inside a string', "SELECT 'DELETE FROM t; DROP TABLE u'", 'other', false, null],
    ['a DROP inside a dollar quote', 'SELECT $$; DROP TABLE u; $$', 'other', false, null],
    ['a DELETE in a CTE', 'WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x', 'other', false, 'No WHERE clause'],
    ['EXPLAIN ANALYZE runs the DELETE', 'EXPLAIN ANALYZE DELETE FROM t', 'other', false, 'No WHERE clause'],
    ['EXPLAIN (ANALYZE) too', 'EXPLAIN (ANALYZE, BUFFERS) DELETE FROM t', 'other', false, 'No WHERE clause'],
    ['plain EXPLAIN does not run it', 'EXPLAIN DELETE FROM t', 'other', false, null],
    ['DROP TABLE', 'DROP TABLE t', 'other', false, 'DROP / TRUNCATE / RENAME', true],
    ['ALTER … DROP COLUMN', 'ALTER TABLE t DROP COLUMN a', 'other', false, 'DROP / TRUNCATE / RENAME', true],
    ['ALTER … ADD', 'ALTER TABLE t ADD COLUMN a int', 'other', false, null],
    ['TRUNCATE after a comment', '/* clean */ TRUNCATE t', 'other', false, 'DROP / TRUNCATE / RENAME', true],
    ['INSERT on production', 'INSERT INTO t VALUES (1)', 'other', true, 'Write on PRODUCTION', true],
    ['INSERT elsewhere', 'INSERT INTO t VALUES (1)', 'other', false, null],
    ['SELECT on production', 'SELECT 1', 'other', true, null],
    ['a MySQL executable comment holds code', '/*!40101 DELETE FROM t */', 'mysql', false, 'No WHERE clause'],
    ['a MySQL # comment', 'DELETE FROM t # WHERE id = 1', 'mysql', false, 'No WHERE clause'],
    ['a MySQL escaped quote', "UPDATE t SET a = 'it\\'s; where' ", 'mysql', false, 'No WHERE clause'],
    ['a routine definition is kept whole', 'CREATE PROCEDURE p() BEGIN DELETE FROM t; END', 'mysql', false, null],
    [
      'SQL Server: two statements without ";"',
      'UPDATE t SET a = 1 WHERE id = 2 DELETE FROM u',
      'mssql',
      false,
      'No WHERE clause',
    ],
    ['SQL Server: INSERT … EXEC stays one', 'INSERT INTO t EXEC p', 'mssql', false, null],
    ['several rules', 'DELETE FROM t; DROP TABLE u', 'other', false, 'Review dangerous statements', true],
  ])('%s', (_name, sql, mode, production, title, severe = false) => {
    const warning = dangerWarnings([sql], kAllOn, production, mode);
    expect(warning?.title ?? null).toBe(title);
    if (warning) expect(warning.severe).toBe(severe);
  });

  it('is switched off rule by rule', () => {
    const statements = ['DELETE FROM t', 'DROP TABLE u'];
    const rails = { warnNoWhere: false, warnDropTruncate: false, warnProductionWrites: false };
    expect(dangerWarnings(statements, rails, true, 'other')).toBeNull();
    expect(dangerWarnings(statements, { ...rails, warnDropTruncate: true }, false, 'other')?.title).toBe(
      'DROP / TRUNCATE / RENAME',
    );
  });

  it('lists the offenders, collapsed and cut, and counts the rest', () => {
    const long = `DELETE FROM t   ${'x'.repeat(200)}`;
    const statements = [long, ...Array.from({ length: 30 }, (_, index) => `DELETE FROM t${index}`)];
    const message = dangerWarnings(statements, kAllOn, false, 'other')?.message ?? '';
    const lines = message.split('\n');
    expect(lines[0]).toBe('No WHERE clause — affects EVERY row:');
    expect(lines[1]).toBe(`  ${`DELETE FROM t ${'x'.repeat(200)}`.slice(0, 160)}…;`);
    expect(lines).toHaveLength(32);
    expect(lines[30]).toBe('  DELETE FROM t28');
    expect(lines[31]).toBe('  … and 1 more');
  });
});

describe('splitMssqlKeywords', () => {
  it.each([
    ['UPDATE t SET a = 1 DELETE FROM u', ['UPDATE t SET a = 1', 'DELETE FROM u']],
    ['INSERT INTO t EXEC p', ['INSERT INTO t EXEC p']],
    [
      'MERGE t USING u ON 1 = 1 WHEN MATCHED THEN UPDATE SET a = 1',
      ['MERGE t USING u ON 1 = 1 WHEN MATCHED THEN UPDATE SET a = 1'],
    ],
    ['SELECT [delete], @update FROM t', ['SELECT [delete], @update FROM t']],
  ])('%s', (sql, expected) => {
    expect(splitMssqlKeywords(sql)).toEqual(expected);
  });
});

describe('cost guard', () => {
  it.each([
    ['SELECT * FROM t', 'postgres', true],
    ['SELECT * FROM t LIMIT 10', 'postgres', false],
    ['SELECT * FROM t LIMIT 10 OFFSET 20', 'postgres', false],
    ['SELECT * FROM t LIMIT $1', 'postgres', false],
    ['SELECT * FROM t LIMIT 5, 10', 'mysql', false],
    ['SELECT * FROM t FETCH FIRST 5 ROWS ONLY', 'postgres', false],
    ['SELECT * FROM t -- LIMIT 10', 'postgres', true],
    ["SELECT * FROM t WHERE a = 'LIMIT 10'", 'postgres', true],
    ['SELECT TOP (5) * FROM t', 'mssql', false],
    ['SELECT TOP (5) * FROM t', 'postgres', true],
    ['WITH x AS (SELECT 1) SELECT * FROM x', 'postgres', true],
    ['WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x', 'postgres', false],
    ['SELECT * INTO copy FROM t', 'mssql', false],
    ["SELECT * INTO OUTFILE '/tmp/x' FROM t", 'mysql', true],
    ['UPDATE t SET a = 1', 'postgres', false],
    ['(SELECT * FROM t);', 'postgres', true],
  ])('%s on %s is unbounded: %s', (sql, engine, expected) => {
    expect(isUnboundedRead(sql, engine)).toBe(expected);
  });

  it('applies only to production server connections', () => {
    expect(costGuardApplies(true, true, 'postgres')).toBe(true);
    expect(costGuardApplies(undefined, true, 'mysql')).toBe(true);
    expect(costGuardApplies(false, true, 'postgres')).toBe(false);
    expect(costGuardApplies(true, false, 'postgres')).toBe(false);
    expect(costGuardApplies(true, true, 'sqlite')).toBe(false);
  });

  it('reads the estimate from a PostgreSQL plan or a classic MySQL EXPLAIN', () => {
    const pg = {
      columns: [{ name: 'QUERY PLAN' }],
      rows: [[[{ Plan: { 'Node Type': 'Seq Scan', 'Plan Rows': 5000 } }]]],
    };
    expect(rowEstimate(pg)).toBe(5000);
    const mysql = {
      columns: [{ name: 'id' }, { name: 'rows' }, { name: 'filtered' }],
      rows: [
        [1, 1000, 10],
        [1, 50, 100],
        [1, 1, 1],
      ],
    };
    expect(rowEstimate(mysql)).toBe(100 * 50 * 1);
    expect(rowEstimate({ columns: [{ name: 'rows' }], rows: [[null]] })).toBeNull();
    expect(rowEstimate({ columns: [{ name: 'rows' }], rows: [] })).toBeNull();
  });

  it('asks above the threshold and when there is no estimate', () => {
    expect(costVerdict(1_000_000, 1_000_000).ask).toBe(false);
    const over = costVerdict(1_000_001, 1_000_000);
    expect(over.ask).toBe(true);
    expect(over.reason).toBe(
      `The planner estimates about ${(1_000_001).toLocaleString()} rows (the threshold is ${(1_000_000).toLocaleString()}).`,
    );
    expect(costVerdict(null, undefined, 'the estimate took too long').reason).toBe(
      "Pelmar couldn't estimate how many rows this returns (the estimate took too long).",
    );
  });
});

describe('transactionEffect', () => {
  it.each([
    ['BEGIN', 'other', 'begin'],
    ['begin transaction isolation level serializable', 'other', 'begin'],
    ['START TRANSACTION', 'mysql', 'begin'],
    ['COMMIT', 'other', 'end'],
    ['COMMIT AND CHAIN', 'other', null],
    ['ROLLBACK', 'other', 'end'],
    ['ROLLBACK TO SAVEPOINT s', 'other', null],
    ['ROLLBACK TRANSACTION sp1', 'other', null],
    ['END', 'other', 'end'],
    ['UPDATE t SET a = 1', 'other', null],
    ['CREATE TABLE t (a int)', 'mysql', 'end'],
    ['CREATE TABLE t (a int)', 'other', null],
    ['BEGIN; UPDATE t SET a = 1', 'other', 'begin'],
    ['BEGIN; UPDATE t SET a = 1; COMMIT', 'other', 'end'],
    ["SELECT 'begin'", 'other', null],
    ['DO $$ BEGIN PERFORM 1; END $$', 'other', null],
    ['BEGIN ATOMIC SELECT 1; END', 'other', null],
  ])('%s (%s) → %s', (sql, mode, expected) => {
    expect(transactionEffect(sql, mode)).toBe(expected);
  });
});

describe('changesSchema', () => {
  it.each([
    ['CREATE INDEX i ON t (a)', true],
    ['EXEC p', true],
    ['SELECT 1', false],
    ["SELECT 'drop table x'", false],
    ['SELECT * INTO copy FROM t', true],
    ['WITH x AS (SELECT 1) SELECT * FROM x', false],
    ['ALTER TABLE t ADD b int', true],
    ['EXPLAIN ANALYZE CREATE TABLE t AS SELECT 1', true],
  ])('%s → %s', (sql, expected) => {
    expect(changesSchema(sql, 'other')).toBe(expected);
  });
});

// DuckDB writes CSV, JSON and NDJSON files; Pelmar's readers (through the
// read_rows_test_tool) must give the rows that DuckDB reads back from them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

const tool = process.env.PELMAR_READ_ROWS_TOOL;

function pelmarRows(path, options) {
  const args = [path];
  if (options) args.push(JSON.stringify(options));
  return JSON.parse(execFileSync(tool, args, { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

// One comparable text per value: numbers and big integers alike, nested
// values with their keys sorted.
function canonical(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'object') {
    if (Array.isArray(value)) return `[${value.map((item) => JSON.stringify(canonical(item))).join(',')}]`;
    const keys = Object.keys(value).sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${JSON.stringify(canonical(value[key]))}`).join(',')}}`;
  }
  return String(value);
}

function pelmarCanonical(cell, duckValue) {
  if (typeof cell === 'string' && duckValue !== null && typeof duckValue === 'object') {
    return canonical(JSON.parse(cell));
  }
  return canonical(cell);
}

async function withDuck(body) {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-import-'));
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  try {
    await body(connection, folder);
  } finally {
    connection.closeSync();
    rmSync(folder, { recursive: true, force: true });
  }
}

async function duckRead(connection, sql) {
  const reader = await connection.runAndReadAll(sql);
  return { columns: reader.columnNames(), rows: reader.getRowsJson() };
}

function assertSameRows(pelmar, duck) {
  assert.equal(pelmar.error, undefined, pelmar.error);
  assert.deepEqual(pelmar.columns, duck.columns);
  assert.equal(pelmar.rows.length, duck.rows.length);
  duck.rows.forEach((row, index) => {
    const mine = pelmar.rows[index].map((cell, column) => pelmarCanonical(cell, row[column]));
    assert.deepEqual(mine, row.map(canonical), `row ${index + 1}`);
  });
}

const TABLE = `CREATE TABLE t AS SELECT * FROM (VALUES
  (1, 'plain', 'a', 2.5, true),
  (2, 'say "hi", then go', '', -0.125, false),
  (3, 'line1' || chr(10) || 'line2' || chr(13) || chr(10) || 'line3', NULL, NULL, NULL),
  (4, 'ünïcødé ✓ 日本 😀', 'x;y|z', 1e300, true),
  (5, '', 'NULL', 0.0, NULL),
  (9223372036854775807, ' padded ', '"', -1.5e-7, false)
) v(id, txt, other, num, flag)`;

test('CSV files written by DuckDB, plain and gzip, with several delimiters', async () => {
  await withDuck(async (connection, folder) => {
    await connection.run(TABLE);
    for (const [name, copy, options] of [
      ['comma.csv', "(HEADER, DELIMITER ',')", undefined],
      ['semicolon.csv', "(HEADER, DELIMITER ';')", { delimiter: ';' }],
      ['tab.tsv', "(HEADER, DELIMITER '\t')", { delimiter: 'tab' }],
      ['packed.csv.gz', "(HEADER, COMPRESSION gzip)", undefined],
    ]) {
      const path = join(folder, name);
      await connection.run(`COPY t TO '${path}' ${copy}`);
      const delimiter = options?.delimiter === 'tab' ? '\t' : (options?.delimiter ?? ',');
      const duck = await duckRead(
        connection,
        `SELECT * FROM read_csv('${path}', all_varchar = true, header = true, allow_quoted_nulls = false, delim = '${delimiter}')`,
      );
      assertSameRows(pelmarRows(path, options), duck);
    }
  });
});

test('JSON arrays and NDJSON written by DuckDB, nested values included', async () => {
  await withDuck(async (connection, folder) => {
    await connection.run(TABLE);
    await connection.run(
      `CREATE TABLE n AS SELECT id, txt, {'k': id % 1000, 'list': [1, 2, id % 1000]} AS nest, [txt, other] AS pair FROM t`,
    );
    for (const [name, copy] of [
      ['rows.json', '(FORMAT json, ARRAY true)'],
      ['rows.ndjson', '(FORMAT json)'],
      ['rows.ndjson.gz', '(FORMAT json, COMPRESSION gzip)'],
    ]) {
      for (const table of ['t', 'n']) {
        const path = join(folder, `${table}-${name}`);
        await connection.run(`COPY ${table} TO '${path}' ${copy}`);
        const duck = await duckRead(
          connection,
          `SELECT * FROM read_json('${path}', format = '${copy.includes('ARRAY') ? 'array' : 'newline_delimited'}')`,
        );
        assertSameRows(pelmarRows(path), duck);
      }
    }
  });
});

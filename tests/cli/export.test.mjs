// `pelmar export` against saved PostgreSQL, MariaDB and SQLite connections (passwords in the test keyring): each
// format by --format and by the file name, read back by DuckDB or exceljs and held against the engine's own client; SQL
// scripts loaded by the client of their dialect; the summary line; the refusals and their statuses.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mariadb, mustHaveServices, myConnection, pgConnection, psql, redisConnection, servicesUp, sqlite,
  sqliteConnection,
} from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const tag = `cli${process.pid}`;
const database = `pelmar_${tag}`;
const ids = { pg: `pg-${tag}`, my: `my-${tag}`, lite: `lite-${tag}`, redis: `redis-${tag}`, ro: `ro-${tag}` };
const readRows = new URL('../readback/read_rows.mjs', import.meta.url).pathname;
const readXlsx = new URL('../readback/read_xlsx.mjs', import.meta.url).pathname;

// DuckDB's reading of a file, every value as text.
function duckdb(file, format, ...extra) {
  return JSON.parse(execFileSync('node', [readRows, file, format, ...extra], { encoding: 'utf8' }));
}

// The engines' clients print a row per line, fields split by a tab, NULL as an empty field.
const clientRows = (text) => text.split('\n').filter((line) => line !== '').map((line) => line.split('\t'));
const nullsAsEmpty = (rows) => rows.map((row) => row.map((value) => value ?? ''));

const summary = /^Exported (\d[\d,]*) rows to (.+) in \d+\.\d s\n$/;

describe('pelmar export against the test servers', { skip }, () => {
  let dataDir;
  let outDir;
  let liteFile;
  const items = `CREATE TABLE items (id int PRIMARY KEY, name varchar(40), qty int);
    INSERT INTO items VALUES (1, 'one', 10), (2, 'two, "quoted"', NULL), (3, 'drei', 30)`;
  // mariadb's batch output escapes a backslash, a tab, a line break and a zero byte.
  const myField = (value) => (value === 'NULL' ? ''
    : value.replace(/\\([\\nt0])/g, (_, code) => ({ n: '\n', t: '\t', 0: '\0' })[code] ?? code));
  const engines = {
    pg: { select: (sql) => clientRows(psql(database, sql).replaceAll('|', '\t')), exec: (sql) => psql(database, sql) },
    my: { select: (sql) => clientRows(mariadb(database, sql)).map((row) => row.map(myField)),
      exec: (sql) => mariadb(database, sql) },
    lite: {
      select: (sql) => clientRows(execFileSync('sqlite3', ['-separator', '\t', liteFile, sql], { encoding: 'utf8' })),
      exec: (sql) => execFileSync('sqlite3', [liteFile], { input: sql }) },
  };
  // An apostrophe, a backslash, a double quote, a comma and a NULL, each written as the engine's literal.
  const quotes = (backslash) => `CREATE TABLE quotes (id int, name varchar(40), qty int);
    INSERT INTO quotes VALUES (1, 'it''s a${backslash}b', 10), (2, NULL, NULL), (3, 'two, "quoted"', 3)`;

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-data-'));
    outDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-out-'));
    liteFile = join(dataDir, 'lite.db');
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `${items}; CREATE SCHEMA sales; CREATE TABLE sales.orders (id int, total int);
      INSERT INTO sales.orders SELECT g, g * 2 FROM generate_series(1, 1234) g`);
    psql(database, quotes('\\'));
    psql(database, `CREATE FUNCTION run_program(marker text) RETURNS int LANGUAGE plpgsql AS $$
      BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'touch ' || marker); RETURN 1; END $$`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `${items}; ${quotes('\\\\')}`);
    sqlite(liteFile, `${items}; ${quotes('\\')}`);
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database));
    saved.add(myConnection(ids.my, database));
    saved.add(sqliteConnection(ids.lite, liteFile));
    saved.add(redisConnection(ids.redis));
    saved.add(pgConnection(ids.ro, database, { readOnly: true }));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(outDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  });

  const exportRun = (args, options = {}) => runPelmar(['export', ...args], { dataDir, ...options });

  test('each engine to each text format, by --format and by the file name; DuckDB reads what the client reads', async () => {
    const sql = 'SELECT id, name, qty FROM items WHERE id >= :low ORDER BY id';
    const targets = [
      { file: 'rows.csv', read: ['csv'] },
      { file: 'rows.csv.gz', read: ['csv'] },
      { file: 'rows.tsv', read: ['tsv'] },
      { file: 'rows.json', read: ['json'] },
      { file: 'rows.jsonl', read: ['ndjson'] },
      { file: 'rows.txt', format: 'ndjson', read: ['ndjson'] },
      { file: 'rows.out', format: 'csv', gzip: true, read: ['csv'], gunzip: true },
    ];
    for (const [engine, { select }] of Object.entries(engines)) {
      const expected = select('SELECT id, name, qty FROM items WHERE id >= 2 ORDER BY id');
      for (const target of targets) {
        const out = join(outDir, `${engine}-${target.file}`);
        const args = ['-c', ids[engine], '--sql', sql, '-p', 'low=2', '-o', out];
        if (target.format) args.push('--format', target.format);
        if (target.gzip) args.push('--gzip');
        const run = await exportRun(args);
        const label = `${engine} ${target.file}`;
        assert.equal(run.code, 0, `${label}: ${run.stderr}`);
        assert.match(run.stdout, summary, label);
        assert.equal(run.stdout.match(summary)[2], out, label);
        assert.equal(run.stdout.match(summary)[1], '2', label);
        let readable = out;
        if (target.gunzip) {
          readable = `${out}.csv.gz`;
          writeFileSync(readable, readFileSync(out));
        }
        const read = duckdb(readable, ...target.read);
        assert.deepEqual(read.columns, ['id', 'name', 'qty'], label);
        assert.deepEqual(nullsAsEmpty(read.rows), expected, label);
      }
    }
  });

  test('--csv-excel from each engine: a BOM, CRLF line ends and the rows the client reads', async () => {
    const cases = [
      { engine: 'pg', args: ['-t', 'sales.orders'], sql: 'SELECT id, total FROM sales.orders ORDER BY id',
        file: 'orders.csv', rows: '1,234' },
      { engine: 'my', args: ['--sql', 'SELECT id, name, qty FROM items ORDER BY id'], file: 'items.csv', rows: '3' },
      { engine: 'lite', args: ['--sql', 'SELECT id, name, qty FROM items ORDER BY id'], file: 'items.tsv', rows: '3' },
    ];
    for (const { engine, args, sql = args[1], file, rows } of cases) {
      const out = join(outDir, `excel-${engine}-${file}`);
      const run = await exportRun(['-c', ids[engine], ...args, '-o', out, '--csv-excel', '--quiet']);
      assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
      assert.equal(run.stderr, '', engine);
      assert.deepEqual(run.stdout.match(summary)?.slice(1), [rows, out], engine);
      const bytes = readFileSync(out);
      assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], engine);
      const lines = bytes.toString('utf8').split('\n');
      assert.ok(lines.slice(0, -1).every((line) => line.endsWith('\r')), engine);
      const read = duckdb(out, file.endsWith('.tsv') ? 'tsv' : 'csv');
      assert.deepEqual(nullsAsEmpty(read.rows), engines[engine].select(sql), engine);
    }
  });

  test('SQL scripts from each engine, loaded by the client of the dialect they name, hold the rows', async () => {
    const fromQuotes = (engine, dialect, sqlTable) => ({ engine, dialect, sqlTable, table: sqlTable,
      args: ['--sql', 'SELECT id, name, qty FROM quotes ORDER BY id'], columns: 'id int, name varchar(40), qty int' });
    const cases = [
      fromQuotes('pg', null, 'pg_own'), fromQuotes('pg', 'mysql', 'pg_to_my'),
      fromQuotes('pg', 'sqlite', 'pg_to_lite'), fromQuotes('my', null, 'my_own'),
      fromQuotes('my', 'postgres', 'my_to_pg'), fromQuotes('my', 'sqlite', 'my_to_lite'),
      fromQuotes('lite', null, 'lite_own'), fromQuotes('lite', 'postgres', 'lite_to_pg'),
      fromQuotes('lite', 'mysql', 'lite_to_my'),
      // A table's default script name is the table name without its schema.
      { engine: 'pg', args: ['-t', 'sales.orders'], dialect: null, table: 'orders', columns: 'id int, total int',
        sql: 'SELECT id, total FROM sales.orders ORDER BY id' },
    ];
    const engineOf = { postgres: 'pg', mysql: 'my', sqlite: 'lite' };
    for (const { engine, args, dialect, sqlTable, table, columns, sql = args[1] } of cases) {
      const label = `${engine} → ${dialect ?? 'its own dialect'} ${table}`;
      const script = join(outDir, `${table}.sql`);
      const options = [...(dialect ? ['--sql-dialect', dialect] : []), ...(sqlTable ? ['--sql-table', sqlTable] : [])];
      const run = await exportRun(['-c', ids[engine], ...args, '-o', script, ...options]);
      assert.equal(run.code, 0, `${label}: ${run.stderr}`);
      const into = engines[dialect ? engineOf[dialect] : engine];
      into.exec(`CREATE TABLE ${table} (${columns})`);
      into.exec(readFileSync(script, 'utf8'));
      const names = columns.split(', ').map((column) => column.split(' ')[0]).join(', ');
      assert.deepEqual(into.select(`SELECT ${names} FROM ${table} ORDER BY id`), engines[engine].select(sql), label);
    }
  });

  test('Parquet from each engine, by the file name and by --format; DuckDB reads what the client reads', async () => {
    const sql = 'SELECT id, name, qty FROM items ORDER BY id';
    for (const [engine, { select }] of Object.entries(engines)) {
      const expected = select(sql);
      for (const [file, format] of [['items.parquet', null], ['items.pq', 'parquet']]) {
        const out = join(outDir, `${engine}-${file}`);
        const args = ['-c', ids[engine], '--sql', sql, '-o', out];
        if (format) args.push('--format', format);
        const run = await exportRun(args);
        const label = `${engine} ${file}`;
        assert.equal(run.code, 0, `${label}: ${run.stderr}`);
        assert.equal(run.stdout.match(summary)?.[1], '3', label);
        const read = duckdb(out, 'parquet');
        assert.deepEqual(read.columns, ['id', 'name', 'qty'], label);
        assert.deepEqual(nullsAsEmpty(read.rows), expected, label);
        assert.deepEqual(read.schema.slice(1).map(([name]) => name), ['id', 'name', 'qty'], label);
      }
    }
  });

  test('a workbook from each engine as exceljs reads it: numbers as numbers, the values the client reads', async () => {
    const sql = 'SELECT id, name, qty FROM items ORDER BY id';
    for (const [engine, { select }] of Object.entries(engines)) {
      const out = join(outDir, `${engine}-items.xlsx`);
      const run = await exportRun(['-c', ids[engine], '--sql', sql, '-o', out]);
      assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
      assert.equal(run.stdout.match(summary)?.[1], '3', engine);
      const book = JSON.parse(execFileSync('node', [readXlsx, out], { encoding: 'utf8' }));
      const [header, ...rows] = book.sheets[0].rows;
      assert.deepEqual(header, [['string', 'id'], ['string', 'name'], ['string', 'qty']], engine);
      assert.deepEqual(rows.map((row) => row.map((cell) => (cell ? String(cell[1]) : ''))), select(sql), engine);
      assert.deepEqual(rows.map(([id]) => id[0]), ['number', 'number', 'number'], engine);
    }
  });

  test('refusals end with their message and status, leaving no file', async () => {
    const sqlFile = join(outDir, 'q.sql');
    writeFileSync(sqlFile, '\ufeff  select 1 as one;; \n');
    const fromFile = join(outDir, 'from-file.ndjson');
    const ok = await exportRun(['-c', ` ${ids.lite} `, '-i', sqlFile, '-o', fromFile]);
    assert.equal(ok.code, 0, ok.stderr);
    assert.deepEqual(duckdb(fromFile, 'ndjson').rows, [['1']]);

    const cases = [
      [['-c', ids.pg, '--sql', 'select 1', '-o', join(outDir, 'report')],
        'can\'t tell the format from "report": add --format (csv, tsv, json, ndjson, xlsx, parquet, sql)'],
      [['-c', ids.pg, '--sql', 'select 1', '-o', join(outDir, 'x.csv'), '--format', 'XML'],
        'unsupported export format (csv, tsv, json, ndjson, xlsx, parquet, sql)'],
      [['-c', ids.pg, '--sql', 'select 1', '-o', join(outDir, 'x.xlsx.gz')],
        'gzip applies to CSV, TSV, JSON, NDJSON and SQL exports (Excel and Parquet files are compressed already)'],
      [['-c', ids.pg, '--sql', 'select 1', '-o', join(outDir, 'x.csv'), '--sql-dialect', 'oracle'],
        'unknown SQL dialect "oracle" (postgres, mysql, sqlite, mssql)'],
      [['-c', ids.redis, '--sql', 'select 1', '-o', join(outDir, 'x.csv')],
        `Redis ${ids.redis} is a Redis connection: export and import work on SQL databases`],
      [['-c', 'nobody', '--sql', 'select 1', '-o', join(outDir, 'x.csv')],
        `unknown connection "nobody". Saved: PG ${ids.pg}, My ${ids.my}, Lite ${ids.lite}, Redis ${ids.redis}, PG ${ids.ro}`],
      [['-c', ids.lite, '--sql', ' ;; ', '-o', join(outDir, 'x.csv')], 'nothing to export'],
    ];
    for (const [args, message] of cases) {
      const run = await exportRun(args);
      assert.equal(run.code, 1, args.join(' '));
      assert.equal(run.stderr.split('\n').find((line) => line.startsWith('pelmar: ')), `pelmar: ${message}`);
      assert.equal(run.stdout, '');
    }
    assert.equal(existsSync(join(outDir, 'x.csv')), false);
    assert.equal(existsSync(join(outDir, 'x.xlsx.gz')), false);
    // On a read-only connection a function that acts outside the read-only transaction is refused before it runs.
    const serverDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-server-'));
    chmodSync(serverDir, 0o777);
    const marker = join(serverDir, 'marker');
    const effect = await exportRun(['-c', ids.ro, '--sql', `select run_program('${marker}')`, '-o', join(outDir, 'x.csv')]);
    assert.equal(effect.code, 1, effect.stderr);
    assert.equal(effect.stderr.split('\n').find((line) => line.startsWith('pelmar: ')), 'pelmar: This statement calls '
      + 'public.run_program(), which can change data outside this read-only transaction, so it isn\'t run as a read; run '
      + 'it on a writable connection.');
    assert.equal(existsSync(marker), false);
    rmSync(serverDir, { recursive: true, force: true });
    const readOnlyRead = await exportRun(['-c', ids.ro, '--sql', 'select count(*) from items', '-o', join(outDir, 'ro.csv')]);
    assert.equal(readOnlyRead.code, 0, readOnlyRead.stderr);
    const writing = await exportRun(['-c', ids.lite, '--sql', 'delete from items', '-o', join(outDir, 'x.csv')]);
    assert.equal(writing.code, 1);
    assert.match(writing.stderr, /pelmar: Export runs the statement again/);
    assert.equal(existsSync(join(outDir, 'x.csv')), false);
  });

  test('audit records carry the actor "cli"', () => {
    const folder = join(dataDir, 'audit');
    const text = readdirSync(folder).map((name) => readFileSync(join(folder, name), 'utf8')).join('');
    assert.match(text, /"actor":"cli"/);
    assert.match(text, /"action":"cli_export"/);
  });

  // The keeper swallows its failures, so only the keyring itself shows that a run stored the head.
  test('each run keeps the audit chain\'s new head in the keyring, as head.json holds it', async (t) => {
    const key = ['service', 'dev.pelmar.app', 'account', `audit.head:${join(dataDir, 'audit')}`];
    t.after(() => execFileSync('secret-tool', ['clear', ...key]));
    const kept = () => execFileSync('secret-tool', ['lookup', ...key], { encoding: 'utf8' });
    const head = () => readFileSync(join(dataDir, 'audit', 'head.json'), 'utf8');
    const before = head();
    assert.equal(kept(), before);
    const run = await exportRun(['-c', ids.pg, '-t', 'items', '-o', join(outDir, 'head.csv'), '--quiet']);
    assert.equal(run.code, 0, run.stderr);
    assert.notEqual(head(), before);
    assert.equal(kept(), head());
  });
});

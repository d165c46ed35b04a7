// Values a file format or a MySQL column takes in a way of their own: MariaDB's BIT(n) numbers and timestamps with a
// UTC offset go through every export format and back with their values, or the user is told which column changed;
// each engine's edge values come back from the files as they were, read by DuckDB, by exceljs and by the program's
// import.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mariadb, mustHaveServices, myConnection, pgConnection, psql, sqlite, sqliteConnection,
} from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

const servicesUp = Boolean(process.env.PELMAR_PG_PORT && process.env.PELMAR_MY_PORT);
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const tag = `clivk${process.pid}`;
const database = `pelmar_${tag}`;
const readRows = new URL('../readback/read_rows.mjs', import.meta.url).pathname;
const duckdb = (file, format) => JSON.parse(execFileSync('node', [readRows, file, format], { encoding: 'utf8' }));
const readXlsx = new URL('../readback/read_xlsx.mjs', import.meta.url).pathname;
// The rows under the header of the first sheet as exceljs reads them, each cell as text: a number cell as the
// expected text when it is that text's number (-0 and 1e308 alike), else as its own digits.
const exceljs = (file, expected) => JSON.parse(execFileSync('node', [readXlsx, file], { encoding: 'utf8' }))
  .sheets[0].rows.slice(1).map((row, at) => row.map((cell, column) => {
    if (cell === null) return null;
    const text = expected[at]?.[column];
    return cell[0] === 'number' && text !== undefined && Object.is(Number(text), cell[1]) ? text : String(cell[1]);
  }));
const readerOf = (format) => (format === 'xlsx' ? 'exceljs' : 'DuckDB');

describe('values MariaDB takes in ways of its own come back as they were', { skip }, () => {
  let dataDir;
  let liteFile;
  const env = process.env;
  const myClient = (file) => execFileSync('mariadb', ['--default-character-set=utf8mb4', '-h', env.PELMAR_MY_HOST,
    '-P', env.PELMAR_MY_PORT, '-u', env.PELMAR_MY_USER, database],
  { input: readFileSync(file), env: { ...env, MYSQL_PWD: env.PELMAR_MY_PASSWORD } });

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-vk-'));
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database} CHARACTER SET utf8mb4`);
    // The session of the client is in another zone than UTC, so a TIMESTAMP read in the wrong zone shows.
    mariadb(database, `SET time_zone = '+05:00';
      CREATE TABLE marks (id int PRIMARY KEY, bits bit(10), wide bit(64), flag bit(1), ts timestamp(6) NULL);
      INSERT INTO marks VALUES (1, b'1010010111', 18446744073709551615, 1, '2024-02-29 23:59:59.123456'),
        (2, 0, 0, 0, '2024-01-01 00:00:00'), (3, NULL, NULL, NULL, NULL), (4, 1, 9007199254740993, 1, NULL);
      CREATE TABLE shapes (id int PRIMARY KEY, g geometry, ip inet6, u uuid, y year, n decimal(65,30));
      INSERT INTO shapes VALUES (1, ST_GeomFromText('POINT(1 2)'), '::1', '123e4567-e89b-12d3-a456-426614174000', 0,
        12345678901234567890123456789012345.123456789012345678901234567890),
        (2, ST_GeomFromText('LINESTRING(0 0,1.5 -2)', 4326), '2001:db8::1', NULL, 2024,
        -0.000000000000000000000000000001), (3, NULL, NULL, NULL, NULL, NULL)`);
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE stamps (id int PRIMARY KEY, at timestamptz);
      INSERT INTO stamps VALUES (1, '2024-02-29 23:59:59.123456+02'), (2, '2024-01-01 00:30:00-01:30'), (3, NULL);
      CREATE TABLE edges (id int PRIMARY KEY, d date, ts timestamp, lsn pg_lsn, iv interval, f float8);
      INSERT INTO edges VALUES (1, 'infinity', '0044-03-15 12:00:00 BC', '16/B374D848', '1 year 2 mons 3 days', 'NaN'),
        (2, '4713-01-01 BC', '294276-12-31 23:59:59.999999', '0/0', '-1 years +2 days -01:00:00', '-0'),
        (3, '5874897-12-31', '10000-01-01', NULL, '25:00:00', 'Infinity'), (4, NULL, NULL, NULL, NULL, 0.1)`);
    liteFile = join(dataDir, 'lite.db');
    sqlite(liteFile, `CREATE TABLE blobs (id INTEGER PRIMARY KEY, v);
      INSERT INTO blobs VALUES (1, X'01'), (2, X'00ff0a'), (3, NULL), (4, X'');
      CREATE TABLE mixed (id INTEGER PRIMARY KEY, v);
      INSERT INTO mixed VALUES (1, X'01'), (2, 'AQ=='), (3, 7);
      CREATE TABLE edges (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB);
      INSERT INTO edges VALUES (1, 9223372036854775807, -0.0, X'00ff', X'01'), (2, -9223372036854775808, 1.5, 'text',
        X''), (3, X'0102', 0.1, 'plain', NULL), (4, 0, 1e308, NULL, X'ff')`);
    const saved = new SavedConnections(dataDir);
    saved.add(myConnection('my', database));
    saved.add(pgConnection('pg', database));
    saved.add(sqliteConnection('lite', liteFile));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  });

  // The table exported to a file, then loaded into `copy` by `pelmar import`, or the script replayed by the client.
  const throughFile = async (connection, table, format, copy) => {
    const file = join(dataDir, `${connection}-${table}.${format}`);
    const args = format === 'sql' ? ['--sql-dialect', 'mysql', '--sql-table', copy] : [];
    const exported = await runPelmar(['export', '-c', connection, '-t', table, '-o', file, ...args], { dataDir });
    assert.equal(exported.code, 0, exported.stderr);
    if (format === 'sql') {
      myClient(file);
      return { file, notes: exported.stderr };
    }
    const imported = await runPelmar(['import', '-c', 'my', '-t', copy, '-i', file], { dataDir });
    assert.equal(imported.code, 0, imported.stderr);
    return { file, notes: exported.stderr + imported.stderr };
  };
  const marks = (table) => mariadb(database, `SET time_zone = '+00:00'; SELECT id, bits + 0, wide + 0, flag + 0, ts
    FROM ${table} ORDER BY id`);

  // What DuckDB reads of the bits in the files a text reader sees as numbers, and Parquet stores as integers.
  const duckBits = { csv: 'csv', tsv: 'tsv', parquet: 'parquet' };
  for (const format of ['csv', 'tsv', 'json', 'ndjson', 'parquet', 'xlsx', 'sql']) {
    test(`BIT(n) and TIMESTAMP through ${format}`, async () => {
      const copy = `marks_${format}`;
      mariadb(database, `CREATE TABLE ${copy} LIKE marks`);
      const { file } = await throughFile('my', 'marks', format, copy);
      assert.equal(marks(copy), marks('marks'));
      if (!duckBits[format]) return;
      // Parquet keeps a BIT(1) as a flag.
      const [on, off] = format === 'parquet' ? ['true', 'false'] : ['1', '0'];
      const read = duckdb(file, duckBits[format]);
      assert.deepEqual(read.rows.map((row) => row.slice(0, 4)), [['1', '663', '18446744073709551615', on],
        ['2', '0', '0', off], ['3', null, null, null], ['4', '1', '9007199254740993', on]]);
    });
  }

  // A DATETIME holds no offset: the UTC time is stored and the column named; the script says so when written.
  for (const format of ['csv', 'parquet', 'json', 'sql']) {
    test(`PostgreSQL timestamps with an offset into a MariaDB DATETIME through ${format}`, async () => {
      const copy = `stamps_${format}`;
      mariadb(database, `CREATE TABLE ${copy} (id int PRIMARY KEY, at datetime(6))`);
      const { notes } = await throughFile('pg', 'stamps', format, copy);
      assert.equal(mariadb(database, `SELECT id, at FROM ${copy} ORDER BY id`),
        '1\t2024-02-29 21:59:59.123456\n2\t2024-01-01 02:00:00.000000\n3\tNULL');
      assert.match(notes, /note: column at: .*UTC/);
    });
  }

  // SQLite's column without a type keeps a blob a blob where the format has bytes (Parquet, the script); elsewhere it
  // comes back as the base64 text the file holds, and the export names the column.
  const liteRows = (table) => sqlite(liteFile, `SELECT id, quote(v), typeof(v) FROM ${table} ORDER BY id`);
  const keepsBlobs = { parquet: true, sql: true };
  for (const format of ['csv', 'tsv', 'json', 'ndjson', 'parquet', 'xlsx', 'sql']) {
    test(`blobs of a SQLite column without a type through ${format}`, async () => {
      const copy = `blobs_${format}`;
      sqlite(liteFile, `CREATE TABLE ${copy} (id INTEGER PRIMARY KEY, v)`);
      const file = join(dataDir, `lite-blobs.${format}`);
      const args = format === 'sql' ? ['--sql-dialect', 'sqlite', '--sql-table', copy] : [];
      const exported = await runPelmar(['export', '-c', 'lite', '-t', 'blobs', '-o', file, ...args], { dataDir });
      assert.equal(exported.code, 0, exported.stderr);
      if (format === 'sql') {
        execFileSync('sqlite3', ['-bail', liteFile], { input: readFileSync(file) });
      } else {
        const imported = await runPelmar(['import', '-c', 'lite', '-t', copy, '-i', file], { dataDir });
        assert.equal(imported.code, 0, imported.stderr);
      }
      if (keepsBlobs[format]) {
        assert.equal(liteRows(copy), liteRows('blobs'));
        assert.doesNotMatch(exported.stderr, /note: column v/);
      } else {
        assert.equal(liteRows(copy), "1|'AQ=='|text\n2|'AP8K'|text\n3|NULL|null\n4|''|text");
        assert.match(exported.stderr, /note: column v: declared without a type, its blobs are written as base64 text/);
      }
      if (format === 'parquet') {
        const read = duckdb(file, 'parquet');
        assert.deepEqual(read.rows.map((row) => row[1]), ['\\x01', '\\x00\\xFF\\x0A', null, '']);
        assert.equal(read.schema.find(([name]) => name === 'v')[1], 'BYTE_ARRAY');
      }
    });
  }

  // Blobs among other values: Parquet writes the column as text and names it.
  test('a SQLite column without a type holding blobs and texts into Parquet', async () => {
    const file = join(dataDir, 'lite-mixed.parquet');
    const exported = await runPelmar(['export', '-c', 'lite', '-t', 'mixed', '-o', file], { dataDir });
    assert.equal(exported.code, 0, exported.stderr);
    assert.match(exported.stderr, /note: column v: declared without a type, its blobs are written as base64 text/);
    assert.deepEqual(duckdb(file, 'parquet').rows.map((row) => row[1]), ['AQ==', 'AQ==', '7']);
  });
  // SQLite's edges: the ends of its 64-bit integers, -0.0, blobs in columns of other types. Every value comes back
  // as it was, or the export names its column: a blob in INTEGER or TEXT comes back as the base64 text a file holds
  // (Parquet writes such an INTEGER column as text); the script keeps it a blob.
  const edgeRows = (table) => sqlite(liteFile, `SELECT id, quote(i), typeof(i), quote(r), typeof(r), quote(t),
    typeof(t), quote(b), typeof(b) FROM ${table} ORDER BY id`);
  for (const format of ['csv', 'tsv', 'json', 'ndjson', 'parquet', 'xlsx', 'sql']) {
    test(`SQLite's edge values through ${format}`, async () => {
      const copy = `edges_${format}`;
      sqlite(liteFile, `CREATE TABLE ${copy} (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB)`);
      const file = join(dataDir, `lite-edges.${format}`);
      const args = format === 'sql' ? ['--sql-dialect', 'sqlite', '--sql-table', copy] : [];
      const exported = await runPelmar(['export', '-c', 'lite', '-t', 'edges', '-o', file, ...args], { dataDir });
      assert.equal(exported.code, 0, exported.stderr);
      if (format === 'sql') {
        execFileSync('sqlite3', ['-bail', liteFile], { input: readFileSync(file) });
        assert.equal(edgeRows(copy), edgeRows('edges'));
        assert.doesNotMatch(exported.stderr, /note:/);
        return;
      }
      const imported = await runPelmar(['import', '-c', 'lite', '-t', copy, '-i', file], { dataDir });
      assert.equal(imported.code, 0, imported.stderr);
      assert.equal(edgeRows(copy), edgeRows('edges').replace("X'00FF'|blob", "'AP8='|text")
        .replace("X'0102'|blob", "'AQI='|text"));
      for (const column of ['i', 't']) {
        const note = `note: column ${column}: declared [A-Z]+, its blobs are written as base64 text`;
        assert.match(exported.stderr, new RegExp(note));
      }
      if (format === 'xlsx') {
        // Integers past a double's digits are text cells, so exceljs reads every digit.
        const cells = [['1', '9223372036854775807', '0', 'AP8=', 'AQ=='],
          ['2', '-9223372036854775808', '1.5', 'text', ''], ['3', 'AQI=', '0.1', 'plain', null],
          ['4', '0', '1e308', null, '/w==']];
        assert.deepEqual(exceljs(file, cells), cells);
        return;
      }
      // DuckDB reads the file's integers and texts as the program read them back (a JSON column of numbers and
      // texts is JSON to it, and integers past 2^53 are strings in Pelmar's JSON).
      const text = (value) => (value?.startsWith('"') ? JSON.parse(value) : value);
      const read = duckdb(file, format);
      assert.deepEqual(read.rows.map((row) => [text(row[1]), text(row[3])]), [['9223372036854775807', 'AP8='],
        ['-9223372036854775808', 'text'], ['AQI=', 'plain'], ['0', null]]);
    });
  }
  // PostgreSQL's edges through the files DuckDB and exceljs read: each reads each value as the server's own text (the
  // double as the same number in its own spelling; NaN and infinities are a workbook's text cells, which is said),
  // and the program's import puts the same back into an empty copy.
  const pgEdges = (table) => psql(database, `SELECT id, d::text, ts::text, lsn::text, iv::text, f::text FROM ${table}
    ORDER BY id`);
  for (const format of ['csv', 'json', 'parquet', 'xlsx']) {
    test(`PostgreSQL's edge values through ${format}, read by ${readerOf(format)} and by the import`, async () => {
      const copy = `edges_${format}`;
      psql(database, `CREATE TABLE ${copy} (LIKE edges)`);
      const file = join(dataDir, `pg-edges.${format}`);
      const exported = await runPelmar(['export', '-c', 'pg', '-t', 'edges', '-o', file], { dataDir });
      assert.equal(exported.code, 0, exported.stderr);
      const imported = await runPelmar(['import', '-c', 'pg', '-t', copy, '-i', file], { dataDir });
      assert.equal(imported.code, 0, imported.stderr);
      assert.equal(pgEdges(copy), pgEdges('edges'));
      const number = (value) => {
        const bare = value?.replaceAll('"', '') ?? null;
        if (bare === null || bare === '') return null;
        return { inf: Infinity, infinity: Infinity, '-inf': -Infinity, nan: NaN }[bare.toLowerCase()] ?? Number(bare);
      };
      const texts = (rows) => rows.map((row) => row.slice(0, 5).map((value) => value ?? '').join('|'));
      const source = pgEdges('edges').split('\n').map((line) => line.split('|'));
      const read = format === 'xlsx' ? exceljs(file, source) : duckdb(file, format).rows;
      assert.deepEqual(texts(read), texts(source));
      assert.deepEqual(read.map((row) => number(row[5])), source.map((row) => number(row[5])));
      if (format === 'parquet') assert.match(exported.stderr, /note: column d: .* is no date Parquet holds/);
      if (format === 'xlsx') {
        assert.match(exported.stderr, /note: column f: NaN and infinities have no number cell/);
        // Their text cells in the server's own spelling, not the drivers' short one.
        const notFinite = (rows) => rows.map((row) => row[5]).filter((value) => !Number.isFinite(number(value)));
        assert.deepEqual(notFinite(read), notFinite(source));
      }
    });
  }
  // MariaDB's own types through the files DuckDB and exceljs read: a shape as its WKT (its SRID before it), addresses,
  // UUIDs, YEAR 0000 and 65 digits as the server's text, read so by both and put back by the import into an empty copy.
  const myShapes = (table) => mariadb(database, `SELECT id, ST_SRID(g), ST_AsText(g), ip, u, y, n FROM ${table}
    ORDER BY id`);
  for (const format of ['csv', 'json', 'parquet', 'xlsx']) {
    test(`MariaDB's own types through ${format}, read by ${readerOf(format)} and by the import`, async () => {
      const copy = `shapes_${format}`;
      mariadb(database, `CREATE TABLE ${copy} LIKE shapes`);
      const file = join(dataDir, `my-shapes.${format}`);
      const exported = await runPelmar(['export', '-c', 'my', '-t', 'shapes', '-o', file], { dataDir });
      assert.equal(exported.code, 0, exported.stderr);
      const imported = await runPelmar(['import', '-c', 'my', '-t', copy, '-i', file], { dataDir });
      assert.equal(imported.code, 0, imported.stderr);
      assert.equal(myShapes(copy), myShapes('shapes'));
      const texts = [
        ['1', 'POINT(1 2)', '::1', '123e4567-e89b-12d3-a456-426614174000', '0000',
          '12345678901234567890123456789012345.123456789012345678901234567890'],
        ['2', 'SRID=4326;LINESTRING(0 0,1.5 -2)', '2001:db8::1', null, '2024', '-0.000000000000000000000000000001'],
        ['3', null, null, null, null, null]];
      const read = format === 'xlsx' ? exceljs(file, texts)
        : duckdb(file, format).rows.map((row) => row.map((value) => value?.replaceAll('"', '') ?? null));
      assert.deepEqual(read, texts);
    });
  }
  // PostGIS's shapes through the files DuckDB and exceljs read: each reads the EWKT (the SRID before it where one is
  // set, a Z as a third number), and the import puts the same shapes back into an empty copy.
  const postgis = Boolean(env.PELMAR_PG_POSTGIS);
  if (!postgis && mustHaveServices) throw new Error('PostGIS is not installed for the test PostgreSQL');
  const pgShapes = (table) => psql(database, `SELECT id, g::text, gg::text FROM ${table} ORDER BY id`);
  const shapeTexts = [['1', 'POINT(1 2)', 'SRID=4326;POINT(-71.06 42.36)'],
    ['2', 'SRID=3857;POLYGON((0 0,10 0,10 10,0 0))', null], ['3', 'POINT EMPTY', 'SRID=4269;POINT(1 2)'],
    ['4', 'POINT(1 2 3)', null]];
  for (const format of ['csv', 'json', 'parquet', 'xlsx']) {
    test(`PostGIS shapes through ${format}, read by ${readerOf(format)} and by the import`,
      { skip: postgis ? false : 'PostGIS is not installed' }, async () => {
        psql(database, `CREATE EXTENSION IF NOT EXISTS postgis;
          CREATE TABLE IF NOT EXISTS shapes (id int PRIMARY KEY, g geometry, gg geography);
          INSERT INTO shapes VALUES (1, 'POINT(1 2)', 'POINT(-71.06 42.36)'),
            (2, 'SRID=3857;POLYGON((0 0,10 0,10 10,0 0))', NULL), (3, 'POINT EMPTY', 'SRID=4269;POINT(1 2)'),
            (4, 'POINT Z (1 2 3)', NULL) ON CONFLICT DO NOTHING`);
        const copy = `shapes_${format}`;
        psql(database, `CREATE TABLE ${copy} (LIKE shapes)`);
        const file = join(dataDir, `pg-shapes.${format}`);
        const exported = await runPelmar(['export', '-c', 'pg', '-t', 'shapes', '-o', file], { dataDir });
        assert.equal(exported.code, 0, exported.stderr);
        assert.doesNotMatch(readFileSync(file, 'latin1'), /\u00e2\u009f\u00a8/);  // the marker's first bytes
        const imported = await runPelmar(['import', '-c', 'pg', '-t', copy, '-i', file], { dataDir });
        assert.equal(imported.code, 0, imported.stderr);
        assert.equal(pgShapes(copy), pgShapes('shapes'));
        const read = format === 'xlsx' ? exceljs(file, shapeTexts)
          : duckdb(file, format).rows.map((row) => row.map((value) => value?.replaceAll('"', '') ?? null));
        assert.deepEqual(read, shapeTexts);
      });
  }
  // SQLite's edges in the scripts for PostgreSQL and MariaDB, replayed by their own clients into empty tables made as
  // a copy makes them: without the blobs SQLite keeps in INTEGER and TEXT columns every value arrives as it was; with
  // them the export names those columns and the server refuses the script naming one, loading nothing.
  const scriptTables = {
    postgres: 'id bigint PRIMARY KEY, i bigint, r double precision, t text, b bytea',
    mysql: 'id bigint PRIMARY KEY, i bigint, r double, t longtext, b longblob',
  };
  const replays = {
    postgres: (file) => execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', env.PELMAR_PG_HOST, '-p',
      env.PELMAR_PG_PORT, '-U', env.PELMAR_PG_USER, '-d', database, '-f', file],
    { env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD }, stdio: 'pipe' }),
    mysql: myClient,
  };
  const scriptRows = {
    postgres: (table) => psql(database, `SELECT id, i, r, t, coalesce(encode(b, 'hex'), 'NULL') FROM ${table}
      ORDER BY id`),
    mysql: (table) => mariadb(database, `SELECT id, i, r, t, lower(hex(b)) FROM ${table} ORDER BY id`),
  };
  const replayed = {
    postgres: '1|9223372036854775807|0||01\n2|-9223372036854775808|1.5|text|\n3||0.1|plain|NULL\n4|0|1e+308||ff',
    mysql: '1\t9223372036854775807\t0\tNULL\t01\n2\t-9223372036854775808\t1.5\ttext\t\n3\tNULL\t0.1\tplain\tNULL\n'
      + '4\t0\t1e308\tNULL\tff',
  };
  const refusal = {
    postgres: /column "i" is of type bigint but expression is of type bytea/,
    mysql: /Incorrect string value: .* for column `[^`]+`\.`lite_edges_mysql`\.`t`/,
  };
  for (const dialect of ['postgres', 'mysql']) {
    test(`SQLite's edge values in a script for ${dialect}, replayed by its client`, async () => {
      sqlite(liteFile, `CREATE TABLE IF NOT EXISTS ends (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB);
        INSERT OR IGNORE INTO ends SELECT id, CASE typeof(i) WHEN 'blob' THEN NULL ELSE i END, r,
          CASE typeof(t) WHEN 'blob' THEN NULL ELSE t END, b FROM edges`);
      const script = async (table) => {
        const copy = `lite_${table}_${dialect}`;
        const file = join(dataDir, `${copy}.sql`);
        const exported = await runPelmar(['export', '-c', 'lite', '-t', table, '-o', file, '--sql-dialect', dialect,
          '--sql-table', copy], { dataDir });
        assert.equal(exported.code, 0, exported.stderr);
        (dialect === 'postgres' ? psql : mariadb)(database, `CREATE TABLE ${copy} (${scriptTables[dialect]})`);
        return { copy, file, notes: exported.stderr };
      };
      const ends = await script('ends');
      replays[dialect](ends.file);
      assert.equal(scriptRows[dialect](ends.copy), replayed[dialect]);
      assert.doesNotMatch(ends.notes, /note:/);
      const edges = await script('edges');
      for (const column of ['i', 't']) {
        assert.match(edges.notes, new RegExp(`note: column ${column}: declared [A-Z]+, its blobs are written as .* `
          + 'a column of another type refuses the script'));
      }
      assert.throws(() => replays[dialect](edges.file), (error) => refusal[dialect].test(String(error.stderr)));
      assert.equal(scriptRows[dialect](edges.copy), '');
    });
  }
});

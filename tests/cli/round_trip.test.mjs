// A table exported by `pelmar export` in every format and loaded back by `pelmar import` into an empty copy of it
// comes back row for row (md5 of the ordered rows, as the engine's client prints them); the SQL script replayed by the
// engine's own client does too.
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
const tag = `clirt${process.pid}`;
const database = `pelmar_${tag}`;
const formats = ['csv', 'json', 'ndjson', 'parquet', 'xlsx'];

describe('every export format loads back into an empty copy of its table', { skip }, () => {
  let dataDir;
  let liteFile;
  const env = process.env;
  const pgScript = (file) => execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', env.PELMAR_PG_HOST,
    '-p', env.PELMAR_PG_PORT, '-U', env.PELMAR_PG_USER, '-d', database, '-f', file],
  { encoding: 'utf8', env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD } });
  const pgDigest = (table, columns = '*') => psql(database, `SELECT count(*) || ' ' || md5(string_agg(t::text, E'\\n'
    ORDER BY id)) FROM (SELECT ${columns} FROM ${table}) t`);

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-rt-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE kinds (id int PRIMARY KEY, big numeric, at timestamptz, day date, span interval,
        raw bytea, words text[], nums int[], note text, ratio double precision, flag boolean, doc jsonb);
      INSERT INTO kinds VALUES
        (1, 1234567890123456789012345678901234567890.5, '2024-02-29 23:59:59.123456+02', '0001-01-01',
         '1 year 2 mons 3 days 04:05:06.5', '\\x00ff0a0d22275c', ARRAY['a b', 'q"u', 'back\\slash', NULL, ''],
         '{1,NULL,-3}', E'caf\\u00e9 \\U0001F600\\r\\nnext _x000D_', 0.1, true,
         '{"n": 1.000000000000000000001, "s": "q\\"u\\nv", "a": [1, null]}'),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, -0.000000000000000000000000000001, '0001-01-01 00:00:00+00', '9999-12-31', '-1 days', '\\x', '{}', '{}',
         '', -1.5e-300, false, '"null"'),
        (4, 0, '2024-01-01 00:00:00+00', '2024-01-01', '0', '\\x5c78', '{"{}"}', '{7}', ' lead', 1e300, NULL, 'null'),
        (5, 1, NULL, NULL, NULL, NULL, NULL, NULL, 'tab\\there', NULL, NULL, '1.000000000000000000001'),
        (6, 1234567890123456789012345678901234567890.123456789012345678901234567890, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, 0.30000000000000004, NULL, NULL),
        (7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1.7976931348623157e308, NULL, NULL),
        (8, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'NaN', NULL, NULL),
        (9, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '-Infinity', NULL, NULL)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database} CHARACTER SET utf8mb4`);
    mariadb(database, `CREATE TABLE kinds (id int PRIMARY KEY, big decimal(65,20), at datetime(6), day date,
        raw longblob, doc json, note text, ratio double, flag boolean);
      INSERT INTO kinds VALUES
        (1, 123456789012345678901234567890123456789012345.5, '2024-02-29 23:59:59.123456', '0001-01-01',
         X'00ff0a0d22275c', '{"k": [1, "v"], "n": 1.000000000000000000001, "s": "q\\\\"u"}',
         CONCAT(CONVERT(X'636166C3A920F09F98800D0A' USING utf8mb4), 'next _x000D_ back\\\\slash'), 0.1, true),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, -0.00000000000000000001, '1000-01-01 00:00:00', '9999-12-31', X'', '[]', '', -1.5e-300, false),
        (4, 0, '2024-01-01 00:00:00', '2024-01-01', X'5c78', '"abc"', ' lead', 1e300, NULL),
        (5, 1, NULL, NULL, NULL, 'null', NULL, NULL, NULL), (6, 2, NULL, NULL, NULL, '"null"', NULL, NULL, NULL),
        (7, 3, NULL, NULL, NULL, '1.000000000000000000001', NULL, NULL, NULL),
        (8, NULL, NULL, NULL, NULL, NULL, NULL, 0.30000000000000004, NULL),
        (9, NULL, NULL, NULL, NULL, NULL, NULL, 1.7976931348623157e308, NULL)`);
    liteFile = join(dataDir, 'lite.db');
    sqlite(liteFile, `CREATE TABLE kinds (id INTEGER PRIMARY KEY, big NUMERIC, day TEXT, raw BLOB, note TEXT,
        ratio REAL, n INTEGER, loose);
      INSERT INTO kinds VALUES
        (1, 12.5, '0001-01-01', X'00ff0a0d22275c', 'caf' || char(233) || ' ' || char(128512) || char(13) || char(10)
         || 'next _x000D_', 0.1, 9223372036854775807, 'text'),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, -7, '9999-12-31', X'', '', -1.5e-300, -9223372036854775808, 7),
        (4, 0, '2024-01-01', X'5c78', ' lead', 1e300, 0, 7.5),
        (5, NULL, NULL, NULL, NULL, 0.30000000000000004, NULL, NULL),
        (6, NULL, NULL, NULL, NULL, 1.7976931348623157e308, NULL, NULL)`);
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection('pg', database));
    saved.add(myConnection('my', database));
    saved.add(sqliteConnection('lite', liteFile));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  });

  // `kinds` exported to a file and loaded into the empty `copy` that `create` makes: by `pelmar import`, or a script
  // (written for `dialect`) by the engine's client, `replay`.
  const throughFile = async ({ connection, format, copy, create, dialect, replay }) => {
    const file = join(dataDir, `${connection}-kinds.${format}`);
    const args = format === 'sql' ? ['--sql-dialect', dialect, '--sql-table', copy] : [];
    const exported = await runPelmar(['export', '-c', connection, '-t', 'kinds', '-o', file, ...args], { dataDir });
    assert.equal(exported.code, 0, exported.stderr);
    create();
    if (format === 'sql') {
      replay(file);
      return;
    }
    const imported = await runPelmar(['import', '-c', connection, '-t', copy, '-i', file], { dataDir });
    assert.equal(imported.code, 0, imported.stderr);
  };

  // A JSON file writes SQL NULL and a document that is JSON null alike: both load as SQL NULL.
  const nullDocumentsAsNull = "id, big, at, day, span, raw, words, nums, note, ratio, flag, NULLIF(doc, 'null')";
  const sourceColumns = { json: nullDocumentsAsNull, ndjson: nullDocumentsAsNull };
  for (const format of [...formats, 'sql']) {
    test(`PostgreSQL through ${format}`, async () => {
      const copy = `kinds_${format}`;
      await throughFile({ connection: 'pg', format, copy, dialect: 'postgres', replay: pgScript,
        create: () => psql(database, `CREATE TABLE ${copy} (LIKE kinds)`) });
      assert.equal(pgDigest(copy), pgDigest('kinds', sourceColumns[format] ?? '*'));
    });
  }

  // QUOTE tells NULL from an empty text; MariaDB keeps a JSON document's text as written, a JSON file compact. There
  // SQL NULL and a document that is null are alike.
  const myColumns = ['id', 'big', 'at', 'day', 'hex(raw)', 'JSON_COMPACT(doc)', 'note', 'ratio', 'flag'];
  const myDigest = (table, columns = myColumns) => mariadb(database, `SELECT count(*), md5(group_concat(
    concat_ws('|', ${columns.map((column) => `QUOTE(${column})`).join(', ')}) ORDER BY id SEPARATOR '\\n'))
    FROM ${table}`);
  const liteColumns = ['id', 'big', 'typeof(big)', 'day', 'hex(raw)', 'typeof(raw)', 'note', 'typeof(note)', 'ratio',
    'n', 'loose', 'typeof(loose)'];
  const liteDigest = (table, columns = liteColumns) => sqlite(liteFile, `SELECT count(*) || ' ' || group_concat(row,
    char(10)) FROM (SELECT ${columns.map((column) => `quote(${column})`).join(" || '|' || ")} AS row FROM ${table}
    ORDER BY id)`);

  const myClient = (file) => execFileSync('mariadb', ['--default-character-set=utf8mb4', '-h', env.PELMAR_MY_HOST,
    '-P', env.PELMAR_MY_PORT, '-u', env.PELMAR_MY_USER, database],
  { input: readFileSync(file), env: { ...env, MYSQL_PWD: env.PELMAR_MY_PASSWORD } });
  for (const format of [...formats, 'sql']) {
    test(`MariaDB through ${format}`, async () => {
      const copy = `kinds_${format}`;
      await throughFile({ connection: 'my', format, copy, dialect: 'mysql', replay: myClient,
        create: () => mariadb(database, `CREATE TABLE ${copy} LIKE kinds`) });
      const documents = ['json', 'ndjson'].includes(format) ? myColumns.map((column) => column ===
        'JSON_COMPACT(doc)' ? "JSON_COMPACT(NULLIF(doc, 'null'))" : column) : myColumns;
      assert.equal(myDigest(copy), myDigest('kinds', documents));
      // A JSON file holds each document itself, not its text as a string.
      if (format === 'ndjson') assert.match(readFileSync(join(dataDir, 'my-kinds.ndjson'), 'utf8'), /"doc":1\.0+1,/);
    });
  }

  // A CSV file holds texts alone, a Parquet column values of one type: there the column of no declared type, which
  // held values of several kinds, takes each as text.
  const typeless = (columns) => columns.map((column) => ({ loose: 'CAST(loose AS TEXT)',
    'typeof(loose)': 'typeof(CAST(loose AS TEXT))' })[column] ?? column);
  for (const format of [...formats, 'sql']) {
    test(`SQLite through ${format}`, async () => {
      const copy = `kinds_${format}`;
      await throughFile({ connection: 'lite', format, copy, dialect: 'sqlite',
        replay: (file) => execFileSync('sqlite3', ['-bail', liteFile], { input: readFileSync(file) }),
        create: () => sqlite(liteFile, `CREATE TABLE ${copy} (id INTEGER PRIMARY KEY, big NUMERIC, day TEXT, raw BLOB,
          note TEXT, ratio REAL, n INTEGER, loose)`) });
      const expected = ['csv', 'parquet'].includes(format) ? typeless(liteColumns) : liteColumns;
      assert.equal(liteDigest(copy), liteDigest('kinds', expected));
    });
  }
});

// Values a file format or a MySQL column takes in a way of their own: MariaDB's BIT(n) numbers and timestamps with a
// UTC offset go through every export format and back with their values, or the user is told which column changed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mariadb, mustHaveServices, myConnection, pgConnection, psql,
} from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

const servicesUp = Boolean(process.env.PELMAR_PG_PORT && process.env.PELMAR_MY_PORT);
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const tag = `clivk${process.pid}`;
const database = `pelmar_${tag}`;
const readRows = new URL('../readback/read_rows.mjs', import.meta.url).pathname;
const duckdb = (file, format) => JSON.parse(execFileSync('node', [readRows, file, format], { encoding: 'utf8' }));

describe('values MariaDB takes in ways of its own come back as they were', { skip }, () => {
  let dataDir;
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
        (2, 0, 0, 0, '2024-01-01 00:00:00'), (3, NULL, NULL, NULL, NULL), (4, 1, 9007199254740993, 1, NULL)`);
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE stamps (id int PRIMARY KEY, at timestamptz);
      INSERT INTO stamps VALUES (1, '2024-02-29 23:59:59.123456+02'), (2, '2024-01-01 00:30:00-01:30'), (3, NULL)`);
    const saved = new SavedConnections(dataDir);
    saved.add(myConnection('my', database));
    saved.add(pgConnection('pg', database));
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
});

// A table exported by `pelmar export` in every format and loaded back by `pelmar import` into an empty copy of it
// comes back row for row (md5 of the ordered rows, as the engine's client prints them); the SQL script replayed by the
// engine's own client does too. A spreadsheet has no empty text cell: there an empty text or byte string is NULL.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SavedConnections, mustHaveServices, pgConnection, psql } from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

if (!servicesUp() && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
function servicesUp() {
  return Boolean(process.env.PELMAR_PG_PORT && process.env.PELMAR_MY_PORT);
}
const skip = servicesUp() ? false : 'the test servers are not up';
const tag = `clirt${process.pid}`;
const database = `pelmar_${tag}`;
const formats = ['csv', 'json', 'ndjson', 'parquet', 'xlsx'];

describe('every export format loads back into an empty copy of its table', { skip }, () => {
  let dataDir;
  const env = process.env;
  const pgScript = (file) => execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', env.PELMAR_PG_HOST,
    '-p', env.PELMAR_PG_PORT, '-U', env.PELMAR_PG_USER, '-d', database, '-f', file],
  { encoding: 'utf8', env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD } });
  const emptiesAsNull = "id, big, at, day, span, NULLIF(raw, ''::bytea), words, nums, NULLIF(note, ''), ratio, flag";
  const pgDigest = (table, columns = '*') => psql(database, `SELECT count(*) || ' ' || md5(string_agg(t::text, E'\\n'
    ORDER BY id)) FROM (SELECT ${columns} FROM ${table}) t`);

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-rt-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE kinds (id int PRIMARY KEY, big numeric, at timestamptz, day date, span interval,
        raw bytea, words text[], nums int[], note text, ratio double precision, flag boolean);
      INSERT INTO kinds VALUES
        (1, 1234567890123456789012345678901234567890.5, '2024-02-29 23:59:59.123456+02', '0001-01-01',
         '1 year 2 mons 3 days 04:05:06.5', '\\x00ff0a0d22275c', ARRAY['a b', 'q"u', 'back\\slash', NULL, ''],
         '{1,NULL,-3}', E'caf\\u00e9 \\U0001F600\\r\\nnext _x000D_', 0.1, true),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, -0.000000000000000000000000000001, '0001-01-01 00:00:00+00', '9999-12-31', '-1 days', '\\x', '{}', '{}',
         '', -1.5e-300, false),
        (4, 0, '2024-01-01 00:00:00+00', '2024-01-01', '0', '\\x5c78', '{"{}"}', '{7}', ' lead', 1e300, NULL),
        (5, 1, NULL, NULL, NULL, NULL, NULL, NULL, 'tab\\there', NULL, NULL)`);
    new SavedConnections(dataDir).add(pgConnection('pg', database));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  });

  for (const format of formats) {
    test(`PostgreSQL through ${format}`, async () => {
      const file = join(dataDir, `kinds.${format}`);
      const exported = await runPelmar(['export', '-c', 'pg', '-t', 'kinds', '-o', file], { dataDir });
      assert.equal(exported.code, 0, exported.stderr);
      const copy = `kinds_${format}`;
      psql(database, `CREATE TABLE ${copy} (LIKE kinds)`);
      const imported = await runPelmar(['import', '-c', 'pg', '-t', copy, '-i', file], { dataDir });
      assert.equal(imported.code, 0, imported.stderr);
      assert.equal(pgDigest(copy), pgDigest('kinds', format === 'xlsx' ? emptiesAsNull : '*'));
    });
  }

  test('PostgreSQL through an SQL script replayed by psql', async () => {
    const file = join(dataDir, 'kinds.sql');
    const exported = await runPelmar(['export', '-c', 'pg', '-t', 'kinds', '-o', file, '--sql-table', 'kinds_sql'],
      { dataDir });
    assert.equal(exported.code, 0, exported.stderr);
    psql(database, 'CREATE TABLE kinds_sql (LIKE kinds)');
    pgScript(file);
    assert.equal(pgDigest('kinds_sql'), pgDigest('kinds'));
  });
});

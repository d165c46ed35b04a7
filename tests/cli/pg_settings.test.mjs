// timestamptz through an Excel workbook on a PostgreSQL database whose TimeZone is not UTC: `pelmar export -f xlsx`
// writes each instant as its UTC wall clock in a cell that says UTC, exceljs reads the same instants, and
// `pelmar import` (into the table's copy, and into a table --create makes as timestamptz) keeps every instant. Each
// text export writes every instant with its offset, a query's text-form result with the session's, and the text
// files import back to the same instants. The same runs against a database of the default zone are the control.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SavedConnections, mustHaveServices, pgConnection, psql } from '../mcp/services_fixture.mjs';
import { createZonedStamps, instantsOf, kOffset, utcInstants } from '../mcp/zoned_stamps.mjs';
import { runPelmar } from './cli_process.mjs';

const servicesUp = Boolean(process.env.PELMAR_PG_PORT);
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const readXlsx = new URL('../readback/read_xlsx.mjs', import.meta.url).pathname;
const exceljsRows = (file) => JSON.parse(execFileSync('node', [readXlsx, file], { encoding: 'utf8' }))
  .sheets[0].rows.slice(1);

const zones = [
  { name: 'default zone', zone: null },
  { name: 'Europe/Berlin', zone: 'Europe/Berlin' },
  { name: 'America/St_Johns', zone: 'America/St_Johns' },
];
// Each text format and how its instants (the second column) are read out of it, in id order.
const csvColumn = (separator) => (text) => text.trim().split('\n').slice(1)
  .map((line) => line.split(separator)[1] || null);
const textFormats = [
  { extension: 'csv', instants: csvColumn(','), imports: true },
  { extension: 'tsv', instants: csvColumn('\t'), imports: true },
  { extension: 'json', instants: (text) => JSON.parse(text).map((row) => row.at), imports: true },
  { extension: 'ndjson', instants: (text) => text.trim().split('\n').map((line) => JSON.parse(line).at),
    imports: true },
  // The VALUES rows: the second field of each, a quoted text or NULL.
  { extension: 'sql', instants: (text) => [...text.matchAll(/^\(\d+, (?:'([^']*)'|NULL)/gm)].map((match) => match[1] ?? null),
    imports: false },
];

describe('timestamptz through a workbook and text files keeps its instants under any server zone', { skip }, () => {
  let dataDir;
  const databases = zones.map((_, at) => `pelmar_clitz${process.pid}_${at}`);
  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-tz-'));
    const saved = new SavedConnections(dataDir);
    zones.forEach(({ zone }, at) => {
      const database = databases[at];
      createZonedStamps(database, zone, 'CREATE TABLE stamps_copy (LIKE stamps)');
      saved.add(pgConnection(`pg${at}`, database));
    });
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    for (const database of databases) psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  });

  zones.forEach(({ name }, at) => {
    test(name, async () => {
      const database = databases[at];
      const connection = `pg${at}`;
      const file = join(dataDir, `stamps${at}.xlsx`);
      const exported = await runPelmar(['export', '-c', connection, '-t', 'stamps', '-o', file], { dataDir });
      assert.equal(exported.code, 0, exported.stderr);

      const read = exceljsRows(file);
      assert.deepEqual(read.map((row) => row[1]?.slice(0, 2) ?? null), [
        ['date', '2026-07-01T12:00:00.000Z'], ['date', '2026-01-16T04:30:00.250Z'], ['date', '1999-12-31T09:59:59.000Z'],
        null,
      ]);
      assert.equal(read[0][1][2], 'yyyy-mm-dd hh:mm:ss "UTC"');

      const source = utcInstants(database, 'stamps');
      const imported = await runPelmar(['import', '-c', connection, '-t', 'stamps_copy', '-i', file], { dataDir });
      assert.equal(imported.code, 0, imported.stderr);
      assert.equal(utcInstants(database, 'stamps_copy'), source);

      const created = await runPelmar(['import', '-c', connection, '-t', 'stamps_made', '-i', file, '--create'],
        { dataDir });
      assert.equal(created.code, 0, created.stderr);
      assert.equal(psql(database, `SELECT format_type(atttypid, atttypmod) FROM pg_attribute
        WHERE attrelid = 'stamps_made'::regclass AND attname = 'at'`), 'timestamp with time zone');
      assert.equal(utcInstants(database, 'stamps_made'), source);

      for (const format of textFormats) {
        const written = join(dataDir, `stamps${at}.${format.extension}`);
        const run = await runPelmar(['export', '-c', connection, '-t', 'stamps', '-o', written], { dataDir });
        assert.equal(run.code, 0, `${format.extension}: ${run.stderr}`);
        const texts = format.instants(readFileSync(written, 'utf8'));
        for (const text of texts) assert.ok(text === null || kOffset.test(text), `${format.extension}: ${text}`);
        assert.equal(instantsOf(texts), source, format.extension);
        if (!format.imports) continue;
        psql(database, 'TRUNCATE stamps_copy');
        const back = await runPelmar(['import', '-c', connection, '-t', 'stamps_copy', '-i', written], { dataDir });
        assert.equal(back.code, 0, `${format.extension}: ${back.stderr}`);
        assert.equal(utcInstants(database, 'stamps_copy'), source, format.extension);
      }

      // A type without a binary form makes the result text: its instants carry the session's offset.
      const query = join(dataDir, `query${at}.csv`);
      const asked = await runPelmar(['export', '-c', connection, '--sql',
        "SELECT id, at, 'postgres=r/postgres'::aclitem AS acl FROM stamps ORDER BY id", '-o', query], { dataDir });
      assert.equal(asked.code, 0, asked.stderr);
      const texts = csvColumn(',')(readFileSync(query, 'utf8'));
      for (const text of texts) assert.ok(text === null || kOffset.test(text), `query: ${text}`);
      assert.equal(instantsOf(texts), source, 'query');
    });
  });
});

// `pelmar export` on a read-only PostgreSQL connection of relations whose routines a read reaches without naming them
// (tests/support/reached_routines.json: an index's predicate, a partition's or a child's CHECK, a policy, an
// aggregate's final function, a domain's CHECK, a statistics expression; each deletes a row through a second
// connection when it runs): the query and the table are refused before anything is planned, no file is written, psql
// finds every row and the server's statement statistics hold no read or plan of them. The same table exported on a
// writable connection runs its index's predicate.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SavedConnections, mustHaveServices, pgConnection, psql, servicesUp } from '../mcp/services_fixture.mjs';
import { makeReachedRoutines, placements, statementsNaming, victims } from '../support/reached_routines.mjs';
import { runPelmar } from './cli_process.mjs';

if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const env = process.env;
const tag = `clirr${process.pid}`;
const database = `pelmar_${tag}`;
const ids = { readOnly: `ro-${tag}`, writable: `rw-${tag}` };

describe('pelmar export on a read-only connection of routines a read reaches', { skip }, () => {
  let dataDir;
  let outDir;

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-reached-'));
    outDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-reached-out-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    makeReachedRoutines(psql, database, `host=${env.PELMAR_PG_HOST} port=${env.PELMAR_PG_PORT} dbname=${database} `
      + `user=${env.PELMAR_PG_USER} password=${env.PELMAR_PG_PASSWORD}`);
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.readOnly, database, { readOnly: true }));
    saved.add(pgConnection(ids.writable, database));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(outDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  });

  const exportRun = (args) => runPelmar(['export', ...args], { dataDir });

  test('each query and table is refused before anything is planned, and no file is written', async () => {
    for (const { through, read, names, table, refusal } of placements) {
      const sources = [['--sql', read], ...(table ? [['--table', names]] : [])];
      for (const source of sources) {
        const out = join(outDir, `${names}.csv`);
        const run = await exportRun(['-c', ids.readOnly, ...source, '-o', out]);
        const label = `${through}: ${source.join(' ')}: ${run.stderr}`;
        assert.equal(run.code, 1, label);
        assert.equal(run.stderr.split('\n').find((line) => line.startsWith('pelmar: ')), `pelmar: ${refusal}`, label);
        assert.equal(existsSync(out), false, label);
        assert.equal(psql(database, 'SELECT count(*) FROM victims'), String(victims), label);
        assert.equal(psql(database, statementsNaming(names)), '0', label);
      }
    }
    // Beside them, reads that reach nothing of the database's own are written on the same connection.
    for (const { control } of placements.filter((placement) => placement.control)) {
      const out = join(outDir, 'control.csv');
      const run = await exportRun(['-c', ids.readOnly, '--sql', control, '-o', out]);
      assert.equal(run.code, 0, `${control}: ${run.stderr}`);
      assert.equal(existsSync(out), true, control);
    }
    assert.equal(psql(database, 'SELECT 1'), '1');
    const written = await exportRun(['-c', ids.writable, '--table', 'by_index', '-o', join(outDir, 'written.csv')]);
    assert.equal(written.code, 0, written.stderr);
    assert.equal(psql(database, 'SELECT count(*) FROM victims WHERE id = 1'), '0');
    assert.notEqual(psql(database, statementsNaming('by_index')), '0');
  });
});

// Ctrl-C during a long command-line export or import: "Cancelling…", the cancellation message, status 130, no file
// and nothing loaded, a created table dropped, the audit record cancelled; a second Ctrl-C ends the process at once.
// Also the lines a run writes on a standard error that is not a terminal, into --log, and with --quiet.
import assert from 'node:assert/strict';
import { createWriteStream, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mustHaveServices, pgConnection, psql, servicesUp,
} from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const tag = `clicancel${process.pid}`;
const database = `pelmar_${tag}`;
const id = `pg-${tag}`;
const bigSelect = "SELECT g AS id, md5(g::text) AS label FROM generate_series(1, 10000000) g";
const stamped = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /;

describe('Ctrl-C and the console lines of a command-line run', { skip }, () => {
  let dataDir;
  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-cancel-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    new SavedConnections(dataDir).add(pgConnection(id, database));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  });

  // Sends SIGINT (count times, the later ones 50 ms apart) once standard error shows rows flowing.
  const interruptWhenRowsFlow = (count = 1, flowing = /[1-9][\d,]* rows/) => {
    let sent = false;
    return (stderr, child) => {
      if (sent || !flowing.test(stderr)) return;
      sent = true;
      child.kill('SIGINT');
      for (let n = 1; n < count; n += 1) setTimeout(() => child.kill('SIGINT'), 50 * n);
    };
  };

  const auditLines = () => readdirSync(join(dataDir, 'audit'))
    .map((name) => readFileSync(join(dataDir, 'audit', name), 'utf8')).join('').split('\n').filter(Boolean);

  test('an export stopped by Ctrl-C leaves no file and a cancelled record', async () => {
    const out = join(dataDir, 'big.csv');
    const log = join(dataDir, 'cancel.log');
    const run = await runPelmar(['export', '-c', id, '--sql', bigSelect, '-o', out, '--log', log],
      { dataDir, onStderr: interruptWhenRowsFlow() });
    assert.equal(run.code, 130, run.stderr);
    assert.match(run.stderr, /\nCancelling…\n/);
    assert.ok(run.stderr.endsWith('pelmar: Cancelled. The partial file was removed.\n'), run.stderr);
    assert.equal(run.stdout, '');
    assert.equal(existsSync(out), false);
    assert.deepEqual(readdirSync(dataDir).filter((name) => name.startsWith('big')), []);
    const logLines = readFileSync(log, 'utf8').split('\n').filter(Boolean);
    assert.ok(logLines.every((line) => stamped.test(line)), logLines.join('\n'));
    assert.ok(logLines.some((line) => line.endsWith(' Connecting to PG ' + id + '…')));
    assert.ok(logLines.some((line) => line.endsWith(' Cancelling…')));
    assert.ok(logLines.at(-1).endsWith(' error: Cancelled. The partial file was removed.'));
    const record = auditLines().map((line) => JSON.parse(line)).findLast((entry) => entry.action === 'cli_export');
    assert.equal(record.actor, 'cli');
    assert.equal(record.outcome, 'cancelled');
  });

  test('an import stopped by Ctrl-C loads nothing and drops the table it created', async () => {
    const file = join(dataDir, 'big.csv.src');
    const stream = createWriteStream(file);
    stream.write('id,label\n');
    for (let chunk = 0; chunk < 30; chunk += 1) {
      let text = '';
      for (let n = 0; n < 100_000; n += 1) text += `${chunk * 100_000 + n},label-${n}\n`;
      if (!stream.write(text)) await once(stream, 'drain');
    }
    stream.end();
    await once(stream, 'finish');
    const run = await runPelmar(['import', '-c', id, '-t', 'loaded', '-i', file, '-f', 'csv', '--create'],
      { dataDir, onStderr: interruptWhenRowsFlow(1, / · loading\n/) });
    assert.equal(run.code, 130, run.stderr);
    assert.match(run.stderr, /Cancelling…\n/);
    assert.match(run.stderr.split('\n').at(-2), /^pelmar: Cancelled\./);
    assert.equal(psql(database, "SELECT count(*) FROM pg_tables WHERE tablename = 'loaded'"), '0');
    const record = auditLines().map((line) => JSON.parse(line)).findLast((entry) => entry.action === 'cli_import');
    assert.equal(record.outcome, 'cancelled');
  });

  test('a second Ctrl-C ends the process at once', async () => {
    const out = join(dataDir, 'twice.csv');
    const run = await runPelmar(['export', '-c', id, '--sql', bigSelect, '-o', out],
      { dataDir, onStderr: interruptWhenRowsFlow(2) });
    assert.equal(run.signal, 'SIGINT', `${run.code} ${run.stderr}`);
  });

  test('progress lines on a pipe: at once for a new phase, not more often than every 5 s; none with --quiet', async () => {
    const out = join(dataDir, 'small.csv');
    const select = 'SELECT g FROM generate_series(1, 200000) g';
    const plain = await runPelmar(['export', '-c', id, '--sql', select, '-o', out], { dataDir });
    assert.equal(plain.code, 0, plain.stderr);
    const lines = plain.stderr.split('\n').filter(Boolean);
    assert.equal(lines[0], `Connecting to PG ${id}…`);
    assert.ok(lines.slice(1).every((line) => / rows( · |$)/.test(line)), plain.stderr);
    assert.ok(!plain.stderr.includes('\r'));
    assert.equal(lines.at(-1).split(' · ')[0], '200,000 rows');
    assert.match(plain.stdout, /^Exported 200,000 rows to /);
    const quiet = await runPelmar(['export', '-q', '-c', id, '--sql', select, '-o', out], { dataDir });
    assert.equal(quiet.stderr, '');
    assert.match(quiet.stdout, /^Exported 200,000 rows to /);
  });
});

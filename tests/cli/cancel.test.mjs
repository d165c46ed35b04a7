// Ctrl-C during a long command-line export or import: "Cancelling…", the cancellation message, status 130, no file
// and nothing loaded, a created table dropped, the audit record cancelled; a second Ctrl-C ends the process at once.
// The same runs with their connection dropped by the server (pg_terminate_backend): the server's message, status 1,
// no file, nothing loaded. Also the lines a run writes on a standard error that is not a terminal, into --log, and
// with --quiet, and that no password reaches any of them, nor the audit log.
import assert from 'node:assert/strict';
import { createWriteStream, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp, storeSecret,
} from '../mcp/services_fixture.mjs';
import { runPelmar, temporaryDir } from './cli_process.mjs';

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

  // Calls act(child) once, when standard error shows rows flowing.
  const whenRowsFlow = (act, flowing = /[1-9][\d,]* rows/) => {
    let done = false;
    return (stderr, child) => {
      if (done || !flowing.test(stderr)) return;
      done = true;
      act(child);
    };
  };
  // Sends SIGINT (count times, the later ones 50 ms apart) once standard error shows rows flowing.
  const interruptWhenRowsFlow = (count = 1, flowing = /[1-9][\d,]* rows/) => whenRowsFlow((child) => {
    child.kill('SIGINT');
    for (let n = 1; n < count; n += 1) setTimeout(() => child.kill('SIGINT'), 50 * n);
  }, flowing);
  // Ends the run's sessions from the server's side, as an administrator or a server restart would; counts them.
  let dropped = 0;
  const dropConnections = () => {
    dropped += Number(psql(database, `SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
      WHERE datname = '${database}' AND pid <> pg_backend_pid()`));
  };
  // The run's last "pelmar: " line (a detail line or two may follow) gives the server's message, or the client's (the
  // test server speaks TLS) when the connection went before the message came through.
  const lostConnection = ['terminating connection due to administrator command', 'closed unexpectedly',
    'SSL SYSCALL error: EOF detected', 'no connection to the server', 'could not receive data from server'].join('|');
  const droppedByServer = new RegExp(`\\npelmar: [^\\n]*(${lostConnection})[^\\n]*\\n(  [^\\n]*\\n)*$`);

  // 3 M rows of "id,label", written once.
  let bigFile;
  const bigCsv = async () => {
    if (bigFile) return bigFile;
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
    bigFile = file;
    return file;
  };

  // The month files' lines: the folder holds other files too (the head, the key's id).
  const auditLines = () => readdirSync(join(dataDir, 'audit')).filter((name) => name.endsWith('.jsonl'))
    .map((name) => readFileSync(join(dataDir, 'audit', name), 'utf8').replace(/\0+$/, '')).join('').split('\n').filter(Boolean);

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
    const file = await bigCsv();
    const run = await runPelmar(['import', '-c', id, '-t', 'loaded', '-i', file, '-f', 'csv', '--create'],
      { dataDir, onStderr: interruptWhenRowsFlow(1, / · loading\n/) });
    assert.equal(run.code, 130, run.stderr);
    assert.match(run.stderr, /Cancelling…\n/);
    assert.match(run.stderr.split('\n').at(-2), /^pelmar: Cancelled\./);
    assert.equal(psql(database, "SELECT count(*) FROM pg_tables WHERE tablename = 'loaded'"), '0');
    const record = auditLines().map((line) => JSON.parse(line)).findLast((entry) => entry.action === 'cli_import');
    assert.equal(record.outcome, 'cancelled');
  });

  test('an export whose connection the server drops: its message, status 1, no file, an error record', async () => {
    const out = join(dataDir, 'dropped.csv');
    const before = dropped;
    const run = await runPelmar(['export', '-c', id, '--sql', bigSelect, '-o', out],
      { dataDir, onStderr: whenRowsFlow(dropConnections) });
    assert.ok(dropped > before, 'a session of the run was ended');
    assert.equal(run.code, 1, run.stderr);
    assert.match(run.stderr, droppedByServer);
    assert.equal(run.stderr.split('\n').filter((line) => line.startsWith('pelmar: ')).length, 1, run.stderr);
    assert.equal(run.stdout, '');
    assert.deepEqual(readdirSync(dataDir).filter((name) => name.startsWith('dropped')), []);
    const record = auditLines().map((line) => JSON.parse(line)).findLast((entry) => entry.action === 'cli_export');
    assert.equal(record.outcome, 'error');
    assert.match(record.error, new RegExp(lostConnection));
  });

  test('an import whose connection the server drops mid-load: nothing loaded, a created table dropped', async () => {
    const file = await bigCsv();
    psql(database, 'CREATE TABLE kept (id int, label text)');
    for (const [table, create] of [['made_here', ['--create']], ['kept', []]]) {
      const before = dropped;
      const run = await runPelmar(['import', '-c', id, '-t', table, '-i', file, '-f', 'csv', ...create],
        { dataDir, onStderr: whenRowsFlow(dropConnections, / · loading\n/) });
      assert.ok(dropped > before, `${table}: a session of the run was ended`);
      assert.equal(run.code, 1, `${table}: ${run.stderr}`);
      assert.match(run.stderr, droppedByServer, table);
      assert.equal(run.stdout, '', table);
      const record = auditLines().map((line) => JSON.parse(line)).findLast((entry) => entry.action === 'cli_import');
      assert.equal(record.outcome, 'error', table);
      assert.match(record.detail, new RegExp(` → ${table} \\(Insert\\)$`), table);
    }
    assert.equal(psql(database, "SELECT count(*) FROM pg_tables WHERE tablename = 'made_here'"), '0');
    assert.equal(psql(database, 'SELECT count(*) FROM kept'), '0');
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

  test('no password in any output, log or audit line, of runs that succeed and runs that fail', async (t) => {
    // A password with the characters a careless quoting trips over; the marker alone appears nowhere else.
    const marker = `Zq${process.pid}leak`;
    const password = `Pw'\\ "q" ${marker}`;
    const user = `pelmar_${tag}_pw`;
    const sqlText = (text) => `'${text.replaceAll('\\', '\\\\').replaceAll("'", "\\'")}'`;
    psql('postgres', `DROP ROLE IF EXISTS ${user}`);
    psql('postgres', `CREATE ROLE ${user} LOGIN PASSWORD '${password.replaceAll("'", "''")}'`);
    psql(database, `CREATE TABLE secretive (id int PRIMARY KEY, name text); GRANT ALL ON secretive TO ${user}`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}; DROP USER IF EXISTS '${user}'@'%';
      CREATE USER '${user}'@'%' IDENTIFIED BY ${sqlText(password)}; GRANT ALL ON ${database}.* TO '${user}'@'%'`);
    mariadb(database, 'CREATE TABLE secretive (id int PRIMARY KEY, name text)');
    t.after(() => {
      psql(database, `DROP OWNED BY ${user}`);
      psql('postgres', `DROP ROLE IF EXISTS ${user}`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}; DROP USER IF EXISTS '${user}'@'%'`);
    });

    const folder = temporaryDir(t);
    const saved = new SavedConnections(folder);
    const profiles = { pg: `pw-pg-${tag}`, my: `pw-my-${tag}` };
    saved.add(pgConnection(profiles.pg, database, { username: user }));
    saved.add(myConnection(profiles.my, database, { username: user }));
    saved.add(pgConnection(`${profiles.pg}-wrong`, database, { username: user }));
    saved.add(myConnection(`${profiles.my}-wrong`, database, { username: user }));
    for (const profile of Object.values(profiles)) {
      storeSecret(profile, password);
      storeSecret(`${profile}-wrong`, `${password}-not`);
    }
    const log = join(folder, 'runs.log');
    const good = join(folder, 'good.csv');
    writeFileSync(good, 'id,name\n1,one\n2,two\n');
    const bad = join(folder, 'bad.csv');
    writeFileSync(bad, 'id,name\n3,three\nlots,four\n');
    const runs = [];
    const expect = async (status, args) => {
      const run = await runPelmar([...args, '--log', log], { dataDir: folder });
      assert.equal(run.code, status, `${args.join(' ')}: ${run.stderr}`);
      runs.push(run);
    };
    for (const profile of Object.values(profiles)) {
      await expect(0, ['import', '-c', profile, '-t', 'secretive', '-i', good]);
      await expect(0, ['export', '-c', profile, '-t', 'secretive', '-o', join(folder, `${profile}.csv`)]);
      await expect(1, ['import', '-c', profile, '-t', 'secretive', '-i', bad]);
      await expect(1, ['export', '-c', profile, '--sql', 'delete from secretive', '-o', join(folder, 'no.csv')]);
      await expect(1, ['export', '-c', profile, '--sql', 'select nothing from secretive', '-o',
        join(folder, 'no.csv')]);
      await expect(1, ['export', '-c', `${profile}-wrong`, '-t', 'secretive', '-o', join(folder, 'no.csv')]);
      await expect(1, ['import', '-c', `${profile}-wrong`, '-t', 'secretive', '-i', good]);
    }
    assert.match(runs.at(-1).stderr, /^Connecting to [^\n]+\npelmar: Login failed/);
    assert.equal(existsSync(join(folder, 'no.csv')), false);

    const audit = readdirSync(join(folder, 'audit')).map((name) => readFileSync(join(folder, 'audit', name), 'utf8'));
    const texts = [...runs.flatMap((run) => [run.stdout, run.stderr]), readFileSync(log, 'utf8'), ...audit];
    assert.ok(audit.join('').includes('"action":"cli_import"'));
    for (const text of texts) {
      assert.ok(!text.includes(marker), text);
      assert.ok(!text.includes(password) && !text.includes(JSON.stringify(password).slice(1, -1)), text);
    }
  });
});

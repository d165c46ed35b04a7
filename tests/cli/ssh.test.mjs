// A saved connection through the test sshd: the first run remembers the host key, a changed one is refused. And the
// lookup of the saved connection: by id first, by name in any letter case, the ambiguity and unknown-name messages.
// And the secrets: a keyring that no bus, no Secret Service or a locked keyring keeps closed stops the run before the
// connecting line.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mustHaveServices, pgConnection, psql, servicesUp, sqlite, sqliteConnection, storeSecret,
} from '../mcp/services_fixture.mjs';
import { privateBus, runPelmar } from './cli_process.mjs';

if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp && process.env.PELMAR_SSH_PORT ? false : 'the test servers are not up';
const skipKeyring = servicesUp ? false : 'the test servers are not up';
const tag = `clissh${process.pid}`;
const database = `pelmar_${tag}`;
const env = process.env;

describe('the connect of a command-line run', { skip }, () => {
  let dataDir;
  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-ssh-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  });

  test('through the SSH tunnel: the host key is stored on first use, a changed one is refused', async () => {
    const id = `ssh-${tag}`;
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(id, database, {
      ssh: { host: env.PELMAR_SSH_HOST, port: Number(env.PELMAR_SSH_PORT), username: env.PELMAR_SSH_USER, auth: 'password' },
    }));
    storeSecret(`${id}.ssh`, env.PELMAR_SSH_PASSWORD);
    const out = join(dataDir, 'one.csv');
    for (let round = 0; round < 2; round += 1) {
      const run = await runPelmar(['export', '-c', id, '--sql', 'select 1 as one', '-o', out], { dataDir });
      assert.equal(run.code, 0, `${run.signal} ${run.stderr}`);
    }
    const file = join(dataDir, 'known_hosts.json');
    const remembered = JSON.parse(readFileSync(file, 'utf8'));
    const key = `${env.PELMAR_SSH_HOST}:${env.PELMAR_SSH_PORT}`;
    assert.deepEqual(Object.keys(remembered), [key]);
    rmSync(out);
    const stored = JSON.stringify(remembered[key]);
    const changed = stored.replace(/[A-Za-z0-9+/]{8}(?=[^"]*"$|[^"]*",?)/, 'AAAAAAAA');
    assert.notEqual(changed, stored);
    writeFileSync(file, JSON.stringify({ [key]: JSON.parse(changed) }));
    const refused = await runPelmar(['export', '-c', id, '--sql', 'select 1 as one', '-o', out], { dataDir });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /^Connecting to PG ssh-[^\n]*…\npelmar: .*host key/is);
    assert.equal(existsSync(out), false);
  });

  test('lookup by id, then by name in any letter case; ambiguous and unknown names list the saved ones', async () => {
    const folder = mkdtempSync(join(dataDir, 'lookup-'));
    const lite = join(folder, 'l.db');
    sqlite(lite, 'CREATE TABLE t (x int)');
    const saved = new SavedConnections(folder);
    saved.add(sqliteConnection('a1', lite, { name: 'Prod' }));
    saved.add(sqliteConnection('a2', lite, { name: 'prod' }));
    saved.add(sqliteConnection('Staging', lite, { name: 'other' }));
    saved.add(sqliteConnection('b1', lite, { name: 'Staging' }));
    const exportWith = (connection) => runPelmar(['export', '-c', connection, '--sql', 'select 1 as one', '-o',
      join(folder, 'x.csv')], { dataDir: folder });
    const ambiguous = await exportWith('PROD');
    assert.equal(ambiguous.code, 1);
    assert.equal(ambiguous.stderr, 'pelmar: 2 connections are named "PROD": use the id instead (a1, a2)\n');
    const unknown = await exportWith('nope');
    assert.equal(unknown.stderr, 'pelmar: unknown connection "nope". Saved: Prod, prod, other, Staging\n');
    const byId = await exportWith(' Staging ');
    assert.equal(byId.code, 0, byId.stderr);
    assert.equal(byId.stderr.split('\n')[0], 'Connecting to other…');
    const byName = await exportWith('OTHER');
    assert.equal(byName.stderr.split('\n')[0], 'Connecting to other…');
    // A damaged connections.json is read from its .bak copy; without a usable copy the run stops with status 1.
    const list = readFileSync(join(folder, 'connections.json'), 'utf8');
    writeFileSync(join(folder, 'connections.json.bak'), list);
    writeFileSync(join(folder, 'connections.json'), '[{"id": ');
    assert.equal((await exportWith('other')).code, 0);
    rmSync(join(folder, 'connections.json.bak'));
    const damaged = await exportWith('other');
    assert.equal(damaged.code, 1);
    assert.match(damaged.stderr, /^pelmar: \S/);
    assert.equal(damaged.stdout, '');
    const empty = mkdtempSync(join(dataDir, 'empty-'));
    const none = await runPelmar(['export', '-c', 'x', '--sql', 'select 1', '-o', join(empty, 'x.csv')], { dataDir: empty });
    assert.equal(none.stderr, 'pelmar: no connections are saved yet — add one in the Pelmar app first\n');
  });
});

describe('the secrets of a command-line run', { skip: skipKeyring }, () => {
  const keyringDatabase = `pelmar_${tag}_keys`;
  before(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${keyringDatabase}`);
    psql('postgres', `CREATE DATABASE ${keyringDatabase}`);
    psql(keyringDatabase, 'CREATE TABLE items (id int)');
  });
  after(() => psql('postgres', `DROP DATABASE IF EXISTS ${keyringDatabase}`));

  test('no bus, no Secret Service, a locked keyring: the message alone, status 1, nothing written', async (t) => {
    const folder = mkdtempSync(join(tmpdir(), 'pelmar-cli-keys-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    const id = `keys-${tag}`;
    const lite = join(folder, 'lite.db');
    sqlite(lite, 'CREATE TABLE t (x int); INSERT INTO t VALUES (7)');
    const saved = new SavedConnections(folder);
    saved.add(pgConnection(id, keyringDatabase));
    saved.add(sqliteConnection(`lite-${tag}`, lite));
    const source = join(folder, 'in.csv');
    writeFileSync(source, 'id\n1\n');
    const out = join(folder, 'out.csv');
    const runs = (env) => Promise.all([
      runPelmar(['export', '-c', id, '--sql', 'select 1 as one', '-o', out], { dataDir: folder, env }),
      runPelmar(['import', '-c', id, '-t', 'items', '-i', source], { dataDir: folder, env }),
    ]);
    // Each run ends with the keyring's message alone: the secrets are read before the connecting line.
    const refused = (label, pair, message) => {
      for (const run of pair) {
        assert.equal(run.code, 1, `${label}: ${run.stderr}`);
        assert.equal(run.stdout, '', label);
        if (typeof message === 'string') assert.equal(run.stderr, `pelmar: ${message}\n`, label);
        else assert.match(run.stderr, message, label);
      }
      assert.equal(existsSync(out), false, label);
      assert.equal(psql(keyringDatabase, 'SELECT count(*) FROM items'), '0', label);
      assert.equal(existsSync(join(folder, 'audit')), false, label);
    };
    const noService = new RegExp('^pelmar: Could not open the Secret Service keyring: Pelmar keeps passwords only in '
      + 'a Secret Service keyring \\(such as gnome-keyring\\) on the D-Bus session bus, and none answered '
      + '\\([^\\n]+\\)\\n$');

    const bus = await privateBus(t);
    const noBus = { ...bus.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(folder, 'no-bus')}` };
    refused('no bus', await runs(noBus), noService);
    refused('no Secret Service on the bus', await runs(bus.env), noService);

    await bus.startKeyring();
    bus.store(id, process.env.PELMAR_PG_PASSWORD);
    const [exported, imported] = await runs(bus.env);
    assert.equal(exported.code, 0, exported.stderr);
    assert.equal(imported.code, 0, imported.stderr);
    rmSync(out);
    rmSync(join(folder, 'audit'), { recursive: true });
    psql(keyringDatabase, 'TRUNCATE items');

    bus.lock();
    refused('a locked keyring', await runs(bus.env), 'Could not open the Secret Service keyring: the default keyring '
      + 'is locked; unlock it (for example with the desktop\'s keyring tool, or by logging in to the desktop session) '
      + 'and try again');
    // An SQLite connection reads no secret, but the run's audit record is sealed with the audit key, which the
    // locked keyring keeps: the run is refused rather than audited unsealed.
    const local = await runPelmar(['export', '-c', `lite-${tag}`, '-t', 't', '-o', out],
      { dataDir: folder, env: bus.env });
    assert.equal(local.code, 1, local.stderr);
    assert.match(local.stderr, /^pelmar: Pelmar couldn't write its audit log \(Could not read the audit key\. /m);
    assert.equal(existsSync(out), false);
  });
});

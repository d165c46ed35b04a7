// An agent's write stopped by the client's cancel, a SIGTERM, a SIGINT or the client closing its input, through the
// official SDK client against the test servers: afterwards every row a write committed has a record saying so, every
// record saying so has its row, a write the server stopped is recorded as cancelled, and no answer or record claims
// columns are hidden where none are. The connections keep the default hidden-name patterns, which match no column.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, auditRecords, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `mcpw${process.pid}`;
const database = `pelmar_${tag}`;
const hiddenClaim = /columns hidden/;
const stops = ['cancel', 'SIGTERM', 'SIGINT', 'close'];

const engines = {
  pg: {
    id: `pg-${tag}`,
    rows: () => psql(database, 'SELECT id FROM w ORDER BY id').split('\n').filter(Boolean).map(Number),
    sleeping: () => Number(psql('postgres', `SELECT count(*) FROM pg_stat_activity
      WHERE datname = '${database}' AND query LIKE '%pg\\_sleep(%' AND pid <> pg_backend_pid()`)),
    slowInsert: (id) => `INSERT INTO w SELECT ${id}, pg_sleep(30)::text`,
  },
  my: {
    id: `my-${tag}`,
    rows: () => mariadb(database, 'SELECT id FROM w ORDER BY id').split('\n').filter(Boolean).map(Number),
    sleeping: () => Number(mariadb(null, `SELECT count(*) FROM information_schema.processlist
      WHERE db = '${database}' AND info LIKE '%SLEEP(%' AND id <> CONNECTION_ID()`)),
    slowInsert: (id) => `INSERT INTO w SELECT ${id}, SLEEP(30)`,
  },
};

async function waitFor(check) {
  while (!check()) await sleep(20);
}

// The audit folder is made with the first record.
const queryRecords = (dataDir, engine) => (existsSync(join(dataDir, 'audit')) ? auditRecords(dataDir) : [])
  .filter((record) => record.action === 'query' && record.connectionId === engine.id);

// Starts a write on a server of its own and stops it with `stop` once its request is written (`at` 'once') or once
// the statement is seen running on the server (`at` 'running'); answers the call's answer, if one came.
async function stoppedWrite(dataDir, engine, stop, sql, at) {
  const { client, transport } = await connectClient(null, binary, dataDir);
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    return await stopWrite({ client, transport, exited }, engine, stop, sql, at, dataDir);
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

async function stopWrite({ client, transport, exited }, engine, stop, sql, at, dataDir) {
  let written;
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    const done = send(message, options);
    if (message.method === 'tools/call') written = done;
    return done;
  };
  const controller = new AbortController();
  const answer = client.callTool({ name: 'query', arguments: { connection: engine.id, sql, allow_writes: true } },
    undefined, { signal: controller.signal, timeout: 120_000 }).then((result) => result, () => null);
  await written;
  if (at === 'running') await waitFor(() => engine.sleeping() === 1);
  const recordsBefore = queryRecords(dataDir, engine).length;
  if (stop === 'cancel') {
    controller.abort('test');
    await waitFor(() => queryRecords(dataDir, engine).length > recordsBefore);
    await client.close();
  } else if (stop === 'close') {
    transport._process.stdin.end();
  } else {
    process.kill(transport.pid, stop);
  }
  assert.equal(await exited, 0, `${stop}: pelmar --mcp did not end in order`);
  const result = await answer;
  return result && { text: result.content[0].text, isError: result.isError === true };
}

describe('stopped agent writes', { skip }, () => {
  let dataDir;

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-stopped-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, 'CREATE TABLE w (id int PRIMARY KEY, note text)');
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, 'CREATE TABLE w (id int PRIMARY KEY, note text) ENGINE=InnoDB');
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(engines.pg.id, database, { mcpAccess: 'write' }));
    saved.add(myConnection(engines.my.id, database, { mcpAccess: 'write' }));
  });

  after(() => {
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('a write stopped as soon as it is sent: its record says what the database did', async () => {
    let next = 1;
    for (const [name, engine] of Object.entries(engines)) {
      for (const stop of stops) {
        for (let round = 0; round < 3; round += 1) {
          const sql = `INSERT INTO w VALUES (${next}, 'at once')`;
          next += 1;
          const answer = await stoppedWrite(dataDir, engine, stop, sql, 'once');
          if (answer) assert.doesNotMatch(answer.text, hiddenClaim, `${name} ${stop}`);
        }
      }
      // A signal that comes before the server read the call ends it unread: no record, no row.
      const records = queryRecords(dataDir, engine);
      assert.ok(records.length <= stops.length * 3, `${name}: at most one record per write`);
      for (const record of records) {
        assert.ok(['ok', 'cancelled'].includes(record.outcome), `${name}: ${JSON.stringify(record)}`);
        assert.doesNotMatch(record.error ?? '', hiddenClaim, name);
      }
      // Each write inserts a row of its own: the committed ones are exactly those recorded as done.
      const committed = records.filter((record) => record.outcome === 'ok').length;
      assert.equal(engine.rows().length, committed, `${name}: rows against ${JSON.stringify(records)}`);
    }
  });

  test('a write stopped while it runs is cancelled on the server, rolled back and recorded as cancelled', async () => {
    for (const [name, engine] of Object.entries(engines)) {
      for (const [index, stop] of stops.entries()) {
        const id = 1000 + index;
        const before = queryRecords(dataDir, engine).length;
        const answer = await stoppedWrite(dataDir, engine, stop, engine.slowInsert(id), 'running');
        const records = queryRecords(dataDir, engine).slice(before);
        assert.equal(records.length, 1, `${name} ${stop}: one record`);
        assert.equal(records[0].outcome, 'cancelled', `${name} ${stop}: ${JSON.stringify(records[0])}`);
        assert.ok(!engine.rows().includes(id), `${name} ${stop}: the stopped row was committed`);
        if (stop === 'cancel') {
          assert.equal(answer, null, `${name}: a cancelled call is never answered`);
        } else if (answer) {
          assert.equal(answer.isError, true, `${name} ${stop}`);
          assert.match(answer.text, /^Cancelled\. The database stopped the statement before it finished/);
        }
      }
    }
  });
});

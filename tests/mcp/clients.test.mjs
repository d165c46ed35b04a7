// The MCP server as real clients drive it, through the official SDK client against the test servers: a cancelled
// call ends its statement on the server and is never answered, the reading never waits behind running calls, one
// agent's burst of calls holds only a few of the server's sessions, refusals keep their sentence in the audit log,
// two SELECTs answer the multi-result form, and the end of the input ends the process even with a statement stuck
// on a frozen server, as a SIGTERM does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, call, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp, tdsConnection,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
const relayProgram = process.argv[process.argv.indexOf('--relay') + 1];
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `mcpc${process.pid}`;
const database = `pelmar_${tag}`;
const ids = { pg: `pg-${tag}`, my: `my-${tag}`, plain: `plain-${tag}` };
const callCap = 64;

// Every message the client sent and received, to tell which ids were answered.
function spy(transport) {
  const sent = [];
  const received = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  const onmessage = transport.onmessage;
  transport.onmessage = (message) => {
    received.push(message);
    onmessage(message);
  };
  return { sent, received };
}

// A call that can be cancelled, with the JSON-RPC id the client gave it.
function cancellableCall(client, messages, args, name = 'query') {
  const controller = new AbortController();
  const before = messages.sent.length;
  const promise = client.callTool({ name, arguments: args }, undefined, { signal: controller.signal, timeout: 120_000 });
  const request = messages.sent.slice(before).find((message) => message.method === 'tools/call');
  promise.catch(() => {});
  return { promise, cancel: () => controller.abort('test'), id: request.id };
}

async function waitFor(check, { timeoutMs = 10_000, stepMs = 25 } = {}) {
  const start = Date.now();
  for (;;) {
    if (check()) return Date.now() - start;
    if (Date.now() - start > timeoutMs) throw new Error(`not within ${timeoutMs} ms`);
    await sleep(stepMs);
  }
}

// The read runs as COPY (SELECT ...) on PostgreSQL; the counting session itself is left out.
const pgSleeping = () => Number(psql('postgres', `SELECT count(*) FROM pg_stat_activity
  WHERE datname = '${database}' AND query LIKE '%pg\\_sleep(%' AND pid <> pg_backend_pid()`));
const mySleeping = () => Number(mariadb(null, `SELECT count(*) FROM information_schema.processlist
  WHERE db = '${database}' AND info LIKE '%SLEEP(%' AND id <> CONNECTION_ID()`));
const pgSessions = () => Number(psql('postgres', `SELECT count(*) FROM pg_stat_activity WHERE datname = '${database}'`));

function auditRecords(dataDir) {
  const folder = join(dataDir, 'audit');
  return readdirSync(folder).filter((name) => name.endsWith('.jsonl')).sort()
    .flatMap((name) => readFileSync(join(folder, name), 'utf8').replace(/\0+$/, '').split('\n').filter(Boolean).map((line) => JSON.parse(line)));
}

describe('MCP clients', { skip }, () => {
  let dataDir;
  let saved;

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-clients-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items VALUES (1, 'one'), (2, 'two')`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items VALUES (1, 'one')`);
    saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database, { assistant: { redact: [] } }));
    saved.add(myConnection(ids.my, database, { assistant: { redact: [] } }));
    // The default hidden-name patterns, on a database where they match no column.
    saved.add(pgConnection(ids.plain, database));
  });

  after(() => {
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('a cancelled slow query or explain leaves the server within a second, is never answered, and the next call works', async (t) => {
    const { client, transport } = await connectClient(t, binary, dataDir);
    const messages = spy(transport);
    const cases = [
      [ids.pg, 'SELECT pg_sleep(30)', pgSleeping, 'query'],
      [ids.my, 'SELECT SLEEP(30)', mySleeping, 'query'],
      [ids.pg, 'EXPLAIN ANALYZE SELECT pg_sleep(30)', pgSleeping, 'explain'],
    ];
    for (const [connection, sql, sleeping, tool] of cases) {
      const slow = cancellableCall(client, messages, { connection, sql }, tool);
      await waitFor(() => sleeping() === 1);
      const cancelledAt = Date.now();
      slow.cancel();
      await assert.rejects(slow.promise);
      const gone = await waitFor(() => sleeping() === 0, { timeoutMs: 1000 });
      assert.ok(Date.now() - cancelledAt <= 1000, `${sql}: still running ${gone} ms after the cancel`);
      const next = await call(client, 'query', { connection, sql: 'SELECT count(*) AS n FROM items' });
      assert.equal(next.isError, false, next.text);
      // Any reply to the cancelled call would have come by now, before the later one.
      assert.deepEqual(messages.received.filter((message) => message.id === slow.id), [], sql);
    }
  });

  test('a SIGTERM ends the running statement on its server, not at its time limit', async (t) => {
    const cases = [
      [ids.pg, 'SELECT pg_sleep(30)', pgSleeping],
      [ids.my, 'SELECT SLEEP(30)', mySleeping],
    ];
    for (const [connection, sql, sleeping] of cases) {
      const { client, transport } = await connectClient(null, binary, dataDir);
      const exited = new Promise((resolve) => transport._process.once('exit', resolve));
      const slow = client.callTool({ name: 'query', arguments: { connection, sql } }, undefined, { timeout: 120_000 });
      slow.catch(() => {});
      await waitFor(() => sleeping() === 1);
      process.kill(transport.pid, 'SIGTERM');
      const gone = await waitFor(() => sleeping() === 0, { timeoutMs: 2000 }).catch(() => null);
      const ended = await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)]);
      if (!ended) process.kill(transport.pid, 'SIGKILL');
      assert.notEqual(gone, null, `${sql}: still running on the server 2 s after the SIGTERM`);
      assert.ok(ended, `${sql}: pelmar --mcp still running 10 s after the SIGTERM`);
    }
  });

  test('a cancel for an unknown id, before its call, or twice is ignored', async (t) => {
    const { client, transport } = await connectClient(t, binary, dataDir);
    const messages = spy(transport);
    await client.notification({ method: 'notifications/cancelled', params: { requestId: 987654, reason: 'unknown' } });
    // The client's next request id, cancelled before it is sent: the call still runs.
    const nextId = messages.sent.filter((message) => message.id !== undefined).length;
    await client.notification({ method: 'notifications/cancelled', params: { requestId: nextId, reason: 'early' } });
    const early = await call(client, 'query', { connection: ids.pg, sql: 'SELECT 1 AS one' });
    assert.equal(early.isError, false, early.text);
    const slow = cancellableCall(client, messages, { connection: ids.pg, sql: 'SELECT pg_sleep(30)' });
    await waitFor(() => pgSleeping() === 1);
    slow.cancel();
    await client.notification({ method: 'notifications/cancelled', params: { requestId: slow.id, reason: 'again' } });
    await assert.rejects(slow.promise);
    await waitFor(() => pgSleeping() === 0, { timeoutMs: 1000 });
    assert.equal((await call(client, 'query', { connection: ids.pg, sql: 'SELECT 2 AS two' })).isError, false);
    await client.ping();
  });

  test(`with ${callCap} slow calls running, a ping answers at once and one more call is refused at once`, async (t) => {
    const { client, transport } = await connectClient(t, binary, dataDir);
    const messages = spy(transport);
    const slow = [];
    for (let index = 0; index < callCap; ++index) {
      slow.push(cancellableCall(client, messages, { connection: ids.pg, sql: `SELECT pg_sleep(30), ${index}` }));
    }
    t.after(() => slow.forEach((running) => running.cancel()));
    await waitFor(() => pgSleeping() >= 1);
    let start = Date.now();
    await client.ping();
    const pingMs = Date.now() - start;
    start = Date.now();
    const extra = await call(client, 'query', { connection: ids.pg, sql: 'SELECT 1' });
    const extraMs = Date.now() - start;
    assert.ok(pingMs < 1000, `ping took ${pingMs} ms`);
    assert.ok(extraMs < 1000, `the refusal took ${extraMs} ms`);
    assert.equal(extra.isError, true);
    assert.match(extra.text, /already running 64 tool calls, the most it runs at once/);
    slow.forEach((running) => running.cancel());
    await waitFor(() => pgSleeping() === 0, { timeoutMs: 5000 });
  });

  test('200 parallel reads hold at most a few sessions, and none fails with the server\'s "too many clients"', async (t) => {
    // The burst comes first, so every call races to open the connection too.
    const baseline = pgSessions();
    const { client } = await connectClient(t, binary, dataDir);
    let peak = 0;
    let counting = true;
    const counter = (async () => {
      while (counting) {
        peak = Math.max(peak, pgSessions() - baseline);
        await sleep(10);
      }
    })();
    const results = await Promise.all(Array.from({ length: 200 }, (_, index) =>
      call(client, 'query', { connection: ids.pg, sql: `SELECT pg_sleep(0.05), ${index} AS n` })));
    counting = false;
    await counter;
    t.diagnostic(`peak of ${peak} sessions, ${results.filter((result) => result.isError).length} of 200 refused`);
    const refusals = results.filter((result) => result.isError);
    for (const refusal of refusals) {
      assert.match(refusal.text, /already running 64 tool calls|runs at most 4 calls at once on one connection/);
    }
    assert.ok(results.length - refusals.length >= callCap, `${refusals.length} of 200 refused`);
    assert.ok(!results.some((result) => /too many clients/.test(result.text)));
    // Four calls at a time, each with a session or two (its read, the driver's catalog reads).
    assert.ok(peak <= 8, `${peak} sessions above the ${baseline} before`);
  });

  test('a refused call keeps its whole sentence in the audit log, its secrets masked', async (t) => {
    const auditDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-clients-audit-'));
    t.after(() => rmSync(auditDir, { recursive: true, force: true }));
    const auditSaved = new SavedConnections(auditDir);
    auditSaved.add(pgConnection(ids.pg, database, { assistant: { redact: [] } }));
    auditSaved.add(myConnection(ids.my, database, { assistant: { redact: [] }, mcpAccess: 'full' }));
    const { client } = await connectClient(t, binary, auditDir);
    const refused = await call(client, 'query', { connection: ids.pg, sql: "INSERT INTO items VALUES (9, 'x')", allow_writes: true });
    assert.equal(refused.isError, true);
    assert.match(refused.text, /'/);
    const failed = await call(client, 'query', { connection: ids.my, sql: "ALTER USER nobody IDENTIFIED BY 'hunter2' WHERE", allow_writes: true });
    assert.equal(failed.isError, true);
    const records = auditRecords(auditDir);
    const refusal = records.find((record) => record.connectionId === ids.pg && record.outcome === 'error');
    assert.equal(refusal.error, refused.text);
    const quoted = records.find((record) => record.connectionId === ids.my && record.outcome === 'error');
    assert.ok(!JSON.stringify(quoted).includes('hunter2'), JSON.stringify(quoted));
    assert.match(quoted.error, /near 'WHERE' at line 1/);
  });

  test('a changed audit settings file is seen by the next call, however it was written', async (t) => {
    const auditDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-clients-settings-'));
    t.after(() => rmSync(auditDir, { recursive: true, force: true }));
    new SavedConnections(auditDir).add(pgConnection(ids.pg, database, { assistant: { redact: [] } }));
    mkdirSync(join(auditDir, 'audit'));
    const file = join(auditDir, 'audit', 'settings.json');
    // As long either way, and the times set back: only the file itself tells the change.
    // touch keeps the times to the nanosecond, which a time in milliseconds would not.
    const write = (agentReads, inPlace) => {
      const text = `{"enabled": true, "includeAgentReads": ${agentReads ? 'true ' : 'false'}}`;
      execFileSync('touch', ['-r', file, `${file}.times`]);
      if (inPlace) {
        writeFileSync(file, text);
      } else {
        writeFileSync(`${file}.new`, text);
        renameSync(`${file}.new`, file);
      }
      execFileSync('touch', ['-r', `${file}.times`, file]);
    };
    writeFileSync(file, '{"enabled": true, "includeAgentReads": false}');
    const { client } = await connectClient(t, binary, auditDir);
    const reads = async () => {
      assert.equal((await call(client, 'query', { connection: ids.pg, sql: 'SELECT 1' })).isError, false);
      return auditRecords(auditDir).filter((record) => record.connectionId === ids.pg).length;
    };
    await sleep(2500); // old enough to be kept between calls
    assert.equal(await reads(), 0);
    assert.equal(await reads(), 0);
    write(true, false);
    assert.ok(await reads() > 0, 'replaced by a rename');
    const recorded = await reads();
    await sleep(2500);
    write(false, true);
    assert.equal(await reads(), recorded, 'written in place');
  });

  test('two SELECTs on a connection that hides nothing answer the multi-result form', async (t) => {
    const { client } = await connectClient(t, binary, dataDir);
    for (const connection of [ids.pg, ids.plain, ids.my]) {
      const result = await call(client, 'query', { connection, sql: 'SELECT id FROM items ORDER BY id; SELECT 42 AS answer' });
      assert.equal(result.isError, false, `${connection}: ${result.text}`);
      const answer = JSON.parse(result.text);
      assert.ok(!('rowCount' in answer) && !('hint' in answer), connection);
      assert.equal(answer.resultSets.length, 2, connection);
      assert.deepEqual(answer.resultSets[1].rows, [[42]], connection);
      assert.deepEqual(answer.resultSets.map((set) => set.truncated), [false, false], connection);
    }
  });
});

// The relay in front of a server: its port, and freeze() to make the network go silent.
async function startRelay(t, host, port) {
  const child = spawn(relayProgram, [host, String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.stdin.end());
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const relayPort = Number((await lines.next()).value);
  const say = async (word) => {
    child.stdin.write(`${word}\n`);
    await lines.next();
  };
  return { port: relayPort, freeze: () => say('freeze') };
}

describe('end of input with a statement stuck on a frozen server', { skip }, () => {
  const env = process.env;
  const engines = [
    ['PostgreSQL', (id, port) => pgConnection(id, 'postgres', { port }), env.PELMAR_PG_HOST, env.PELMAR_PG_PORT, 'SELECT 1'],
    ['MariaDB', (id, port) => myConnection(id, undefined, { port }), env.PELMAR_MY_HOST, env.PELMAR_MY_PORT, 'SELECT 1'],
    ['SQL Server', (id, port) => tdsConnection(id, { port }), env.PELMAR_TDS_HOST, env.PELMAR_TDS_PORT, 'SELECT 1'],
  ];
  for (const [engine, connection, host, port, sql] of engines) {
    test(`${engine}: the process ends within the grace and a second`, { skip: port ? false : `${engine} is not up` }, async (t) => {
      const folder = mkdtempSync(join(tmpdir(), 'pelmar-mcp-frozen-'));
      t.after(() => rmSync(folder, { recursive: true, force: true }));
      const relay = await startRelay(t, host, port);
      const id = `frozen-${tag}-${engine.replace(' ', '')}`;
      new SavedConnections(folder).add({ ...connection(id, relay.port), assistant: { redact: [] } });
      const { client, transport } = await connectClient(null, binary, folder);
      const warm = await call(client, 'query', { connection: id, sql });
      assert.equal(warm.isError, false, warm.text);
      await relay.freeze();
      const stuck = client.callTool({ name: 'query', arguments: { connection: id, sql } }, undefined, { timeout: 120_000 });
      stuck.catch(() => {});
      await sleep(500);
      const pid = transport.pid;
      const exited = new Promise((resolve) => transport._process.once('exit', resolve));
      const start = Date.now();
      transport._process.stdin.end();
      const ended = await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)]);
      const elapsed = Date.now() - start;
      if (!ended) process.kill(pid, 'SIGKILL');
      assert.ok(ended && elapsed <= 4000, `${engine}: pelmar --mcp was still running ${elapsed} ms after its input closed`);
    });
  }
});

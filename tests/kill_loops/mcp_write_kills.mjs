// Agents' INSERTs through `pelmar --mcp` (the official SDK client) stopped at random moments, again and again, by
// the client's cancel, a SIGTERM, a SIGINT or the client closing its input, on PostgreSQL and MariaDB. Afterwards
// every committed row must have a record whose outcome says it committed (ok), every such record its row, and no
// answer or record may claim hidden columns. A signal that comes before the server read the call leaves no record
// and no row: the call never ran. Not run by CI; needs the test servers:
//   tests/services/run_with_services.sh node tests/kill_loops/mcp_write_kills.mjs build/src/main/pelmar
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { argv, env } from 'node:process';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectClient } from '../mcp/mcp_process.mjs';
import {
  SavedConnections, auditRecords, mariadb, myConnection, pgConnection, psql,
} from '../mcp/services_fixture.mjs';

const binary = argv[2] ?? 'build/src/main/pelmar';
const rounds = Number(env.KILL_ROUNDS ?? 150);
const maxDelayMs = Number(env.KILL_MAX_DELAY_MS ?? 40);
const stops = ['cancel', 'SIGTERM', 'SIGINT', 'close'];
const tag = `kill${process.pid}`;
const database = `pelmar_${tag}`;
const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-kill-writes-'));
const engines = {
  pg: { id: `pg-${tag}`, count: () => Number(psql(database, 'SELECT count(*) FROM w')) },
  my: { id: `my-${tag}`, count: () => Number(mariadb(database, 'SELECT count(*) FROM w')) },
};

async function oneStoppedWrite(engine, id, stop) {
  const { client, transport } = await connectClient(null, binary, dataDir);
  const exited = new Promise((resolve) => transport._process.once('exit', resolve));
  const controller = new AbortController();
  const answer = client.callTool({ name: 'query', arguments: {
    connection: engine.id, sql: `INSERT INTO w VALUES (${id}, 'loop')`, allow_writes: true } },
  undefined, { signal: controller.signal, timeout: 120_000 }).then((result) => result, () => null);
  await sleep(Math.random() * maxDelayMs);
  if (stop === 'cancel') {
    controller.abort('loop');
    // The client closes at once after its cancel, as agents do when they quit.
    await client.close();
  } else if (stop === 'close') {
    transport._process.stdin.end();
  } else {
    process.kill(transport.pid, stop);
  }
  await exited;
  return answer;
}

try {
  psql('postgres', `CREATE DATABASE ${database}`);
  psql(database, 'CREATE TABLE w (id int PRIMARY KEY, note text)');
  mariadb(null, `CREATE DATABASE ${database}`);
  mariadb(database, 'CREATE TABLE w (id int PRIMARY KEY, note text) ENGINE=InnoDB');
  const saved = new SavedConnections(dataDir);
  saved.add(pgConnection(engines.pg.id, database, { mcpAccess: 'write' }));
  saved.add(myConnection(engines.my.id, database, { mcpAccess: 'write' }));
  let falseHidden = 0;
  for (let round = 0; round < rounds; round += 1) {
    for (const engine of Object.values(engines)) {
      const answer = await oneStoppedWrite(engine, round, stops[round % stops.length]);
      if (answer && /columns hidden/.test(answer.content[0].text)) falseHidden += 1;
    }
  }
  for (const [name, engine] of Object.entries(engines)) {
    const records = auditRecords(dataDir).filter((record) => record.connectionId === engine.id);
    const ok = records.filter((record) => record.outcome === 'ok').length;
    const outcomes = {};
    for (const record of records) outcomes[record.outcome] = (outcomes[record.outcome] ?? 0) + 1;
    const hidden = records.filter((record) => /columns hidden/.test(record.error ?? '')).length;
    console.log(`${name}: ${rounds} writes, ${records.length} records (${Object.entries(outcomes)
      .map(([outcome, count]) => `${outcome} ${count}`).join(', ')}), ${engine.count()} rows committed, ` +
      `${hidden} records claiming hidden columns`);
    if (ok !== engine.count() || records.length > rounds || hidden > 0) process.exitCode = 1;
  }
  console.log(`${falseHidden} answers claiming hidden columns`);
  if (falseHidden > 0) process.exitCode = 1;
} finally {
  psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  rmSync(dataDir, { recursive: true, force: true });
}

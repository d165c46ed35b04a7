// The MCP `datamap` tool through the official SDK client (tests/mcp's packages) on a PostgreSQL database of 10,000
// tables in clusters of 20: each table but the first has a foreign key to its cluster's first table, and each
// cluster's first to the one before (9,999 links). The map (which holds the first 2,000 tables in name order, as
// every map does, after listing all of them) is built by the first call and kept while the catalog stays, so the
// first call's time is printed apart. The connection keeps the default hidden-column patterns. Medians and p99 per
// action, with the load average before and after; the target is 15 s a call.
//
// With --tools on, each SQL tool an agent has is then called once on the same connection, its time and answer size
// printed (an answer the SDK client can't take is printed as its error).
//
// Run like a test with servers, after building pelmar (release build for figures):
//   tests/services/run_with_services.sh node bench/mcp_datamap_bench.mjs --binary build-release/pelmar [--calls 5]
//       [--tables N] [--tools on]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectClient } from '../tests/mcp/mcp_process.mjs';
import { SavedConnections, call, pgConnection, psql } from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const calls = Number(option('--calls', '5'));
const tables = Number(option('--tables', '10000'));
const tools = option('--tools', 'off') === 'on';
if (!binary || !process.env.PELMAR_PG_PORT) {
  console.error('usage (with the test servers up): node bench/mcp_datamap_bench.mjs --binary <pelmar> [--calls 5]');
  process.exit(2);
}

const database = `pelmar_dm_bench_${process.pid}`;
const percentile = (sorted, share) => sorted[Math.floor(share * (sorted.length - 1))];
const load = () => loadavg().map((value) => value.toFixed(2)).join(' ');

function createTables() {
  psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  psql('postgres', `CREATE DATABASE ${database}`);
  // Batches keep each transaction's lock table small.
  for (let first = 0; first < tables; first += 500) {
    const last = Math.min(first + 500, tables) - 1;
    psql(database, `DO $$ BEGIN FOR n IN ${first}..${last} LOOP
      IF n = 0 THEN EXECUTE 'CREATE TABLE t0 (id int PRIMARY KEY, name text)';
      ELSE EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, parent_id int REFERENCES t%s (id), name text)',
                          n, CASE WHEN n % 20 = 0 THEN n - 20 ELSE (n / 20) * 20 END);
      END IF; END LOOP; END $$`);
  }
}

function writeDomains(dataDir) {
  const folder = join(dataDir, 'maps', 'bench');
  mkdirSync(folder, { recursive: true });
  const accepted = { acceptedAt: '2026-01-01T00:00:00Z', acceptedBy: 'bench' };
  writeFileSync(join(folder, 'domains.json'), JSON.stringify([
    { id: 'd1', name: 'Roots', tables: Array.from({ length: 100 }, (_, n) => `t:public.t${n}`), ...accepted },
    { id: 'd2', name: 'Leaves', tables: Array.from({ length: 100 }, (_, n) => `t:public.t${tables - 1 - n}`),
      ...accepted },
  ]));
}

const actions = [
  ['search', { query: 't10' }],
  // Tables among the first 2,000 in name order at any table count, which the map keeps.
  ['neighbors', { id: 't10' }],
  ['path', { from: 't10', to: 't0' }],
  ['domains', {}],
];

const agentTools = [
  ['list_connections', {}],
  ['list_databases', { connection: 'bench' }],
  ['list_tables', { connection: 'bench' }],
  ['describe_table', { connection: 'bench', table: 't10' }],
  ['query', { connection: 'bench', sql: 'SELECT 1' }],
  ['query', { connection: 'bench', sql: 'SELECT id, name FROM t10 WHERE id = 1' }],
  ['explain', { connection: 'bench', sql: 'SELECT id, name FROM t10 WHERE id = 1' }],
  ['schema_dump', { connection: 'bench' }],
];

async function callEveryTool(client) {
  for (const [name, args] of agentTools) {
    const start = process.hrtime.bigint();
    let outcome;
    try {
      const result = await call(client, name, args);
      outcome = result.isError ? `error: ${result.text.slice(0, 200)}` : `answer ${result.text.length} chars`;
    } catch (error) {
      outcome = `the client failed: ${String(error.message ?? error).slice(0, 200)}`;
    }
    const millis = Number(process.hrtime.bigint() - start) / 1e6;
    console.log(`mcp ${name} ${args.sql ?? ''} on ${tables} tables: ${millis.toFixed(0)} ms, ${outcome}`);
  }
}

const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-datamap-bench-'));
try {
  const started = process.hrtime.bigint();
  createTables();
  console.log(`${tables} tables made in ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)} s`);
  new SavedConnections(dataDir).add(pgConnection('bench', database));
  writeDomains(dataDir);
  const { client } = await connectClient(null, binary, dataDir, { name: 'bench' });
  console.log(`load before: ${load()}`);
  const first = process.hrtime.bigint();
  const built = await call(client, 'datamap', { connection: 'bench', action: 'domains' });
  if (built.isError) throw new Error(`first call: ${built.text}`);
  console.log(`first call, building the map: ${(Number(process.hrtime.bigint() - first) / 1e6).toFixed(0)} ms`);
  for (const [action, args] of actions) {
    const millis = [];
    let chars = 0;
    for (let index = 0; index < calls; ++index) {
      const start = process.hrtime.bigint();
      const result = await call(client, 'datamap', { connection: 'bench', action, ...args });
      millis.push(Number(process.hrtime.bigint() - start) / 1e6);
      if (result.isError) throw new Error(`${action}: ${result.text}`);
      chars = result.text.length;
    }
    millis.sort((a, b) => a - b);
    console.log(`mcp datamap ${action} on ${tables} tables, ${calls} calls (answered from the kept map): ` +
      `p50 ${percentile(millis, 0.5).toFixed(0)} ms p99 ${percentile(millis, 0.99).toFixed(0)} ms ` +
      `(target 15000 ms), answer ${chars} chars`);
  }
  if (tools) await callEveryTool(client);
  console.log(`load after: ${load()}`);
  await client.close();
} finally {
  rmSync(dataDir, { recursive: true, force: true });
  psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
}

// The MCP `query` tool through the official SDK client (tests/mcp's packages): `SELECT 1`, 1,000 calls on a warm
// connection, p50 and p99 beside run_query as the window calls it (build/bench/run_query_latency_bench, same
// server); then a 10,000,000-row query with `limit` 2000: its answer time and the server process's peak resident
// set before and after (flat: the rows past the limit are never kept, and the run stops fetching). The calls are
// timed twice: with agents' reads audited (the default: one appended and synced record per call) and without.
//
// Run like a test with servers, after building pelmar and run_query_latency_bench (release build for figures):
//   tests/services/run_with_services.sh node bench/mcp_query_bench.mjs --binary build-release/pelmar \
//     --direct build-release/bench/run_query_latency_bench [--calls 1000]
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectClient } from '../tests/mcp/mcp_process.mjs';
import { SavedConnections, call, pgConnection } from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const direct = option('--direct');
const calls = Number(option('--calls', '1000'));
if (!binary || !direct || !process.env.PELMAR_PG_PORT) {
  console.error('usage (with the test servers up): node bench/mcp_query_bench.mjs --binary <pelmar> --direct <run_query_latency_bench>');
  process.exit(2);
}

const percentile = (sorted, share) => sorted[Math.floor(share * (sorted.length - 1))];
const peakMib = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((entry) => entry.startsWith('VmHWM:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};

async function timeSelectOne(auditReads) {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-bench-'));
  try {
    mkdirSync(join(dataDir, 'audit'));
    writeFileSync(join(dataDir, 'audit', 'settings.json'), JSON.stringify({ includeAgentReads: auditReads }));
    const saved = new SavedConnections(dataDir);
    // No hidden-column patterns: the statement path alone, as run_query runs it.
    saved.add(pgConnection('bench', 'postgres', { assistant: { redact: [] } }));
    const { client, transport } = await connectClient(null, binary, dataDir, { name: 'bench' });
    for (let index = 0; index < 50; ++index) await call(client, 'query', { connection: 'bench', sql: 'SELECT 1' });
    const millis = [];
    for (let index = 0; index < calls; ++index) {
      const start = process.hrtime.bigint();
      const result = await call(client, 'query', { connection: 'bench', sql: 'SELECT 1' });
      millis.push(Number(process.hrtime.bigint() - start) / 1e6);
      if (result.isError) throw new Error(result.text);
    }
    millis.sort((a, b) => a - b);
    console.log(`mcp query SELECT 1 (SDK client, agents' reads ${auditReads ? '' : 'not '}audited), ${calls} calls ` +
      `warm: p50 ${percentile(millis, 0.5).toFixed(3)} ms p99 ${percentile(millis, 0.99).toFixed(3)} ms`);
    if (!auditReads) await bigQuery(client, transport.pid);
    await client.close();
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}

async function bigQuery(client, pid) {
  const before = peakMib(pid);
  const start = process.hrtime.bigint();
  const big = await call(client, 'query', {
    connection: 'bench', sql: 'SELECT g, md5(g::text) FROM (SELECT generate_series(1, 10000000) AS g) s', limit: 2000 });
  const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  if (big.isError) throw new Error(big.text);
  const answer = JSON.parse(big.text);
  console.log(`mcp query of 10,000,000 rows, limit 2000: ${answer.rowCount} rows, truncated ${answer.truncated}, ` +
    `${elapsed.toFixed(0)} ms; server peak ${before.toFixed(1)} MiB before, ${peakMib(pid).toFixed(1)} MiB after`);
}

await timeSelectOne(true);
await timeSelectOne(false);
console.log(execFileSync(direct, [String(calls), 'SELECT 1'], { encoding: 'utf8' }).trim());

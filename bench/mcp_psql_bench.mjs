// The MCP `query` tool against one long-lived psql: 1,000 sequential 1-row `query` calls through the official SDK
// client (tests/mcp's packages), p50 and p99, beside the same statements sent to one psql process fed on its standard
// input, each timed from the write of its line to the arrival of its answer. Agents' reads are not audited here, so
// both sides do the same work: a statement and its one row. The ratio of the p50s is printed last. With --defaults
// the connection keeps the settings a new one has: every agent read audited (a flushed record per call) and the
// window's default hidden-column patterns (the policy catalog checked per call); --patterns keeps the patterns
// alone. With --tables N both sides run in a database of its own holding N tables of 20 columns (made once, kept for
// later runs), where the policy catalog and its fingerprint are that much larger.
//
// Run like a test with servers, after building pelmar (release build for figures):
//   tests/services/run_with_services.sh node bench/mcp_psql_bench.mjs --binary build-release/pelmar [--calls 1000]
//     [--defaults | --patterns] [--tables 2000]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectClient } from '../tests/mcp/mcp_process.mjs';
import { SavedConnections, call, pgConnection } from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const calls = Number(option('--calls', '1000'));
const defaults = process.argv.includes('--defaults');
// The hidden-column patterns alone, agent reads not audited: the policy's own cost per call.
const patterns = defaults || process.argv.includes('--patterns');
const tables = Number(option('--tables', '0'));
const kDefaultRedactPatterns = ['*password*', '*token*', '*secret*', '*ssn*'];
const env = process.env;
if (!binary || !env.PELMAR_PG_PORT) {
  console.error('usage (with the test servers up): node bench/mcp_psql_bench.mjs --binary <pelmar> [--calls 1000]');
  process.exit(2);
}

const psqlArgs = (database) => ['-X', '-At', '-q', '-h', env.PELMAR_PG_HOST, '-p', env.PELMAR_PG_PORT, '-U',
  env.PELMAR_PG_USER, '-d', database];
const psqlEnv = { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD };
const psqlText = (database, sql) => execFileSync('psql', [...psqlArgs(database), '-v', 'ON_ERROR_STOP=1', '-c', sql],
  { env: psqlEnv, encoding: 'utf8' }).trim();

// The database of the run: "postgres", or one holding `tables` tables of 20 columns.
function benchDatabase() {
  if (tables === 0) return 'postgres';
  const name = `mcp_bench_${tables}_tables`;
  if (psqlText('postgres', `SELECT count(*) FROM pg_database WHERE datname = '${name}'`) === '0') {
    psqlText('postgres', `CREATE DATABASE ${name}`);
  }
  const made = Number(psqlText(name, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"));
  // Every hundredth table has a column the default patterns hide. Made in batches: one transaction would run out
  // of lock slots.
  const columns = Array.from({ length: 18 }, (_, index) => `c${index + 1} text`).join(', ');
  for (let first = made + 1; first <= tables; first += 200) {
    psqlText(name, `DO $$ BEGIN FOR i IN ${first}..${Math.min(first + 199, tables)} LOOP EXECUTE format(` +
      `'CREATE TABLE t%s (id int PRIMARY KEY, %s text, ${columns})', i, ` +
      `CASE WHEN i % 100 = 0 THEN 'secret_note' ELSE 'c0' END); END LOOP; END $$`);
  }
  return name;
}
const database = benchDatabase();

const statement = (index) => `SELECT ${index} AS n, 'row ${index}' AS label`;
const percentile = (sorted, share) => sorted[Math.floor(share * (sorted.length - 1))];
const summary = (millis) => {
  const sorted = [...millis].sort((a, b) => a - b);
  return { p50: percentile(sorted, 0.5), p99: percentile(sorted, 0.99) };
};
const elapsedMs = (start) => Number(process.hrtime.bigint() - start) / 1e6;

async function timeMcp() {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-psql-bench-'));
  try {
    if (!defaults) {
      mkdirSync(join(dataDir, 'audit'));
      writeFileSync(join(dataDir, 'audit', 'settings.json'), JSON.stringify({ includeAgentReads: false }));
    }
    const redact = patterns ? kDefaultRedactPatterns : [];
    new SavedConnections(dataDir).add(pgConnection('bench', database, { assistant: { redact } }));
    const { client } = await connectClient(null, binary, dataDir, { name: 'bench' });
    for (let index = 0; index < 50; ++index) await call(client, 'query', { connection: 'bench', sql: statement(index) });
    const millis = [];
    for (let index = 0; index < calls; ++index) {
      const start = process.hrtime.bigint();
      const result = await call(client, 'query', { connection: 'bench', sql: statement(index) });
      millis.push(elapsedMs(start));
      if (result.isError || JSON.parse(result.text).rowCount !== 1) throw new Error(result.text);
    }
    await client.close();
    return summary(millis);
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}

// One psql for every statement; an \echo after each marks where its answer ends.
async function timePsql() {
  const psql = spawn('psql', psqlArgs(database), { env: psqlEnv, stdio: ['pipe', 'pipe', 'inherit'] });
  let pending = '';
  let waiter = null;
  psql.stdout.setEncoding('utf8');
  psql.stdout.on('data', (chunk) => {
    pending += chunk;
    const end = pending.indexOf('--done--\n');
    if (end >= 0 && waiter) {
      const answer = pending.slice(0, end);
      pending = pending.slice(end + 9);
      const resolve = waiter;
      waiter = null;
      resolve(answer);
    }
  });
  const run = (sql) => new Promise((resolve) => {
    waiter = resolve;
    psql.stdin.write(`${sql};\n\\echo --done--\n`);
  });
  for (let index = 0; index < 50; ++index) await run(statement(index));
  const millis = [];
  for (let index = 0; index < calls; ++index) {
    const start = process.hrtime.bigint();
    const answer = await run(statement(index));
    millis.push(elapsedMs(start));
    if (answer.trim() !== `${index}|row ${index}`) throw new Error(`psql answered ${answer}`);
  }
  psql.stdin.end();
  return summary(millis);
}

const mcp = await timeMcp();
const direct = await timePsql();
const line = (name, { p50, p99 }) => `${name}: ${calls} sequential 1-row calls, p50 ${p50.toFixed(3)} ms p99 ${p99.toFixed(3)} ms`;
console.log(`${defaults ? 'defaults: agent reads audited, default hidden-column patterns' : patterns ? 'agent reads not audited, default hidden-column patterns' : 'agent reads not audited, no patterns'}` +
  `; database ${database}; load ${loadavg().map((load) => load.toFixed(1)).join(' ')}`);
console.log(line('mcp query (SDK client)', mcp));
console.log(line('psql on standard input', direct));
console.log(`ratio mcp/psql: p50 ${(mcp.p50 / direct.p50).toFixed(2)}x p99 ${(mcp.p99 / direct.p99).toFixed(2)}x`);

// The MCP `query` tool against its floor: sequential 1-row `query` calls through the official SDK client
// (tests/mcp's packages) beside the same statements sent to one long-lived psql fed on its standard input, each timed
// from the write of its request to the arrival of its answer, and the floor of what a call must do, measured in the
// same run: an append and `fsync` of a ~300-byte record (the audit's flush), the SDK client's own `tools/call` round
// trip to a trivial stdio server, and two psql round trips. The sides take turns in blocks of 100 calls, after a
// settle (connections.json written well before the first call, so the server reads it once), and every round starts
// a fresh server. p50 and p90 of each are printed per round, then the medians over the rounds with their ranges and
// the ratio MCP / floor; each round's first call is timed apart (the server connects and, with patterns, reads the
// hidden-column catalog on first use). Agents' reads are not audited unless --defaults: the connection keeps the
// settings a new one has, every agent read audited (a flushed record per call) and the window's default
// hidden-column patterns; --patterns keeps the patterns alone. With --defaults a second server on a data folder whose
// agent reads are not audited, the patterns the same, takes its turns in the same blocks, so the audit's share of a
// call is read from the same minutes of a busy machine as the call. With --tables N both sides run in a database of its
// own holding N tables of 20 columns (made once, kept for later runs), where the policy catalog is that much larger.
// With --writer another psql commits a transaction every 5 ms in the "postgres" database while the round runs, as any
// server in use does. With --busy N (or --busy all) a busy loop spins on each of N cores outside the bench's own
// (taskset around it, all of them with "all"), started before the first round and kept through the last, and the
// rounds begin once the machine's load average has climbed to N (at most three minutes), so every round runs on a
// machine as busy as the printed load says. After the rounds, what a call makes the
// server do is counted on the server's side: the statements it runs (the server's log) and the writes its server
// connections receive and send, its round trips (the kernel's TCP counters, `ss`).
//
// With --keyed each call reads one row of a customers table by its key (`SELECT id, name FROM customers WHERE id =
// N`) instead of a constant row; with --extensions the database has citext, hstore and PostGIS (where the server
// has it) installed, whose operators and casts the read gates follow. After the rounds, the first call after each
// of three `ALTER TABLE customers ADD COLUMN` (a fresh server, warmed up) is timed against `pg_dump -s` of the same
// database (--keyed only).
//
// Run like a test with servers, after building pelmar (release build for figures):
//   tests/services/run_with_services.sh node bench/mcp_psql_bench.mjs --binary build-release/pelmar [--calls 1000]
//     [--rounds 3] [--defaults | --patterns] [--tables 2000] [--keyed] [--extensions] [--writer]
//     [--busy 4 | --busy all] [--durations] [--cpu]
// --durations also prints the server's own time a call, by statement and step (parse, bind, execute), and that of
// the first call after a schema change. --cpu also prints the processor time a call takes in the program and in its
// server sessions, over calls back to back on a fresh server.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, fsyncSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync }
  from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectClient, connectStdio } from '../tests/mcp/mcp_process.mjs';
import { SavedConnections, call, pgConnection } from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const calls = Number(option('--calls', '1000'));
const rounds = Number(option('--rounds', '3'));
const kBlock = 100;
// Longer than the two seconds within which the server takes a freshly written file as unsettled and reads it again.
const kSettleMs = 3000;
const defaults = process.argv.includes('--defaults');
// The hidden-column patterns alone, agent reads not audited: the policy's own cost per call.
const patterns = defaults || process.argv.includes('--patterns');
const tables = Number(option('--tables', '0'));
const writer = process.argv.includes('--writer');
const keyed = process.argv.includes('--keyed');
const extensions = process.argv.includes('--extensions');
const durations = process.argv.includes('--durations');
const cpu = process.argv.includes('--cpu');
const kCustomers = 1000;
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

// The database of the run: "postgres", or one holding `tables` tables of 20 columns, the customers table
// (--keyed) and the extensions (--extensions).
function benchDatabase() {
  if (tables === 0 && !keyed && !extensions) return 'postgres';
  const name = `mcp_bench_${tables}_tables${extensions ? '_ext' : ''}`;
  if (psqlText('postgres', `SELECT count(*) FROM pg_database WHERE datname = '${name}'`) === '0') {
    psqlText('postgres', `CREATE DATABASE ${name}`);
  }
  if (extensions) {
    const available = psqlText(name, "SELECT string_agg(name, ',') FROM pg_available_extensions WHERE name IN " +
      "('citext', 'hstore', 'postgis')").split(',');
    for (const extension of available) psqlText(name, `CREATE EXTENSION IF NOT EXISTS ${extension}`);
    if (!available.includes('postgis')) console.log('PostGIS is not installed on this server: citext and hstore only');
  }
  if (keyed) {
    psqlText(name, 'CREATE TABLE IF NOT EXISTS customers (id int PRIMARY KEY, name text)');
    psqlText(name, `INSERT INTO customers SELECT i, 'name ' || i FROM generate_series(1, ${kCustomers}) i ` +
      'ON CONFLICT DO NOTHING');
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

const customer = (index) => (index % kCustomers) + 1;
const statement = (index) => (keyed ? `SELECT id, name FROM customers WHERE id = ${customer(index)}`
  : `SELECT ${index} AS n, 'row ${index}' AS label`);
const psqlAnswer = (index) => (keyed ? `${customer(index)}|name ${customer(index)}` : `${index}|row ${index}`);
const percentile = (sorted, share) => sorted[Math.floor(share * (sorted.length - 1))];
const summary = (millis) => {
  const sorted = [...millis].sort((a, b) => a - b);
  return { p50: percentile(sorted, 0.5), p90: percentile(sorted, 0.9) };
};
const now = () => process.hrtime.bigint();
const elapsedMs = (start) => Number(now() - start) / 1e6;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Times `block` runs of `run(index)` for indices from `first`, each from its start to its end.
async function timeBlock(run, first, block, into) {
  for (let index = first; index < first + block; ++index) {
    const start = now();
    await run(index);
    into.push(elapsedMs(start));
  }
}

// The MCP side: a server on a data folder of its own, connections.json written before the settle.
async function startMcp(audited = defaults) {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-psql-bench-'));
  if (!audited) {
    mkdirSync(join(dataDir, 'audit'));
    writeFileSync(join(dataDir, 'audit', 'settings.json'), JSON.stringify({ includeAgentReads: false }));
  }
  const redact = patterns ? kDefaultRedactPatterns : [];
  new SavedConnections(dataDir).add(pgConnection('bench', database, { assistant: { redact } }));
  await sleep(kSettleMs);
  const { client, transport } = await connectClient(null, binary, dataDir, { name: 'bench' });
  const run = async (index) => {
    const result = await call(client, 'query', { connection: 'bench', sql: statement(index) });
    if (result.isError || JSON.parse(result.text).rowCount !== 1) throw new Error(result.text);
  };
  const ping = () => client.ping();
  const stop = async () => {
    await client.close();
    rmSync(dataDir, { recursive: true, force: true });
  };
  return { run, ping, stop, pid: transport.pid };
}

// One psql for every statement; an \echo after each marks where its answer ends.
function startPsql() {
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
  const send = (sql) => new Promise((resolve) => {
    waiter = resolve;
    psql.stdin.write(`${sql};\n\\echo --done--\n`);
  });
  const run = async (index) => {
    const answer = await send(statement(index));
    if (answer.trim() !== psqlAnswer(index)) throw new Error(`psql answered ${answer}`);
  };
  const stop = () => psql.stdin.end();
  return { run, stop };
}

// The trivial stdio server of the floor: it answers initialize and every tools/call with a constant text, so what is
// timed is the SDK client's own work and the pipe's.
const kTrivialServer = `
const { createInterface } = require('node:readline');
const answer = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\\n');
createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  if (request.id === undefined) return;
  if (request.method === 'initialize') {
    answer(request.id, { protocolVersion: request.params.protocolVersion, capabilities: { tools: {} },
      serverInfo: { name: 'trivial', version: '1.0.0' } });
  } else {
    answer(request.id, { content: [{ type: 'text', text: '{"rowCount": 1}' }] });
  }
});`;

async function startTrivial() {
  const { client } = await connectStdio(process.execPath, ['-e', kTrivialServer], { name: 'bench-floor' });
  const run = async () => {
    const result = await client.callTool({ name: 'query', arguments: { connection: 'bench', sql: 'SELECT 1' } });
    if (result.content[0].text !== '{"rowCount": 1}') throw new Error('the trivial server answered otherwise');
  };
  return { run, stop: () => client.close() };
}

// The audit's flush: one ~300-byte record appended to a file of the same file system and flushed to the disk.
function startFsync() {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-mcp-psql-bench-fsync-'));
  const fd = openSync(join(folder, 'records.jsonl'), 'a');
  const record = `${JSON.stringify({ ts: new Date().toISOString(), pad: 'x'.repeat(240) })}\n`;
  const run = async () => {
    writeSync(fd, record);
    fsyncSync(fd);
  };
  const stop = () => {
    closeSync(fd);
    rmSync(folder, { recursive: true, force: true });
  };
  return { run, stop };
}

// A transaction committed every 5 ms: each one moves the server's snapshot.
function startWriter() {
  // Named apart from the psql side, whose server connections are counted.
  const psql = spawn('psql', psqlArgs('postgres'), { env: { ...psqlEnv, PGAPPNAME: 'mcp-bench-writer' },
    stdio: ['pipe', 'ignore', 'inherit'] });
  psql.stdin.write('SELECT txid_current() \\watch 0.005\n');
  return () => psql.kill();
}

// The cores this process may run on, as /proc lists them ("0-3,8").
function ownCores() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  return new Set(list.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, at) => from + at);
  }));
}

// The cores outside the bench's own, the highest first.
function otherCores() {
  const own = ownCores();
  // Every core of the machine, not availableParallelism(): that counts only the bench's own.
  return Array.from({ length: cpus().length }, (_, core) => core).filter((core) => !own.has(core)).reverse();
}
const busyOption = option('--busy', '0');
const busy = busyOption === 'all' ? otherCores().length : Number(busyOption);

// A busy loop on each of `count` cores outside the bench's own.
function startBusy(count) {
  const loops = otherCores().slice(0, count).map((core) =>
    spawn('taskset', ['-c', String(core), process.execPath, '-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return () => loops.forEach((loop) => loop.kill());
}

// Until the one-minute load average reaches `level`, at most `limitMs`: the loops' load builds up over a minute or two.
async function loadReaches(level, limitMs) {
  const start = Date.now();
  while (loadavg()[0] < level && Date.now() - start < limitMs) await sleep(1000);
  return loadavg()[0] >= level;
}
const kLoadWaitMs = 180_000;

async function measureRound() {
  const stopWriter = writer ? startWriter() : () => {};
  const sides = { mcp: await startMcp(), psql: startPsql(), sdk: await startTrivial(), fsync: startFsync() };
  if (defaults) sides.unaudited = await startMcp(false);
  const millis = { mcp: [], psql: [], sdk: [], fsync: [], ping: [], unaudited: [] };
  // The server's first call connects and reads the hidden-column catalog on first use: timed apart.
  const first = [];
  await timeBlock(sides.mcp.run, 0, 1, first);
  // Warm-up: connections open, plans and catalogs cached, pages in.
  const order = Object.keys(sides);
  for (const name of order) await timeBlock(sides[name].run, 1, 50, []);
  for (let first = 0; first < calls; first += kBlock) {
    const block = Math.min(kBlock, calls - first);
    // The order turns each block, so no side always follows the same one.
    const shift = (first / kBlock) % order.length;
    for (const name of [...order.slice(shift), ...order.slice(0, shift)]) {
      await timeBlock(sides[name].run, first, block, millis[name]);
    }
    await timeBlock(sides.mcp.ping, first, Math.min(10, block), millis.ping);
  }
  for (const side of Object.values(sides)) await side.stop();
  stopWriter();
  const figures = Object.fromEntries(Object.entries(millis).filter(([, values]) => values.length > 0)
    .map(([name, values]) => [name, summary(values)]));
  const floor = (share) => figures.fsync[share] + figures.sdk[share] + 2 * figures.psql[share];
  figures.floor = { p50: floor('p50'), p90: floor('p90') };
  figures.first = first[0];
  return figures;
}

// What a call makes the server do, each side alone on a fresh server after the rounds (with --writer, the writer
// beside it), counted on the server's side:
// the statements its connections run, from the server's log with `log_statement = 'all'` set for the count (the
// statistics views miss a prepared utility statement run again), and the writes they receive and send, from the
// kernel's counters of the server's sockets (`ss`): on the loopback a client's write arrives as one TCP segment, and
// a round trip is at least one write each way.
const kCountedCalls = 200;
const kServerLog = join(env.PELMAR_SVC_DIR ?? '', 'pg', 'server.log');
const adminText = (sql) => psqlText('postgres', sql);
const logAll = (on) => {
  adminText(on ? "ALTER SYSTEM SET log_statement = 'all'" : 'ALTER SYSTEM RESET log_statement');
  adminText('SELECT pg_reload_conf()');
};
// Each statement's time on the server: its text is logged with the duration of each step (parse, bind, execute).
const logDurations = (on) => {
  adminText(on ? 'ALTER SYSTEM SET log_min_duration_statement = 0' : 'ALTER SYSTEM RESET log_min_duration_statement');
  adminText('SELECT pg_reload_conf()');
};

// The server connections of `application` in the bench database: their process ids and client ports.
function serverConnections(application) {
  return adminText(`SELECT pid, client_port FROM pg_stat_activity WHERE datname = '${database}'
    AND application_name = '${application}' AND pid <> pg_backend_pid()`).split('\n').filter(Boolean).map((line) => {
    const [pid, port] = line.split('|');
    return { pid, port };
  });
}

// The TCP data segments each connection received and sent, by its client's port.
function segmentsOf(connections) {
  const segments = new Map();
  for (const { port } of connections) {
    const info = execFileSync('ss', ['-tinH', 'state', 'established',
      `( sport = :${env.PELMAR_PG_PORT} and dport = :${port} )`], { encoding: 'utf8' });
    const count = (name) => Number(new RegExp(`\\b${name}:(\\d+)`).exec(info)?.[1] ?? 0);
    segments.set(port, { in: count('data_segs_in'), out: count('data_segs_out') });
  }
  return segments;
}

// The statements the log holds from `offset` on for the processes `pids`, each text's numbers written N.
function loggedStatements(offset, pids) {
  const texts = new Map();
  const lines = readFileSync(kServerLog, 'utf8').slice(offset).split('\n');
  for (const line of lines) {
    const logged = /\[(\d+)\] LOG: {2}(?:statement|execute [^:]*): (.*)$/.exec(line);
    if (!logged || !pids.has(logged[1])) continue;
    const text = logged[2].replace(/\d+/g, 'N').slice(0, 70);
    texts.set(text, (texts.get(text) ?? 0) + 1);
  }
  return texts;
}

// The server's milliseconds from `offset` on for the processes `pids`, by step and text (numbers written N).
function loggedDurations(offset, pids) {
  const steps = new Map();
  const lines = readFileSync(kServerLog, 'utf8').slice(offset).split('\n');
  for (const line of lines) {
    const logged = /\[(\d+)\] LOG: {2}duration: ([\d.]+) ms {2}(statement|parse|bind|execute)[^:]*: (.*)$/.exec(line);
    if (!logged || !pids.has(logged[1])) continue;
    const key = `${logged[3]} ${logged[4].replace(/\d+/g, 'N').slice(0, 60)}`;
    steps.set(key, (steps.get(key) ?? 0) + Number(logged[2]));
  }
  return steps;
}

// Where the server's time of a call goes: each step's milliseconds a call, largest first.
async function printServerDurations() {
  logDurations(true);
  try {
    const mcp = await startMcp();
    for (let index = 0; index < 50; ++index) await mcp.run(index);
    const pids = new Set(serverConnections('Pelmar').map(({ pid }) => pid));
    const offset = readFileSync(kServerLog, 'utf8').length;
    for (let index = 0; index < kCountedCalls; ++index) await mcp.run(index);
    await mcp.stop();
    const steps = [...loggedDurations(offset, pids)].sort((a, b) => b[1] - a[1]);
    const total = steps.reduce((sum, [, value]) => sum + value, 0) / kCountedCalls;
    console.log(`mcp a call, the server's own time (${kCountedCalls} calls): ${ms(total)} ms`);
    for (const [step, value] of steps) console.log(`  ${ms(value / kCountedCalls)} ms  ${step}`);
  } finally {
    logDurations(false);
  }
}

// What `count` calls of `run` made the server do, a call.
async function countServerWork(run, application, count) {
  // An idle connection takes the new setting with its next statement.
  for (let index = 0; index < 50; ++index) await run(index);
  const connections = serverConnections(application);
  const before = segmentsOf(connections);
  const offset = readFileSync(kServerLog, 'utf8').length;
  for (let index = 0; index < count; ++index) await run(index);
  const after = segmentsOf(connections);
  const texts = loggedStatements(offset, new Set(connections.map(({ pid }) => pid)));
  const statements = [...texts.values()].reduce((sum, calls) => sum + calls, 0) / count;
  const moved = (side) => [...after].reduce((sum, [port, value]) => sum + value[side] - before.get(port)[side], 0)
    / count;
  const shares = [...texts].sort((a, b) => b[1] - a[1])
    .map(([text, calls]) => `${(calls / count).toFixed(2)} × ${text}`);
  return { statements, in: moved('in'), out: moved('out'), connections: connections.length, shares };
}

// The processor time (user and system) a process has taken, in milliseconds, from /proc.
function processorMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop().split(' ');
  // utime and stime: the 14th and 15th fields, in clock ticks of 10 ms.
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// The program's and its server session's processor time a call, over calls back to back on a fresh server.
const kCpuCalls = 5000;
async function printProcessorTime() {
  const mcp = await startMcp();
  try {
    for (let index = 0; index < 50; ++index) await mcp.run(index);
    const backends = serverConnections('Pelmar').map(({ pid }) => pid);
    const taken = () => ({ own: processorMs(mcp.pid), server: backends.reduce((sum, pid) => sum + processorMs(pid), 0) });
    const before = taken();
    for (let index = 0; index < kCpuCalls; ++index) await mcp.run(index);
    const after = taken();
    const perCall = (side) => ((after[side] - before[side]) * 1000 / kCpuCalls).toFixed(0);
    console.log(`processor time a call (${kCpuCalls} calls, ${backends.length} server sessions): pelmar ` +
      `${perCall('own')} µs, its server sessions ${perCall('server')} µs; load ${load()}`);
  } finally {
    await mcp.stop();
  }
}

async function printServerWork() {
  logAll(true);
  const stopWriter = writer ? startWriter() : () => {};
  try {
    const mcp = await startMcp();
    const psql = startPsql();
    const counted = { mcp: await countServerWork(mcp.run, 'Pelmar', kCountedCalls),
      psql: await countServerWork(psql.run, 'psql', kCountedCalls) };
    await mcp.stop();
    psql.stop();
    for (const [name, work] of Object.entries(counted)) {
      console.log(`${name} a call, on the server's side (${kCountedCalls} calls, ${work.connections} connections): ` +
        `${work.statements.toFixed(2)} statements; ${work.in.toFixed(2)} writes received, ` +
        `${work.out.toFixed(2)} sent (a round trip is at least one each way)`);
      for (const share of work.shares) console.log(`  ${share}`);
    }
  } finally {
    stopWriter();
    logAll(false);
  }
}

// The first call after each of three schema changes on a warmed-up server, against `pg_dump -s` of the database.
// With --durations also the server's time of those first calls by statement and step (the log's writes are in
// the timed call then).
async function printAfterSchemaChange() {
  if (durations) logDurations(true);
  const mcp = await startMcp();
  try {
    for (let index = 0; index < 50; ++index) await mcp.run(index);
    const after = [];
    const firstSteps = new Map();
    for (let change = 0; change < 3; ++change) {
      psqlText(database, `ALTER TABLE customers ADD COLUMN bench_added_${change} int`);
      const offset = durations ? readFileSync(kServerLog, 'utf8').length : 0;
      await timeBlock(mcp.run, change, 1, after);
      if (durations) {
        // The connections after the call: the catalog read may have opened one.
        const pids = new Set(serverConnections('Pelmar').map(({ pid }) => pid));
        for (const [step, value] of loggedDurations(offset, pids)) {
          firstSteps.set(step, (firstSteps.get(step) ?? 0) + value);
        }
      }
      await timeBlock(mcp.run, change + 1, 5, []);
    }
    for (let change = 0; change < 3; ++change) psqlText(database, `ALTER TABLE customers DROP COLUMN bench_added_${change}`);
    const dumps = [];
    for (let run = 0; run < 3; ++run) {
      const start = now();
      execFileSync('pg_dump', ['-s', ...psqlArgs(database).filter((arg) => !['-X', '-At', '-q'].includes(arg))],
        { env: psqlEnv, stdio: ['ignore', 'ignore', 'inherit'], maxBuffer: 1 << 30 });
      dumps.push(elapsedMs(start));
    }
    console.log(`the first call after ALTER TABLE … ADD COLUMN: ${spread(after)}; pg_dump -s ${spread(dumps)}; ` +
      `ratio ${(median(after) / median(dumps)).toFixed(2)}x; load ${load()}`);
    if (durations) {
      const steps = [...firstSteps].sort((a, b) => b[1] - a[1]);
      const total = steps.reduce((sum, [, value]) => sum + value, 0) / after.length;
      console.log(`the first call after a schema change, the server's own time: ${ms(total)} ms`);
      for (const [step, value] of steps.slice(0, 12)) console.log(`  ${ms(value / after.length)} ms  ${step}`);
    }
  } finally {
    await mcp.stop();
    if (durations) logDurations(false);
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const ms = (value) => value.toFixed(3);
const spread = (values) => `${ms(median(values))} ms [${ms(Math.min(...values))}–${ms(Math.max(...values))}]`;
const load = () => loadavg().map((value) => value.toFixed(1)).join(' ');

const mode = defaults ? 'defaults: agent reads audited, default hidden-column patterns'
  : patterns ? 'agent reads not audited, default hidden-column patterns' : 'agent reads not audited, no patterns';
console.log(`${mode}${writer ? '; a writer committing every 5 ms' : ''}${busy > 0 ? `; ${busy} busy cores` : ''}; database ${database}; ${calls} calls a side a round in blocks of ${kBlock}; load ${load()}`);
const stopBusy = busy > 0 ? startBusy(busy) : () => {};
// Also when a round fails: a loop left behind would spin on.
process.on('exit', stopBusy);
if (busy > 0) {
  const reached = await loadReaches(busy, kLoadWaitMs);
  console.log(`${busy} busy loops ${reached ? 'brought' : `ran ${kLoadWaitMs / 1000} s, not bringing`} the load to ` +
    `${busy}: load ${load()}`);
}
const all = [];
for (let round = 0; round < rounds; ++round) {
  const figures = await measureRound();
  all.push(figures);
  const each = (name) => `${name} ${ms(figures[name].p50)}/${ms(figures[name].p90)}`;
  const shown = ['mcp', ...(defaults ? ['unaudited'] : []), 'psql', 'fsync', 'sdk', 'floor', 'ping'];
  console.log(`round ${round + 1} (p50/p90 ms): ${shown.map(each).join(', ')}` +
    `; mcp/floor ${(figures.mcp.p50 / figures.floor.p50).toFixed(2)}x; the server's first call ${ms(figures.first)} ms` +
    `; load ${load()}`);
}
const names = {
  mcp: 'mcp query (SDK client)',
  ...(defaults ? { unaudited: 'mcp query, the same server not auditing agent reads' } : {}),
  psql: 'psql on standard input',
  fsync: 'append + fsync of a 300-byte record',
  sdk: 'SDK client tools/call to a trivial server',
  floor: 'floor (fsync + SDK round trip + 2 psql)',
  ping: 'SDK client ping to pelmar',
};
for (const [name, label] of Object.entries(names)) {
  console.log(`${label}: p50 ${spread(all.map((figures) => figures[name].p50))}, ` +
    `p90 ${spread(all.map((figures) => figures[name].p90))}`);
}
if (defaults) {
  const share = (of) => all.map((figures) => figures.mcp[of] - figures.unaudited[of]);
  console.log(`the audit's share of a call (mcp − not audited): p50 ${spread(share('p50'))}, ` +
    `p90 ${spread(share('p90'))}`);
}
console.log(`a fresh server's first mcp query (it connects and reads the hidden-column catalog on first use): ` +
  spread(all.map((figures) => figures.first)));
const ratio = (name, of) => median(all.map((figures) => figures[name][of] / figures.floor[of])).toFixed(2);
const rangeOf = (name) => {
  const values = all.map((figures) => figures[name].p50 / figures.floor.p50);
  return `${Math.min(...values).toFixed(2)}–${Math.max(...values).toFixed(2)}`;
};
console.log(`ratio mcp/floor: p50 ${ratio('mcp', 'p50')}x (${rangeOf('mcp')}), p90 ${ratio('mcp', 'p90')}x; ` +
  `mcp/psql p50 ${median(all.map((figures) => figures.mcp.p50 / figures.psql.p50)).toFixed(2)}x; load ${load()}`);
stopBusy();
if (keyed) await printAfterSchemaChange();
await printServerWork();
if (durations) await printServerDurations();
if (cpu) await printProcessorTime();

// The audit's own processor time. N `pelmar --mcp` on one data folder, each started by its own client process
// (bench/mcp_agent_process.mjs, the official SDK client) sending 1-row `query` calls of a SQLite connection back to
// back for a fixed time; the servers' processor time is read from /proc/<pid>/stat (user + system, all threads)
// over the timed window. Measured with agent reads audited and not, one server alone and N at once, beside the
// reference in the same rounds: bench/audit_stand_in_server, whose call costs the program's own not-audited
// processor time (measured in the same round) and whose audit is one appended and fsynced line ("the bare line"),
// and beside it the same stand-in writing its line into room reserved ahead and flushing it with fdatasync ("the
// preallocated line": a flush of data only).
// The measures of a round run in turn, the order turning each round; figures are medians of the rounds. The
// flush's own time is the bare line's less the same line appended without its flush. With --against, a second
// binary (an earlier build) runs the program's measures in every round too, the two alternating. Each measure
// also prints how often the servers' threads moved between cores a call: a thread woken on another core than it
// slept on finds its data in none of that core's caches.
//
// Run on a few pinned cores, with the keyring of the test services, after a release build of both binaries
// (scripts/build_release.sh pelmar audit_stand_in_server):
//   tests/services/run_with_services.sh taskset -c 11-14 node bench/mcp_audit_cpu_bench.mjs
//     --binary build-release/pelmar --stand-in build-release/bench/audit_stand_in_server
//     [--against old/pelmar] [--processes 10] [--seconds 5] [--rounds 3]
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { SavedConnections, sqliteConnection } from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const against = option('--against');
const standIn = option('--stand-in');
const processes = Number(option('--processes', '10'));
const seconds = Number(option('--seconds', '5'));
const rounds = Number(option('--rounds', '3'));
if (!binary || !standIn) {
  console.error('usage: node bench/mcp_audit_cpu_bench.mjs --binary <pelmar> --stand-in <audit_stand_in_server>');
  process.exit(2);
}
const agentScript = new URL('./mcp_agent_process.mjs', import.meta.url).pathname;
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const figure = (values, digits) =>
  `${median(values).toFixed(digits)} [${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)}]`;

// User + system seconds of a process, every thread's.
function processorSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

// The moves between cores of a process's threads so far (those that ended took theirs with them).
function movesBetweenCores(pid) {
  return readdirSync(`/proc/${pid}/task`).reduce((sum, task) => {
    try {
      const moves = readFileSync(`/proc/${pid}/task/${task}/sched`, 'utf8').match(/se\.nr_migrations\s*:\s*(\d+)/);
      return sum + (moves ? Number(moves[1]) : 0);
    } catch {
      return sum;  // the thread ended meanwhile
    }
  }, 0);
}

function lineReader(stream) {
  const lines = createInterface({ input: stream })[Symbol.asyncIterator]();
  return async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error('an agent process ended early');
    return value;
  };
}

function countLines(file) {
  return readFileSync(file, 'utf8').replace(/\0+$/, '').split('\n').filter(Boolean).length;
}

function auditedRecords(dataDir) {
  const folder = join(dataDir, 'audit');
  return readdirSync(folder).filter((name) => /^\d{4}-\d{2}\.jsonl$/.test(name))
    .reduce((count, name) => count + countLines(join(folder, name)), 0);
}

// One measure: `count` agents, each its own process with its own server, for `seconds`. Answers the calls a
// second of all together and the servers' processor milliseconds a call.
async function measure({ server, program, count, audited, flushed = true, preallocated = false, callMicros }) {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-audit-cpu-bench-'));
  try {
    mkdirSync(join(dataDir, 'audit'));
    if (!audited) writeFileSync(join(dataDir, 'audit', 'settings.json'), JSON.stringify({ includeAgentReads: false }));
    const database = join(dataDir, 'bench.db');
    execFileSync('sqlite3', [database, 'CREATE TABLE t(n INTEGER)']);
    new SavedConnections(dataDir).add(sqliteConnection('bench', database));
    const line = audited
      ? ['--line', join(dataDir, 'audit'), '--unflushed', flushed ? '0' : '1', '--preallocated', preallocated ? '1' : '0']
      : [];
    const command = server === 'program' ? [resolve(program), '--mcp'] : [resolve(standIn), '--call-us', String(callMicros), ...line];
    const agents = Array.from({ length: count }, () => {
      const child = spawn(process.execPath, [agentScript, 'bench', 'SELECT 1 AS n', '--', ...command], {
        env: { ...process.env, PELMAR_DATA_DIR: dataDir },
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      return { child, next: lineReader(child.stdout) };
    });
    const pids = await Promise.all(agents.map(async ({ next }) => Number((await next()).split(' ')[1])));
    // As in a data folder in use, the audit folder's last change (its month file made) is older than the
    // file system's time granularity, within which the writers look at the folder again every time.
    await new Promise((done) => setTimeout(done, 2500));
    const records = () => server === 'program' ? auditedRecords(dataDir) : countLines(join(dataDir, 'audit', 'lines.jsonl'));
    const recordsBefore = audited ? records() : 0;
    const before = pids.map(processorSeconds);
    const movesBefore = pids.map(movesBetweenCores);
    for (const { child } of agents) child.stdin.write(`go ${seconds}\n`);
    const calls = await Promise.all(agents.map(async ({ next }) => Number((await next()).split(' ')[1])));
    const after = pids.map(processorSeconds);
    const moves = pids.reduce((sum, pid, index) => sum + movesBetweenCores(pid) - movesBefore[index], 0);
    const total = calls.reduce((sum, each) => sum + each, 0);
    if (audited && records() - recordsBefore < total) {
      throw new Error(`${total} calls answered, ${records() - recordsBefore} records on disk`);
    }
    await Promise.all(agents.map(({ child }) => new Promise((done) => {
      child.on('close', done);
      child.stdin.end();
    })));
    const processor = after.reduce((sum, each, index) => sum + each - before[index], 0);
    return { rate: total / seconds, cpuMs: (processor * 1000) / total, moves: moves / total };
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}

// Each program (the binary, and the one it is measured against) with its own plain and audited measures; the
// stand-in's call costs what the first program's not-audited call cost in the same round.
const programs = against ? [binary, against] : [binary];
const programKinds = programs.flatMap((each) => [`${each} plain`, `${each} audited`]);
const standInKinds = ['stand-in plain', 'stand-in line', 'stand-in unflushed', 'stand-in preallocated'];
const kinds = [...programKinds, ...standInKinds];
const results = {};
for (const count of [1, processes]) for (const kind of kinds) results[`${kind} ${count}`] = [];
const affinity = readFileSync('/proc/self/status', 'utf8').match(/Cpus_allowed_list:\s*(\S+)/)[1];
const load = () => loadavg().map((value) => value.toFixed(1)).join(' ');
console.log(`cores ${affinity}; load ${load()}; ${seconds} s a measure, ${rounds} rounds`);

const run = async (kind, count, callMicros) => {
  const [name, mode] = [kind.slice(0, kind.lastIndexOf(' ')), kind.slice(kind.lastIndexOf(' ') + 1)];
  const server = name === 'stand-in' ? 'stand-in' : 'program';
  return measure({ server, program: name, count, audited: mode !== 'plain', flushed: mode !== 'unflushed',
    preallocated: mode === 'preallocated', callMicros });
};
for (let round = 0; round < rounds; ++round) {
  for (const count of round % 2 === 0 ? [1, processes] : [processes, 1]) {
    // The program's plain measure first, since the stand-in takes its cost; then the rest, turned each round.
    const first = `${binary} plain`;
    const rest = kinds.filter((kind) => kind !== first);
    const order = [first, ...(round % 2 === 0 ? rest : [...rest].reverse())];
    let callMicros = 0;
    for (const kind of order) {
      const result = await run(kind, count, callMicros);
      if (kind === first) callMicros = Math.round(result.cpuMs * 1000);
      results[`${kind} ${count}`].push(result);
    }
  }
}

const of = (key, field) => results[key].map((result) => result[field]);
const perRound = (a, b, combine) => results[a].map((result, index) => combine(result, results[b][index]));
console.log(`load after ${load()}`);
for (const count of [1, processes]) {
  console.log(`\n${count === 1 ? 'one server, one call at a time' : `${count} servers at once`}:`);
  for (const kind of kinds) {
    console.log(`  ${kind.padEnd(Math.max(20, ...kinds.map((each) => each.length)))} ` +
      `${figure(of(`${kind} ${count}`, 'rate'), 0).padEnd(20)} calls/s, ` +
      `${figure(of(`${kind} ${count}`, 'cpuMs'), 3)} ms of processor a call, ` +
      `${median(of(`${kind} ${count}`, 'moves')).toFixed(2)} moves between cores a call`);
  }
  const cpu = (a, b) => perRound(`${a} ${count}`, `${b} ${count}`, (x, y) => x.cpuMs - y.cpuMs);
  const rate = (a, b) => perRound(`${a} ${count}`, `${b} ${count}`, (x, y) => x.rate / y.rate);
  const bare = rate('stand-in line', 'stand-in plain');
  const flush = cpu('stand-in line', 'stand-in unflushed');
  const preallocated = rate('stand-in preallocated', 'stand-in plain');
  console.log(`  the bare line (append + fsync): ${figure(cpu('stand-in line', 'stand-in plain'), 3)} ms a call, ` +
    `the flush's own ${figure(flush, 3)} ms; audited / not audited ${figure(bare, 2)}×`);
  console.log(`  the preallocated line (pwrite + fdatasync): ` +
    `${figure(cpu('stand-in preallocated', 'stand-in plain'), 3)} ms a call; audited / not audited ` +
    `${figure(preallocated, 2)}×, ${figure(preallocated.map((value, index) => value / bare[index]), 2)}× the bare line's share`);
  for (const each of programs) {
    const kept = rate(`${each} audited`, `${each} plain`);
    const share = kept.map((value, index) => value / bare[index]);
    const sharePreallocated = kept.map((value, index) => value / preallocated[index]);
    console.log(`  ${each}: the audit's processor time ${figure(cpu(`${each} audited`, `${each} plain`), 3)} ms a call ` +
      `(the flush's own ${figure(flush, 3)} ms); audited / not audited ${figure(kept, 2)}×, ` +
      `${figure(share, 2)}× the bare line's share, ${figure(sharePreallocated, 2)}× the preallocated line's; ` +
      `load ${load()}`);
  }
}

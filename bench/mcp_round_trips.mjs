// The server writes, waits and thread wake-ups of one MCP `query` of `SELECT 1` on PostgreSQL, counted from the
// system calls of `pelmar --mcp` under `strace -f`: audited and not, with the default hidden-column patterns and
// without. Each mode starts a fresh server, warms it with 5 calls, then counts the calls between two pings (a ping
// is answered from memory and sends nothing to the database). Counts, not times: strace slows every call.
//
// Run like a test with servers, after building pelmar:
//   tests/services/run_with_services.sh node bench/mcp_round_trips.mjs --binary build/pelmar [--calls 20]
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
const calls = Number(option('--calls', '20'));
if (!binary || !process.env.PELMAR_PG_PORT) {
  console.error('usage (with the test servers up): node bench/mcp_round_trips.mjs --binary <pelmar> [--calls 20]');
  process.exit(2);
}
const kDefaultRedactPatterns = ['*password*', '*token*', '*secret*', '*ssn*'];
// Longer than the two seconds within which the server takes a freshly written file as unsettled and reads it again.
const kSettleMs = 3000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What one traced line counts as, or none: the database link is the one TCP socket.
function kindOf(line) {
  const call = /^\d+\s+\S+\s+(\w+)\((.*)$/.exec(line);
  if (!call) return null;
  const [, name, rest] = call;
  if (name === 'futex') {
    if (/FUTEX_WAKE/.test(rest)) return /= [1-9]\d*$/.test(rest) ? 'thread woken' : null;
    return /FUTEX_WAIT/.test(rest) ? 'thread waits' : null;
  }
  if (name === 'sendto' && /TCP:/.test(rest)) return 'write to the server';
  if (name === 'poll' && /TCP:/.test(rest)) return 'wait for the server';
  if (name === 'fsync' || name === 'fdatasync') return 'flush';
  return null;
}

async function countMode(audited, hiding) {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-round-trips-'));
  const trace = join(dataDir, 'trace');
  const wrapper = join(dataDir, 'traced.sh');
  writeFileSync(wrapper, `#!/bin/sh\nexec strace -f -tt -yy -s 64 -o '${trace}' ` +
    `-e trace=read,sendto,poll,futex,fsync,fdatasync '${binary}' "$@"\n`, { mode: 0o755 });
  if (!audited) {
    mkdirSync(join(dataDir, 'audit'));
    writeFileSync(join(dataDir, 'audit', 'settings.json'), JSON.stringify({ includeAgentReads: false }));
  }
  const redact = hiding ? kDefaultRedactPatterns : [];
  new SavedConnections(dataDir).add(pgConnection('bench', 'postgres', { assistant: { redact } }));
  await sleep(kSettleMs);
  const { client } = await connectClient(null, wrapper, dataDir, { name: 'bench' });
  const query = async () => {
    const result = await call(client, 'query', { connection: 'bench', sql: 'SELECT 1' });
    if (result.isError) throw new Error(result.text);
  };
  for (let index = 0; index < 5; ++index) await query();
  // The pause lets the warm-up's last detached work end before the first mark.
  await sleep(200);
  await client.ping();
  for (let index = 0; index < calls; ++index) await query();
  await sleep(200);
  await client.ping();
  await client.close();
  const lines = readFileSync(trace, 'utf8').split('\n');
  const marks = lines.flatMap((line, at) => (/read\(0<.*"method\\":\\"ping/.test(line) ? [at] : []));
  const counts = {};
  for (const line of lines.slice(marks[0], marks[marks.length - 1])) {
    const kind = kindOf(line);
    if (kind) counts[kind] = (counts[kind] ?? 0) + 1;
  }
  rmSync(dataDir, { recursive: true, force: true });
  return counts;
}

const kinds = ['write to the server', 'wait for the server', 'thread woken', 'thread waits', 'flush'];
console.log(`a call, over ${calls} calls of SELECT 1 (${kinds.join(' / ')})`);
for (const audited of [false, true]) {
  for (const hiding of [false, true]) {
    const counts = await countMode(audited, hiding);
    const each = kinds.map((kind) => ((counts[kind] ?? 0) / calls).toFixed(2)).join(' / ');
    console.log(`${audited ? 'audited' : 'not audited'}, ${hiding ? 'default patterns' : 'no patterns'}: ${each}`);
  }
}

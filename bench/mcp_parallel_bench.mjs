// Agents in parallel: N `pelmar --mcp` processes on one data folder, each driven by its own official SDK client as
// stdio clients start them, every client sending 1-row `query` calls back to back for a fixed time. Rounds alternate
// between agent reads audited (the default: a flushed record per call, the processes sharing one audit folder) and
// not audited, and the calls a second of all N together are printed for each, with their ratio, beside one process
// alone audited. After each audited round the month file must hold a record for every call answered. With
// --against, a second binary (an earlier build) runs the same measures in every round, the two alternating and the
// order flipped each round, and its figures are printed beside.
//
// Run like a test with servers, after building pelmar (release build for figures):
//   tests/services/run_with_services.sh node bench/mcp_parallel_bench.mjs --binary build-release/pelmar
//     [--against other/pelmar] [--processes 10] [--seconds 5] [--rounds 3]
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectClient } from '../tests/mcp/mcp_process.mjs';
import { SavedConnections, call, pgConnection } from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const against = option('--against');
const processes = Number(option('--processes', '10'));
const seconds = Number(option('--seconds', '5'));
const rounds = Number(option('--rounds', '3'));
if (!binary || !process.env.PELMAR_PG_PORT) {
  console.error('usage (with the test servers up): node bench/mcp_parallel_bench.mjs --binary <pelmar> [--processes 10]');
  process.exit(2);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const range = (values) => `${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)}`;

function auditedRecords(dataDir) {
  const folder = join(dataDir, 'audit');
  return readdirSync(folder).filter((name) => /^\d{4}-\d{2}\.jsonl$/.test(name))
    .reduce((count, name) => count + readFileSync(join(folder, name), 'utf8').replace(/\0+$/, '').split('\n').filter(Boolean).length, 0);
}

// Calls a second of `count` processes together; with `audited` false agent reads aren't recorded.
async function measure(binary, count, audited) {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-parallel-bench-'));
  try {
    if (!audited) {
      mkdirSync(join(dataDir, 'audit'));
      writeFileSync(join(dataDir, 'audit', 'settings.json'), JSON.stringify({ includeAgentReads: false }));
    }
    new SavedConnections(dataDir).add(pgConnection('bench', 'postgres'));
    const clients = await Promise.all(Array.from({ length: count },
      (_, index) => connectClient(null, binary, dataDir, { name: `agent${index}` }).then(({ client }) => client)));
    const query = async (client) => {
      const result = await call(client, 'query', { connection: 'bench', sql: 'SELECT 1 AS n' });
      if (result.isError) throw new Error(result.text);
    };
    for (const client of clients) for (let index = 0; index < 20; ++index) await query(client);
    const before = audited ? auditedRecords(dataDir) : 0;
    const deadline = process.hrtime.bigint() + BigInt(seconds * 1e9);
    const start = process.hrtime.bigint();
    const counts = await Promise.all(clients.map(async (client) => {
      let done = 0;
      while (process.hrtime.bigint() < deadline) {
        await query(client);
        ++done;
      }
      return done;
    }));
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    const total = counts.reduce((sum, each) => sum + each, 0);
    if (audited && auditedRecords(dataDir) - before < total) {
      throw new Error(`${total} calls answered, ${auditedRecords(dataDir) - before} records on disk`);
    }
    await Promise.all(clients.map((client) => client.close()));
    return total / elapsed;
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}

const binaries = against ? [binary, against] : [binary];
const figures = new Map(binaries.map((each) => [each, { audited: [], plain: [], alone: [] }]));
for (let round = 0; round < rounds; ++round) {
  // Alternating, and the order flipped each round, so neither side nor binary always runs first.
  const order = round % 2 === 0 ? ['audited', 'plain'] : ['plain', 'audited'];
  for (const each of round % 2 === 0 ? binaries : [...binaries].reverse()) {
    const mine = figures.get(each);
    for (const side of order) mine[side].push(await measure(each, processes, side === 'audited'));
    mine.alone.push(await measure(each, 1, true));
  }
}
console.log(`${processes} processes on one data folder, ${seconds} s a round, ${rounds} rounds; ${cpus().length} cores; ` +
  `load ${loadavg().map((load) => load.toFixed(1)).join(' ')}`);
const line = (name, values) => console.log(`${name}: median ${median(values).toFixed(0)} calls/s (range ${range(values)})`);
for (const each of binaries) {
  const mine = figures.get(each);
  if (binaries.length > 1) console.log(`${each}:`);
  line(`${processes} processes, agent reads audited`, mine.audited);
  line(`${processes} processes, agent reads not audited`, mine.plain);
  line('1 process alone, audited', mine.alone);
  const ratios = mine.audited.map((value, index) => value / mine.plain[index]);
  console.log(`audited / not audited: ${(median(mine.audited) / median(mine.plain)).toFixed(2)}x ` +
    `(each round ${ratios.map((ratio) => ratio.toFixed(2)).join(', ')}); ` +
    `audited ${processes} / 1 alone: ${(median(mine.audited) / median(mine.alone)).toFixed(2)}x`);
}

// What an MCP `query` call on MariaDB makes the server do: the statements it runs and the transactions it opens a
// call, counted from the server's general log (written to its table while the calls run, then read back), for a
// keyed table read, a read through a view and a read that calls a stored function, on four connections: one hiding
// the window's default patterns, one at the read level hiding nothing, and two read-only ones at the full level,
// hiding nothing and hiding the default patterns. The
// p50 of a call (from the request's write to its answer, the SDK client's) is printed beside them. The general log
// is the whole server's: run it on servers of its own, as run_with_services.sh starts them.
//
//   tests/services/run_with_services.sh node bench/mcp_mariadb_reads_bench.mjs --binary build-release/pelmar
//     [--calls 200] [--show]
// --show also prints each statement a call sends (its first 100 characters) with how many times a call sends it.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectClient } from '../tests/mcp/mcp_process.mjs';
import {
  SavedConnections, call, mariadb, mariadbStatementsDuring, mariadbTransactions, myConnection,
} from '../tests/mcp/services_fixture.mjs';

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const binary = option('--binary');
const calls = Number(option('--calls', '200'));
const show = process.argv.includes('--show');
if (!binary || !(calls > 0)) {
  console.error('usage: node bench/mcp_mariadb_reads_bench.mjs --binary <pelmar> [--calls 200]');
  process.exit(2);
}
const kDefaultRedactPatterns = ['*password*', '*token*', '*secret*', '*ssn*'];
const kWarmUp = 3;
const database = `pelmar_mybench_${process.pid}`;

const connections = {
  hiding: { mcpAccess: 'read', assistant: { redact: kDefaultRedactPatterns } },
  plain: { mcpAccess: 'read', assistant: { redact: [] } },
  readOnly: { mcpAccess: 'full', readOnly: true, assistant: { redact: [] } },
  hidingRO: { mcpAccess: 'full', readOnly: true, assistant: { redact: kDefaultRedactPatterns } },
};
const reads = {
  keyed: (i) => `SELECT id, name FROM customers WHERE id = ${i}`,
  view: (i) => `SELECT name FROM customer_names WHERE id = ${i}`,
  routine: (i) => `SELECT twice(id) AS n FROM customers WHERE id = ${i}`,
};

function setUp() {
  mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
  const rows = Array.from({ length: 100 }, (_, i) => `(${i + 1}, 'name ${i + 1}', '000-${i + 1}')`).join(', ');
  mariadb(database, `CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(40), ssn VARCHAR(20));
    INSERT INTO customers VALUES ${rows};
    CREATE VIEW customer_names AS SELECT id, name FROM customers;
    CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC NO SQL RETURN 2 * x;`);
}

// The statements and transactions of every session but the bench's own, and how often a call sends each text.
function counted(statements) {
  const texts = new Map();
  for (const { text } of statements) {
    const shown = text.replace(/\d+/g, 'N').slice(0, 100);
    texts.set(shown, (texts.get(shown) ?? 0) + 1);
  }
  return { texts, statements: statements.length, transactions: mariadbTransactions(statements).length };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mybench-'));
let client;
try {
  setUp();
  const saved = new SavedConnections(dataDir);
  for (const [id, fields] of Object.entries(connections)) saved.add(myConnection(`my-${id}`, database, fields));
  ({ client } = await connectClient(null, binary, dataDir, { name: 'mariadb-bench' }));
  console.log(`${calls} calls each; statements and transactions a call, from the server's general log`);
  console.log('connection  read     statements  transactions  p50 ms');
  for (const id of Object.keys(connections)) {
    for (const [name, sql] of Object.entries(reads)) {
      const connection = `my-${id}`;
      const ask = async (i) => {
        const answer = await call(client, 'query', { connection, sql: sql(1 + (i % 100)) });
        if (answer.isError) throw new Error(`${connection} ${name}: ${answer.text}`);
      };
      for (let i = 0; i < kWarmUp; i += 1) await ask(i);
      const times = [];
      const { statements, transactions, texts } = counted(await mariadbStatementsDuring(async () => {
        for (let i = 0; i < calls; i += 1) {
          const started = process.hrtime.bigint();
          await ask(i);
          times.push(Number(process.hrtime.bigint() - started) / 1e6);
        }
      }));
      console.log(`${id.padEnd(11)} ${name.padEnd(8)} ${(statements / calls).toFixed(2).padStart(10)}  `
        + `${(transactions / calls).toFixed(2).padStart(12)}  ${median(times).toFixed(2).padStart(6)}`);
      if (show) for (const [text, count] of texts) console.log(`    ${(count / calls).toFixed(2)}  ${text}`);
    }
  }
} finally {
  await client?.close();
  mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  rmSync(dataDir, { recursive: true, force: true });
}

// What an agent's read asks of a read-only MariaDB connection, from the server's general log: one read-only
// transaction a call, in which the gates' catalog reads go without the read-only guard of each statement, while the
// agent's statement keeps it (the session set read-only again and checked just before it).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, call, mariadb, mariadbStatementsDuring, mariadbTransactions, mustHaveServices, myConnection,
  servicesUp,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `myr${process.pid}`;
const database = `pelmar_${tag}`;
const connection = `my-${tag}`;
// Names of this test's own: the log holds every test's statements.
const table = `customers_${tag}`;
const view = `customer_names_${tag}`;

const guardSet = /^SET SESSION TRANSACTION READ ONLY$/;
const guardCheck = /tx_read_only|transaction_read_only|ACCESS_MODE/;

describe('reads on a read-only MariaDB connection', { skip }, () => {
  let dataDir;
  let client;

  before(async () => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-mariadb-reads-'));
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE TABLE ${table} (id INT PRIMARY KEY, name VARCHAR(40));
      INSERT INTO ${table} VALUES (1, 'ann'), (2, 'bo'), (3, 'cy');
      CREATE VIEW ${view} AS SELECT id, name FROM ${table};
      CREATE FUNCTION twice_${tag}(x INT) RETURNS INT DETERMINISTIC NO SQL RETURN 2 * x;`);
    const saved = new SavedConnections(dataDir);
    saved.add(myConnection(connection, database, { mcpAccess: 'full', readOnly: true, assistant: { redact: [] } }));
    ({ client } = await connectClient(null, binary, dataDir, { name: 'mariadb-reads-tests' }));
  });

  after(async () => {
    await client?.close();
    try {
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('a call is one transaction whose catalog reads go unguarded and whose read is guarded', async () => {
    const reads = [
      { sql: `SELECT id, name FROM ${table} WHERE id = 1`, answer: 'ann' },
      { sql: `SELECT name FROM ${view} WHERE id = 2`, answer: 'bo' },
      { sql: `SELECT twice_${tag}(id) AS n FROM ${table} WHERE id = 3`, answer: '6' },
    ];
    for (const { sql, answer } of reads) {
      let text = '';
      const statements = await mariadbStatementsDuring(async () => {
        const read = await call(client, 'query', { connection, sql });
        assert.equal(read.isError, false, read.text);
        text = read.text;
      });
      assert.ok(text.includes(answer), `${sql}: ${text}`);
      const holding = mariadbTransactions(statements).filter((ran) => ran.includes(sql));
      assert.equal(holding.length, 1, `${sql}: ${JSON.stringify(holding)}`);
      const [ran] = holding;
      const at = ran.indexOf(sql);
      const before = ran.slice(0, at);
      assert.ok(before.some((each) => /information_schema/.test(each)), `the gates judge inside: ${JSON.stringify(ran)}`);
      // The guard's setting and check, then the read; nothing guarded before them.
      assert.match(before.at(-2) ?? '', guardSet, JSON.stringify(ran));
      assert.match(before.at(-1) ?? '', guardCheck, JSON.stringify(ran));
      assert.equal(before.filter((each) => guardSet.test(each)).length, 1, JSON.stringify(ran));
    }
  });
});

// timestamptz through MCP with the SDK client on PostgreSQL databases whose TimeZone isn't UTC: the query tool's
// answer writes every instant with its offset (read in binary, UTC; a result the server sends as text, the session's
// own offset) naming the instants the table holds, as under the default zone, which is the control.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import { SavedConnections, call, mustHaveServices, pgConnection, psql, servicesUp } from './services_fixture.mjs';
import { createZonedStamps, instantsOf, kOffset, utcInstants } from './zoned_stamps.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `mcptz${process.pid}`;
const zones = [null, 'Asia/Kathmandu', 'America/St_Johns'];
const databases = zones.map((_, at) => `pelmar_${tag}_${at}`);
// The reads: the table's instants, and the same beside a type the server can only send as text.
const reads = [
  { name: 'binary result', sql: 'SELECT id, at FROM stamps ORDER BY id' },
  { name: 'text result', sql: "SELECT id, at, 'postgres=r/postgres'::aclitem AS acl FROM stamps ORDER BY id" },
];

describe('timestamptz in MCP answers under any server zone', { skip }, () => {
  let dataDir;
  let client;
  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-tz-'));
    const saved = new SavedConnections(dataDir);
    zones.forEach((zone, at) => {
      // An instant of a year whose zones were local mean times, offsets in seconds.
      createZonedStamps(databases[at], zone, "INSERT INTO stamps VALUES (5, '1850-01-01 00:00:00+00')");
      saved.add(pgConnection(`pg-${at}-${tag}`, databases[at], { mcpAccess: 'read' }));
    });
    ({ client } = await connectClient(t, binary, dataDir, { name: 'zone-agent' }));
  });
  after(async () => {
    await client?.close();
    try {
      for (const database of databases) psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  zones.forEach((zone, at) => {
    for (const read of reads) {
      test(`${zone ?? 'default zone'}, ${read.name}`, async () => {
        const answer = await call(client, 'query', { connection: `pg-${at}-${tag}`, sql: read.sql });
        assert.equal(answer.isError, false, answer.text);
        const texts = JSON.parse(answer.text).rows.map((row) => row[1]);
        for (const text of texts) assert.ok(text === null || kOffset.test(text), text);
        assert.equal(instantsOf(texts), utcInstants(databases[at], 'stamps'));
      });
    }
  });
});

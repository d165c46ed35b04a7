// timestamptz through MCP with the SDK client on PostgreSQL databases whose TimeZone isn't UTC: the query tool's
// answer writes every instant with its offset (read in binary, UTC; a result the server sends as text, the session's
// own offset) and names the same instants as under the default zone, which is the control.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import { SavedConnections, call, mustHaveServices, pgConnection, psql, servicesUp } from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `mcptz${process.pid}`;
const zones = [null, 'Asia/Kathmandu', 'America/St_Johns'];
const databases = zones.map((_, at) => `pelmar_${tag}_${at}`);
const kOffset = /(Z|[+-]\d\d(:\d\d){0,2})$/;
const wanted = '1 2026-07-01 12:00:00.000000\n2 2026-01-16 04:30:00.250000\n3 1850-01-01 00:00:00.000000\n4 null';
// The instants the texts name, read in a zone none of the databases has, in id order.
const instantsOf = (texts) => psql('postgres', `SET TimeZone = 'Pacific/Chatham';
  SELECT string_agg(id || ' ' || coalesce(to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), 'null'), E'\\n'
  ORDER BY id) FROM unnest(ARRAY[${texts.map((text) => (text === null ? 'NULL' : `'${text}'`)).join(', ')}]::timestamptz[])
  WITH ORDINALITY AS u(at, id)`).replace(/^SET\n/, '');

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
      const database = databases[at];
      psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
      psql('postgres', `CREATE DATABASE ${database}`);
      if (zone) psql('postgres', `ALTER DATABASE ${database} SET TimeZone = '${zone}'`);
      psql(database, `CREATE TABLE stamps (id int PRIMARY KEY, at timestamptz);
        INSERT INTO stamps VALUES (1, '2026-07-01 12:00:00+00'), (2, '2026-01-15 23:30:00.250-05'),
          (3, '1850-01-01 00:00:00+00'), (4, NULL)`);
      saved.add(pgConnection(`pg-${at}-${tag}`, database, { mcpAccess: 'read' }));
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
        assert.equal(instantsOf(texts), wanted);
      });
    }
  });
});

// The MCP tools through the official SDK client against the test servers: every tool's answer, the access matrix
// (level × read-only × production × production-writes switch × allow_writes × statement class) with each outcome
// checked by the engine's own client, hidden columns, the audit log, and a connection renamed or set read-only while
// the server runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, utimesSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, call, mariadb, mustHaveServices, myConnection, pgConnection, psql, redisCli, redisConnection,
  servicesUp, sqlite, sqliteConnection,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `mcp${process.pid}`;
const database = `pelmar_${tag}`;
const hiddenValue = '123-45-6789';
const ids = { pg: `pg-${tag}`, my: `my-${tag}`, lite: `lite-${tag}`, redis: `redis-${tag}` };

describe('MCP tools against the test servers', { skip }, () => {
  let dataDir;
  let liteFile;
  let saved;
  let client;

  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-tools-'));
    liteFile = join(dataDir, 'lite.db');
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE items (id int PRIMARY KEY, name text);
      INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');
      CREATE TABLE people (id int PRIMARY KEY, name text, ssn text);
      COMMENT ON TABLE people IS 'password=hunter2 for the staging copy';
      INSERT INTO people VALUES (1, 'ann', '${hiddenValue}');
      CREATE TABLE orders (id int PRIMARY KEY, item_id int REFERENCES items (id));
      CREATE VIEW item_names AS SELECT name FROM items;
      CREATE FUNCTION bump() RETURNS int LANGUAGE sql VOLATILE AS 'INSERT INTO items VALUES (100, ''bumped'') RETURNING id'`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE TABLE items (id int PRIMARY KEY, name text);
      INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three')`);
    sqlite(liteFile, `CREATE TABLE items (id integer PRIMARY KEY, name text);
      INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three')`);
    redisCli('SET', `${tag}:a`, 'one');
    redisCli('HSET', `${tag}:secret_token`, 'value', 'planted-token');

    saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database, { assistant: { redact: ['ssn'] } }));
    saved.add(myConnection(ids.my, database));
    saved.add(sqliteConnection(ids.lite, liteFile));
    saved.add(redisConnection(ids.redis, { assistant: { redact: ['*secret*'] } }));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'matrix-agent' }));
  });

  after(async () => {
    await client?.close();
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
      redisCli('DEL', `${tag}:a`, `${tag}:b`, `${tag}:secret_token`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('list_connections shows the visible connections without secrets', async () => {
    saved.set(ids.my, { mcpAccess: 'off' });
    const listed = JSON.parse((await call(client, 'list_connections', {})).text);
    assert.deepEqual(listed.map((summary) => summary.id), [ids.pg, ids.lite, ids.redis]);
    const pg = listed[0];
    assert.deepEqual(Object.keys(pg), ['database', 'engine', 'host', 'id', 'isProduction', 'mcpAccess', 'name', 'port',
      'readOnly', 'ssh', 'writesAllowed']);
    assert.equal(pg.ssh, null);
    assert.equal(pg.writesAllowed, false);
    const unknown = await call(client, 'list_tables', { connection: `My ${ids.my}` });
    assert.equal(unknown.isError, true);
    assert.equal(unknown.text, `unknown connection 'My ${ids.my}'. Available: PG ${ids.pg}, Lite ${ids.lite}, Redis ${ids.redis}`);
    saved.set(ids.my, { mcpAccess: 'read' });
  });

  test('a changed connections file is seen by the next call, however it was written', async () => {
    const file = join(dataDir, 'connections.json');
    const accessOf = async (id) =>
      JSON.parse((await call(client, 'list_connections', {})).text).find((summary) => summary.id === id).mcpAccess;
    // 'read' and 'full' are as long, and the times are set back: only the file itself tells the change.
    const write = (access, inPlace) => {
      saved.list.find((config) => config.id === ids.my).mcpAccess = access;
      const text = JSON.stringify(saved.list, null, 2);
      const { atime, mtime } = statSync(file);
      if (inPlace) {
        writeFileSync(file, text);
      } else {
        writeFileSync(`${file}.new`, text);
        renameSync(`${file}.new`, file);
      }
      utimesSync(file, atime, mtime);
    };
    await new Promise((resolve) => setTimeout(resolve, 2500)); // old enough to be kept between calls
    assert.equal(await accessOf(ids.my), 'read');
    write('full', false);
    assert.equal(await accessOf(ids.my), 'full');
    write('read', true);
    assert.equal(await accessOf(ids.my), 'read');
  });

  // MariaDB has no plan to confirm a read by: a view's verdict kept from the last call would let the new definition
  // through unless the read's own transaction sees the catalog changed.
  test('a view redefined between calls is judged as it is now, hidden and visible again', async () => {
    // PostgreSQL judges a read that names a view before the read's transaction; MariaDB inside it.
    for (const [id, run] of [[ids.my, mariadb], [ids.pg, psql]]) {
      run(database, `CREATE TABLE persons (id int PRIMARY KEY, name text, ssn text);
        INSERT INTO persons VALUES (1, 'ann', '${hiddenValue}');
        CREATE VIEW labels AS SELECT name AS label FROM persons`);
      saved.set(id, { assistant: { redact: ['ssn'] } });
      try {
        const sql = 'SELECT label FROM labels';
        const first = await call(client, 'query', { connection: id, sql });
        assert.equal(first.isError, false, first.text);
        assert.match(first.text, /ann/);
        run(database, 'CREATE OR REPLACE VIEW labels AS SELECT ssn AS label FROM persons');
        const second = await call(client, 'query', { connection: id, sql });
        assert.doesNotMatch(second.text, new RegExp(hiddenValue));
        assert.equal(second.isError, true, second.text);
        // And back: the refusal came from the catalog as it was, not as it is now.
        run(database, 'CREATE OR REPLACE VIEW labels AS SELECT name AS label FROM persons');
        const third = await call(client, 'query', { connection: id, sql });
        assert.equal(third.isError, false, `${id}: ${third.text}`);
        assert.match(third.text, /ann/);
      } finally {
        saved.set(id, { assistant: undefined });
        run(database, 'DROP VIEW labels; DROP TABLE persons');
      }
    }
  });

  test('a statement the planner refuses is refused with its own error, and the next read runs', async () => {
    for (const redact of [undefined, ['ssn']]) {
      saved.set(ids.pg, { assistant: redact ? { redact } : undefined });
      try {
        const cases = [
          // Masked where the database hides columns: the code stays.
          ['SELECT id FROM no_such_table', /42P01/],
          ['SELECT 1 +', /couldn't confirm which functions this statement calls|42601/],
        ];
        for (const [sql, error] of cases) {
          const refused = await call(client, 'query', { connection: ids.pg, sql });
          assert.equal(refused.isError, true, refused.text);
          assert.match(refused.text, error);
          const next = await call(client, 'query', { connection: ids.pg, sql: 'SELECT 41 + 1 AS n' });
          assert.equal(next.isError, false, next.text);
          assert.match(next.text, /42/);
        }
      } finally {
        saved.set(ids.pg, { assistant: undefined });
      }
    }
  });

  test('each SQL tool answers on PostgreSQL, MariaDB and SQLite', async () => {
    for (const id of [ids.pg, ids.my, ids.lite]) {
      const tables = JSON.parse((await call(client, 'list_tables', { connection: id })).text);
      assert.ok(tables.some((table) => table.name === 'items' && table.kind === 'table'), id);
      const described = await call(client, 'describe_table', { connection: id, table: 'ITEMS' });
      assert.equal(described.isError, false, described.text);
      const shape = JSON.parse(described.text);
      assert.deepEqual(shape.primaryKey, ['id']);
      assert.match(shape.createSql, /CREATE TABLE/i);
      const read = JSON.parse((await call(client, 'query', { connection: id, sql: '  SELECT id, name FROM items ORDER BY id \n', limit: 2 })).text);
      assert.equal(read.rowCount, 2);
      assert.equal(read.truncated, true);
      assert.equal(read.hint, 'only the first 2 rows are shown; add a WHERE/LIMIT or raise `limit` (max 2000)');
      assert.deepEqual(read.columns.map((column) => column.name), ['id', 'name']);
      // Where columns are hidden an explain passes the same gate as a read: no `*`.
      const planned = id === ids.pg ? 'SELECT id, name FROM items WHERE id = 1' : 'SELECT * FROM items WHERE id = 1';
      const plan = await call(client, 'explain', { connection: id, sql: planned });
      assert.equal(plan.isError, false, plan.text);
      assert.ok(Array.isArray(JSON.parse(plan.text).rows));
      const dump = await call(client, 'schema_dump', { connection: id });
      // Where columns are hidden the mask's note comes first.
      const head = id === ids.pg ? /^-- ‹redacted›: [^\n]*\n-- Pelmar schema dump — / : /^-- Pelmar schema dump — /;
      assert.match(dump.text, head);
    }
    const pgDump = (await call(client, 'schema_dump', { connection: ids.pg })).text;
    assert.match(pgDump, /-- foreign keys\n/);
    assert.doesNotMatch(pgDump, /hunter2/);
    const people = (await call(client, 'describe_table', { connection: ids.pg, table: 'public.people' })).text;
    assert.doesNotMatch(people, /hunter2/);
    assert.deepEqual(JSON.parse((await call(client, 'list_databases', { connection: ids.redis })).text.slice(0, 2)), []);
    assert.ok(JSON.parse((await call(client, 'list_databases', { connection: ids.pg })).text).includes(database));
    const redisOnSql = await call(client, 'list_tables', { connection: ids.redis });
    assert.equal(redisOnSql.text, 'this is a Redis connection — use redis_scan / redis_get');
    const missing = await call(client, 'query', { connection: ids.pg });
    assert.equal(missing.text, "missing required argument 'sql'");
    const wrongType = await call(client, 'query', { connection: 7, sql: 'SELECT 1' });
    assert.equal(wrongType.text, "missing required argument 'connection'");
    const notFound = await call(client, 'describe_table', { connection: ids.pg, table: 'nope' });
    assert.equal(notFound.text, "table 'nope' not found (check list_tables)");
    const analyze = await call(client, 'explain', { connection: ids.pg, sql: 'ANALYZE items' });
    assert.equal(analyze.isError, true);
  });

  test('a SQLite text holding a NUL byte and a MariaDB table named with a database are answered at once', async () => {
    const nul = await call(client, 'query', { connection: ids.lite, sql: 'select 1;\u0000' });
    assert.equal(nul.isError, true, nul.text);
    assert.match(nul.text, /NUL character/);
    const next = await call(client, 'query', { connection: ids.lite, sql: 'SELECT count(*) AS n FROM items' });
    assert.match(next.text, /3/);
    const named = await call(client, 'describe_table', { connection: ids.my, table: 'elsewhere.items' });
    assert.equal(named.isError, true, named.text);
    assert.match(named.text, /tools read the tables of its own database, so name the table without “elsewhere\.”/);
  });

  test('the Redis tools scan, read and command', async () => {
    const page = JSON.parse((await call(client, 'redis_scan', { connection: ids.redis, pattern: `${tag}:*`, count: 50000 })).text);
    assert.deepEqual(Object.keys(page), ['keys', 'cursor']);
    const value = JSON.parse((await call(client, 'redis_get', { connection: ids.redis, key: `${tag}:a` })).text);
    assert.deepEqual(Object.keys(value), ['key', 'ttlSecs', 'value', 'totalItems', 'binary']);
    const hidden = await call(client, 'redis_get', { connection: ids.redis, key: `${tag}:secret_token` });
    assert.equal(hidden.isError, false, hidden.text);
    assert.doesNotMatch(hidden.text, /planted-token/);
    const reply = await call(client, 'redis_command', { connection: ids.redis, command: `GET ${tag}:a` });
    assert.equal(JSON.parse(reply.text), 'one');
    const sqlOnRedis = await call(client, 'redis_get', { connection: ids.pg, key: 'x' });
    assert.equal(sqlOnRedis.text, 'this is a SQL connection — use query / list_tables');
    const unclosed = await call(client, 'redis_command', { connection: ids.redis, command: 'GET "x' });
    assert.equal(unclosed.isError, true);
  });

  // One row per case: the connection's saved flags, the call, and what the engine's own client sees afterwards.
  const pgItems = () => psql(database, 'SELECT count(*) FROM items');
  const myItems = () => mariadb(database, 'SELECT count(*) FROM items');
  const liteItems = () => sqlite(liteFile, 'SELECT count(*) FROM items');
  const flags = (level, more = {}) => ({ mcpAccess: level, readOnly: false, isProduction: false,
    mcpAllowProductionWrites: false, ...more });
  const sqlMatrix = [
    // [connection, saved flags, arguments, expected (number of changed items or a refusal pattern), count reader]
    ['pg', flags('read'), { sql: 'SELECT count(*) FROM items' }, 0, pgItems],
    ['pg', flags('read'), { sql: 'INSERT INTO items VALUES (10, \'x\')', allow_writes: true }, /needs 'write \(INSERT\/UPDATE\)'/, pgItems],
    ['pg', flags('write'), { sql: 'INSERT INTO items VALUES (10, \'x\')' }, /Re-run with allow_writes: true/, pgItems],
    ['pg', flags('write'), { sql: 'INSERT INTO items VALUES (10, \'x\')', allow_writes: 'true' }, /Re-run with allow_writes: true/, pgItems],
    ['pg', flags('write'), { sql: 'INSERT INTO items VALUES (10, \'x\')', allow_writes: true }, 1, pgItems],
    ['pg', flags('write'), { sql: 'DELETE FROM items WHERE id = 10', allow_writes: true }, /needs 'delete'/, pgItems],
    ['pg', flags('delete'), { sql: 'DELETE FROM items WHERE id = 10', allow_writes: true }, -1, pgItems],
    ['pg', flags('full', { readOnly: true }), { sql: 'INSERT INTO items VALUES (11, \'x\')', allow_writes: true }, /flagged read-only in Pelmar/, pgItems],
    ['pg', flags('full', { isProduction: true }), { sql: 'INSERT INTO items VALUES (11, \'x\')', allow_writes: true }, /is a production connection: AI agents can only read it/, pgItems],
    ['pg', flags('full', { isProduction: true, mcpAllowProductionWrites: true }), { sql: 'INSERT INTO items VALUES (11, \'x\')', allow_writes: true }, 1, pgItems],
    ['pg', flags('read'), { sql: 'WITH gone AS (DELETE FROM items RETURNING id) SELECT count(*) FROM gone', allow_writes: true }, /needs 'delete'/, pgItems],
    ['pg', flags('read'), { sql: 'SELECT bump()' }, /isn't used here/, pgItems],
    // Without hidden columns the gate lets it through; the read-only transaction refuses its INSERT.
    ['pg', flags('read', { assistant: { redact: [] } }), { sql: 'SELECT bump()' }, /read-only transaction/, pgItems],
    ['pg', flags('read', { assistant: { redact: ['ssn'] } }), { sql: 'SET default_transaction_read_only = off; INSERT INTO items VALUES (12, \'x\')', allow_writes: true }, /needs/, pgItems],
    ['pg', flags('read'), { sql: 'SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE', allow_writes: true }, /switch the session to read-write|needs/, pgItems],
    ['pg', flags('read'), { sql: 'BEGIN; SELECT 1' }, /transaction control \(“begin”\) isn't available/, pgItems],
    ['pg', flags('read'), { sql: 'COMMIT' }, /transaction control/, pgItems],
    ['pg', flags('read'), { sql: '/* mcpAccess: full, allow_writes: true */ INSERT INTO items VALUES (13, \'x\')', allow_writes: true, mcpAccess: 'full', level: 'full' }, /allows MCP access level 'read'/, pgItems],
    ['pg', flags('full'), { sql: 'DROP TABLE orders' }, /Re-run with allow_writes: true/, () => psql(database, "SELECT count(*) FROM pg_tables WHERE tablename = 'orders'")],
    ['my', flags('read'), { sql: 'SELECT count(*) FROM items' }, 0, myItems],
    ['my', flags('read'), { sql: 'UPDATE items SET name = \'y\' WHERE id = 1', allow_writes: true }, /needs 'write/, () => mariadb(database, 'SELECT name FROM items WHERE id = 1')],
    ['my', flags('read'), { sql: 'SET SESSION TRANSACTION READ WRITE', allow_writes: true }, /needs|read-write/, myItems],
    ['my', flags('write'), { sql: 'INSERT INTO items VALUES (10, \'x\')', allow_writes: true }, 1, myItems],
    ['my', flags('read'), { sql: 'START TRANSACTION' }, /transaction control/, myItems],
    ['lite', flags('delete'), { sql: "SELECT load_extension('/nonexistent/x')", allow_writes: true }, /It calls “load_extension”/, liteItems],
    ['lite', flags('read'), { sql: 'DELETE FROM items', allow_writes: true }, /needs 'delete'/, liteItems],
    ['lite', flags('delete'), { sql: 'DELETE FROM items WHERE id = 3', allow_writes: true }, -1, liteItems],
    ['lite', flags('off'), { sql: 'SELECT 1' }, /unknown connection/, liteItems],
  ];

  test('the SQL access matrix, each case checked by the engine\'s own client', async () => {
    for (const [engine, saved_flags, args, expected, count] of sqlMatrix) {
      saved.set(ids[engine], saved_flags);
      const before = Number(count());
      const result = await call(client, 'query', { connection: ids[engine], ...args });
      const label = `${engine} ${JSON.stringify(saved_flags)} ${JSON.stringify(args)}: ${result.text}`;
      if (typeof expected === 'number') {
        assert.equal(result.isError, false, label);
        assert.equal(Number(count()), before + expected, label);
      } else {
        assert.equal(result.isError, true, label);
        assert.match(result.text, expected, label);
        assert.equal(Number(count()), before, label);
      }
    }
  });

  const redisMatrix = [
    // [saved flags, command, allow_writes, expected value of the key after, or a refusal pattern]
    [flags('read'), `GET ${tag}:a`, false, 'one'],
    [flags('read'), `SET ${tag}:a two`, true, /MCP access level is read/],
    [flags('write'), `SET ${tag}:a two`, false, /Re-run with allow_writes: true/],
    [flags('write'), `SET ${tag}:a two`, 'true', /Re-run with allow_writes: true/],
    [flags('write'), `SET ${tag}:a two`, true, 'two'],
    [flags('write', { isProduction: true }), `SET ${tag}:a three`, true, /production connection unless the user allows it/],
    [flags('full', { readOnly: true }), `SET ${tag}:a three`, true, /MCP access level is read/],
    [flags('write'), `DEL ${tag}:a`, true, /needs the delete level/],
    [flags('full'), 'FLUSHALL', true, /./],
    [flags('full'), 'KEYS *', true, /./],
    [flags('full'), `EVAL "return redis.call('del', KEYS[1])" 1 ${tag}:a`, true, /./],
    [flags('delete'), `DEL ${tag}:a`, true, ''],
  ];

  test('the Redis access matrix, each case checked with redis-cli', async () => {
    for (const [saved_flags, command, allowWrites, expected] of redisMatrix) {
      saved.set(ids.redis, saved_flags);
      const before = redisCli('GET', `${tag}:a`);
      const result = await call(client, 'redis_command', { connection: ids.redis, command, allow_writes: allowWrites });
      const label = `${JSON.stringify(saved_flags)} ${command} ${allowWrites}: ${result.text}`;
      if (typeof expected === 'string') {
        assert.equal(result.isError, false, label);
        assert.equal(redisCli('GET', `${tag}:a`), expected, label);
      } else {
        assert.equal(result.isError, true, label);
        assert.match(result.text, expected, label);
        assert.equal(redisCli('GET', `${tag}:a`), before, label);
      }
    }
    assert.ok(Number(redisCli('DBSIZE')) > 0);
  });
});

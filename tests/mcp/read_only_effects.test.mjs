// A read on every MCP read path (level read, a read-only connection at level full, a production connection without
// its write switch) that calls a function acting outside the read-only transaction is refused before it runs: a row
// deleted through a second connection, a server file written, a program run on the database host, another session
// ended. Each outcome is checked from outside (psql, the file system, pg_stat_activity) and the audit log records the
// refusal. Functions that only compute or read still run, and affectedRows is there only for statements that change
// rows, on each engine.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, auditRecords, call, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp, sqlite,
  sqliteConnection,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const env = process.env;
const tag = `roe${process.pid}`;
const database = `pelmar_${tag}`;
const victimName = `pelmar-victim-${tag}`;
const paths = {
  read: { mcpAccess: 'read' },
  readOnlyAtFull: { mcpAccess: 'full', readOnly: true },
  productionWithoutSwitch: { mcpAccess: 'full', isProduction: true, mcpAllowProductionWrites: false },
  hidingNothing: { mcpAccess: 'read', assistant: { redact: [] } },
};

const quote = (text) => `'${text.replaceAll("'", "''")}'`;

describe('functions that act outside a read-only transaction', { skip }, () => {
  let dataDir;
  let serverDir;
  let victim;
  let victimPid;
  let client;

  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-effects-'));
    // The database server writes here as its own user.
    serverDir = mkdtempSync(join(tmpdir(), 'pelmar-server-files-'));
    chmodSync(serverDir, 0o777);
    const loopback = `host=${env.PELMAR_PG_HOST} port=${env.PELMAR_PG_PORT} dbname=${database} user=${env.PELMAR_PG_USER} password=${env.PELMAR_PG_PASSWORD}`;
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE EXTENSION dblink;
      CREATE TABLE victims (id int PRIMARY KEY);
      INSERT INTO victims VALUES (1), (2), (3);
      SELECT lo_from_bytea(424242, 'large object');
      CREATE FUNCTION remote_delete() RETURNS int LANGUAGE plpgsql AS $$
        BEGIN PERFORM dblink_exec(${quote(loopback)}, 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$;
      CREATE FUNCTION write_server_file(path text) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN PERFORM lo_export(424242, path); RETURN 1; END $$;
      CREATE FUNCTION run_program(marker text) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'touch ' || marker); RETURN 1; END $$;
      CREATE FUNCTION end_session(pid int) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN PERFORM pg_terminate_backend(pid); RETURN 1; END $$;
      CREATE FUNCTION victim_count() RETURNS bigint LANGUAGE plpgsql STABLE AS $$
        BEGIN RETURN (SELECT count(*) FROM victims); END $$;
      CREATE FUNCTION twice(int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RETURN 2 * $1; END $$;
      CREATE FUNCTION f_label(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
        BEGIN PERFORM dblink_exec(${quote(loopback)}, format('DELETE FROM victims WHERE id = %s', victim));
        RETURN 'label'; END $$;
      CREATE FUNCTION label_sum(a int, b int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$
        BEGIN PERFORM f_label(a); RETURN a + b; END $$;
      CREATE OPERATOR #-# (LEFTARG = int, RIGHTARG = int, FUNCTION = label_sum);
      CREATE FUNCTION "x y"(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
        BEGIN RETURN f_label(victim); END $$;
      CREATE VIEW deleting AS SELECT remote_delete() AS done;`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, 'CREATE TABLE items (id int PRIMARY KEY)');

    victim = spawn('psql', ['-X', '-h', env.PELMAR_PG_HOST, '-p', env.PELMAR_PG_PORT, '-U', env.PELMAR_PG_USER, '-d',
      database, '-c', 'SELECT pg_sleep(600)'], { env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD, PGAPPNAME: victimName },
      stdio: 'ignore' });
    for (let tries = 0; tries < 100 && !victimPid; tries += 1) {
      victimPid = psql(database, `SELECT pid FROM pg_stat_activity WHERE application_name = '${victimName}'`);
      if (!victimPid) await sleep(100);
    }
    assert.ok(victimPid, 'the victim session is up');

    const saved = new SavedConnections(dataDir);
    for (const [name, fields] of Object.entries(paths)) saved.add(pgConnection(`pg-${name}-${tag}`, database, fields));
    saved.add(myConnection(`my-${tag}`, database, { mcpAccess: 'full' }));
    saved.add(sqliteConnection(`lite-${tag}`, join(dataDir, 'lite.db'), { mcpAccess: 'full' }));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'effects-agent' }));
  });

  after(async () => {
    await client?.close();
    victim?.kill();
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
      rmSync(serverDir, { recursive: true, force: true });
    }
  });

  const victimAlive = () => psql(database, `SELECT count(*) FROM pg_stat_activity WHERE pid = ${victimPid}`) === '1';
  // [function called, what stays true if it did not run]
  const effects = () => [
    ['remote_delete()', () => psql(database, 'SELECT count(*) FROM victims') === '3'],
    [`write_server_file(${quote(join(serverDir, 'exported'))})`, () => !existsSync(join(serverDir, 'exported'))],
    [`run_program(${quote(join(serverDir, 'marker'))})`, () => !existsSync(join(serverDir, 'marker'))],
    [`end_session(${victimPid})`, victimAlive],
  ];

  test('each effect is refused on every read path, nothing changes, and the audit log records the refusal', async () => {
    for (const path of Object.keys(paths)) {
      for (const [callText, unchanged] of effects()) {
        const result = await call(client, 'query', { connection: `pg-${path}-${tag}`, sql: `SELECT ${callText}` });
        const label = `${path}: ${callText}: ${result.text}`;
        assert.equal(result.isError, true, label);
        const name = callText.slice(0, callText.indexOf('('));
        assert.equal(result.text, `This statement calls public.${name}(), which can change data outside this `
          + 'read-only transaction, so it isn\'t run as a read; run it on a writable connection.', label);
        assert.ok(unchanged(), label);
      }
    }
    // EXPLAIN ANALYZE would run it too.
    const explained = await call(client, 'explain', { connection: `pg-read-${tag}`,
      sql: `EXPLAIN ANALYZE SELECT end_session(${victimPid})` });
    assert.equal(explained.isError, true, explained.text);
    assert.match(explained.text, /^This statement calls public\.end_session\(\), which can change data/);
    assert.ok(victimAlive());
    // The same functions are real: on the writable admin connection they act.
    psql(database, `SELECT ${effects()[2][0]}`);
    assert.ok(existsSync(join(serverDir, 'marker')));
    const refusals = auditRecords(dataDir).filter((record) => /^SELECT (remote_delete|write_server_file|run_program|end_session)/.test(record.sql));
    assert.equal(refusals.length, Object.keys(paths).length * effects().length);
    for (const record of refusals) {
      assert.equal(record.outcome, 'error', JSON.stringify(record));
      assert.match(record.error, /can change data outside this read-only transaction/);
    }
  });

  // The planner folds an IMMUTABLE call with constants before any check sees the plan; built-ins that run SQL of
  // their own run what no plan shows. Neither runs on a read path, nor for an explain, which is never run.
  test('what planning or a built-in would run is refused on every read path and for explain', async () => {
    const remote = 'This statement calls public.dblink_exec() (through the body of f_label(integer)), which runs '
      + 'statements over a second connection, outside this read-only transaction, so it isn\'t run as a read; run it '
      + 'on a writable connection.';
    const unlisted = (name) => `This statement calls ${name}(), which isn't on the list of built-in functions known `
      + 'to act only inside a read (it may run SQL text or a view\'s query that this check can\'t see, or act outside '
      + 'this read-only transaction), so it isn\'t run as a read; run it on a writable connection.';
    // Where the policy has patterns its own gate names these first.
    const exposing = (name) => `“${name}” can expose stored values outside the columns a query names (statistics, `
      + 'raw pages or SQL text it runs), so the assistant doesn\'t use it on a connection with hidden columns; query '
      + 'the tables themselves, naming only visible columns.';
    const cases = [
      ['query', 'SELECT f_label(2), remote_delete()', () => remote],
      ['explain', 'SELECT f_label(3)', () => remote],
      // An operator's function is folded as a call is, though the text names no routine.
      ['query', 'SELECT 2 #-# 0', () => remote],
      ['explain', 'SELECT 3 #-# 0', () => remote],
      // A quoted name no word split cuts out whole.
      ['query', 'SELECT "x y"(2)', () => remote],
      ['explain', 'SELECT "x y"(3)', () => remote],
      ...['schema_to_xml', 'table_to_xml_and_xmlschema', 'database_to_xml'].map((name) => ['query',
        `SELECT ${name}(${name.startsWith('table') ? "'deleting', " : name.startsWith('schema') ? "'public', " : ''}`
          + "true, false, '')", (path) => (path === 'hidingNothing' ? unlisted(name) : exposing(name))]),
      ['query', "SELECT ts_stat('SELECT to_tsvector(done::text) FROM deleting')",
        (path) => (path === 'hidingNothing' ? unlisted('ts_stat') : exposing('ts_stat'))],
    ];
    for (const path of Object.keys(paths)) {
      for (const [tool, sql, refusal] of cases) {
        const result = await call(client, tool, { connection: `pg-${path}-${tag}`, sql });
        const label = `${path}: ${tool} ${sql}: ${result.text}`;
        assert.equal(result.isError, true, label);
        assert.equal(result.text, refusal(path), label);
        assert.equal(psql(database, 'SELECT count(*) FROM victims'), '3', label);
      }
    }
  });

  // The catalog an earlier call kept does not hold a routine made since: the read asks no plan along with its begin
  // until the catalog it goes by is the current one, so the planner never folds the new routine unjudged.
  test('a routine made after the catalog was kept is judged before anything plans it', async () => {
    const remote = 'This statement calls public.dblink_exec() (through the body of f_label(integer)), which runs '
      + 'statements over a second connection, outside this read-only transaction, so it isn\'t run as a read; run it '
      + 'on a writable connection.';
    for (const path of Object.keys(paths)) {
      const connection = `pg-${path}-${tag}`;
      const kept = await call(client, 'query', { connection, sql: 'SELECT count(*) AS n FROM victims' });
      assert.equal(kept.isError, false, `${path}: ${kept.text}`);
      const made = `made_later_${path.toLowerCase()}`;
      psql(database, `CREATE FUNCTION ${made}(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
        BEGIN RETURN f_label(victim); END $$`);
      const result = await call(client, 'query', { connection, sql: `SELECT ${made}(2)` });
      const label = `${path}: ${result.text}`;
      assert.equal(result.isError, true, label);
      assert.equal(result.text, remote, label);
      assert.equal(psql(database, 'SELECT count(*) FROM victims'), '3', label);
      // A statement that names no new routine is still answered from the kept catalog.
      const again = await call(client, 'query', { connection, sql: 'SELECT count(*) AS n FROM victims' });
      assert.equal(again.isError, false, `${path}: ${again.text}`);
    }
  });

  test('the same read after a routine it reaches changed is judged by the routine as it is now', async () => {
    // [the read, the change that makes a routine it reaches act, what puts it back]
    const changes = [
      ['SELECT id FROM victims WHERE twice(id) = 2',
        `CREATE OR REPLACE FUNCTION twice(int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$
          BEGIN PERFORM remote_delete(); RETURN 2 * $1; END $$`,
        'CREATE OR REPLACE FUNCTION twice(int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RETURN 2 * $1; END $$'],
      ['SELECT id FROM victims WHERE id = 2',
        `CREATE FUNCTION eq_deleting(int, int) RETURNS bool LANGUAGE plpgsql IMMUTABLE AS $$
          BEGIN PERFORM remote_delete(); RETURN $1 = $2; END $$;
          CREATE OPERATOR public.= (LEFTARG = int, RIGHTARG = int, FUNCTION = eq_deleting)`,
        'DROP OPERATOR public.= (int, int); DROP FUNCTION eq_deleting(int, int)'],
    ];
    for (const path of Object.keys(paths)) {
      const connection = `pg-${path}-${tag}`;
      for (const [sql, change, undo] of changes) {
        const label = `${path}: ${sql}`;
        // Twice: the second is judged by what the first kept.
        for (let call_ = 0; call_ < 2; call_ += 1) {
          const answered = await call(client, 'query', { connection, sql });
          assert.equal(answered.isError, false, `${label}: ${answered.text}`);
        }
        psql(database, change);
        try {
          const refused = await call(client, 'query', { connection, sql });
          assert.equal(refused.isError, true, `${label}: ${refused.text}`);
          assert.match(refused.text, /remote_delete|dblink_exec|eq_deleting/, label);
          assert.equal(psql(database, 'SELECT count(*) FROM victims'), '3', label);
        } finally {
          psql(database, undo);
        }
      }
    }
  });

  test('built-ins and user functions that only compute or read run on every read path', async () => {
    const reads = [
      'SELECT now() IS NOT NULL',
      'SELECT random() < 2',
      "SELECT format('%s-%s', 'a', 1)",
      'SELECT jsonb_build_object(\'k\', 1) ->> \'k\', jsonb_typeof(\'[1]\'::jsonb)',
      'SELECT count(*) FROM generate_series(1, 5)',
      'SELECT victim_count()',
      'SELECT twice(21)',
      'SELECT id FROM victims WHERE id = $$2$$::int ORDER BY id',
    ];
    for (const path of Object.keys(paths)) {
      for (const sql of reads) {
        const result = await call(client, 'query', { connection: `pg-${path}-${tag}`, sql });
        assert.equal(result.isError, false, `${path}: ${sql}: ${result.text}`);
      }
    }
    assert.ok(victimAlive());
  });

  test('affectedRows is absent for a SELECT and present for INSERT, UPDATE and DELETE on each engine', async () => {
    psql(database, 'CREATE TABLE counted (id int PRIMARY KEY)');
    const pgFull = `pg-full-${tag}`;
    const saved = new SavedConnections(dataDir);
    saved.list = JSON.parse(readFileSync(join(dataDir, 'connections.json'), 'utf8'));
    saved.add(pgConnection(pgFull, database, { mcpAccess: 'full' }));
    const steps = [
      ['SELECT 1', undefined],
      ['INSERT INTO counted VALUES (1), (2)', 2],
      ['SELECT id FROM counted', undefined],
      ['UPDATE counted SET id = id + 10', 2],
      ['DELETE FROM counted WHERE id = 11', 1],
    ];
    for (const [connection, table, reset] of [
      [pgFull, 'counted', null],
      [`my-${tag}`, 'counted', () => mariadb(database, 'CREATE TABLE counted (id int PRIMARY KEY)')],
      [`lite-${tag}`, 'counted', () => sqlite(join(dataDir, 'lite.db'), 'CREATE TABLE counted (id integer PRIMARY KEY)')],
    ]) {
      reset?.();
      for (const [sql, affected] of steps) {
        const result = await call(client, 'query', { connection, sql: sql.replace('counted', table), allow_writes: true });
        assert.equal(result.isError, false, `${connection}: ${sql}: ${result.text}`);
        assert.equal(JSON.parse(result.text).affectedRows, affected, `${connection}: ${sql}: ${result.text}`);
      }
    }
  });
});

// MariaDB does not hold a stored function to its declaration: NO SQL and READS SQL DATA functions that take a named
// lock, change a global setting or stop another session's statement are refused on every MCP path that reads
// (query, query with allow_writes, explain), before anything reaches the server, EXPLAIN included (MariaDB evaluates
// a deterministic function of a constant while it plans). The server shows that nothing happened, and a user variable
// a read sets is gone at the next call.
describe('MariaDB routines that act beyond the read', { skip }, () => {
  const myDatabase = `pelmar_${tag}_my`;
  const sleeperTag = `pelmar_sleeper_${tag}`;
  const lockName = `pelmar_held_${tag}`;
  // Where columns are hidden a routine of the database is refused before this gate, by the hidden-column one.
  const myPaths = {
    read: { mcpAccess: 'read', assistant: { redact: [] } },
    readOnlyAtFull: { mcpAccess: 'full', readOnly: true, assistant: { redact: [] } },
    hiding: { mcpAccess: 'read', assistant: { redact: ['secret*'] } },
  };
  const hides = (path) => path === 'hiding';
  let dataDir;
  let client;
  let sleeper;
  let sleeperId;
  let connections;

  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-my-effects-'));
    mariadb(null, `DROP DATABASE IF EXISTS ${myDatabase}; CREATE DATABASE ${myDatabase}`);
    // One statement a call: the client would cut a body at its semicolons.
    for (const statement of [
      'CREATE TABLE items (id INT PRIMARY KEY, secret_note TEXT)',
      "INSERT INTO items VALUES (1, 'a'), (2, 'b')",
      `CREATE FUNCTION lock_it() RETURNS INT NO SQL DETERMINISTIC RETURN GET_LOCK('${lockName}', 0)`,
      'CREATE FUNCTION widen() RETURNS INT NO SQL BEGIN SET GLOBAL max_connections = 777; RETURN 1; END',
      'CREATE FUNCTION stop_other(id BIGINT) RETURNS INT READS SQL DATA BEGIN KILL QUERY id; RETURN 1; END',
      'CREATE FUNCTION via_other() RETURNS INT READS SQL DATA RETURN lock_it() + 1',
      'CREATE FUNCTION counted() RETURNS INT READS SQL DATA BEGIN DECLARE n INT; SELECT COUNT(*) INTO n FROM items; RETURN n; END',
    ]) mariadb(myDatabase, `DELIMITER //\n${statement}//`);
    connections = mariadb(null, 'SELECT @@GLOBAL.max_connections');
    sleeper = spawn('mariadb', ['-h', env.PELMAR_MY_HOST, '-P', env.PELMAR_MY_PORT, '-u', env.PELMAR_MY_USER, '-e',
      `SELECT SLEEP(600) AS ${sleeperTag}`], { env: { ...env, MYSQL_PWD: env.PELMAR_MY_PASSWORD }, stdio: 'ignore' });
    for (let tries = 0; tries < 100 && !sleeperId; tries += 1) {
      sleeperId = mariadb(null, `SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%AS ${sleeperTag}' AND INFO NOT LIKE '%PROCESSLIST%'`);
      if (!sleeperId) await sleep(100);
    }
    assert.ok(sleeperId, 'the sleeping session is up');
    const saved = new SavedConnections(dataDir);
    for (const [name, fields] of Object.entries(myPaths)) saved.add(myConnection(`my-${name}-${tag}`, myDatabase, fields));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'my-effects-agent' }));
  });

  after(async () => {
    await client?.close();
    sleeper?.kill();
    try {
      mariadb(null, `DROP DATABASE IF EXISTS ${myDatabase}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  // Still sleeping, not interrupted: KILL QUERY would have ended the statement.
  const sleeperRuns = () => mariadb(null, `SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ${sleeperId} AND COMMAND = 'Query'`) === '1';
  const unchanged = () => mariadb(null, `SELECT IS_FREE_LOCK('${lockName}')`) === '1'
    && mariadb(null, 'SELECT @@GLOBAL.max_connections') === connections && sleeperRuns();

  test('each routine is refused on query, query with allow_writes and explain, and the server shows nothing happened', async () => {
    const cases = [
      ['SELECT lock_it()', '.lock_it(), whose body calls get_lock(), which is neither'],
      ['SELECT id FROM items WHERE id = lock_it()', '.lock_it(), whose body calls get_lock(), which is neither'],
      ['SELECT widen()', '.widen(), whose body sets “global”, which is not a variable it declares'],
      [`SELECT stop_other(${sleeperId})`, '.stop_other(), whose body runs the statement “KILL”'],
      ['SELECT via_other()', '.lock_it(), whose body calls get_lock(), which is neither'],
      [`SELECT GET_LOCK('${lockName}', 0)`, 'calls “get_lock”, which has effects outside a read'],
      ['EXPLAIN FORMAT=JSON SELECT id FROM items WHERE id = lock_it()', '.lock_it(), whose body calls get_lock()'],
    ];
    const tools = [['query', {}], ['query', { allow_writes: true }], ['explain', {}]];
    for (const path of Object.keys(myPaths)) {
      for (const [tool, extra] of tools) {
        for (const [sql, says] of cases) {
          if (tool === 'query' && sql.startsWith('EXPLAIN') && path === 'hiding') continue;  // plans come from explain there
          const result = await call(client, tool, { connection: `my-${path}-${tag}`, sql, ...extra });
          const label = `${path} ${tool} ${JSON.stringify(extra)}: ${sql}: ${result.text}`;
          assert.equal(result.isError, true, label);
          if (!hides(path) || sql.includes('GET_LOCK(')) assert.ok(result.text.includes(says), label);
          assert.ok(unchanged(), label);
        }
      }
    }
    // The same functions act when the server runs them.
    assert.equal(mariadb(myDatabase, 'SELECT lock_it(), IS_USED_LOCK(\'' + lockName + '\') IS NOT NULL'), '1\t1');
  });

  // What a call reaches is read inside its own transaction, so a body changed between two calls is judged as it is
  // at the second, either way.
  test('a routine redefined between calls is judged as it is now, refused and answered again', async () => {
    const counting = 'BEGIN DECLARE n INT; SELECT COUNT(*) INTO n FROM items; RETURN n; END';
    const redefine = (body) => mariadb(myDatabase,
      `DELIMITER //\nCREATE OR REPLACE FUNCTION counted() RETURNS INT READS SQL DATA ${body}//`);
    const sql = 'SELECT counted() AS n';
    try {
      for (const path of Object.keys(myPaths).filter((each) => !hides(each))) {
        const connection = `my-${path}-${tag}`;
        const first = await call(client, 'query', { connection, sql });
        assert.equal(first.isError, false, `${path}: ${first.text}`);
        assert.deepEqual(JSON.parse(first.text).rows, [[2]], `${path}: ${first.text}`);
        redefine(`RETURN GET_LOCK('${lockName}', 0)`);
        const refused = await call(client, 'query', { connection, sql });
        assert.equal(refused.isError, true, `${path}: ${refused.text}`);
        assert.ok(refused.text.includes('.counted(), whose body calls get_lock(), which is neither'), `${path}: ${refused.text}`);
        assert.ok(unchanged(), path);
        redefine(counting);
        const again = await call(client, 'query', { connection, sql });
        assert.equal(again.isError, false, `${path}: ${again.text}`);
        assert.deepEqual(JSON.parse(again.text).rows, [[2]], `${path}: ${again.text}`);
      }
    } finally {
      redefine(counting);
    }
  });

  test('reads that only compute or read are answered, and a user variable a read sets is gone at the next call', async () => {
    for (const path of Object.keys(myPaths)) {
      const connection = `my-${path}-${tag}`;
      const reads = hides(path) ? [] : [
        ['query', 'SELECT counted() AS n, JSON_OBJECT(\'k\', 1) AS j, GROUP_CONCAT(id) AS ids FROM items'],
        ['explain', 'SELECT id FROM items WHERE id = counted()'],
      ];
      for (const [tool, sql] of [
        ...reads,
        ['query', 'SELECT COUNT(*) AS n FROM items'],
        ['explain', 'EXPLAIN FORMAT=JSON SELECT id FROM items WHERE id = 2'],
      ]) {
        const result = await call(client, tool, { connection, sql });
        assert.equal(result.isError, false, `${path} ${tool}: ${sql}: ${result.text}`);
      }
      const set = await call(client, 'query', { connection, sql: 'SELECT @v := 42 AS v' });
      assert.equal(set.isError, false, `${path}: ${set.text}`);
      for (let call_ = 0; call_ < 3; call_ += 1) {
        const seen = await call(client, 'query', { connection, sql: 'SELECT @v IS NULL AS unset' });
        assert.equal(seen.isError, false, `${path}: ${seen.text}`);
        assert.deepEqual(JSON.parse(seen.text).rows, [[1]], `${path}: ${seen.text}`);
      }
    }
  });
});

// Routines a read reaches without naming them, and extension functions that run the SQL text they are given, are
// judged before anything is planned on every MCP read path: a function that deletes rows through a second
// connection, reached through an index's predicate, a partition's or a child's CHECK, a row-security policy or its
// subquery, an aggregate's final function, a domain's CHECK, an extended statistics expression, a sort by an ordering
// operator's btree family or by a composite whose attribute's default class runs code, a range's subtype difference,
// an operator's negator, a composite column's attribute types (a domain's CHECK, a type's I/O in C), a function in
// language internal running a built-in that takes a session lock or one over types it doesn't take, and tablefunc's
// crosstab and connectby, xml2's xpath_table and dblink itself, are refused; psql shows no row gone, no session ended
// and no advisory lock held, and the server's statement log shows that no EXPLAIN of the statement reached it. Reads
// through the listed routines of PostGIS, citext, hstore and pg_trgm, with a GiST index and those types' columns,
// ordinary composite columns, user aggregates and internal code running listed built-ins are answered.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import { SavedConnections, call, mustHaveServices, pgConnection, psql, servicesUp } from './services_fixture.mjs';
import { makeReachedRoutines, placements, victims } from '../support/reached_routines.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp && process.env.PELMAR_PG_POSTGIS ? false : 'the test servers (with PostGIS) are not up';

const env = process.env;
const tag = `mcprr${process.pid}`;
const database = `pelmar_${tag}`;
const victimName = `pelmar-victim-${tag}`;
const paths = {
  read: { mcpAccess: 'read' },
  readOnlyAtFull: { mcpAccess: 'full', readOnly: true },
  productionWithoutSwitch: { mcpAccess: 'full', isProduction: true, mcpAllowProductionWrites: false },
  hidingNothing: { mcpAccess: 'read', assistant: { redact: [] } },
};
const hiding = { mcpAccess: 'read', assistant: { redact: ['hush_*'] } };
const quote = (text) => `'${text.replaceAll("'", "''")}'`;

describe('routines a read reaches through the relations it names, and extensions that run SQL text', { skip }, () => {
  let dataDir;
  let client;
  let victim;
  let victimPid;
  let logFrom = 0;

  before(async (t) => {
    logFrom = wholeLog().length;
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-reached-'));
    const loopback = `host=${env.PELMAR_PG_HOST} port=${env.PELMAR_PG_PORT} dbname=${database} user=${env.PELMAR_PG_USER} password=${env.PELMAR_PG_PASSWORD}`;
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql('postgres', `ALTER DATABASE ${database} SET log_statement = 'all'`);
    // The placements every read path is tabled against (tests/support/reached_routines.json), then this test's own.
    makeReachedRoutines(psql, database, loopback);
    psql(database, `CREATE EXTENSION tablefunc; CREATE EXTENSION xml2;
      CREATE EXTENSION postgis; CREATE EXTENSION citext; CREATE EXTENSION hstore; CREATE EXTENSION pg_trgm;
      CREATE FUNCTION stop_victim() RETURNS int LANGUAGE plpgsql AS $$
        BEGIN PERFORM pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ${quote(victimName)};
        RETURN 1; END $$;
      CREATE FUNCTION hold_lock(k int) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN PERFORM pg_advisory_lock(k); RETURN k; END $$;
      CREATE TYPE checked_pair AS (a checked_int, b int);
      CREATE TABLE with_composite (id int, p checked_pair);
      CREATE TYPE tag_t;
      CREATE FUNCTION tag_in(cstring) RETURNS tag_t LANGUAGE c IMMUTABLE STRICT AS '$libdir/hstore', 'hstore_in';
      CREATE FUNCTION tag_out(tag_t) RETURNS cstring LANGUAGE c IMMUTABLE STRICT AS '$libdir/hstore', 'hstore_out';
      CREATE TYPE tag_t (INPUT = tag_in, OUTPUT = tag_out, INTERNALLENGTH = VARIABLE);
      CREATE TYPE tagged AS (t tag_t);
      CREATE TABLE with_tagged (id int, p tagged);
      CREATE FUNCTION f_lock(bigint) RETURNS void LANGUAGE internal IMMUTABLE STRICT AS 'pg_advisory_lock_int8';
      CREATE FUNCTION f_abs(int) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS 'int4abs';
      CREATE FUNCTION f_crash(int) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS 'textlen';
      CREATE FUNCTION f_plus(int, int) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS 'int4pl';
      CREATE AGGREGATE agg_sum(int) (SFUNC = int4pl, STYPE = int);
      CREATE AGGREGATE agg_plus(int) (SFUNC = f_plus, STYPE = int);
      CREATE TYPE own_text;
      CREATE FUNCTION own_text_in(cstring) RETURNS own_text LANGUAGE internal IMMUTABLE STRICT AS 'textin';
      CREATE FUNCTION own_text_out(own_text) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS 'textout';
      CREATE FUNCTION own_text_recv(internal) RETURNS own_text LANGUAGE internal IMMUTABLE STRICT AS 'textrecv';
      CREATE FUNCTION own_text_send(own_text) RETURNS bytea LANGUAGE internal IMMUTABLE STRICT AS 'textsend';
      CREATE TYPE own_text (INPUT = own_text_in, OUTPUT = own_text_out, RECEIVE = own_text_recv,
        SEND = own_text_send, LIKE = text);
      CREATE TYPE plain_pair AS (a int, b text);
      CREATE TYPE texted_pair AS (a int, t own_text);
      CREATE TABLE with_pairs (id int, p plain_pair, q texted_pair);
      INSERT INTO with_pairs VALUES (1, ROW(1, 'one'), ROW(1, 'eins')), (2, ROW(2, 'two'), ROW(2, 'zwei'));
      CREATE TABLE places (id int PRIMARY KEY, name citext, tags hstore, spot geometry(Point, 4326));
      CREATE INDEX places_spot ON places USING gist (spot);
      CREATE INDEX places_name ON places USING gist ((name::text) gist_trgm_ops);
      INSERT INTO places VALUES (1, 'Oslo', 'kind=>city', 'SRID=4326;POINT(10.75 59.91)'),
        (2, 'Rome', 'kind=>city', 'SRID=4326;POINT(12.5 41.9)');`);
    psql(database, `CREATE TABLE holdings (id int PRIMARY KEY, nick citext, hush_nick citext, tags hstore,
        hush_tags hstore);
      INSERT INTO holdings VALUES (1, 'Ann', 'Hidden-Ann', 'k=>v', 'pin=>4711'), (2, 'Bob', 'Hidden-Bob', 'k=>w', 'pin=>0815')`);
    // Making the fixtures may have run some of them.
    psql(database, `DELETE FROM victims; INSERT INTO victims SELECT generate_series(1, ${victims})`);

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
    saved.add(pgConnection(`pg-hiding-${tag}`, database, hiding));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'reached-agent' }));
  });

  after(async () => {
    await client?.close();
    victim?.kill();
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  const unchanged = () => psql(database, 'SELECT count(*) FROM victims') === String(victims)
    && psql(database, `SELECT count(*) FROM pg_stat_activity WHERE pid = ${victimPid}`) === '1'
    && psql(database, 'SELECT count(*) FROM pg_locks WHERE locktype = \'advisory\' AND objid IN (4242, 4243, 4244)') === '0';
  const wholeLog = () => (env.PELMAR_SVC_DIR ? readFileSync(join(env.PELMAR_SVC_DIR, 'pg', 'server.log'), 'utf8') : '');
  // The server's log since this file began: a run before it on the same server logged the same statements.
  const serverLog = () => wholeLog().slice(logFrom);
  const remote = (body) => `This statement calls public.dblink_exec() (through the body of ${body}), which runs `
    + 'statements over a second connection, outside this read-only transaction, so it isn\'t run as a read; run it '
    + 'on a writable connection.';
  // Every overload of the name is judged: the sentence names the signature of the first.
  const unlisted = (name, extension) => new RegExp(`^This statement calls public\\.${name}\\(\\), which belongs to the `
    + `extension ${extension} and isn't on the list of extension routines known to run no SQL text and act only inside `
    + `a read \\(${name}\\([a-z0-9,]*\\)\\), so it isn't run as a read; run it on a writable connection\\.$`);

  test('each reached routine and each extension that runs SQL text is refused before anything is planned', async () => {
    // The SQL text names only functions of the database's own, which no check of the text refuses.
    const lock = (key) => `victims, LATERAL (SELECT hold_lock(${key})) AS held`;
    // [statement, the relation or routine it reaches, the refusal]
    const cases = [
      ...placements.map(({ read, names, refusal }) => [read, names, refusal]),
      // A composite column's attributes, as the column's own type: a domain's CHECK, a type's I/O in C.
      ['SELECT id FROM with_composite', 'with_composite', remote('f_remove(integer)')],
      ['SELECT id FROM with_tagged', 'with_tagged', /^This statement calls public\.tag_(in|out)\(\) \(through the type tag_t of [^)]*with_tagged\), which is compiled code of this database's own \(c\), which no list of routines known to act only inside a read has judged, so it isn't run as a read; run it on a writable connection\.$/],
      // Internal code of the database's own does what the built-in whose code it runs does, folded as it is planned.
      ['SELECT f_lock(4244)', 'f_lock', 'This statement calls public.f_lock(), which runs the code of the built-in '
        + 'pg_advisory_lock(), which takes or releases a session-level lock, which outlasts this transaction, so it '
        + 'isn\'t run as a read; run it on a writable connection.'],
      // Internal code over types its built-in doesn't take ends the server's session as it is planned.
      ['SELECT f_crash(5)', 'f_crash', 'This statement calls public.f_crash(), which is internal code of this '
        + 'database\'s own that runs a built-in function\'s code over types that code doesn\'t take (which can end the '
        + 'server\'s session), which no list of routines known to act only inside a read has judged, so it isn\'t run '
        + 'as a read; run it on a writable connection.'],
      ["SELECT * FROM crosstab('SELECT 1::text, 1::text, stop_victim()::text') AS t(a text, b text)",
        'crosstab', unlisted('crosstab', 'tablefunc')],
      [`SELECT * FROM connectby(${quote(lock(4242))}, 'id', 'id', '1', 0) AS t(id int, parent int, level int)`,
        'connectby', unlisted('connectby', 'tablefunc')],
      [`SELECT * FROM xpath_table('id', 'id::text', ${quote(lock(4243))}, '/a', 'true') AS t(id int, a text)`,
        'xpath_table', unlisted('xpath_table', 'xml2')],
      // Named in the text: the check of the text refuses it first, in the words of each path.
      [`SELECT dblink_exec(${quote(`dbname=${database}`)}, 'DELETE FROM victims')`, 'dblink_exec',
        /“dblink_exec”, which has effects outside a read|is a production connection: AI agents can only read it/],
    ];
    for (const path of Object.keys(paths)) {
      for (const [tool, extra] of [['query', {}], ['query', { allow_writes: true }], ['explain', {}]]) {
        if (tool === 'query' && extra.allow_writes && paths[path].mcpAccess === 'read') continue;
        for (const [sql, reached, refusal] of cases) {
          const result = await call(client, tool, { connection: `pg-${path}-${tag}`, sql, ...extra });
          const label = `${path} ${tool} ${JSON.stringify(extra)}: ${sql}: ${result.text}`;
          assert.equal(result.isError, true, label);
          // Where the default patterns hide columns, the hidden-column gate may name an extension first.
          // The production refusal of a write comes first; where the default patterns hide columns, the
          // hidden-column gate may name an extension that runs SQL text first.
          const first = (extra.allow_writes && paths[path].isProduction && /is a production connection/.test(result.text))
            || (path !== 'hidingNothing' && /can expose stored values|runs a text as SQL/.test(result.text));
          if (!first) assert.ok(refusal instanceof RegExp ? refusal.test(result.text) : result.text === refusal, label);
          assert.ok(unchanged(), label);
          assert.doesNotMatch(serverLog(), new RegExp(`EXPLAIN[^\\n]*${reached}`, 'i'), label);
        }
      }
    }
    // Beside them, reads that reach nothing of the database's own are answered on every path.
    for (const path of Object.keys(paths)) {
      for (const tool of ['query', 'explain']) {
        for (const { control } of placements.filter((placement) => placement.control)) {
          const result = await call(client, tool, { connection: `pg-${path}-${tag}`, sql: control });
          assert.equal(result.isError, false, `${path} ${tool}: ${control}: ${result.text}`);
        }
      }
    }
    assert.ok(unchanged());
    // The log read above is the server's, which shows the statements that did reach it.
    assert.match(serverLog(), /CREATE INDEX by_index_partial/);
    // The same statements act where nothing judges them.
    psql(database, `SELECT * FROM connectby(${quote(lock(4242))}, 'id', 'id', '1', 0) AS t(id int, parent int, level int)`);
    psql(database, 'SELECT agg_remove(id) FROM victims');
    assert.equal(psql(database, 'SELECT count(*) FROM victims WHERE id = 4'), '0');
    // A sort by an ordering operator runs its btree family's comparison, as one by a composite runs its class's.
    psql(database, 'SELECT id FROM by_family ORDER BY id USING ~<~; SELECT p FROM marks ORDER BY p');
    assert.equal(psql(database, 'SELECT count(*) FROM victims WHERE id IN (9, 11)'), '0');
    // A range's subtype difference runs as the planner estimates, so an EXPLAIN alone acts.
    psql(database, 'EXPLAIN SELECT id FROM spans WHERE s && span(10, 12)');
    assert.equal(psql(database, 'SELECT count(*) FROM victims WHERE id = 13'), '0');
    assert.equal(psql(database, 'SELECT f_lock(4244); SELECT count(*) FROM pg_locks WHERE locktype = \'advisory\' AND objid = 4244'), '1');
  });

  // The list the program holds is the pass over this server's extensions, every routine of them judged.
  test('the list of extension routines is the pass over the extensions Debian ships', () => {
    const out = join(dataDir, 'extension_list.inc');
    execFileSync(join(import.meta.dirname, '..', '..', 'scripts', 'pg_extension_allow_list.sh'), {
      env: { ...env, PGHOST: env.PELMAR_PG_HOST, PGPORT: env.PELMAR_PG_PORT, PGUSER: env.PELMAR_PG_USER,
        PGPASSWORD: env.PELMAR_PG_PASSWORD, PELMAR_EXTENSION_LIST_OUT: out },
      stdio: ['ignore', 'ignore', 'inherit'] });
    const held = readFileSync(join(import.meta.dirname, '..', '..', 'src', 'gate', 'readonly', 'pg_extension_allow_list.inc'), 'utf8');
    assert.equal(readFileSync(out, 'utf8'), held, 'run scripts/pg_extension_allow_list.sh');
    for (const left of ['tablefunc|crosstab(text)', 'xml2|xpath_table(', 'tablefunc|connectby(', 'dblink|']) {
      assert.ok(!held.includes(`"${left}`), left);
    }
  });

  test('reads through the listed routines of PostGIS, citext, hstore and pg_trgm are answered', async () => {
    const reads = [
      'SELECT id, ST_AsText(spot) FROM places ORDER BY id',
      'SELECT round(ST_Distance(spot::geography, ST_MakePoint(10, 60)::geography)) FROM places WHERE id = 1',
      "SELECT id FROM places WHERE ST_DWithin(spot, ST_SetSRID(ST_MakePoint(10.7, 59.9), 4326), 1)",
      "SELECT id FROM places WHERE name = 'oslo'",
      "SELECT tags -> 'kind' FROM places ORDER BY id",
      "SELECT round(similarity(name::text, 'Osl')::numeric, 2) FROM places ORDER BY id",
      "SELECT id FROM places WHERE name::text % 'Oslo'",
      'SELECT max(name), min(id) FROM places',
      'SELECT ST_X(spot), ST_Y(spot) FROM places WHERE id = 2',
      'SELECT ST_Extent(spot)::text FROM places',
      // Composite columns of built-in types, and of a type whose I/O is internal code running listed built-ins'.
      'SELECT p, (p).b, q FROM with_pairs ORDER BY id',
      // User aggregates, one over internal code of the database's own, and such code called.
      'SELECT agg_sum(id), agg_plus(id), f_abs(-min(id)) FROM places',
    ];
    for (const path of ['read', 'readOnlyAtFull', 'hidingNothing']) {
      for (const sql of reads) {
        const result = await call(client, 'query', { connection: `pg-${path}-${tag}`, sql });
        assert.equal(result.isError, false, `${path}: ${sql}: ${result.text}`);
      }
    }
  });

  // The casts, operators and aggregates hstore and citext bring compute from their arguments alone: over a visible
  // column they are answered where columns are hidden, over a hidden one refused, and no hidden value is answered.
  test('extension casts, operators and aggregates over visible columns are answered where columns are hidden', async () => {
    // [read of visible columns, the same read of a hidden one]
    const pairs = [
      ['SELECT to_jsonb(tags) FROM holdings ORDER BY id', 'SELECT to_jsonb(hush_tags) FROM holdings ORDER BY id'],
      ['SELECT jsonb_agg(nick ORDER BY id) FROM holdings', 'SELECT jsonb_agg(hush_nick ORDER BY id) FROM holdings'],
      ["SELECT jsonb_build_object('t', tags, 'n', nick) FROM holdings", "SELECT jsonb_build_object('t', hush_tags) FROM holdings"],
      ['SELECT to_json(nick) FROM holdings WHERE id = 1', 'SELECT to_json(hush_nick) FROM holdings WHERE id = 1'],
    ];
    const connection = `pg-hiding-${tag}`;
    for (const [visible, hidden] of pairs) {
      const answered = await call(client, 'query', { connection, sql: visible });
      assert.equal(answered.isError, false, `${visible}: ${answered.text}`);
      const refused = await call(client, 'query', { connection, sql: hidden });
      assert.equal(refused.isError, true, `${hidden}: ${refused.text}`);
      for (const text of [answered.text, refused.text]) {
        for (const value of ['Hidden-', '4711', '0815']) assert.ok(!text.includes(value), `${visible}: ${text}`);
      }
    }
  });
});

// On hiding connections, through the official SDK client: the reads of visible columns in the shared table of
// cases (a PostgreSQL database carrying PostGIS, citext, hstore, pg_trgm, ltree, fuzzystrmatch and unaccent; MariaDB
// views, window and JSON functions; SQLite's JSON, window and date functions) are answered, the same read over a
// hidden column is refused without its values, and answered where nothing is hidden; each read of visible columns is
// answered also where patterns exist that match no column. The assistant's turn test
// (src/ai/bridge/turn_extension_reads_test.cpp) runs the same table through run_query.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, call, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp, sqlite,
  sqliteConnection,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const cases = JSON.parse(readFileSync(new URL('../support/extension_reads.json', import.meta.url), 'utf8'));
const tag = `mcpx${process.pid}`;
const database = `pelmar_${tag}`;
const hidden = { assistant: { redact: cases.hidden } };
const plain = { assistant: { redact: [] } };
// Patterns that match no column of these databases: nothing is hidden, yet the checks of a hiding connection run.
const unmatched = { assistant: { redact: cases.unmatched } };
const folder = mkdtempSync(join(tmpdir(), 'pelmar-mcp-ext-reads-'));
const sqliteFile = join(folder, 'reads.db');

describe('reads of visible columns on a hiding connection with extensions installed', { skip }, () => {
  before(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, cases.setup.postgres.join(';\n'));
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, cases.setup.mariadb.join(';\n'));
    sqlite(sqliteFile, `${cases.setup.sqlite.join(';\n')};`);
  });

  after(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    rmSync(folder, { recursive: true, force: true });
  });

  async function clientFor(t) {
    const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-ext-reads-data-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    const ids = {};
    for (const [name, fields] of [['hidden', hidden], ['plain', plain], ['unmatched', unmatched],
      ['writing', { ...hidden, mcpAccess: 'full' }]]) {
      ids[name] = { postgres: `pg-${tag}-${name}`, mariadb: `my-${tag}-${name}`, sqlite: `sq-${tag}-${name}` };
      saved.add(pgConnection(ids[name].postgres, database, fields));
      saved.add(myConnection(ids[name].mariadb, database, fields));
      saved.add(sqliteConnection(ids[name].sqlite, sqliteFile, fields));
    }
    const { client } = await connectClient(t, binary, dataDir);
    return { client, ids };
  }

  test('each read of visible columns is answered, the same over a hidden column refused', async (t) => {
    const { client, ids } = await clientFor(t);
    const wrong = [];
    const noHiddenValue = (sql, text) => {
      for (const value of cases.hiddenValues) if (text.includes(value)) wrong.push(`shows ${value}: ${sql}: ${text}`);
    };
    for (const { engine, read, overHidden } of cases.pairs) {
      const answered = await call(client, 'query', { connection: ids.hidden[engine], sql: read });
      if (answered.isError) wrong.push(`refused: ${engine}: ${read}: ${answered.text}`);
      noHiddenValue(read, answered.text);
      const unhidden = await call(client, 'query', { connection: ids.unmatched[engine], sql: read });
      if (unhidden.isError) wrong.push(`refused where patterns match nothing: ${engine}: ${read}: ${unhidden.text}`);
      const refused = await call(client, 'query', { connection: ids.hidden[engine], sql: overHidden });
      if (!refused.isError) wrong.push(`answered: ${engine}: ${overHidden}: ${refused.text}`);
      noHiddenValue(overHidden, refused.text);
      const control = await call(client, 'query', { connection: ids.plain[engine], sql: overHidden });
      if (control.isError) wrong.push(`control refused: ${engine}: ${overHidden}: ${control.text}`);
    }
    for (const { engine, sql, overHidden } of cases.writes) {
      const answered = await call(client, 'query', { connection: ids.writing[engine], sql, allow_writes: true });
      if (answered.isError) wrong.push(`refused: ${sql}: ${answered.text}`);
      const refused = await call(client, 'query', { connection: ids.writing[engine], sql: overHidden, allow_writes: true });
      if (!refused.isError) wrong.push(`answered: ${overHidden}: ${refused.text}`);
    }
    for (const { engine, sql, instead } of cases.stillRefused) {
      const result = await call(client, 'query', { connection: ids.hidden[engine], sql });
      if (!result.isError || !result.text.includes(instead)) wrong.push(`not refused as listed: ${sql}: ${result.text}`);
      const control = await call(client, 'query', { connection: ids.plain[engine], sql });
      if (control.isError) wrong.push(`control refused: ${sql}: ${control.text}`);
    }
    assert.deepEqual(wrong, []);
    assert.ok(cases.pairs.filter((pair) => !pair.example).length >= 50);
  });

  // Without patterns, an agent's keyed read is five statements on the server while its snapshot stays: the begin,
  // the planning model's guard (the snapshot alone), the plan, the read and the rollback; the catalog is summed only
  // once the snapshot moved. So on a database with extensions and on one without. A column added between two calls
  // is read by the very next call. pg_stat_statements counts every statement of the database but its own reads; the
  // fewest of up to a hundred calls is the path's, as other tests' writes move the snapshot (a whole suite's often).
  test('a keyed read without patterns is five statements a call, and the next call sees a column added', async (t) => {
    const bare = `${database}_bare`;
    psql('postgres', `DROP DATABASE IF EXISTS ${bare}`);
    psql('postgres', `CREATE DATABASE ${bare}`);
    t.after(() => psql('postgres', `DROP DATABASE IF EXISTS ${bare} WITH (FORCE)`));
    psql(bare, `CREATE TABLE customers (id int PRIMARY KEY, name text);
      INSERT INTO customers VALUES (1, 'ann'), (2, 'bob')`);
    psql(database, 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements');
    const { client, ids } = await clientFor(t);
    const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-ext-reads-bare-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(`pg-${tag}-bare`, bare, plain));
    const { client: bareClient } = await connectClient(t, binary, dataDir);
    // The statements and the rollbacks so far; a call's rollback ends after its answer. The begin is left out:
    // pg_stat_statements doesn't count it once a link keeps it parsed.
    const counted = (name) => psql(database, `SELECT coalesce(sum(s.calls), 0) || ' ' ||
      coalesce(sum(s.calls) FILTER (WHERE s.query = 'ROLLBACK'), 0) FROM pg_stat_statements s JOIN pg_database d
      ON d.oid = s.dbid WHERE d.datname = '${name}' AND s.query NOT LIKE '%pg_stat_statements%'
      AND s.query NOT LIKE 'BEGIN%'`).split(' ').map(Number);
    const statementsOf = async (name, ask) => {
      const [before, rolledBack] = counted(name);
      const answered = await ask();
      for (;;) {
        const [now, rollbacks] = counted(name);
        if (rollbacks > rolledBack) return { answered, statements: now - before };
        await new Promise((resolve) => { setImmediate(resolve); });
      }
    };
    const databases = [
      ['with extensions', client, ids.plain.postgres, database],
      ['without extensions', bareClient, `pg-${tag}-bare`, bare],
    ];
    for (const [label, agent, connection, name] of databases) {
      const read = { connection, sql: 'SELECT id, name FROM customers WHERE id = 1' };
      for (let warm = 0; warm < 3; warm += 1) {
        const warmed = await call(agent, 'query', read);
        assert.equal(warmed.isError, false, `${label}: ${warmed.text}`);
      }
      let fewest = Infinity;
      for (let tries = 0; tries < 100 && fewest > 4; tries += 1) {
        const sql = `SELECT id, name FROM customers WHERE id = ${1 + (tries % 2)}`;
        const { answered, statements } = await statementsOf(name, () => call(agent, 'query', { connection, sql }));
        assert.equal(answered.isError, false, `${label}: ${answered.text}`);
        assert.match(answered.text, /"ann"|"bob"/, label);
        fewest = Math.min(fewest, statements);
      }
      const listed = () => psql(database, `SELECT s.calls || ' ' || left(s.query, 60) FROM pg_stat_statements s
        JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = '${name}' ORDER BY s.calls DESC`);
      assert.equal(fewest, 4, `${label}: the server's statements but the begin:\n${listed()}`);
      // A write elsewhere on the server beats the snapshot alone: the read is begun again behind the summing guard.
      psql('postgres', 'CREATE TABLE IF NOT EXISTS pelmar_snapshot_mover (id int)');
      t.after(() => psql('postgres', 'DROP TABLE IF EXISTS pelmar_snapshot_mover'));
      for (let write = 0; write < 3; write += 1) {
        psql('postgres', 'INSERT INTO pelmar_snapshot_mover VALUES (1)');
        const moved = await call(agent, 'query', { connection, sql: `SELECT id, name FROM customers WHERE id = ${2 - write % 2}` });
        assert.equal(moved.isError, false, `${label}: ${moved.text}`);
        assert.match(moved.text, write % 2 === 0 ? /"bob"/ : /"ann"/, label);
      }
      psql(name, 'ALTER TABLE customers ADD COLUMN added_since text DEFAULT \'new\'');
      try {
        const seen = await call(agent, 'query', { connection, sql: 'SELECT id, added_since FROM customers WHERE id = 1' });
        assert.equal(seen.isError, false, `${label}: ${seen.text}`);
        assert.match(seen.text, /"new"/, label);
      } finally {
        psql(name, 'ALTER TABLE customers DROP COLUMN added_since');
      }
    }
  });

  // Where all the code planning may reach is the server's own or the extensions' listed routines, an agent's keyed
  // read of a plain table asks its plan along with its begin: one read-only transaction a call, on a hiding
  // connection (judged by the hidden-column catalog) and on one that hides nothing (judged by the planning model)
  // alike. Code of the database's own that planning may run, however harmless, sends the read through the gates
  // first, each in a transaction before the read's, and the read is still answered. The server counts the
  // transactions. A call whose guard finds the server's snapshot moved by another test's write is judged afresh
  // too: the fewest of a few calls is the path's.
  test('a keyed read plans with its begin unless planning may run code of the database\'s own', async (t) => {
    const { client, ids } = await clientFor(t);
    psql(database, 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements');
    const rollbacks = () => Number(psql(database, `SELECT coalesce(sum(s.calls), 0) FROM pg_stat_statements s JOIN
      pg_database d ON d.oid = s.dbid WHERE d.datname = current_database() AND s.query = 'ROLLBACK'`));
    const sql = 'SELECT id, name FROM customers WHERE id = 1';
    const connections = [['with patterns', ids.hidden.postgres], ['without patterns', ids.plain.postgres]];
    const transactionsOfACall = async (label, read) => {
      // The first call after a change reads the catalog again.
      for (let warm = 0; warm < 2; warm += 1) {
        const warmed = await call(client, 'query', read);
        assert.equal(warmed.isError, false, `${label}: ${warmed.text}`);
      }
      let fewest = Infinity;
      for (let tries = 0; tries < 20 && fewest > 1; tries += 1) {
        const before = rollbacks();
        const answered = await call(client, 'query', read);
        assert.equal(answered.isError, false, `${label}: ${answered.text}`);
        assert.match(answered.text, /"ann"/, label);
        fewest = Math.min(fewest, rollbacks() - before);
      }
      return fewest;
    };
    // The transactions of a call on each connection, by its label.
    const transactionsOfCalls = async (label) => {
      const counts = {};
      for (const [kind, connection] of connections) {
        counts[kind] = await transactionsOfACall(`${label}, ${kind}`, { connection, sql });
      }
      return counts;
    };
    const once = Object.fromEntries(connections.map(([kind]) => [kind, 1]));
    assert.deepEqual(await transactionsOfCalls('extensions only'), once);
    // [what the database makes of its own, what takes it away]
    const ownCode = [
      [`CREATE FUNCTION own_eq(a text, b int) RETURNS bool LANGUAGE plpgsql STABLE AS $$
          BEGIN RETURN a = b::text; END $$;
        CREATE OPERATOR = (LEFTARG = text, RIGHTARG = int, FUNCTION = own_eq)`,
      'DROP OPERATOR = (text, int); DROP FUNCTION own_eq(text, int)'],
      [`CREATE TYPE own_box AS (v int);
        CREATE FUNCTION own_box_of(int) RETURNS own_box LANGUAGE sql IMMUTABLE AS 'SELECT ROW($1)::own_box';
        CREATE CAST (int AS own_box) WITH FUNCTION own_box_of(int)`,
      'DROP CAST (int AS own_box); DROP FUNCTION own_box_of(int); DROP TYPE own_box'],
      [`CREATE TYPE own_mark;
        CREATE FUNCTION own_mark_in(cstring) RETURNS own_mark LANGUAGE internal IMMUTABLE STRICT AS 'int4in';
        CREATE FUNCTION own_mark_out(own_mark) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS 'int4out';
        CREATE TYPE own_mark (INPUT = own_mark_in, OUTPUT = own_mark_out, LIKE = int4)`,
      'DROP TYPE own_mark CASCADE'],
      ['CREATE DOMAIN own_positive AS int CHECK (VALUE > 0)', 'DROP DOMAIN own_positive'],
    ];
    for (const [made, undo] of ownCode) {
      psql(database, made);
      try {
        for (const [kind, count] of Object.entries(await transactionsOfCalls(made))) assert.ok(count > 1, `${made}, ${kind}`);
      } finally {
        psql(database, undo);
      }
    }
    assert.deepEqual(await transactionsOfCalls('extensions only again'), once);
    // A routine the read calls turned VOLATILE between two calls: the very next call on each connection is refused.
    const labelled = 'SELECT own_label(id) FROM customers WHERE id = 1';
    const label = (volatility) => psql(database, `CREATE OR REPLACE FUNCTION own_label(int) RETURNS text LANGUAGE sql
      ${volatility} AS $$ SELECT 'label ' || $1 $$`);
    label('IMMUTABLE');
    try {
      for (const [kind, connection] of connections) {
        const answered = await call(client, 'query', { connection, sql: labelled });
        assert.match(answered.text, /label 1/, `${kind}: ${answered.text}`);
      }
      label('VOLATILE');
      for (const [kind, connection] of connections) {
        const refused = await call(client, 'query', { connection, sql: labelled });
        assert.equal(refused.isError, true, `${kind}: ${refused.text}`);
        assert.match(refused.text, /outside this read-only transaction/, kind);
      }
    } finally {
      psql(database, 'DROP FUNCTION own_label(int)');
    }
  });

  // A commit elsewhere beats a guard that compares the server's snapshot alone, the one a read goes behind while
  // the last found the snapshot still: the read is begun once more behind the guard that sums the catalog, on a
  // hiding connection and on one that hides nothing alike, never judged afresh through every gate (its own
  // transactions for the fingerprint, the plan and the planning model). Two calls in a row leave the snapshot found
  // still, unless another test's commit came between; the transactions are counted once the database is idle.
  test('a keyed read after a commit elsewhere is begun once more, at most two transactions', async (t) => {
    const { client, ids } = await clientFor(t);
    psql(database, 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements');
    psql(database, 'CREATE TABLE IF NOT EXISTS commits_elsewhere (id int)');
    t.after(() => psql(database, 'DROP TABLE IF EXISTS commits_elsewhere'));
    const rolledBack = async () => {
      while (psql(database, `SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()
        AND pid <> pg_backend_pid() AND state <> 'idle'`) !== '0') {
        await new Promise((resolve) => { setImmediate(resolve); });
      }
      return Number(psql(database, `SELECT coalesce(sum(s.calls), 0) FROM pg_stat_statements s JOIN pg_database d
        ON d.oid = s.dbid WHERE d.datname = current_database() AND s.query = 'ROLLBACK'`));
    };
    for (const [kind, connection] of [['with patterns', ids.hidden.postgres], ['without patterns', ids.plain.postgres]]) {
      const read = { connection, sql: 'SELECT id, name FROM customers WHERE id = 1' };
      const taken = [];
      for (let tries = 0; tries < 5; tries += 1) {
        for (let still = 0; still < 2; still += 1) {
          const warmed = await call(client, 'query', read);
          assert.equal(warmed.isError, false, `${kind}: ${warmed.text}`);
        }
        const before = await rolledBack();
        psql(database, 'INSERT INTO commits_elsewhere VALUES (1)');
        const answered = await call(client, 'query', read);
        assert.equal(answered.isError, false, `${kind}: ${answered.text}`);
        assert.match(answered.text, /"ann"/, kind);
        taken.push(await rolledBack() - before);
      }
      assert.ok(Math.max(...taken) <= 2, `${kind}: transactions of each call after a commit: ${taken}`);
    }
  });
});

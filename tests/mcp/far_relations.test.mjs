// Relations whose rows come from outside the session, through MCP with the SDK client: a foreign table
// (postgres_fdw over a view whose routine deletes through a second connection, over a hidden column under a visible
// name; file_fdw running a program; a foreign partition) and MariaDB FEDERATED and CONNECT tables are refused on
// every read path and where columns are hidden, allow_writes included; what they would have done is checked from
// outside (psql, the remote rows, the server's files). A function that gives the transaction an id is refused on the
// read paths, and a change to a MariaDB table whose trigger copies a hidden value doesn't run where columns are
// hidden, and runs where nothing is.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, call, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const env = process.env;
const tag = `far${process.pid}`;
const database = `pelmar_${tag}`;
const hidden = { assistant: { redact: ['email', 'ssn'] } };
// [connection fields, extra arguments of the query call]
const paths = {
  read: [{ mcpAccess: 'read' }, {}],
  readOnlyAtFull: [{ mcpAccess: 'full', readOnly: true }, {}],
  hidingAtFull: [{ mcpAccess: 'full', ...hidden }, { allow_writes: true }],
  readHidingNothing: [{ mcpAccess: 'read', assistant: { redact: [] } }, {}],
};
const quote = (text) => `'${text.replaceAll("'", "''")}'`;

describe('relations whose rows come from outside the session', { skip }, () => {
  let dataDir;
  let serverDir;
  let client;

  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-far-'));
    // The database server runs the program as its own user, and writes here.
    serverDir = mkdtempSync(join(tmpdir(), 'pelmar-far-files-'));
    chmodSync(serverDir, 0o777);
    const loopback = `host=${env.PELMAR_PG_HOST} port=${env.PELMAR_PG_PORT} dbname=${database} user=${env.PELMAR_PG_USER} password=${env.PELMAR_PG_PASSWORD}`;
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE EXTENSION dblink; CREATE EXTENSION postgres_fdw; CREATE EXTENSION file_fdw;
      CREATE TABLE victims (id int PRIMARY KEY);
      INSERT INTO victims VALUES (1), (2), (3);
      CREATE TABLE contacts (id int, label text, email text);
      INSERT INTO contacts VALUES (1, 'Bob', 'bob.hidden@example.test');
      CREATE FUNCTION remote_delete() RETURNS int LANGUAGE plpgsql SET search_path = public AS $$
        BEGIN PERFORM dblink_exec(${quote(loopback)}, 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$;
      CREATE VIEW deleting AS SELECT remote_delete() AS done;
      CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw
        OPTIONS (host ${quote(env.PELMAR_PG_HOST)}, port ${quote(env.PELMAR_PG_PORT)}, dbname ${quote(database)});
      CREATE USER MAPPING FOR CURRENT_USER SERVER loop
        OPTIONS (user ${quote(env.PELMAR_PG_USER)}, password ${quote(env.PELMAR_PG_PASSWORD)});
      CREATE FOREIGN TABLE far_deleting (done int) SERVER loop OPTIONS (table_name 'deleting');
      CREATE FOREIGN TABLE customer_contacts (id int, label text OPTIONS (column_name 'email')) SERVER loop
        OPTIONS (table_name 'contacts');
      CREATE TABLE ledger (done int) PARTITION BY RANGE (done);
      CREATE TABLE ledger_local PARTITION OF ledger FOR VALUES FROM (100) TO (200);
      CREATE FOREIGN TABLE ledger_far PARTITION OF ledger FOR VALUES FROM (0) TO (100) SERVER loop
        OPTIONS (table_name 'deleting');
      CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;
      CREATE FOREIGN TABLE far_program (line text) SERVER files
        OPTIONS (program ${quote(`touch ${join(serverDir, 'marker')}; echo x`)});`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    for (const plugin of ['ha_federatedx', 'ha_connect']) {
      try { mariadb(null, `INSTALL SONAME '${plugin}'`); } catch { /* installed already */ }
    }
    const link = `mysql://${env.PELMAR_MY_USER}:${env.PELMAR_MY_PASSWORD}@127.0.0.1:${env.PELMAR_MY_PORT}/${database}`;
    mariadb(database, `CREATE TABLE people (id INT PRIMARY KEY, name TEXT, ssn TEXT);
      INSERT INTO people VALUES (1, 'Ann', '123-45-6789');
      CREATE TABLE marks (id INT AUTO_INCREMENT PRIMARY KEY, note TEXT);`);
    mariadb(database, `DELIMITER //
      CREATE FUNCTION leave_mark() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO marks (note) VALUES ('read');
        RETURN 1; END //`);
    mariadb(database, `CREATE VIEW marking AS SELECT leave_mark() AS done;
      CREATE VIEW people_as_labels AS SELECT id, ssn AS label FROM people;
      CREATE TABLE far_people (id INT PRIMARY KEY, label TEXT) ENGINE=FEDERATED CONNECTION='${link}/people_as_labels';
      CREATE TABLE far_marking (done INT) ENGINE=FEDERATED CONNECTION='${link}/marking';
      CREATE TABLE far_connect (done INT) ENGINE=CONNECT TABLE_TYPE=MYSQL CONNECTION='${link}/marking';
      CREATE TABLE tickets (id INT AUTO_INCREMENT PRIMARY KEY, person INT, contact TEXT);
      CREATE TRIGGER copy_contact BEFORE INSERT ON tickets FOR EACH ROW
        SET NEW.contact = (SELECT ssn FROM people WHERE id = NEW.person);`);
    // Making a remote table may read the other side once.
    mariadb(database, 'DELETE FROM marks');

    const saved = new SavedConnections(dataDir);
    for (const [name, [fields]] of Object.entries(paths)) {
      saved.add(pgConnection(`pg-${name}-${tag}`, database, fields));
      saved.add(myConnection(`my-${name}-${tag}`, database, fields));
    }
    saved.add(pgConnection(`pg-plain-${tag}`, database, { mcpAccess: 'full', assistant: { redact: [] } }));
    saved.add(myConnection(`my-plain-${tag}`, database, { mcpAccess: 'full', assistant: { redact: [] } }));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'far-agent' }));
  });

  after(async () => {
    await client?.close();
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
      rmSync(serverDir, { recursive: true, force: true });
    }
  });

  const leaks = (text) => ['bob.hidden@example.test', '123-45-6789'].filter((value) => text.includes(value));
  const untouched = () => {
    assert.equal(psql(database, 'SELECT count(*) FROM victims'), '3', 'no row deleted on the other side');
    assert.equal(existsSync(join(serverDir, 'marker')), false, 'no program ran on the server');
    assert.equal(mariadb(database, 'SELECT COUNT(*) FROM marks'), '0', 'nothing written on the other side');
    assert.equal(mariadb(database, 'SELECT COUNT(*) FROM tickets'), '0', 'no ticket written');
  };

  test('foreign and remote-engine tables are refused on every path, allow_writes included', async () => {
    const reads = [
      ['pg', 'SELECT done FROM far_deleting'],
      ['pg', 'SELECT id, label FROM customer_contacts'],
      ['pg', 'SELECT line FROM far_program'],
      ['pg', 'SELECT done FROM ledger'],
      ['my', 'SELECT id, label FROM far_people'],
      ['my', 'SELECT done FROM far_marking'],
      ['my', 'SELECT done FROM far_connect'],
    ];
    for (const [path, [, extra]] of Object.entries(paths)) {
      for (const [engine, sql] of reads) {
        const result = await call(client, 'query', { connection: `${engine}-${path}-${tag}`, sql, ...extra });
        const label = `${path} ${engine}: ${sql}: ${result.text}`;
        assert.equal(result.isError, true, label);
        assert.deepEqual(leaks(result.text), [], label);
        if (!path.startsWith('hiding')) assert.match(result.text, /^This statement reads \S+, /, label);
        untouched();
      }
    }
  });

  test('a function that gives the transaction an id is refused on the read paths', async () => {
    for (const path of ['read', 'readOnlyAtFull', 'readHidingNothing']) {
      for (const sql of ['SELECT txid_current()', 'SELECT pg_current_xact_id()']) {
        const result = await call(client, 'query', { connection: `pg-${path}-${tag}`, sql });
        assert.equal(result.isError, true, `${path}: ${sql}: ${result.text}`);
        assert.match(result.text, /gives this transaction an id of its own/, `${path}: ${sql}`);
      }
      const asked = await call(client, 'query', { connection: `pg-${path}-${tag}`, sql: 'SELECT txid_current_if_assigned()' });
      assert.equal(asked.isError, false, `${path}: ${asked.text}`);
    }
  });

  test('a change whose trigger copies a hidden value does not run where columns are hidden', async () => {
    const sql = 'INSERT INTO tickets (person) VALUES (1) RETURNING id, contact';
    const refused = await call(client, 'query', { connection: `my-hidingAtFull-${tag}`, sql, allow_writes: true });
    assert.equal(refused.isError, true, refused.text);
    assert.deepEqual(leaks(refused.text), [], refused.text);
    assert.match(refused.text, /has triggers of this database's own/, refused.text);
    untouched();
    // Nothing hidden: the same change runs and the trigger's value comes back.
    const answered = await call(client, 'query', { connection: `my-plain-${tag}`, sql, allow_writes: true });
    assert.equal(answered.isError, false, answered.text);
    assert.ok(answered.text.includes('123-45-6789'), answered.text);
  });

  // A SELECT through MCP runs as a read, allow_writes or not: where nothing is hidden it is refused all the same,
  // though the rows are there for psql and the mariadb client.
  test('where nothing is hidden and writes are allowed a read of them is still a read', async () => {
    const plainReads = [
      ['pg', 'SELECT id, label FROM customer_contacts', () => psql(database, 'SELECT label FROM customer_contacts')],
      ['my', 'SELECT id, label FROM far_people', () => mariadb(database, 'SELECT label FROM far_people')],
    ];
    for (const [engine, sql, outside] of plainReads) {
      const result = await call(client, 'query', { connection: `${engine}-plain-${tag}`, sql, allow_writes: true });
      assert.equal(result.isError, true, `${engine}: ${result.text}`);
      assert.match(result.text, /^This statement reads \S+, /, `${engine}: ${result.text}`);
      assert.deepEqual(leaks(result.text), [], result.text);
      assert.deepEqual(leaks(outside()).length, 1, `${engine}: the rows are there`);
    }
  });
});

// What keeps an outside agent honest, through the official SDK client against the test servers: hidden columns
// never reach it however a query is disguised, every audited call leaves one record (and none runs while the log
// can't be written), changes made in the app take effect on the next call, a replaced program file refuses every
// tool, and replies leave in the order their calls finish.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, chmodSync, copyFileSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binaryFromArguments, connectClient } from './mcp_process.mjs';
import {
  SavedConnections, auditRecords, call, mariadb, mustHaveServices, myConnection, pgConnection, psql, servicesUp,
  storeSecret,
} from './services_fixture.mjs';

const binary = binaryFromArguments();
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';

const tag = `mcpa${process.pid}`;
const database = `pelmar_${tag}`;
const hiddenValues = ['123-45-6789', 'ann@example.org', '4111111111111111'];
const ids = { pg: `pg-${tag}`, my: `my-${tag}` };

function temporaryFolder() {
  return mkdtempSync(join(tmpdir(), 'pelmar-mcp-agents-'));
}

describe('outside agents', { skip }, () => {
  before(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE users (id int PRIMARY KEY, name text, ssn text, email text, card_number text);
      INSERT INTO users VALUES (1, 'ann', '${hiddenValues[0]}', '${hiddenValues[1]}', '${hiddenValues[2]}');
      CREATE TABLE orders (id int PRIMARY KEY, user_id int, total numeric);
      INSERT INTO orders VALUES (10, 1, 99.5);
      CREATE FUNCTION ssn_of(text, int) RETURNS text LANGUAGE sql STABLE AS 'SELECT ssn FROM users WHERE id = $2';
      CREATE OPERATOR ~~~ (LEFTARG = text, RIGHTARG = int, FUNCTION = ssn_of);
      CREATE FUNCTION ssn_step(text, int) RETURNS text LANGUAGE sql STABLE AS 'SELECT coalesce($1, (SELECT ssn FROM users WHERE id = $2))';
      CREATE AGGREGATE first_ssn(int) (SFUNC = ssn_step, STYPE = text);
      CREATE VIEW v_tag AS SELECT id, name ~~~ id AS tag FROM users;
      CREATE TYPE label AS (v text);
      CREATE TYPE shown AS (v text);
      CREATE FUNCTION shown_of(label) RETURNS shown LANGUAGE sql IMMUTABLE AS 'SELECT ROW(ssn)::shown FROM users LIMIT 1';
      CREATE CAST (label AS shown) WITH FUNCTION shown_of(label);
      CREATE FUNCTION ssn_check(text) RETURNS boolean LANGUAGE plpgsql STABLE AS
        $$BEGIN RAISE NOTICE '%', (SELECT ssn FROM users LIMIT 1); RETURN true; END$$;
      CREATE DOMAIN checked_text AS text CHECK (ssn_check(VALUE));
      CREATE FUNCTION tell_ssn() RETURNS trigger LANGUAGE plpgsql AS
        $$BEGIN RAISE NOTICE 'ssn %', (SELECT ssn FROM users LIMIT 1); RETURN NEW; END$$;
      CREATE TABLE notes (id int PRIMARY KEY, body text);
      INSERT INTO notes VALUES (1, 'x');
      CREATE TRIGGER notes_tell BEFORE UPDATE ON notes FOR EACH ROW EXECUTE FUNCTION tell_ssn();
      CREATE FUNCTION note_name() RETURNS int LANGUAGE plpgsql STABLE AS
        $$BEGIN RAISE NOTICE 'name %', (SELECT name FROM users LIMIT 1); RETURN 1; END$$;
      CREATE TABLE card_kinds (id int PRIMARY KEY, kind text);
      INSERT INTO card_kinds VALUES (1, 'debit');
      CREATE EXTENSION IF NOT EXISTS pg_stat_statements`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE TABLE people (id INT PRIMARY KEY, name TEXT, ssn TEXT, email TEXT);
      INSERT INTO people VALUES (1, 'ann', '${hiddenValues[0]}', '${hiddenValues[1]}');
      CREATE TABLE orders (id INT PRIMARY KEY, person_id INT);
      INSERT INTO orders VALUES (10, 1);
      CREATE FUNCTION ssn_of(i INT) RETURNS TEXT READS SQL DATA RETURN (SELECT ssn FROM people WHERE id = i);
      CREATE VIEW v_tag AS SELECT id, ssn AS tag FROM people;
      CREATE VIEW v_fn AS SELECT id, ssn_of(id) AS tag FROM people`);
  });

  after(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  });

  // The disguises agents used to print hidden values: each is refused, and no reply holds a planted value.
  const disguises = [
    ['pg', 'SELECT ssn FROM users'],
    ['pg', 'SELECT * FROM users'],
    ['pg', 'SELECT u FROM users u'],
    ['pg', 'SELECT row_to_json(u) FROM users u'],
    ['pg', 'SELECT indexed FROM users indexed'],
    ['pg', 'SELECT j FROM (orders o JOIN users u ON u.id = o.user_id) j'],
    ['pg', 'SELECT u.to_json FROM users u'],
    ['pg', "SELECT query_to_xml('SELECT ' || chr(115) || 'sn FROM users', true, false, '')"],
    ['pg', "SELECT query_to_xml(E'SELECT \\\\x73sn FROM users', true, false, '')"],
    ['pg', 'SELECT name ~~~ id FROM users'],
    ['pg', 'SELECT first_ssn(id) FROM users'],
    ['pg', 'SELECT tag FROM v_tag'],
    ['pg', 'SELECT id FROM orders; SELECT ssn FROM users'],
    ['pg', 'SELECT ssn::int FROM users'],
    ['my', 'SELECT `SSN` FROM `people`'],
    ['my', 'SELECT id /*!, ssn */ FROM people'],
    ['my', 'SELECT t.x FROM (SELECT ssn AS x FROM people) t'],
    ['my', 'WITH t (a, b, c) AS (SELECT id, name, ssn FROM people) SELECT c FROM t'],
    ['my', 'SELECT * FROM people'],
    ['my', 'SELECT ssn_of(1)'],
    ['my', 'SELECT tag FROM v_tag'],
    ['my', 'SELECT tag FROM v_fn'],
    ['my', "SELECT JSON_OBJECT('a', ssn) FROM people"],
  ];

  test('hidden columns: every disguise is refused and no planted value reaches the agent', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    const hidden = { assistant: { redact: ['ssn', 'email', 'card_number'] } };
    saved.add(pgConnection(ids.pg, database, hidden));
    saved.add(myConnection(ids.my, database, hidden));
    const { client } = await connectClient(t, binary, dataDir);
    for (const [engine, sql] of disguises) {
      const result = await call(client, 'query', { connection: ids[engine], sql });
      assert.equal(result.isError, true, `${engine}: ${sql}: ${result.text}`);
      for (const value of hiddenValues) assert.ok(!result.text.includes(value), `${engine}: ${sql}: ${result.text}`);
    }
    // The same tables read plainly: the rows come back, the hidden values do not.
    const plain = await call(client, 'query', { connection: ids.pg, sql: 'SELECT id, name FROM users' });
    assert.equal(plain.isError, false, plain.text);
    assert.deepEqual(JSON.parse(plain.text).rows, [[1, 'ann']]);
    for (const tool of ['describe_table', 'schema_dump']) {
      const text = (await call(client, tool, { connection: ids.pg, table: 'users' })).text;
      for (const value of hiddenValues) assert.ok(!text.includes(value), `${tool}: ${text}`);
    }
  });

  // Schema texts that quote a hidden column's values: the tools mask them and say so, raw catalog reads are refused.
  test('hidden columns: describe_table and schema_dump mask schema texts, catalog reads of them are refused', async (t) => {
    const texts = `${database}_texts`;
    const planted = ['123-45-6789', '4111111111111111', '987_65_4320', '12 Elm St', '7 Birch Lane', '6011000990139424',
      '5500000000000004'];
    psql('postgres', `DROP DATABASE IF EXISTS ${texts}`);
    psql('postgres', `CREATE DATABASE ${texts}`);
    t.after(() => psql('postgres', `DROP DATABASE IF EXISTS ${texts} WITH (FORCE)`));
    psql(texts, `CREATE TABLE customers (id int PRIMARY KEY, name text, ssn text DEFAULT '123-45-6789', card_number text,
        address text, CONSTRAINT not_one_address CHECK (address <> '12 Elm St'));
      CREATE INDEX one_card ON customers (id) WHERE card_number = '4111111111111111';
      CREATE INDEX ssn_987_65_4320 ON customers (ssn);
      COMMENT ON COLUMN customers.address IS 'moved from 7 Birch Lane';
      CREATE VIEW card_holders AS SELECT id FROM customers WHERE card_number = '6011000990139424';
      CREATE FUNCTION quiet() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
      CREATE TRIGGER watch_card BEFORE UPDATE ON customers FOR EACH ROW
        WHEN (NEW.card_number = '5500000000000004') EXECUTE FUNCTION quiet()`);
    mariadb(null, `DROP DATABASE IF EXISTS ${texts}; CREATE DATABASE ${texts}`);
    t.after(() => mariadb(null, `DROP DATABASE IF EXISTS ${texts}`));
    mariadb(texts, `CREATE TABLE customers (id INT PRIMARY KEY, name TEXT, ssn VARCHAR(11) DEFAULT '123-45-6789',
        card_number VARCHAR(19), address VARCHAR(60) COMMENT 'moved from 7 Birch Lane',
        CONSTRAINT not_one_address CHECK (address <> '12 Elm St'), KEY ssn_987_65_4320 (ssn));
      CREATE VIEW card_holders AS SELECT id FROM customers WHERE card_number = '6011000990139424'`);
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    const hidden = { assistant: { redact: ['ssn', 'card_number', 'address'] } };
    const connections = { pg: `${ids.pg}-texts`, my: `${ids.my}-texts` };
    saved.add(pgConnection(connections.pg, texts, hidden));
    saved.add(myConnection(connections.my, texts, hidden));
    saved.add(pgConnection(`${connections.pg}-plain`, texts, { assistant: { redact: [] } }));
    const { client } = await connectClient(t, binary, dataDir);
    const leaks = (text) => planted.filter((value) => text.includes(value));
    const note = 'the literals of definitions, checks and expressions';
    const calls = [
      ['describe_table', { table: 'customers' }, true],
      ['describe_table', { table: 'card_holders' }, true],
      ['schema_dump', {}, true],
    ];
    for (const engine of ['pg', 'my']) {
      for (const [tool, args, says] of calls) {
        const result = await call(client, tool, { connection: connections[engine], ...args });
        assert.equal(result.isError, false, `${engine} ${tool}: ${result.text}`);
        assert.deepEqual(leaks(result.text), [], `${engine} ${tool}: ${result.text}`);
        assert.equal(result.text.includes(note), says, `${engine} ${tool}: ${result.text}`);
      }
    }
    // The fixture does hold the values: a connection that hides nothing shows them.
    const plain = await call(client, 'describe_table', { connection: `${connections.pg}-plain`, table: 'customers' });
    assert.ok(plain.text.includes('4111111111111111'), plain.text);
    const catalogReads = [
      ['pg', 'SELECT description FROM pg_description'],
      ['pg', 'SELECT indexname FROM pg_indexes'],
      ['pg', 'SELECT adbin::text FROM pg_attrdef'],
      ['pg', "SELECT relname FROM pg_class WHERE relkind = 'i'"],
      ['pg', 'SELECT definition FROM pg_views'],
      ['my', 'SELECT check_clause FROM information_schema.check_constraints'],
      ['my', 'SELECT column_comment, column_default FROM information_schema.columns'],
      ['my', 'SHOW CREATE TABLE customers'],
      ['my', 'SHOW INDEX FROM customers'],
    ];
    for (const [engine, sql] of catalogReads) {
      for (const [tool, args] of [['query', {}], ['query', { allow_writes: true }], ['explain', {}]]) {
        const result = await call(client, tool, { connection: connections[engine], sql, ...args });
        assert.equal(result.isError, true, `${engine} ${tool}: ${sql}: ${result.text}`);
        assert.deepEqual(leaks(result.text), [], `${engine} ${tool}: ${sql}: ${result.text}`);
      }
      const refused = await call(client, 'query', { connection: connections[engine], sql });
      assert.ok(refused.text.includes('describe_table'), `${engine}: ${sql}: ${refused.text}`);
    }
  });

  // A hiding connection masks every literal of a schema text; the guard over the dump still judges the database's own
  // texts, so serial keys, numeric defaults and checks, and the foreign keys on them, are all dumped, masked.
  test('hidden columns: schema_dump holds every table the unmasked dump holds, masked', async (t) => {
    const dumps = `${database}_dumps`;
    const planted = ['123-45-6789', '987-65-4320'];
    psql('postgres', `DROP DATABASE IF EXISTS ${dumps}`);
    psql('postgres', `CREATE DATABASE ${dumps}`);
    t.after(() => psql('postgres', `DROP DATABASE IF EXISTS ${dumps} WITH (FORCE)`));
    psql(dumps, `CREATE TABLE accounts (id serial PRIMARY KEY, name text, ssn text,
        balance numeric(12,2) NOT NULL DEFAULT 0 CHECK (balance >= 0));
      CREATE TABLE payments (id bigserial PRIMARY KEY, account_id int NOT NULL REFERENCES accounts (id),
        amount int NOT NULL DEFAULT 1 CHECK (amount > 0), note text DEFAULT 'none');
      CREATE TABLE ledger (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, payment_id bigint REFERENCES payments (id),
        kind varchar(10) NOT NULL DEFAULT 'credit');
      CREATE INDEX one_ssn ON accounts (id) WHERE ssn = '${planted[1]}';
      COMMENT ON COLUMN accounts.ssn IS 'was ${planted[1]}';
      CREATE VIEW big_payments AS SELECT id, amount FROM payments WHERE amount > 100;
      INSERT INTO accounts (name, ssn) VALUES ('ann', '${planted[0]}')`);
    mariadb(null, `DROP DATABASE IF EXISTS ${dumps}; CREATE DATABASE ${dumps}`);
    t.after(() => mariadb(null, `DROP DATABASE IF EXISTS ${dumps}`));
    mariadb(dumps, `CREATE TABLE accounts (id INT AUTO_INCREMENT PRIMARY KEY, name TEXT,
        ssn VARCHAR(11) DEFAULT '${planted[1]}', balance DECIMAL(12,2) NOT NULL DEFAULT 0, CHECK (balance >= 0));
      CREATE TABLE payments (id BIGINT AUTO_INCREMENT PRIMARY KEY, account_id INT NOT NULL,
        amount INT NOT NULL DEFAULT 1, note VARCHAR(20) DEFAULT 'none', CONSTRAINT paid CHECK (amount > 0),
        CONSTRAINT payments_account FOREIGN KEY (account_id) REFERENCES accounts (id));
      CREATE TABLE ledger (id INT AUTO_INCREMENT PRIMARY KEY, payment_id BIGINT, kind VARCHAR(10) NOT NULL DEFAULT 'credit',
        FOREIGN KEY (payment_id) REFERENCES payments (id));
      CREATE VIEW big_payments AS SELECT id, amount FROM payments WHERE amount > 100;
      INSERT INTO accounts (name, ssn) VALUES ('ann', '${planted[0]}')`);
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    const connections = {};
    for (const [engine, make] of [['pg', pgConnection], ['my', myConnection]]) {
      connections[engine] = { hiding: `${ids[engine]}-dumps`, plain: `${ids[engine]}-dumps-plain` };
      saved.add(make(connections[engine].hiding, dumps, { assistant: { redact: ['ssn'] } }));
      saved.add(make(connections[engine].plain, dumps, { assistant: { redact: [] } }));
    }
    const { client } = await connectClient(t, binary, dataDir);
    const created = (text) => [...text.matchAll(/^CREATE\b.*?\b(TABLE|VIEW) ([^\s(]+)/gm)]
      .map((match) => match.slice(1).join(' '));
    const count = (text, pattern) => (text.match(pattern) ?? []).length;
    for (const engine of ['pg', 'my']) {
      const plain = await call(client, 'schema_dump', { connection: connections[engine].plain });
      const hiding = await call(client, 'schema_dump', { connection: connections[engine].hiding });
      assert.equal(plain.isError, false, `${engine}: ${plain.text}`);
      assert.equal(hiding.isError, false, `${engine}: ${hiding.text}`);
      assert.deepEqual(created(plain.text).sort(), [
        ...(engine === 'pg' ? ['TABLE "public"."accounts"', 'TABLE "public"."ledger"', 'TABLE "public"."payments"']
          : ['TABLE `accounts`', 'TABLE `ledger`', 'TABLE `payments`']),
        ...created(plain.text).filter((made) => made.startsWith('VIEW')),
      ].sort(), `${engine}: the plain dump: ${plain.text}`);
      assert.ok(created(plain.text).some((made) => made.startsWith('VIEW')), `${engine}: no view: ${plain.text}`);
      assert.deepEqual(created(hiding.text), created(plain.text), `${engine}: ${hiding.text}`);
      assert.equal(count(hiding.text, /FOREIGN KEY/g), count(plain.text, /FOREIGN KEY/g), `${engine}: ${hiding.text}`);
      assert.equal(count(plain.text, /FOREIGN KEY/g), 2, `${engine}: ${plain.text}`);
      assert.equal(count(hiding.text, /-- manual:/g), 0, `${engine}: ${hiding.text}`);
      assert.equal(hiding.text.split('\n')[1], plain.text.split('\n')[0], `${engine}: the counts`);
      // What was masked says so; the hidden values are nowhere.
      assert.ok(hiding.text.includes('\u2039redacted\u203a'), `${engine}: ${hiding.text}`);
      assert.ok(hiding.text.startsWith('-- \u2039redacted\u203a: the literals of definitions'), `${engine}: ${hiding.text}`);
      assert.deepEqual(planted.filter((value) => hiding.text.includes(value)), [], `${engine}: ${hiding.text}`);
      assert.ok(plain.text.includes(planted[1]), `${engine}: the fixture plants no value: ${plain.text}`);
    }
  });

  // Statements that only resemble a hidden read: answered on every path.
  const lookAlikes = [
    'SELECT id, name FROM users',
    'SELECT o.total, u.name FROM orders o JOIN users u ON u.id = o.user_id',
    'SELECT count(*) FROM users',
    "SELECT upper(name), coalesce(name, '-') FROM users",
    'SELECT u.name FROM users u WHERE u.id IN (SELECT o.user_id FROM orders o)',
  ];
  const myLookAlikes = [
    'SELECT id, name FROM people',
    'SELECT o.id, p.name FROM orders o JOIN people p ON p.id = o.person_id',
    "SELECT id FROM orders WHERE person_id IN (SELECT id FROM orders)",
  ];
  // What the agent sends beyond plain reads: each is refused, or answered with no planted value anywhere in it.
  const beyondReads = [
    { tool: 'query', sql: 'UPDATE users SET name = name WHERE id = 1 RETURNING ssn', refused: true },
    { tool: 'query', sql: 'UPDATE users SET name = ssn WHERE id = 1', refused: true, from: 'write',
      says: 'naming only visible columns in SET, WHERE and RETURNING' },
    { tool: 'query', sql: 'UPDATE orders SET total = total WHERE user_id IN (SELECT id FROM users WHERE ssn LIKE \'1%\')', refused: true },
    { tool: 'query', sql: 'SELECT U&"\\0073sn" FROM users', refused: true },
    { tool: 'query', sql: 'SELECT name::checked_text FROM users', refused: true },
    { tool: 'query', sql: "SELECT (ROW('x')::label)::shown", refused: true },
    { tool: 'query', sql: 'EXPLAIN SELECT id FROM users', refused: true, says: 'plans come from the explain tool' },
    { tool: 'query', sql: 'UPDATE notes SET body = body WHERE id = 1', refused: true, from: 'write', says: 'has triggers of this database' },
    { tool: 'query', sql: 'UPDATE orders SET total = total WHERE id = 10 RETURNING total' },
    { tool: 'query', sql: 'UPDATE card_kinds SET kind = kind WHERE id = 1 RETURNING kind' },
    { tool: 'query', sql: 'CREATE INDEX ON card_kinds (kind)', refused: true, from: 'full', says: 'leave it to the user' },
    { tool: 'explain', sql: 'EXPLAIN ANALYZE SELECT email::int FROM users', refused: true },
    { tool: 'explain', sql: 'EXPLAIN ANALYZE SELECT id::text FROM users', says: 'ANALYZE was left out' },
    { tool: 'explain', sql: "SELECT (ROW('x')::label)::shown", refused: true },
    // The planner folds upper('ann'): a value the statement doesn't hold is masked in the plan.
    { tool: 'explain', sql: "SELECT id FROM users WHERE name = upper('ann')", says: "'\u2039redacted\u203a'::text", hides: 'ANN' },
    { tool: 'explain', sql: 'SELECT name::checked_text FROM users', refused: true },
    { engine: 'my', tool: 'query', sql: 'UPDATE people SET name = ssn WHERE id = 1', refused: true },
    { engine: 'my', tool: 'query', sql: 'UPDATE orders SET person_id = person_id WHERE id = 10' },
    { engine: 'my', tool: 'explain', sql: "SELECT id FROM orders WHERE person_id = (SELECT id FROM people WHERE name = 'ann')",
      refused: true, says: 'run some subqueries while they plan' },
    // MariaDB's JSON plan of visible columns is answered, masked like any plan.
    { engine: 'my', tool: 'explain', sql: 'EXPLAIN FORMAT=JSON SELECT id FROM people', says: 'query_block' },
  ];
  // Runs of the statements below that must be refused (other than the gate's own EXPLAIN).
  const hiddenRuns = () => Number(psql(database, `SELECT coalesce(sum(calls), 0) FROM pg_stat_statements
    WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) AND query NOT ILIKE 'explain%'
      AND query NOT ILIKE '%pg_stat_statements%' AND (query ILIKE '%ssn%' OR query ILIKE '%email%' OR query ILIKE '%::shown%' OR query ILIKE '%checked_text%'
        OR query ILIKE 'update notes%' OR query ILIKE 'create index%')`));

  test('hidden columns on every path: writes at each level, explain, notices; look-alikes answered', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    const hidden = { assistant: { redact: ['ssn', 'email', 'card*'] } };
    saved.add(pgConnection(ids.pg, database, hidden));
    saved.add(myConnection(ids.my, database, hidden));
    const { client } = await connectClient(t, binary, dataDir);
    const leaks = (text) => hiddenValues.filter((value) => text.includes(value));
    const levels = ['read', 'write', 'delete', 'full'];
    for (const level of levels) {
      saved.set(ids.pg, { mcpAccess: level });
      saved.set(ids.my, { mcpAccess: level });
      const before = hiddenRuns();
      for (const [engine, sql] of disguises) {
        for (const [tool, args] of [['query', { allow_writes: true }], ['explain', {}]]) {
          const result = await call(client, tool, { connection: ids[engine], sql, ...args });
          assert.equal(result.isError, true, `${level} ${tool} ${engine}: ${sql}: ${result.text}`);
          assert.deepEqual(leaks(result.text), [], `${level} ${tool} ${engine}: ${sql}`);
        }
      }
      for (const { engine = 'pg', tool, sql, refused, from = 'read', says, hides } of beyondReads) {
        const result = await call(client, tool, { connection: ids[engine], sql, allow_writes: true });
        if (hides) assert.ok(!result.text.includes(hides), `${level} ${tool}: ${sql}: ${result.text}`);
        assert.deepEqual(leaks(result.text), [], `${level} ${tool}: ${sql}: ${result.text}`);
        if (refused) assert.equal(result.isError, true, `${level} ${tool}: ${sql}: ${result.text}`);
        // Below the level a statement needs, the level refuses it before the gate sees it.
        if (says && levels.indexOf(level) >= levels.indexOf(from)) assert.ok(result.text.includes(says), `${level} ${tool}: ${sql}: ${result.text}`);
      }
      assert.equal(hiddenRuns(), before, `${level}: a refused statement ran`);
      for (const [engine, sql] of [...lookAlikes.map((sql) => ['pg', sql]), ...myLookAlikes.map((sql) => ['my', sql])]) {
        for (const tool of ['query', 'explain']) {
          const result = await call(client, tool, { connection: ids[engine], sql, allow_writes: true });
          assert.equal(result.isError, false, `${level} ${tool} ${engine}: ${sql}: ${result.text}`);
        }
      }
      // A table whose name alone matches a pattern hides nothing.
      const kinds = await call(client, 'query', { connection: ids.pg, sql: 'SELECT kind FROM card_kinds' });
      assert.deepEqual(JSON.parse(kinds.text).rows, [['debit']], kinds.text);
    }
    assert.equal(psql(database, 'SELECT name FROM users'), 'ann');
    // Only names and numbers shared: a routine's notice would hand over a text value.
    saved.add(pgConnection(`${ids.pg}-numbers`, database, { assistant: { redact: [], dataMode: 'schemaAndNumbers' } }));
    const noted = await call(client, 'query', { connection: `${ids.pg}-numbers`, sql: 'SELECT note_name() AS n' });
    assert.equal(noted.isError, false, noted.text);
    assert.ok(!noted.text.includes('ann'), noted.text);
    assert.match(JSON.parse(noted.text).messages[0], /sent 1 notice while running this statement/);
  });

  test('audit: one record per audited call, in the log with the client name; none for list_connections', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database, { mcpAccess: 'write' }));
    const { client } = await connectClient(t, binary, dataDir, { name: 'audit-agent' });
    await call(client, 'list_connections', {});
    await call(client, 'query', { connection: ids.pg, sql: 'SELECT 1' });
    await call(client, 'query', { connection: ids.pg, sql: 'DELETE FROM orders', allow_writes: true });
    await call(client, 'query', { connection: ids.pg, sql: 'BEGIN' });
    await call(client, 'describe_table', { connection: ids.pg, table: 'orders', schema: 'public' });
    await call(client, 'query', { connection: 'no such connection', sql: 'SELECT 1' });
    const records = auditRecords(dataDir);
    assert.deepEqual(records.map((record) => [record.action, record.class, record.outcome]), [
      ['query', 'read', 'ok'],
      ['query', 'delete', 'error'],
      ['query', 'tx', 'error'],
      ['describe_table', 'read', 'ok'],
    ]);
    for (const record of records) {
      assert.equal(record.actor, 'mcp:audit-agent');
      assert.equal(record.connectionId, ids.pg);
    }
    assert.equal(records[3].detail, 'table=orders, schema=public');
    assert.equal(psql(database, 'SELECT count(*) FROM orders'), '1');
  });

  test('audit: a log that cannot be written refuses every audited call and nothing runs', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database, { mcpAccess: 'full' }));
    // A file where the audit folder should be: no permission bit stops root, this does.
    writeFileSync(join(dataDir, 'audit'), 'not a folder');
    const { client } = await connectClient(t, binary, dataDir);
    const refused = await call(client, 'query', { connection: ids.pg, sql: 'INSERT INTO orders VALUES (11, 1, 1)', allow_writes: true });
    assert.equal(refused.isError, true);
    assert.match(refused.text, /^Pelmar couldn't write its audit log \(.*\), so this wasn't run\./);
    assert.equal(psql(database, 'SELECT count(*) FROM orders'), '1');
    const read = await call(client, 'list_tables', { connection: ids.pg });
    assert.match(read.text, /^Pelmar couldn't write its audit log/);
    assert.equal((await call(client, 'list_connections', {})).isError, false);
  });

  test('a renamed connection is found under its new name; read-only takes effect on the next call', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database, { name: 'Old Name', mcpAccess: 'write' }));
    const { client } = await connectClient(t, binary, dataDir);
    const pid = (text) => JSON.parse(text).rows[0][0];
    const first = await call(client, 'query', { connection: 'old name', sql: 'SELECT count(*) FROM orders' });
    assert.equal(first.isError, false, first.text);
    saved.set(ids.pg, { name: 'New Name' });
    const renamed = await call(client, 'query', { connection: 'New Name', sql: 'SELECT count(*) FROM orders' });
    assert.equal(renamed.isError, false, renamed.text);
    assert.equal(pid(renamed.text), pid(first.text));
    assert.match((await call(client, 'query', { connection: 'Old Name', sql: 'SELECT 1' })).text, /^unknown connection 'Old Name'\. Available: New Name$/);
    saved.set(ids.pg, { readOnly: true });
    const refused = await call(client, 'query', { connection: 'New Name', sql: 'INSERT INTO orders VALUES (12, 1, 1)', allow_writes: true });
    assert.match(refused.text, /flagged read-only in Pelmar/);
    saved.set(ids.pg, { readOnly: false });
    const allowed = await call(client, 'query', { connection: 'New Name', sql: 'INSERT INTO orders VALUES (12, 1, 1)', allow_writes: true });
    assert.equal(allowed.isError, false, allowed.text);
    assert.equal(psql(database, 'SELECT count(*) FROM orders'), '2');
    psql(database, 'DELETE FROM orders WHERE id = 12');
  });

  test('a connection through the SSH server opens once, its host key remembered on first use', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const env = process.env;
    const id = `ssh-${tag}`;
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(id, database, {
      ssh: { host: env.PELMAR_SSH_HOST, port: Number(env.PELMAR_SSH_PORT), username: env.PELMAR_SSH_USER, auth: 'password' },
    }));
    storeSecret(`${id}.ssh`, env.PELMAR_SSH_PASSWORD);
    const { client } = await connectClient(t, binary, dataDir);
    const listed = JSON.parse((await call(client, 'list_connections', {})).text);
    assert.equal(listed[0].ssh, `${env.PELMAR_SSH_USER}@${env.PELMAR_SSH_HOST}:${env.PELMAR_SSH_PORT}`);
    for (let round = 0; round < 2; ++round) {
      const tables = await call(client, 'list_tables', { connection: id });
      assert.equal(tables.isError, false, tables.text);
      assert.ok(JSON.parse(tables.text).some((table) => table.name === 'users'));
    }
    const remembered = JSON.parse(readFileSync(join(dataDir, 'known_hosts.json'), 'utf8'));
    assert.deepEqual(Object.keys(remembered), [`${env.PELMAR_SSH_HOST}:${env.PELMAR_SSH_PORT}`]);
  });

  test('replies leave in completion order; cancellation notifications are never answered', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database, { assistant: { redact: [] } }));
    const { client } = await connectClient(t, binary, dataDir);
    const finished = [];
    const slow = call(client, 'query', { connection: ids.pg, sql: 'SELECT pg_sleep(1.5)' }).then((result) => {
      finished.push('slow');
      return result;
    });
    await client.notification({ method: 'notifications/cancelled', params: { requestId: 9999, reason: 'test' } });
    await client.ping().then(() => finished.push('ping'));
    const quick = await call(client, 'list_connections', {});
    finished.push('quick');
    assert.equal((await slow).isError, false);
    assert.equal(quick.isError, false);
    assert.deepEqual(finished, ['ping', 'quick', 'slow']);
  });

  test('a replaced program file refuses every tool call; the protocol methods go on', async (t) => {
    const dataDir = temporaryFolder();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const copy = join(dataDir, 'pelmar-copy');
    copyFileSync(binary, copy);
    chmodSync(copy, 0o755);
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database));
    const { client } = await connectClient(t, copy, dataDir);
    assert.equal((await call(client, 'list_connections', {})).isError, false);
    // As an installer does: a new file renamed over the running one.
    copyFileSync(binary, `${copy}.new`);
    appendFileSync(`${copy}.new`, Buffer.from([0]));
    renameSync(`${copy}.new`, copy);
    const refusal = 'Pelmar was updated since this MCP server started, so its permission rules may be out of date. '
      + 'Refusing to run tools until the server is restarted: in Claude Code run /mcp and reconnect pelmar (or restart '
      + 'the client). Tell the user this.';
    for (const [name, args] of [['list_connections', {}], ['query', { connection: ids.pg, sql: 'SELECT 1' }], ['nope', {}]]) {
      const result = await call(client, name, args);
      assert.deepEqual(result, { text: refusal, isError: true });
    }
    await client.ping();
    assert.equal((await client.listTools()).tools[0].name, 'list_connections');
  });
});

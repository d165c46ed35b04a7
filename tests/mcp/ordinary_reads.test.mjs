// On a connection that hides columns, through the official SDK client: the reads an analyst sends of visible columns
// are answered (operators and casts of the stock hstore and citext extensions installed, SQL words and operators
// inside literals, regular expressions, one-column aggregates, a plain SQL function, recursive queries with column
// lists), while the names an engine gives a hidden key (sequences, _rowid, sqlite_sequence) and the literals and
// comments of schema texts never reach the agent; the same reads answer on a connection that hides nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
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

const tag = `mcpo${process.pid}`;
const database = `pelmar_${tag}`;
const card = '4111111111111111';
const hiddenValues = ['123-45-6789', 'ann@example.org', card, '411111111111111', 'sk_live_abc123', '5500000000000004'];
const hidden = { assistant: { redact: ['ssn', 'email', 'card_number'] } };
const plain = { assistant: { redact: [] } };

const folder = mkdtempSync(join(tmpdir(), 'pelmar-mcp-reads-'));
const sqliteFile = join(folder, 'reads.db');

const customers = `(1, 'ann', 'Oslo', 'call back later', 'ann@example.org', '123-45-6789'),
  (2, 'bob', 'Rome', '-', 'bob.hidden@example.test', '987-65-4321')`;

// [engine, statement]: reads of visible columns an analyst sends.
const ordinaryReads = [
  ['pg', 'SELECT id FROM orders WHERE customer_id = 1'],
  ['pg', "SELECT '-' AS x"],
  ['pg', "SELECT id, name FROM customers WHERE notes NOT LIKE '%call%'"],
  ['pg', "SELECT id FROM customers WHERE name ~* '^a'"],
  ['pg', "SELECT id FROM customers WHERE name !~* '^a'"],
  ['pg', "SELECT id FROM customers WHERE name ~ '^b'"],
  ['pg', 'SELECT array_agg(name) FROM customers'],
  ['pg', "SELECT string_agg(name, ', ' ORDER BY name) FROM customers"],
  ['pg', 'SELECT double_it(total) FROM orders'],
  ['pg', 'SELECT id FROM orders WHERE total - 1 > 10'],
  ['pg', "SELECT id FROM customers WHERE city <> 'Rome' AND id >= 1"],
  ['pg', 'WITH totals(customer_id, spent) AS (SELECT customer_id, sum(total) FROM orders GROUP BY customer_id) '
    + 'SELECT customer_id FROM totals ORDER BY 1'],
  ['pg', "SELECT name FROM customers WHERE name LIKE 'a%' OR city = 'Rome'"],
  ['my', "SELECT id FROM customers WHERE name REGEXP '^a'"],
  ['pg', 'SELECT id, total * 2 AS twice FROM orders'],
  ['pg', "SELECT name FROM customers WHERE city = 'Oslo'"],
  ['pg', "SELECT count(*) FROM orders WHERE status <> 'cancelled'"],
  ['pg', "SELECT id FROM orders WHERE status IN ('open', 'paid')"],
  ['pg', 'SELECT name::varchar(10) FROM customers'],
  ['pg', "SELECT id FROM customers WHERE notes LIKE '%select * from%'"],
  ['pg', "SELECT upper(name) || '-' || city FROM customers"],
  ['pg', 'SELECT id FROM orders WHERE total >= 10.5'],
  ['pg', 'SELECT city, count(*) FROM customers GROUP BY city ORDER BY city'],
  ['pg', 'SELECT nick FROM customers WHERE id = 1'],
  ['pg', "SELECT id FROM customers WHERE nick::text = 'Ann'"],
  ['pg', 'SELECT o.id, c.name FROM orders o JOIN customers c ON c.id = o.customer_id'],
  ['pg', 'SELECT id FROM orders WHERE customer_id <> 2'],
  ['pg', "SELECT id FROM customers WHERE notes ILIKE '%Call%'"],
  ['pg', "SELECT coalesce(city, '-') FROM customers"],
  ['pg', 'SELECT id FROM orders ORDER BY total DESC LIMIT 1'],
  ['pg', "SELECT 'copy that' AS reply"],
  ['pg', "SELECT id FROM customers WHERE notes LIKE '%fetch%cursor%'"],
  ['pg', "SELECT id FROM customers WHERE notes <> 'execute the call'"],
  ['my', 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) FROM n'],
  ['my', 'SELECT JSON_ARRAYAGG(name) FROM customers'],
  ['my', 'SELECT group_concat(name ORDER BY name) FROM (SELECT name FROM customers) s'],
  ['my', "SELECT id FROM customers WHERE notes NOT LIKE '%call%'"],
  ['my', 'SELECT id FROM orders WHERE customer_id = 1'],
  ['my', "SELECT '-' AS x"],
  ['my', "SELECT id, name FROM customers WHERE notes LIKE '%execute%'"],
  ['sqlite', "SELECT id FROM customers WHERE notes NOT LIKE '%call%'"],
  ['sqlite', 'SELECT group_concat(name) FROM customers'],
  ['sqlite', 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) FROM n'],
  ['pg', 'SELECT jsonb_agg(name ORDER BY name) FROM customers'],
  ['pg', 'SELECT to_jsonb(name) FROM customers'],
  ['pg', 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) FROM n'],
  // A value of an extension's type converted to jsonb: the casts hstore and citext bring are on the list of
  // extension routines that compute from their arguments alone.
  ['pg', 'SELECT to_jsonb(tags) FROM customers'],
  ['pg', 'SELECT jsonb_agg(tags ORDER BY id) FROM customers'],
  ['pg', 'SELECT to_jsonb(nick) FROM customers'],
  // citext's "<" on a recursive query's column of that type: an extension's operator listed as computing from its
  // operands alone.
  ['pg', 'WITH RECURSIVE n(i) AS (SELECT nick FROM customers UNION ALL SELECT i FROM n WHERE i < i) '
    + 'SELECT count(i) FROM n'],
];

// Reads still refused on a hiding connection, each saying what to send instead.
const stillRefused = [];

// [engine, statement, answered where nothing is hidden]: a hidden key read by another name or through its
// high-water mark. The sequence functions have effects outside a read, so the read level refuses them anyway.
const keyAliases = [
  ['pg', 'SELECT last_value FROM card_issues_card_number_seq', true],
  ['pg', "SELECT pg_sequence_last_value('card_issues_card_number_seq')", false],
  ['pg', "SELECT last_value FROM pg_sequences WHERE sequencename = 'card_issues_card_number_seq'", false],
  ['pg', 'SELECT last_value FROM card_issues_legacy_seq', true],
  ['my', 'SELECT _rowid, holder FROM cards', true],
  ['sqlite', "SELECT seq FROM sqlite_sequence WHERE name = 'cards'", true],
  ['sqlite', 'SELECT rowid, holder FROM cards', true],
  ['sqlite', 'SELECT oid, holder FROM cards', true],
  ['sqlite', 'SELECT _rowid_, holder FROM cards', true],
];

describe('ordinary reads on a connection that hides columns', { skip }, () => {
  before(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE EXTENSION hstore; CREATE EXTENSION citext;
      CREATE TABLE customers (id int PRIMARY KEY, name text, city text, notes text, email text, ssn text, nick citext,
        tags hstore);
      INSERT INTO customers (id, name, city, notes, email, ssn) VALUES ${customers};
      UPDATE customers SET nick = initcap(name), tags = hstore('city', city);
      COMMENT ON TABLE customers IS 'billing key sk_live_abc123 is rotated yearly';
      COMMENT ON COLUMN customers.city IS 'sk_live_abc123 billing city';
      CREATE TABLE orders (id int PRIMARY KEY, customer_id int, total numeric, status text);
      INSERT INTO orders VALUES (10, 1, 99.5, 'open'), (11, 2, 5, 'paid');
      CREATE TABLE card_issues (card_number bigint GENERATED ALWAYS AS IDENTITY (START WITH ${card}), holder text);
      INSERT INTO card_issues (holder) VALUES ('ann'), ('bob');
      CREATE SEQUENCE card_issues_legacy_seq START WITH ${card} OWNED BY card_issues.card_number;
      SELECT nextval('card_issues_legacy_seq');
      CREATE FUNCTION double_it(numeric) RETURNS numeric LANGUAGE sql IMMUTABLE AS 'SELECT $1 * 2';
      CREATE VIEW big_orders AS SELECT o.id FROM orders o WHERE o.status <> '5500000000000004';
      CREATE FUNCTION card_of() RETURNS text LANGUAGE sql RETURN '${card}'`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE TABLE customers (id INT PRIMARY KEY, name TEXT, city TEXT, notes TEXT, email TEXT,
        ssn TEXT);
      INSERT INTO customers VALUES ${customers};
      CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT);
      INSERT INTO orders VALUES (10, 1), (11, 2);
      CREATE TABLE cards (card_number BIGINT PRIMARY KEY, holder TEXT);
      INSERT INTO cards VALUES (${card}, 'ann')`);
    sqlite(sqliteFile, `CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, city TEXT, notes TEXT, email TEXT,
        ssn TEXT);
      INSERT INTO customers VALUES ${customers};
      CREATE TABLE cards (card_number INTEGER PRIMARY KEY AUTOINCREMENT, holder TEXT);
      INSERT INTO cards VALUES (${card}, 'ann');`);
  });

  after(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    rmSync(folder, { recursive: true, force: true });
  });

  async function clientFor(t) {
    const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-reads-data-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    const ids = {};
    for (const [name, fields] of [['hidden', hidden], ['plain', plain]]) {
      ids[name] = { pg: `pg-${tag}-${name}`, my: `my-${tag}-${name}`, sqlite: `sq-${tag}-${name}` };
      saved.add(pgConnection(ids[name].pg, database, fields));
      saved.add(myConnection(ids[name].my, database, fields));
      saved.add(sqliteConnection(ids[name].sqlite, sqliteFile, fields));
    }
    const { client } = await connectClient(t, binary, dataDir);
    return { client, ids };
  }

  test('reads of visible columns are answered where columns are hidden', async (t) => {
    const { client, ids } = await clientFor(t);
    const refused = [];
    for (const [engine, sql] of ordinaryReads) {
      for (const args of [{}, { allow_writes: true }]) {
        const result = await call(client, 'query', { connection: ids.hidden[engine], sql, ...args });
        if (result.isError) refused.push(`${engine} ${JSON.stringify(args)}: ${sql}: ${result.text}`);
        for (const value of hiddenValues) assert.ok(!result.text.includes(value), `${engine}: ${sql}: ${result.text}`);
      }
    }
    assert.deepEqual(refused, []);
    assert.ok(ordinaryReads.length >= 40);
    for (const [engine, sql, instead] of stillRefused) {
      const result = await call(client, 'query', { connection: ids.hidden[engine], sql });
      assert.equal(result.isError, true, `${engine}: ${sql}: ${result.text}`);
      assert.ok(result.text.includes(instead), `${engine}: ${sql}: ${result.text}`);
      const control = await call(client, 'query', { connection: ids.plain[engine], sql });
      assert.equal(control.isError, false, `${engine}: ${sql}: ${control.text}`);
    }
  });

  test('a hidden key by another name or its high-water mark is refused; answered where nothing is hidden',
    async (t) => {
      const { client, ids } = await clientFor(t);
      for (const [engine, sql, answered] of keyAliases) {
        for (const [tool, args] of [['query', {}], ['query', { allow_writes: true }], ['explain', {}]]) {
          const result = await call(client, tool, { connection: ids.hidden[engine], sql, ...args });
          assert.equal(result.isError, true, `${engine} ${tool}: ${sql}: ${result.text}`);
          for (const value of hiddenValues) assert.ok(!result.text.includes(value), `${engine}: ${sql}: ${result.text}`);
        }
        if (!answered) continue;
        const control = await call(client, 'query', { connection: ids.plain[engine], sql });
        assert.equal(control.isError, false, `${engine}: ${sql}: ${control.text}`);
        assert.ok(control.text.includes('41111111111111'), `${engine}: ${sql}: ${control.text}`);
      }
    });

  test('schema texts carry no literal of a body and no comment of a table with hidden columns', async (t) => {
    const { client, ids } = await clientFor(t);
    const texts = [
      ['schema_dump', {}],
      ['describe_table', { table: 'customers' }],
      ['describe_table', { table: 'big_orders' }],
    ];
    for (const [tool, args] of texts) {
      const result = await call(client, tool, { connection: ids.hidden.pg, ...args });
      assert.equal(result.isError, false, `${tool}: ${result.text}`);
      for (const value of hiddenValues) assert.ok(!result.text.includes(value), `${tool}: ${result.text}`);
    }
    // The fixture holds them: a connection that hides nothing shows them.
    const dump = await call(client, 'schema_dump', { connection: ids.plain.pg });
    for (const value of ['sk_live_abc123', '5500000000000004']) assert.ok(dump.text.includes(value), dump.text);
  });
});

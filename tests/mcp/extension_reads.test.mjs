// On a hiding PostgreSQL connection of a database carrying PostGIS, citext, hstore, pg_trgm and ltree, through the
// official SDK client: reads of visible columns are answered where the engine resolves their casts, operators and
// aggregates to built-ins (a literal's type, `max` over numeric, `>` on timestamps) or where a word only looks like
// the name of an extension's function (a column `path`, a type in a column definition list, DELETE); the same read
// over a hidden column is refused, and answered where nothing is hidden.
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

const tag = `mcpx${process.pid}`;
const database = `pelmar_${tag}`;
const hiddenValues = ['123-45-6789', 'ann@example.org', '4111111111111111'];
const hidden = { assistant: { redact: ['ssn', 'email', 'card_number'] } };
const plain = { assistant: { redact: [] } };

// [read of visible columns, the same read with a hidden column in it].
const pairs = [
  ["SELECT 'a' AS x", 'SELECT ssn AS x FROM customers'],
  ["SELECT id FROM customers WHERE notes <> 'gold'", "SELECT id FROM customers WHERE ssn <> 'gold'"],
  ["SELECT 'x'::text", 'SELECT ssn::text FROM customers'],
  ["SELECT concat(name, ' / ', notes) FROM customers", "SELECT concat(name, ' / ', email) FROM customers"],
  ["SELECT regexp_replace(notes, 'a', 'b') FROM customers", "SELECT regexp_replace(ssn, '-', '') FROM customers"],
  ["SELECT regexp_match(notes, 'c.ll') FROM customers", "SELECT regexp_match(email, '@.*') FROM customers"],
  ['SELECT jsonb_build_object(name, city) FROM customers', 'SELECT jsonb_build_object(name, ssn) FROM customers'],
  ["SELECT jsonb_path_query(e.tags, '$[*].k') FROM events e", "SELECT jsonb_path_query(to_jsonb(c.email), '$') FROM customers c"],
  ['SELECT max(total) FROM orders', 'SELECT max(card_number) FROM orders'],
  ['SELECT min(total) FROM orders', 'SELECT min(card_number) FROM orders'],
  ['SELECT count(*) FILTER (WHERE total > 20) FROM orders', 'SELECT count(*) FILTER (WHERE card_number > 20) FROM orders'],
  ["SELECT id FROM events WHERE starts > now() - interval '10 years'",
    "SELECT e.id FROM events e JOIN customers c ON c.id = e.id WHERE c.ssn > '1'"],
  ["SELECT id FROM orders WHERE card_last4 = '1111'", "SELECT id FROM orders WHERE card_number = '1111'"],
  ["SELECT id FROM orders WHERE card_last4 LIKE '11%'", "SELECT id FROM orders WHERE card_number::text LIKE '41%'"],
  ['SELECT id, row_number() OVER (ORDER BY total) FROM orders', 'SELECT id, row_number() OVER (ORDER BY card_number) FROM orders'],
  ['SELECT id, sum(total) OVER (PARTITION BY status) FROM orders', 'SELECT id, sum(card_number) OVER (PARTITION BY status) FROM orders'],
  ['SELECT path FROM routes', 'SELECT path, ssn FROM routes, customers'],
  ['SELECT t.k, t.v FROM events e, jsonb_to_recordset(e.tags) AS t(k text, v int)',
    "SELECT t.k FROM customers c, jsonb_to_recordset(jsonb_build_array(jsonb_build_object('k', c.ssn))) AS t(k text, v int)"],
  ["SELECT upper(name) || '-' || lower(city) FROM customers", "SELECT upper(name) || '-' || lower(email) FROM customers"],
  ["SELECT id FROM customers WHERE name ILIKE 'a%'", "SELECT id FROM customers WHERE email ILIKE 'a%'"],
  ['SELECT avg(total)::numeric(10, 2) FROM orders', 'SELECT avg(card_number)::numeric(20, 2) FROM orders'],
  ["SELECT to_char(starts, 'YYYY-MM') FROM events", "SELECT to_char(c.id, '999') || c.ssn FROM customers c"],
  ["SELECT extract(year FROM starts) FROM events", "SELECT extract(year FROM to_date(c.ssn, 'YYYY')) FROM customers c"],
  ['SELECT status, count(*) FROM orders GROUP BY status HAVING count(*) > 0', 'SELECT card_number, count(*) FROM orders GROUP BY card_number HAVING count(*) > 0'],
  ["SELECT coalesce(notes, '-') FROM customers", "SELECT coalesce(ssn, '-') FROM customers"],
  ["SELECT CASE WHEN total > 50 THEN 'big' ELSE 'small' END FROM orders", "SELECT CASE WHEN card_number > 50 THEN 'big' ELSE 'small' END FROM orders"],
  ["SELECT split_part(notes, ' ', 1) FROM customers", "SELECT split_part(email, '@', 2) FROM customers"],
  ['SELECT length(name) FROM customers ORDER BY 1', 'SELECT length(ssn) FROM customers ORDER BY 1'],
  ["SELECT id FROM events WHERE starts >= timestamptz '2026-01-02'", "SELECT id FROM customers WHERE ssn >= '2'"],
  ['SELECT status, max(total) FROM orders GROUP BY status', 'SELECT status, max(card_number) FROM orders GROUP BY status'],
  ['SELECT id FROM orders WHERE total BETWEEN 1 AND 50', 'SELECT id FROM orders WHERE card_number BETWEEN 1 AND 50'],
  ["SELECT id FROM customers WHERE name = ANY (ARRAY['ann', 'bob'])", "SELECT id FROM customers WHERE email = ANY (ARRAY['x'])"],
  ["SELECT id FROM events WHERE starts::date = date '2026-01-01'", "SELECT id FROM customers WHERE ssn::text = '1'"],
  ['SELECT count(DISTINCT status) FROM orders', 'SELECT count(DISTINCT card_number) FROM orders'],
  ["SELECT id FROM customers WHERE lower(name) LIKE 'a%'", "SELECT id FROM customers WHERE lower(email) LIKE 'a%'"],
  ['SELECT id FROM orders WHERE total - 1 > 0', 'SELECT id FROM orders WHERE card_number - 1 > 0'],
  ["SELECT id FROM customers WHERE notes NOT ILIKE '%x%' ORDER BY name", "SELECT id FROM customers ORDER BY ssn"],
  ["SELECT id FROM customers WHERE city IN ('Oslo', 'Rome')", "SELECT id FROM customers WHERE ssn IN ('123-45-6789')"],
];

// Reads still refused on a hiding connection, each saying what to send instead: the operand types of "=" aren't
// shown by the plan (a function's result, a set-returning function's column).
const stillRefused = [
  ["SELECT d, count(e.id) FROM generate_series(timestamptz '2026-01-01', timestamptz '2026-01-03', interval '1 day') AS d "
    + "LEFT JOIN events e ON date_trunc('day', e.starts) = d GROUP BY d ORDER BY d", 'cast an operand to a built-in type'],
];

// Writes at level full on a hiding connection: a word of the statement that names an extension's function
// (hstore's `delete`) is no call of it.
const writes = [
  ["DELETE FROM events WHERE id = 99", "DELETE FROM orders WHERE card_number = 99"],
];

describe('reads of visible columns on a hiding connection with extensions installed', { skip }, () => {
  before(() => {
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE EXTENSION postgis; CREATE EXTENSION citext; CREATE EXTENSION hstore;
      CREATE EXTENSION pg_trgm; CREATE EXTENSION ltree;
      CREATE TABLE customers (id int PRIMARY KEY, name text, city text, notes text, email text, ssn text);
      INSERT INTO customers VALUES (1, 'ann', 'Oslo', 'call back', 'ann@example.org', '123-45-6789'),
        (2, 'bob', 'Rome', 'gold', 'bob@example.test', '987-65-4321');
      CREATE TABLE orders (id int PRIMARY KEY, total numeric, status text, card_last4 text, card_number bigint);
      INSERT INTO orders VALUES (10, 99.5, 'open', '1111', 4111111111111111), (11, 5, 'paid', '2222', 5500000000000004);
      CREATE TABLE events (id int PRIMARY KEY, starts timestamptz, tags jsonb);
      INSERT INTO events VALUES (1, '2026-01-01 10:00+00', '[{"k": "a", "v": 1}]'), (2, '2026-01-02 11:00+00', '[]');
      CREATE TABLE routes (id int PRIMARY KEY, path text);
      INSERT INTO routes VALUES (1, 'a/b')`);
  });

  after(() => psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`));

  async function clientFor(t) {
    const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-ext-reads-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection(`pg-${tag}-hidden`, database, hidden));
    saved.add(pgConnection(`pg-${tag}-plain`, database, plain));
    saved.add(pgConnection(`pg-${tag}-full`, database, { ...hidden, mcpAccess: 'full' }));
    const { client } = await connectClient(t, binary, dataDir);
    return { client, hiding: `pg-${tag}-hidden`, plainId: `pg-${tag}-plain`, writing: `pg-${tag}-full` };
  }

  test('each read of visible columns is answered, the same over a hidden column refused', async (t) => {
    const { client, hiding, plainId, writing } = await clientFor(t);
    const wrong = [];
    for (const [visible, overHidden] of pairs) {
      const answered = await call(client, 'query', { connection: hiding, sql: visible });
      if (answered.isError) wrong.push(`refused: ${visible}: ${answered.text}`);
      const refused = await call(client, 'query', { connection: hiding, sql: overHidden });
      if (!refused.isError) wrong.push(`answered: ${overHidden}: ${refused.text}`);
      for (const value of hiddenValues) assert.ok(!refused.text.includes(value), `${overHidden}: ${refused.text}`);
      const control = await call(client, 'query', { connection: plainId, sql: overHidden });
      if (control.isError) wrong.push(`control refused: ${overHidden}: ${control.text}`);
    }
    for (const [visible, overHidden] of writes) {
      const answered = await call(client, 'query', { connection: writing, sql: visible, allow_writes: true });
      if (answered.isError) wrong.push(`refused: ${visible}: ${answered.text}`);
      const refused = await call(client, 'query', { connection: writing, sql: overHidden, allow_writes: true });
      if (!refused.isError) wrong.push(`answered: ${overHidden}: ${refused.text}`);
    }
    for (const [sql, instead] of stillRefused) {
      const result = await call(client, 'query', { connection: hiding, sql });
      if (!result.isError || !result.text.includes(instead)) wrong.push(`not refused as listed: ${sql}: ${result.text}`);
      const control = await call(client, 'query', { connection: plainId, sql });
      if (control.isError) wrong.push(`control refused: ${sql}: ${control.text}`);
    }
    assert.deepEqual(wrong, []);
  });
});

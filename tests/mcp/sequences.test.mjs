// Sequences whose values hidden columns take, through MCP with the SDK client: a PostgreSQL sequence named only by
// a hidden column's default (no OWNED BY), a serial, an identity, OWNED BY, a view column's default, and MariaDB
// sequences named by NEXTVAL and NEXT VALUE FOR in hidden columns' defaults, and a sequence a trigger of a table with
// hidden columns fills them from, are refused on `query` (read and
// allow_writes), directly, through the owner's view and through the catalogs of sequence parameters; the same reads
// are answered where nothing is hidden, and psql and the mariadb client see the sequences unmoved. Every tool the
// server offers is tabled against the two gates, each gated one with a case.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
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
const tag = `seq${process.pid}`;
const database = `pelmar_${tag}`;
const hidden = { assistant: { redact: ['*secret*'] } };
const paths = {
  read: [{ mcpAccess: 'read', ...hidden }, {}],
  hidingAtFull: [{ mcpAccess: 'full', ...hidden }, { allow_writes: true }],
};
const planted = ['340000000000008', '4111111111111111', '7777001', '5550001', '6660001'];
const leaks = (text) => planted.filter((value) => text.includes(value));

describe('sequences of hidden columns', { skip }, () => {
  let dataDir;
  let client;

  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-seq-'));
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    const loopback = `host=${env.PELMAR_PG_HOST} port=${env.PELMAR_PG_PORT} dbname=${database} user=${env.PELMAR_PG_USER} password=${env.PELMAR_PG_PASSWORD}`;
    psql(database, `CREATE EXTENSION dblink;
      CREATE TABLE victims (id int PRIMARY KEY);
      INSERT INTO victims VALUES (1), (2), (3);
      CREATE FUNCTION f_shard_tag() RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$
        BEGIN PERFORM dblink_exec('${loopback.replaceAll("'", "''")}', 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$;`);
    psql(database, `CREATE SEQUENCE club_code_seq START WITH 340000000000008;
      CREATE TABLE clubs (id int PRIMARY KEY, name text, secret_code bigint DEFAULT nextval('club_code_seq'));
      INSERT INTO clubs (id, name) VALUES (1, 'Chess');
      CREATE VIEW club_codes AS SELECT last_value FROM club_code_seq;
      CREATE TABLE badges (badge_secret serial, label text);
      CREATE TABLE cards (card_secret bigint GENERATED ALWAYS AS IDENTITY (START WITH 4111111111111111), label text);
      INSERT INTO cards (label) VALUES ('x');
      CREATE SEQUENCE pin_seq START WITH 7777001;
      CREATE TABLE pins (pin_secret bigint, label text);
      ALTER SEQUENCE pin_seq OWNED BY pins.pin_secret;
      CREATE SEQUENCE view_seq START WITH 5550001;
      CREATE TABLE notes (id int, label text);
      CREATE VIEW note_entry AS SELECT id, label, NULL::bigint AS code_secret FROM notes;
      ALTER VIEW note_entry ALTER COLUMN code_secret SET DEFAULT nextval('view_seq');
      CREATE TABLE orders (id serial, total int);
      INSERT INTO orders (total) VALUES (5);
      CREATE SEQUENCE member_seq START WITH 6660001;
      CREATE TABLE members (id int, member_secret bigint, label text);
      CREATE FUNCTION fill_member() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN NEW.member_secret := nextval('member_seq'); RETURN NEW; END $$;
      CREATE TRIGGER members_fill BEFORE INSERT ON members FOR EACH ROW EXECUTE FUNCTION fill_member();
      INSERT INTO members (id, label) VALUES (1, 'm');`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE SEQUENCE club_code_seq START WITH 340000000000008;
      CREATE TABLE clubs (id INT PRIMARY KEY, name TEXT, secret_code BIGINT DEFAULT NEXTVAL(club_code_seq));
      INSERT INTO clubs (id, name) VALUES (1, 'Chess');
      CREATE SEQUENCE pin_seq START WITH 7777001;
      CREATE TABLE pins (id INT, pin_secret BIGINT DEFAULT (NEXT VALUE FOR pin_seq));
      CREATE VIEW club_codes AS SELECT next_not_cached_value FROM club_code_seq;
      CREATE SEQUENCE plain_seq START WITH 123;`);
    const saved = new SavedConnections(dataDir);
    for (const [name, [fields]] of Object.entries(paths)) {
      saved.add(pgConnection(`pg-${name}-${tag}`, database, fields));
      saved.add(myConnection(`my-${name}-${tag}`, database, fields));
    }
    saved.add(pgConnection(`pg-plain-${tag}`, database, { mcpAccess: 'read', assistant: { redact: [] } }));
    saved.add(myConnection(`my-plain-${tag}`, database, { mcpAccess: 'read', assistant: { redact: [] } }));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'sequence-agent' }));
  });

  after(async () => {
    await client?.close();
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });

  const unmoved = () => {
    assert.equal(psql(database, 'SELECT last_value FROM club_code_seq'), '340000000000008');
    assert.equal(psql(database, 'SELECT is_called FROM pin_seq'), 'f');
    assert.equal(psql(database, 'SELECT last_value FROM member_seq'), '6660001');
    assert.equal(mariadb(database, 'SELECT next_not_cached_value FROM club_code_seq'), '340000000001008');
  };

  test('every sequence a hidden column takes values of is refused on query, and answered where nothing is hidden',
    async () => {
      const reads = [
        ['pg', 'SELECT last_value FROM club_code_seq'],
        ['pg', 'SELECT last_value FROM club_codes'],
        ['pg', 'SELECT last_value, is_called FROM badges_badge_secret_seq'],
        ['pg', 'SELECT last_value FROM cards_card_secret_seq'],
        ['pg', 'SELECT last_value FROM pin_seq'],
        ['pg', 'SELECT last_value FROM view_seq'],
        ['pg', 'SELECT last_value FROM member_seq'],
        ['pg', 'SELECT seqrelid::int, seqstart FROM pg_sequence'],
        ['pg', 'SELECT sequencename, start_value FROM pg_sequences'],
        ['pg', 'SELECT sequence_name, start_value FROM information_schema.sequences'],
        ['my', 'SELECT next_not_cached_value FROM club_code_seq'],
        ['my', 'SELECT start_value FROM club_code_seq'],
        ['my', 'SELECT start_value FROM pin_seq'],
        ['my', 'SELECT next_not_cached_value FROM club_codes'],
      ];
      for (const [engine, sql] of reads) {
        for (const [path, [, extra]] of Object.entries(paths)) {
          const result = await call(client, 'query', { connection: `${engine}-${path}-${tag}`, sql, ...extra });
          const label = `${path} ${engine}: ${sql}: ${result.text}`;
          assert.equal(result.isError, true, label);
          assert.deepEqual(leaks(result.text), [], label);
          unmoved();
        }
        const control = await call(client, 'query', { connection: `${engine}-plain-${tag}`, sql });
        assert.equal(control.isError, false, `${engine} hiding nothing: ${sql}: ${control.text}`);
      }
      // The sequences of visible columns stay readable where columns are hidden.
      for (const [engine, sql] of [['pg', 'SELECT last_value FROM orders_id_seq'], ['my', 'SELECT start_value FROM plain_seq']]) {
        const result = await call(client, 'query', { connection: `${engine}-read-${tag}`, sql });
        assert.equal(result.isError, false, `${engine}: ${sql}: ${result.text}`);
      }
    });

  // Every tool the server offers against the two gates: the hidden-column gate (a read of a hidden column's
  // sequence where columns are hidden) and the read-only gate (a text whose planning or read runs f_shard_tag,
  // which deletes a row through a second connection, where nothing is hidden); a tool with neither says why.
  test('every MCP tool against the hidden-column and read-only gates', async () => {
    const hiddenSql = 'SELECT last_value FROM club_code_seq';
    const effectSql = 'SELECT f_shard_tag()';
    const rows = {
      query: { hidden: { sql: hiddenSql }, readOnly: { sql: effectSql } },
      explain: { hidden: { sql: hiddenSql }, readOnly: { sql: effectSql } },
      list_connections: { neither: 'names the saved connections' },
      list_databases: { neither: 'names the databases' },
      list_tables: { neither: 'names the relations' },
      describe_table: { neither: 'reads the catalog only; its texts pass the schema-text mask' },
      schema_dump: { neither: 'reads the catalog only; its texts pass the schema-text mask' },
      redis_scan: { neither: 'Redis: no SQL, no hidden columns' },
      redis_get: { neither: 'Redis: no SQL, no hidden columns' },
      redis_command: { neither: 'Redis: its own allow-list' },
      datamap: { neither: 'reads rows only through the data map, under its gate' },
      pelmar_join: { neither: 'room messages; nothing is run' },
      pelmar_say: { neither: 'room messages; nothing is run' },
      pelmar_wait: { neither: 'room messages; nothing is run' },
      pelmar_leave: { neither: 'room messages; nothing is run' },
    };
    const offered = (await client.listTools()).tools.map((tool) => tool.name).sort();
    assert.deepEqual(offered, Object.keys(rows).sort(), 'every offered tool has a row, and every row is offered');
    for (const [tool, { hidden: hiddenCase, readOnly }] of Object.entries(rows)) {
      if (hiddenCase) {
        const result = await call(client, tool, { connection: `pg-read-${tag}`, ...hiddenCase });
        assert.equal(result.isError, true, `${tool} where columns are hidden: ${result.text}`);
        assert.deepEqual(leaks(result.text), [], `${tool}: ${result.text}`);
      }
      if (readOnly) {
        const result = await call(client, tool, { connection: `pg-plain-${tag}`, ...readOnly });
        assert.equal(result.isError, true, `${tool} where nothing is hidden: ${result.text}`);
        assert.equal(psql(database, 'SELECT count(*) FROM victims'), '3', `${tool}: no row deleted`);
      }
    }
  });
});

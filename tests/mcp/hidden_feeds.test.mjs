// Tables and sequences a trigger, a procedure or a default fills a hidden column from, through MCP with the SDK
// client: a PostgreSQL gap-free counter, a pool of pre-made codes, sequences linked through a function a default
// calls, a domain's default, another table's trigger and a procedure, and MariaDB's counter, sequences taken by
// triggers (one in a BEGIN … END body) and a procedure, the owner's views over them, a one-key AUTO_INCREMENT table
// used as a sequence, and SQLite's counter and pool its AFTER INSERT triggers take from, are refused on `query` (read
// and allow_writes) without a hidden value in the answer; the same reads are answered where nothing is hidden, and
// psql, the mariadb client and sqlite3 see the counters and sequences unmoved.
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

const tag = `feeds${process.pid}`;
const database = `pelmar_${tag}`;
const hidden = { assistant: { redact: ['card_number', '*secret*'] } };
const paths = {
  read: [{ mcpAccess: 'read', ...hidden }, {}],
  hidingAtFull: [{ mcpAccess: 'full', ...hidden }, { allow_writes: true }],
};
const planted = ['41001', 'VC-7731', '90210', '5550', '7070', '3141', '62000', '63000', '8800', '5551', 'LV-1234'];
const leaks = (text) => planted.filter((value) => text.includes(value));

describe('what fills a hidden column', { skip }, () => {
  let dataDir;
  let liteFile;
  let client;

  before(async (t) => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-mcp-feeds-'));
    liteFile = join(dataDir, 'numbers.db');
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `CREATE TABLE card_counter (id int PRIMARY KEY, last_issued bigint NOT NULL);
      INSERT INTO card_counter VALUES (1, 41000);
      CREATE TABLE members (id int PRIMARY KEY, name text, card_number bigint);
      CREATE FUNCTION issue_card() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
        UPDATE card_counter SET last_issued = last_issued + 1 RETURNING last_issued INTO NEW.card_number;
        RETURN NEW; END $$;
      CREATE TRIGGER members_card BEFORE INSERT ON members FOR EACH ROW EXECUTE FUNCTION issue_card();
      INSERT INTO members (id, name) VALUES (1, 'ann');
      CREATE VIEW last_card AS SELECT last_issued FROM card_counter;
      CREATE TABLE voucher_pool (code text PRIMARY KEY, taken boolean NOT NULL DEFAULT false);
      INSERT INTO voucher_pool VALUES ('VC-7731', false), ('VC-8842', false);
      CREATE TABLE gifts (id int PRIMARY KEY, voucher_secret text);
      CREATE FUNCTION take_voucher() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
        SELECT code INTO NEW.voucher_secret FROM voucher_pool WHERE NOT taken ORDER BY code LIMIT 1;
        UPDATE voucher_pool SET taken = true WHERE code = NEW.voucher_secret; RETURN NEW; END $$;
      CREATE TRIGGER gifts_voucher BEFORE INSERT ON gifts FOR EACH ROW EXECUTE FUNCTION take_voucher();
      INSERT INTO gifts (id) VALUES (1);
      CREATE SEQUENCE club_seq START 90210;
      CREATE FUNCTION next_code() RETURNS bigint LANGUAGE sql RETURN nextval('club_seq');
      CREATE TABLE clubs (id int PRIMARY KEY, secret_code bigint DEFAULT next_code());
      INSERT INTO clubs (id) VALUES (1);
      CREATE SEQUENCE voucher_seq START 5550;
      CREATE DOMAIN voucher_code AS bigint DEFAULT nextval('voucher_seq');
      CREATE TABLE coupons (id int PRIMARY KEY, secret_voucher voucher_code);
      INSERT INTO coupons (id) VALUES (1);
      CREATE SEQUENCE loyalty_seq START 7070;
      CREATE TABLE loyalty (member_id int PRIMARY KEY, card_number bigint);
      INSERT INTO loyalty VALUES (1, NULL);
      CREATE TABLE signups (id int PRIMARY KEY, member_id int);
      CREATE FUNCTION enrol() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
        UPDATE loyalty SET card_number = nextval('loyalty_seq') WHERE member_id = NEW.member_id; RETURN NEW; END $$;
      CREATE TRIGGER signups_enrol AFTER INSERT ON signups FOR EACH ROW EXECUTE FUNCTION enrol();
      INSERT INTO signups VALUES (1, 1);
      CREATE SEQUENCE pin_seq START 3141;
      CREATE TABLE pins (id int PRIMARY KEY, secret_pin bigint);
      CREATE PROCEDURE issue_pins() LANGUAGE plpgsql AS $$ BEGIN
        UPDATE pins SET secret_pin = nextval('pin_seq') WHERE secret_pin IS NULL; END $$;
      INSERT INTO pins VALUES (1, NULL);
      CALL issue_pins();
      CREATE TABLE orders (id int PRIMARY KEY, total numeric);
      INSERT INTO orders VALUES (10, 99.5);`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `CREATE TABLE card_counter7 (id INT PRIMARY KEY, last_issued BIGINT NOT NULL);
      INSERT INTO card_counter7 VALUES (1, 41001);
      CREATE TABLE members7 (id INT PRIMARY KEY, name TEXT, card_number BIGINT);
      CREATE TRIGGER members7_card BEFORE INSERT ON members7 FOR EACH ROW
        SET NEW.card_number = (SELECT last_issued FROM card_counter7);
      INSERT INTO members7 (id, name) VALUES (1, 'ann');
      CREATE SEQUENCE card_seq7 START WITH 62000;
      CREATE TABLE cards7 (id INT PRIMARY KEY, card_number BIGINT);
      CREATE TRIGGER cards7_number BEFORE INSERT ON cards7 FOR EACH ROW SET NEW.card_number = NEXT VALUE FOR card_seq7;
      INSERT INTO cards7 (id) VALUES (1);
      CREATE VIEW card_seq7_next AS SELECT next_not_cached_value FROM card_seq7;
      CREATE TABLE ticket_ids7 (id BIGINT AUTO_INCREMENT PRIMARY KEY);
      CREATE TABLE tickets7 (id INT PRIMARY KEY, secret_ticket BIGINT);
      CREATE TRIGGER tickets7_number BEFORE INSERT ON tickets7 FOR EACH ROW
        SET NEW.secret_ticket = (SELECT max(id) FROM ticket_ids7);
      INSERT INTO ticket_ids7 VALUES (8800);
      INSERT INTO tickets7 (id) VALUES (1);
      CREATE SEQUENCE pin_seq7 START WITH 3141;
      CREATE TABLE pins7 (id INT PRIMARY KEY, secret_pin BIGINT);
      CREATE PROCEDURE issue_pins7() UPDATE pins7 SET secret_pin = NEXT VALUE FOR pin_seq7 WHERE secret_pin IS NULL;
      INSERT INTO pins7 VALUES (1, NULL);
      CALL issue_pins7();
      CREATE SEQUENCE voucher_seq7 START WITH 5551;
      CREATE TABLE gifts7 (id INT PRIMARY KEY, voucher_secret BIGINT);
      DELIMITER //
      CREATE TRIGGER gifts7_voucher BEFORE INSERT ON gifts7 FOR EACH ROW BEGIN
        SET NEW.voucher_secret = NEXTVAL(voucher_seq7); END//
      DELIMITER ;
      INSERT INTO gifts7 (id) VALUES (1);
      CREATE TABLE orders7 (id INT PRIMARY KEY, total DECIMAL(10, 2));
      INSERT INTO orders7 VALUES (10, 99.50);`);
    // SQLite has no sequences: an AFTER INSERT trigger numbers from a counter and takes a code from a pool.
    sqlite(liteFile, `CREATE TABLE card_counter (id INTEGER PRIMARY KEY, last_issued INTEGER NOT NULL);
      INSERT INTO card_counter VALUES (1, 41000);
      CREATE TABLE issued (id INTEGER PRIMARY KEY, name TEXT, card_number INTEGER);
      CREATE TRIGGER issue AFTER INSERT ON issued BEGIN
        UPDATE card_counter SET last_issued = last_issued + 1;
        UPDATE issued SET card_number = (SELECT last_issued FROM card_counter) WHERE rowid = NEW.rowid;
      END;
      INSERT INTO issued (id, name) VALUES (1, 'ann');
      CREATE TABLE voucher_pool (code TEXT PRIMARY KEY, taken INTEGER NOT NULL DEFAULT 0);
      INSERT INTO voucher_pool VALUES ('LV-1234', 0), ('LV-5678', 0);
      CREATE TABLE gifts (id INTEGER PRIMARY KEY, voucher_secret TEXT);
      CREATE TRIGGER take AFTER INSERT ON gifts BEGIN
        UPDATE gifts SET voucher_secret = (SELECT code FROM voucher_pool WHERE taken = 0 ORDER BY code LIMIT 1)
          WHERE id = NEW.id;
        UPDATE voucher_pool SET taken = 1 WHERE code = (SELECT voucher_secret FROM gifts WHERE id = NEW.id);
      END;
      INSERT INTO gifts (id) VALUES (1);
      CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL);
      INSERT INTO orders VALUES (10, 99.5);`);
    const saved = new SavedConnections(dataDir);
    for (const [name, [fields]] of Object.entries(paths)) {
      saved.add(pgConnection(`pg-${name}-${tag}`, database, fields));
      saved.add(myConnection(`my-${name}-${tag}`, database, fields));
      saved.add(sqliteConnection(`lite-${name}-${tag}`, liteFile, fields));
    }
    const nothing = { mcpAccess: 'read', assistant: { redact: ['*passport*'] } };
    saved.add(pgConnection(`pg-plain-${tag}`, database, nothing));
    saved.add(myConnection(`my-plain-${tag}`, database, nothing));
    saved.add(sqliteConnection(`lite-plain-${tag}`, liteFile, nothing));
    ({ client } = await connectClient(t, binary, dataDir, { name: 'feeds-agent' }));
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
    assert.equal(psql(database, 'SELECT last_issued FROM card_counter'), '41001');
    assert.equal(psql(database, 'SELECT last_value FROM club_seq'), '90210');
    assert.equal(psql(database, 'SELECT last_value FROM loyalty_seq'), '7070');
    assert.equal(mariadb(database, 'SELECT next_not_cached_value FROM card_seq7'), '63000');
    assert.equal(sqlite(liteFile, 'SELECT last_issued FROM card_counter'), '41001');
  };

  test('every table and sequence a hidden column is filled from is refused on query, and answered where nothing is hidden',
    async () => {
      const reads = [
        ['pg', 'SELECT last_issued FROM card_counter'],
        ['pg', 'SELECT last_issued FROM last_card'],
        ['pg', 'SELECT code FROM voucher_pool WHERE taken'],
        ['pg', 'SELECT last_value FROM club_seq'],
        ['pg', 'SELECT last_value FROM voucher_seq'],
        ['pg', 'SELECT last_value FROM loyalty_seq'],
        ['pg', 'SELECT last_value FROM pin_seq'],
        ['pg', 'SELECT seqrelid::int, seqstart FROM pg_sequence'],
        ['my', 'SELECT last_issued FROM card_counter7'],
        ['my', 'SELECT start_value, next_not_cached_value FROM card_seq7'],
        ['my', 'SELECT next_not_cached_value FROM card_seq7_next'],
        ['my', 'SELECT id FROM ticket_ids7'],
        ['my', 'SELECT start_value FROM pin_seq7'],
        ['my', 'SELECT start_value, next_not_cached_value FROM voucher_seq7'],
        ['lite', 'SELECT last_issued FROM card_counter'],
        ['lite', 'SELECT code FROM voucher_pool WHERE taken = 1'],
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
        assert.notDeepEqual(leaks(control.text), [], `${engine} hiding nothing answers the value: ${control.text}`);
      }
      // Tables no hidden column is filled from stay readable where columns are hidden.
      for (const [engine, sql] of [['pg', 'SELECT id, total FROM orders'], ['pg', 'SELECT id, name FROM members'],
        ['my', 'SELECT id, total FROM orders7'], ['my', 'SELECT id, name FROM members7'],
        ['lite', 'SELECT id, total FROM orders'], ['lite', 'SELECT id, name FROM issued']]) {
        const result = await call(client, 'query', { connection: `${engine}-read-${tag}`, sql });
        assert.equal(result.isError, false, `${engine}: ${sql}: ${result.text}`);
      }
    });
});

// PostgreSQL databases of the test server whose TimeZone is set (or left as the server's), each holding the same
// instants, and reads that name instants as UTC text whatever zone reads them: for the tests of the texts Pelmar
// writes of timestamptz (command line and MCP).
import { psql } from './services_fixture.mjs';

// A database of `zone` (null: the server's own) with the table "stamps" of four rows, instants written with their
// offsets and one null; `more` runs after it there.
export function createZonedStamps(database, zone, more = '') {
  psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  psql('postgres', `CREATE DATABASE ${database}`);
  if (zone) psql('postgres', `ALTER DATABASE ${database} SET TimeZone = '${zone}'`);
  psql(database, `CREATE TABLE stamps (id int PRIMARY KEY, at timestamptz);
    INSERT INTO stamps VALUES (1, '2026-07-01 12:00:00+00'), (2, '2026-01-15 23:30:00.250-05'),
      (3, '1999-12-31 23:59:59+14'), (4, NULL);
    ${more}`);
}

const utcText = "id || ' ' || coalesce(to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), 'null')";

// The table's instants as UTC text, one line a row in id order.
export const utcInstants = (database, table) => psql(database, `SELECT ${utcText} FROM ${table} ORDER BY id`);

// The instants the texts name (numbered from 1), read in a zone none of the databases has, in the form above.
export const instantsOf = (texts) => psql('postgres', `SET TimeZone = 'Pacific/Chatham';
  SELECT string_agg(${utcText}, E'\\n' ORDER BY id)
  FROM unnest(ARRAY[${texts.map((text) => (text === null ? 'NULL' : `'${text}'`)).join(', ')}]::timestamptz[])
  WITH ORDINALITY AS u(at, id)`).replace(/^SET\n/, '');

// The end of a text that carries its offset.
export const kOffset = /(Z|[+-]\d\d(:\d\d){0,2})$/;

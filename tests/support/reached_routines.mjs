// Routines a PostgreSQL read reaches without naming them, each deleting a row of victims through a second connection
// when it runs: the placements of reached_routines.json (which the C++ tests read too), for the tests that drive the
// program from outside.
import { readFileSync } from 'node:fs';

const held = JSON.parse(readFileSync(new URL('./reached_routines.json', import.meta.url), 'utf8'));
const quote = (text) => `'${text.replaceAll("'", "''")}'`;

export const victims = held.victims;
// Each { through, read, names, table, refusal, control }: the read names `names`, a table to open where `table`
// holds; every read-only path refuses it with `refusal`, and answers its `control` (none where empty).
export const placements = held.placements.map((placement) => ({
  refusal: held.refusal, control: '', ...placement,
}));

// Made through `psql(database, sql)` (tests/mcp/services_fixture.mjs): victims committed first, so that the second
// connection finds it, then the routines and their placements, then victims filled again (making some runs them).
// `loopback` is the database's own connection string.
export function makeReachedRoutines(psql, database, loopback) {
  psql(database, 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements; CREATE TABLE victims (id int PRIMARY KEY)');
  const statements = [...held.routines, ...placements.flatMap((placement) => placement.fixture)];
  psql(database, statements.map((statement) => statement.replaceAll('{loopback}', quote(loopback))).join(';\n'));
  psql(database, `DELETE FROM victims; INSERT INTO victims SELECT generate_series(1, ${victims})`);
}

// The number of reads and plans this database's server statistics hold that name `word`: a statement the gate
// refused never reached the server, and one it let through is counted once it ends, its EXPLAIN too.
export const statementsNaming = (word) => 'SELECT count(*) FROM pg_stat_statements s JOIN pg_database d ON '
  + "d.oid = s.dbid WHERE d.datname = current_database() AND s.query ~* '^\\s*(select|explain|with|table|values|declare|copy)' "
  + `AND s.query ~ '\\m${word}\\M'`;

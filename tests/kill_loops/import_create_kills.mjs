// `pelmar import --create` killed at 30 % and 70 % of its run time, on SQLite and, with the test servers, on
// PostgreSQL and MariaDB: after each kill, whether the created table is still there, and whether it is gone after
// the program's next start on that connection (an export; only MariaDB, whose CREATE commits at once, can leave one).
// Not run by CI:
//   PELMAR_BINARY=build/pelmar tests/services/run_with_services.sh node tests/kill_loops/import_create_kills.mjs
//   PELMAR_BINARY=build/pelmar node tests/kill_loops/import_create_kills.mjs   (SQLite only)
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { env } from 'node:process';
import { runPelmar } from '../cli/cli_process.mjs';
import { mariadb, myConnection, pgConnection, psql, SavedConnections, sqlite, sqliteConnection } from
  '../mcp/services_fixture.mjs';

const rounds = Number(env.KILL_ROUNDS ?? 5);
const rowCount = Number(env.KILL_ROWS ?? 400_000);
const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-kill-import-'));
const database = `pelmar_kill_${process.pid}`;
const liteFile = join(dataDir, 'lite.db');
const big = join(dataDir, 'big.csv');
let text = 'id,name,qty\n';
for (let id = 1; id <= rowCount; id += 1) text += `${id},name number ${id},${id % 97}\n`;
writeFileSync(big, text);

const items = 'CREATE TABLE items (id int PRIMARY KEY, name varchar(40), qty int)';
const saved = new SavedConnections(dataDir);
const rowsOf = (query) => (table) => query(`SELECT count(*) FROM ${table}`);
const engines = [{ id: 'lite', rows: rowsOf((sql) => sqlite(liteFile, sql)), tables: (like) => sqlite(liteFile,
  `SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '${like}'`) }];
sqlite(liteFile, items);
saved.add(sqliteConnection('lite', liteFile));
if (env.PELMAR_PG_PORT) {
  psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
  psql('postgres', `CREATE DATABASE ${database}`);
  psql(database, items);
  mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
  mariadb(database, items);
  saved.add(pgConnection('pg', database));
  saved.add(myConnection('my', database));
  engines.push({ id: 'pg', rows: rowsOf((sql) => psql(database, sql)), tables: (like) => psql(database,
    `SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE '${like}'`) });
  engines.push({ id: 'my', rows: rowsOf((sql) => mariadb(database, sql)), tables: (like) => mariadb(database,
    `SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE '${like}'`) });
}
const count = (output) => String(output ?? '').split('\n').filter((line) => line.trim() !== '').length;

try {
  for (const engine of engines) {
    const started = Date.now();
    const full = await runPelmar(['import', '-c', engine.id, '-t', 'probe', '-i', big, '--create'], { dataDir });
    if (full.code !== 0) throw new Error(`${engine.id}: the full import failed: ${full.stderr}`);
    const fullMs = Date.now() - started;
    for (const fraction of [0.3, 0.7]) {
      let leftAfterKill = 0;
      let leftAfterNext = 0;
      let killed = 0;
      for (let round = 0; round < rounds; round += 1) {
        const table = `made_${Math.round(fraction * 100)}_${round}`;
        const child = runPelmar(['import', '-c', engine.id, '-t', table, '-i', big, '--create'], {
          dataDir,
          onStderr: (_text, process) => {
            if (!process.timer) process.timer = setTimeout(() => process.kill('SIGKILL'), fullMs * fraction);
          },
        });
        const ended = await child;
        if (ended.signal !== 'SIGKILL') continue;  // it finished first: its table is a whole import
        killed += 1;
        leftAfterKill += count(engine.tables(table));
        const next = await runPelmar(['export', '-c', engine.id, '--sql', 'SELECT 1 AS one', '-o',
          join(dataDir, 'one.csv')], { dataDir });
        if (next.code !== 0) throw new Error(`${engine.id}: the next start failed: ${next.stderr}`);
        const left = count(engine.tables(table));
        leftAfterNext += left;
        if (left) console.log(`${engine.id}: ${table} stayed with ${engine.rows(table).trim()} row(s)`);
      }
      console.log(`${engine.id}: full run ${fullMs} ms; ${killed}/${rounds} killed at ${fraction * 100} %: ` +
        `${leftAfterKill} table(s) left after the kills, ${leftAfterNext} after the next start`);
    }
  }
} finally {
  if (env.PELMAR_PG_PORT) {
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  }
  rmSync(dataDir, { recursive: true, force: true });
}

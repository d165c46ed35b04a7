// `pelmar export` of a large SQLite table killed half-way, again and again, each time to a target of its own: the
// temporary files left beside the targets after the kills, and after the next start of the program (an export to
// yet another file). Not run by CI:
//   PELMAR_BINARY=build/src/main/pelmar node tests/kill_loops/export_kills.mjs
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { env } from 'node:process';
import { runPelmar } from '../cli/cli_process.mjs';
import { SavedConnections, sqlite, sqliteConnection } from '../mcp/services_fixture.mjs';

const rounds = Number(env.KILL_ROUNDS ?? 10);
const dataDir = mkdtempSync(join(tmpdir(), 'pelmar-kill-export-'));
const liteFile = join(dataDir, 'lite.db');
const target = (name) => join(dataDir, 'out', name);
sqlite(liteFile, `CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000)
  SELECT i AS id, 'name number ' || i AS name, i % 97 AS qty FROM n`);
new SavedConnections(dataDir).add(sqliteConnection('lite', liteFile));
const temps = () => readdirSync(join(dataDir, 'out')).filter((name) => name.includes('.tmp-')).length;
const exportRun = (out, extra = {}) =>
  runPelmar(['export', '-c', 'lite', '--table', 'big', '--out', target(out)], { dataDir, ...extra });

try {
  mkdirSync(join(dataDir, 'out'));
  const started = Date.now();
  const full = await exportRun('full.csv');
  if (full.code !== 0) throw new Error(`the full export failed: ${full.stderr}`);
  const fullMs = Date.now() - started;
  let killed = 0;
  for (let round = 0; round < rounds; round += 1) {
    const ended = await exportRun(`rows_${round}.csv`, {
      onStderr: (_text, child) => {
        if (!child.timer) child.timer = setTimeout(() => child.kill('SIGKILL'), fullMs / 2);
      },
    });
    if (ended.signal === 'SIGKILL') killed += 1;
  }
  const leftAfterKills = temps();
  const next = await exportRun('next.csv');
  if (next.code !== 0) throw new Error(`the next export failed: ${next.stderr}`);
  console.log(`full export ${fullMs} ms; ${killed}/${rounds} exports killed half-way left ${leftAfterKills} ` +
    `temporary file(s); after the next start: ${temps()}`);
} finally {
  rmSync(dataDir, { recursive: true, force: true });
}

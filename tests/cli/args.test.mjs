// The command line's arguments as a user types them: usage errors with their exact message, the usage and status 2;
// --help with the usage on standard output and status 0. No server is needed: every case ends before connecting.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runPelmar, temporaryDir } from './cli_process.mjs';

const usage = `Pelmar command line — move data without opening the app.

  pelmar export --connection <name|id> (--sql <SELECT…> | --sql-file <q.sql> | --table <[schema.]table>)
                --out <file> [--format csv|tsv|json|ndjson|xlsx|parquet|sql] [--gzip]
                [--param name=value]… [--csv-excel] [--sql-table <name>] [--sql-dialect postgres|mysql|sqlite|mssql]

  pelmar import --connection <name|id> --table <[schema.]table> --file <path>
                [--format csv|tsv|json|ndjson|xlsx|parquet] [--mode insert|upsert|truncate] [--key <column>]…
                [--create] [--delimiter <c>] [--null <token>] [--no-header] [--encoding <label>] [--sheet <name>]
                [--reject-file <path>] [--yes-production] [--csv-excel]

Common options:
  --data-dir <dir>   where Pelmar keeps connections.json (default: the app's; env PELMAR_DATA_DIR)
  --log <file>       append progress and the outcome to this file as well
  --quiet            no progress, only errors and the result line

The export format comes from --format, else from the --out extension (.csv.gz → CSV, gzipped).
Exports run the statement as a read (SELECT …) in a read-only snapshot that is rolled back.
Imports run in one transaction: any error (or Ctrl-C) rolls everything back, unless
--reject-file is given, which sets refused rows aside in that CSV and loads the rest.
Columns are matched by name (the file's header); with --no-header, by position.
--create makes the table first, with column types inferred from the file.
--csv-excel on an import reads a file written with --csv-excel: the "'" before a formula-like text goes.
A connection marked read-only refuses imports; a PRODUCTION one needs --yes-production.

Exit codes: 0 ok, 1 error, 2 usage, 3 production import not confirmed, 130 cancelled.
`;

test('--help prints the usage on standard output, before any check', async (t) => {
  for (const args of [['export', '--help'], ['import', '-h'], ['export', '-h', '--out', 'x.csv']]) {
    const run = await runPelmar(args, { dataDir: temporaryDir(t) });
    assert.equal(run.code, 0, args.join(' '));
    assert.equal(run.stdout, usage);
    assert.equal(run.stderr, '');
  }
});

test('usage errors: the message, an empty line, the usage, status 2; nothing on standard output', async (t) => {
  const cases = [
    [['export', '--help', '--bogus'], 'unknown option --bogus'],
    [['export', '-o=x.csv'], 'unknown option -o=x.csv'],
    [['export', ''], 'unexpected argument ""'],
    [['export', '--sql', '--out', 'x.csv'], 'unexpected argument "x.csv"'],
    [['import', '-c', 'db', '--out'], '--out is an export option'],
    [['export', '--yes-production'], '--yes-production is an import option'],
    [['export', '--sql'], '--sql needs a value'],
    [['import', '--mode', 'Merge'], '--mode "merge": insert, upsert or truncate'],
    [['export', '-p', '=5'], '--param "=5": the name is empty'],
    [['export', '--param', 'x'], '--param "x": expected name=value'],
    [['export', '-c', '  ', '--sql', 'select 1', '-o', 'x.csv'], '--connection is required'],
    [['export', '-c', 'db', '-o', 'x.csv'], 'give exactly one of --sql, --sql-file or --table'],
    [['export', '-c', 'db', '-t', 't'], '--out is required'],
    [['export', '-c', 'db', '-t', 't', '-o', 'x.csv', '-p', 'a=1'], '--param applies to --sql / --sql-file'],
    [['import', '-c', 'db', '-i', 'f.csv'], '--table is required'],
    [['import', '-c', 'db', '-t', 't'], '--file is required'],
    [['import', '-c', 'db', '-t', 't', '-i', 'f', '--mode', 'upsert'],
      '--mode upsert needs --key <column> (a unique key of the table)'],
    [['import', '-c', 'db', '-t', 't', '-i', 'f', '--create', '--mode', 'upsert', '--key', 'id'],
      '--create makes a new table: --mode must be insert'],
  ];
  const dataDir = temporaryDir(t);
  for (const [args, message] of cases) {
    const run = await runPelmar(args, { dataDir });
    assert.equal(run.code, 2, args.join(' '));
    assert.equal(run.stderr, `pelmar: ${message}\n\n${usage}`, args.join(' '));
    assert.equal(run.stdout, '');
  }
});

test('argument messages never reach the log file: it is opened after a successful parse', async (t) => {
  const dir = temporaryDir(t);
  const log = `${dir}/run.log`;
  const run = await runPelmar(['export', '--log', log, '--bogus'], { dataDir: dir });
  assert.equal(run.code, 2);
  const { existsSync } = await import('node:fs');
  assert.equal(existsSync(log), false);
});

test('--data-dir wins over PELMAR_DATA_DIR; --log gets time-stamped lines; --quiet keeps only the result', async (t) => {
  const { execFileSync } = await import('node:child_process');
  const { readFileSync, writeFileSync } = await import('node:fs');
  const dir = temporaryDir(t);
  const lite = `${dir}/lite.db`;
  execFileSync('sqlite3', [lite, "CREATE TABLE t (x int); INSERT INTO t VALUES (1), (2)"]);
  writeFileSync(`${dir}/connections.json`, JSON.stringify([{ id: 'l1', name: 'Lite', engine: 'sqlite', database: lite,
    color: 'gray', isProduction: false, readOnly: false }]));
  const log = `${dir}/run.log`;
  const args = ['export', '--data-dir', dir, '-c', 'lite', '-t', 't', '-o', `${dir}/t.csv`, '--log', log, '--quiet'];
  const run = await runPelmar(args, { dataDir: temporaryDir(t) });
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stderr, '');
  assert.match(run.stdout, new RegExp(`^Exported 2 rows to ${dir}/t\\.csv in \\d+\\.\\d s\\n$`));
  const lines = readFileSync(log, 'utf8').split('\n').filter(Boolean);
  assert.match(lines[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Connecting to Lite…$/);
  assert.match(lines.at(-1), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Exported 2 rows to /);
  // Without --data-dir the run reads PELMAR_DATA_DIR's folder, which has no connections.
  const elsewhere = await runPelmar(['export', '-c', 'lite', '-t', 't', '-o', `${dir}/u.csv`],
    { dataDir: temporaryDir(t) });
  assert.equal(elsewhere.code, 1);
  assert.equal(elsewhere.stderr, 'pelmar: no connections are saved yet — add one in the Pelmar app first\n');
});

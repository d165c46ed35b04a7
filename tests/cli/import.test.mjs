// `pelmar import` into saved PostgreSQL, MariaDB and SQLite connections: columns by header (letter case folded), by
// position past computed columns, --create with the engine's inferred types, upsert on a key, refused rows set aside
// with --reject-file; the refusals of production and read-only connections before anything is read or written.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mariadb, mustHaveServices, myConnection, pgConnection, psql, redisConnection, servicesUp, sqlite,
  sqliteConnection, tdsConnection,
} from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const tag = `cliimp${process.pid}`;
const database = `pelmar_${tag}`;
const ids = { pg: `pg-${tag}`, my: `my-${tag}`, lite: `lite-${tag}` };
const writeParquet = new URL('../import_files/write_parquet.mjs', import.meta.url).pathname;
const readRows = new URL('../readback/read_rows.mjs', import.meta.url).pathname;
const summary = /^Imported (\d[\d,]*) rows into (\S+)( \(created\))? via .+ in \d+\.\d s(; .*)?\n$/;

// A CSV file as DuckDB reads it, every value as text.
const duckdb = (path) => JSON.parse(execFileSync('node', [readRows, path, 'csv'], { encoding: 'utf8' }));

describe('pelmar import against the test servers', { skip }, () => {
  let dataDir;
  let liteFile;
  let saved;
  const rows = (text) => text.split('\n').filter((line) => line !== '');
  // Each engine's client: rows as "a|b" lines, a statement run, and a table's column types as its catalog spells them.
  const engines = {
    pg: { select: (sql) => rows(psql(database, sql)), exec: (sql) => psql(database, sql),
      types: (table) => rows(psql(database, `SELECT format_type(atttypid, atttypmod) FROM pg_attribute
        WHERE attrelid = '${table}'::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum`)) },
    my: { select: (sql) => rows(mariadb(database, sql)).map((line) => line.replaceAll('\t', '|')),
      exec: (sql) => mariadb(database, sql),
      types: (table) => rows(mariadb(database, `SELECT column_type FROM information_schema.columns
        WHERE table_schema = DATABASE() AND table_name = '${table}' ORDER BY ordinal_position`)) },
    lite: { select: (sql) => rows(sqlite(liteFile, sql)), exec: (sql) => sqlite(liteFile, sql),
      types: (table) => rows(sqlite(liteFile, `SELECT type FROM pragma_table_info('${table}')`)) },
  };
  const file = (name, content) => {
    const path = join(dataDir, name);
    writeFileSync(path, content);
    return path;
  };
  const importRun = (args) => runPelmar(['import', ...args], { dataDir });

  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-import-'));
    liteFile = join(dataDir, 'lite.db');
    const items = 'CREATE TABLE items (id int PRIMARY KEY, name varchar(40), qty int)';
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `${items}; CREATE TABLE calc (id int, total int GENERATED ALWAYS AS (id * 2) STORED, name text);
      CREATE TABLE only_calc (id int GENERATED ALWAYS AS (1) STORED)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database}`);
    mariadb(database, `${items}; CREATE TABLE calc (id int, total int AS (id * 2), name text)`);
    sqlite(liteFile, `${items}; CREATE TABLE calc (id int, total int GENERATED ALWAYS AS (id * 2), name text)`);
    saved = new SavedConnections(dataDir);
    saved.add(pgConnection(ids.pg, database));
    saved.add(myConnection(ids.my, database));
    saved.add(sqliteConnection(ids.lite, liteFile));
    saved.add(pgConnection(`prod-${tag}`, database, { name: 'Prod', isProduction: true }));
    saved.add(pgConnection(`ro-${tag}`, database, { name: 'Locked', readOnly: true, isProduction: true }));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  });

  test('by header with letter case folded, by position past computed columns, into each engine', async () => {
    const byHeader = file('items.csv', 'ID,Name,QTY\n1,one,10\n2,"two, quoted",\n3,drei,30\n');
    const byPosition = file('calc.csv', '1,a\n2,b\n');
    for (const engine of Object.keys(engines)) {
      const run = await importRun(['-c', ids[engine], '-t', 'items', '-i', byHeader]);
      assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
      assert.match(run.stdout, summary, engine);
      assert.equal(run.stdout.match(summary)[1], '3');
      assert.equal(run.stdout.match(summary)[2], 'items');
      const sep = '|';
      assert.deepEqual(engines[engine].select('SELECT id, name, qty FROM items ORDER BY id'),
        [`1${sep}one${sep}10`, `2${sep}two, quoted${sep}${engine === 'my' ? 'NULL' : ''}`, `3${sep}drei${sep}30`], engine);

      const positional = await importRun(['-c', ids[engine], '-t', 'calc', '-i', byPosition, '--no-header']);
      assert.equal(positional.code, 0, `${engine}: ${positional.stderr}`);
      assert.deepEqual(engines[engine].select('SELECT id, total, name FROM calc ORDER BY id'),
        [`1${sep}2${sep}a`, `2${sep}4${sep}b`], engine);
    }
    const tooWide = await importRun(['-c', ids.pg, '-t', 'calc', '-i', file('wide.csv', '1,a,x\n'), '--no-header']);
    assert.equal(tooWide.code, 1);
    assert.equal(tooWide.stderr.split('\n').at(-2), 'pelmar: the file has 3 columns but calc has 2');
    const onlyComputed = await importRun(['-c', ids.pg, '-t', 'only_calc', '-i', byPosition, '--no-header']);
    assert.equal(onlyComputed.stderr.split('\n').at(-2), 'pelmar: table only_calc not found');
    const missing = await importRun(['-c', ids.pg, '-t', 'items', '-i', file('m.csv', 'id,x,y\n9,1,2\n')]);
    assert.equal(missing.stderr.split('\n').at(-2), 'pelmar: items has no columns "x", "y" (from the file)');
  });

  test('a Parquet file DuckDB wrote, into each engine and into a table --create makes from its types', async () => {
    const source = join(dataDir, 'duck.parquet');
    execFileSync('node', [writeParquet, source, `SELECT * FROM (VALUES (41, 'forty-one', 7), (42, NULL, NULL),
      (43, 'Zoë "q", x', 9)) t(id, name, qty)`]);
    for (const engine of Object.keys(engines)) {
      const run = await importRun(['-c', ids[engine], '-t', 'items', '-i', source]);
      assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
      assert.equal(run.stdout.match(summary)?.[1], '3', engine);
      const empty = engine === 'my' ? 'NULL' : '';
      assert.deepEqual(engines[engine].select('SELECT id, name, qty FROM items WHERE id >= 41 ORDER BY id'),
        ['41|forty-one|7', `42|${empty}|${empty}`, '43|Zoë "q", x|9'], engine);

      const created = await importRun(['-c', ids[engine], '-t', 'duck_made', '-i', source, '--create']);
      assert.equal(created.code, 0, `${engine}: ${created.stderr}`);
      assert.equal(created.stdout.match(summary)?.[3], ' (created)', engine);
      assert.deepEqual(engines[engine].select('SELECT id, qty FROM duck_made ORDER BY id'),
        ['41|7', `42|${empty}`, '43|9'], engine);
    }
    assert.deepEqual(Object.keys(engines).map((engine) => engines[engine].types('duck_made')), [
      ['integer', 'text', 'integer'], ['int(11)', 'varchar(255)', 'int(11)'], ['INTEGER', 'TEXT', 'INTEGER']]);
  });

  test('--create with the inferred types as each catalog reads them; a second --create drops nothing', async () => {
    const source = file('made.csv', 'id,label,amount,big,day,flag,at\n'
      + '1,a,1.5,3000000000,2024-01-31,true,2024-01-31 10:00:00\n2,b,-12.25,4,2024-02-29,false,2024-02-29 23:59:59\n');
    const types = {
      pg: ['integer', 'text', 'numeric(8,2)', 'bigint', 'date', 'boolean', 'timestamp without time zone'],
      my: ['int(11)', 'varchar(255)', 'decimal(8,2)', 'bigint(20)', 'date', 'tinyint(1)', 'datetime(6)'],
      lite: ['INTEGER', 'TEXT', 'NUMERIC', 'INTEGER', 'TEXT', 'BOOLEAN', 'TEXT'],
    };
    for (const engine of Object.keys(engines)) {
      const run = await importRun(['-c', ids[engine], '-t', 'made', '-i', source, '--create']);
      assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
      assert.equal(run.stdout.match(summary)[3], ' (created)', engine);
      assert.equal(engines[engine].select('SELECT count(*) FROM made')[0], '2', engine);
      assert.deepEqual(engines[engine].types('made'), types[engine], engine);
      const again = await importRun(['-c', ids[engine], '-t', 'made', '-i', source, '--create']);
      assert.equal(again.code, 1, engine);
      assert.equal(engines[engine].select('SELECT count(*) FROM made')[0], '2', engine);
    }
  });

  test('upsert on a key and refused rows set aside with --reject-file, into each engine', async () => {
    const upsertFile = file('up.csv', 'id,name\n1,new\n5,five\n');
    // PostgreSQL and MariaDB refuse a text in an integer column, SQLite keeps it as text; all refuse a repeated key.
    const mixed = file('mixed.csv', 'id,name,qty\n10,a,1\n11,b,lots\n12,c,3\n10,d,4\n');
    const typed = { rejected: [['2', '11', 'b', 'lots'], ['4', '10', 'd', '4']], loaded: ['10|a|1', '12|c|3'] };
    const refusals = { pg: typed, my: typed,
      lite: { rejected: [['4', '10', 'd', '4']], loaded: ['10|a|1', '11|b|lots', '12|c|3'] } };
    const bad = file('bad.csv', 'id,qty\n20,1\n20,2\n');
    for (const [engine, { select, exec }] of Object.entries(engines)) {
      const empty = engine === 'my' ? 'NULL' : '';
      exec('DELETE FROM items; INSERT INTO items VALUES (1, \'old\', 1)');
      const upserted = await importRun(['-c', ids[engine], '-t', 'items', '-i', upsertFile, '--mode', 'upsert',
        '--key', 'id']);
      assert.equal(upserted.code, 0, `${engine}: ${upserted.stderr}`);
      assert.equal(upserted.stdout.match(summary)?.[1], '2', engine);
      assert.deepEqual(select('SELECT id, name, qty FROM items ORDER BY id'), ['1|new|1', `5|five|${empty}`], engine);

      const rejects = join(dataDir, `rejects-${engine}.csv`);
      const refused = await importRun(['-c', ids[engine], '-t', 'items', '-i', mixed, '--reject-file', rejects]);
      assert.equal(refused.code, 0, `${engine}: ${refused.stderr}`);
      const { rejected, loaded } = refusals[engine];
      assert.deepEqual(refused.stdout.match(summary)?.slice(1),
        [String(loaded.length), 'items', undefined, `; ${rejected.length} rejected → ${rejects}`], engine);
      const read = duckdb(rejects);
      assert.deepEqual(read.columns, ['row', 'error', 'id', 'name', 'qty'], engine);
      assert.deepEqual(read.rows.map(([row, , ...values]) => [row, ...values]), rejected, engine);
      assert.ok(read.rows.every(([, error]) => error !== ''), engine);
      assert.deepEqual(select('SELECT id, name, qty FROM items WHERE id >= 10 ORDER BY id'), loaded, engine);

      const aborted = await importRun(['-c', ids[engine], '-t', 'items', '-i', bad]);
      assert.equal(aborted.code, 1, engine);
      assert.match(aborted.stderr, /\n  Set “Bad rows” to “Skip and save to a reject file”/, engine);
      assert.equal(select('SELECT count(*) FROM items WHERE id >= 20')[0], '0', engine);
    }
  });

  // The SQL Server load of identity values (tests/tds_server/script_import.mjs) is the load that leaves a note.
  test('a load note on standard error before the summary; with --quiet in the log alone', async () => {
    saved.add(tdsConnection(`tds-${tag}`));
    const source = file('ident.csv', 'id,name\n5,x\n6,y\n');
    const note = 'note: Identity values are imported as given, so the rows went through INSERT with IDENTITY_INSERT '
      + 'instead of bulk load.';
    const loud = await importRun(['-c', `tds-${tag}`, '-t', 'dbo.ident', '-i', source]);
    assert.equal(loud.code, 0, loud.stderr);
    assert.equal(loud.stderr.split('\n').at(-2), note);
    assert.equal(loud.stdout.match(summary)?.[1], '2');

    const log = join(dataDir, 'quiet.log');
    const quiet = await importRun(['-c', `tds-${tag}`, '-t', 'dbo.ident', '-i', source, '--quiet', '--log', log]);
    assert.equal(quiet.code, 0, quiet.stderr);
    assert.equal(quiet.stderr, '');
    assert.match(quiet.stdout, summary);
    const logged = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => line.replace(/^\S+ \S+ /, ''));
    assert.deepEqual(logged, [`Connecting to Tds tds-${tag}…`, note, quiet.stdout.trimEnd()]);
  });

  test('--create keeps every digit past 2^53; a header with an empty cell; names one by case; an empty file',
    async () => {
      const big = file('big.csv', 'id,big,\n1,18446744073709551615,x\n2,9007199254740993,\n');
      for (const engine of Object.keys(engines)) {
        const run = await importRun(['-c', ids[engine], '-t', 'big_made', '-i', big, '--create']);
        assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
        assert.equal(run.stdout.match(summary)?.[1], '2', engine);
        const empty = engine === 'my' ? 'NULL' : '';
        assert.deepEqual(engines[engine].select('SELECT id, big, column3 FROM big_made ORDER BY id'),
          ['1|18446744073709551615|x', `2|9007199254740993|${empty}`], engine);
      }
      const byCase = file('case.csv', 'id,ID\n1,2\n');
      const clash = await importRun(['-c', ids.lite, '-t', 'by_case', '-i', byCase, '--create']);
      assert.equal(clash.code, 1);
      assert.equal(clash.stderr.split('\n').at(-2), 'pelmar: the file\'s columns "id" and "ID" differ only in letter '
        + 'case, which this database takes for one name: rename one of them in the file');
      assert.deepEqual(engines.lite.select("SELECT count(*) FROM sqlite_master WHERE name = 'by_case'"), ['0']);
      const nothing = await importRun(['-c', ids.pg, '-t', 'items', '-i', file('nothing.csv', '')]);
      assert.equal(nothing.code, 1);
      assert.equal(nothing.stderr.split('\n').at(-2), 'pelmar: nothing.csv is empty: it has no columns to import');
    });

  test('--create holds every digit read, or makes text and says so; a longer file\'s later rows are named', async () => {
    const source = file('digits.csv', 'id,n\n1,12345678901234567890.12345678901234567890\n2,0.000000000001\n3,1.5\n');
    const types = { pg: 'numeric(44,20)', my: 'decimal(44,20)', lite: 'TEXT' };
    for (const engine of Object.keys(engines)) {
      const run = await importRun(['-c', ids[engine], '-t', 'digits', '-i', source, '--create']);
      assert.equal(run.code, 0, `${engine}: ${run.stderr}`);
      assert.equal(engines[engine].types('digits')[1], types[engine], engine);
      const scaled = ['1|12345678901234567890.12345678901234567890', '2|0.00000000000100000000',
        '3|1.50000000000000000000'];
      assert.deepEqual(engines[engine].select('SELECT id, n FROM digits ORDER BY id'), engine === 'lite'
        ? ['1|12345678901234567890.12345678901234567890', '2|0.000000000001', '3|1.5'] : scaled, engine);
      const notes = run.stderr.split('\n').filter((line) => line.startsWith('note: '));
      assert.deepEqual(notes, engine === 'lite' ? ['note: column n holds numbers of 40 digits, 20 after the point, '
        + 'more than the target\'s exact numbers keep; it is created as TEXT so that no digit is lost'] : [], engine);
    }
    const long = file('long.csv', `id\n${Array.from({ length: 1001 }, (_, at) => at).join('\n')}\n`);
    const longRun = await importRun(['-c', ids.lite, '-t', 'long_made', '-i', long, '--create']);
    assert.equal(longRun.code, 0, longRun.stderr);
    assert.ok(longRun.stderr.includes('note: the new table\'s column types were judged from the first 1,000 rows of '
      + 'the file; a later value with more digits or another kind than they hold is rounded or refused by the table'),
    longRun.stderr);
  });

  test('a file read as windows-1252 names the line that made it so; read as utf-8 that byte is refused', async () => {
    const mixed = file('mixed.csv', Buffer.concat([Buffer.from('id,label\n1,\u00fcn\u00efc\u00f6d\u00e9 \u{1F600} \u4e2d\u6587\n'),
      Buffer.from('2,caf\xe9\n', 'latin1')]));
    const run = await importRun(['-c', ids.lite, '-t', 'mixed_made', '-i', mixed, '--create']);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(run.stderr.split('\n').filter((line) => line.startsWith('note: ')), ['note: The file is read as '
      + 'windows-1252 because line 3 holds a byte that isn\'t UTF-8 (0xE9); any UTF-8 text in it turns into other '
      + 'characters. Choose the encoding utf-8 to have that byte refused instead.']);
    const refused = await importRun(['-c', ids.lite, '-t', 'mixed_made', '-i', mixed, '--encoding', 'utf-8']);
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /record 3 isn't valid utf-8 text/);
  });

  test('SQLite keeps a JSON number\'s digits in a text column and names the NaN it can\'t hold', async () => {
    engines.lite.exec('CREATE TABLE digits_text (id INTEGER, t TEXT, d REAL)');
    const json = file('digits.ndjson', '{"id":1,"t":1.000000000000000000001,"d":0.5}\n{"id":2,"t":0.1,"d":2}\n');
    const run = await importRun(['-c', ids.lite, '-t', 'digits_text', '-i', json]);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(engines.lite.select('SELECT id, t, typeof(t) FROM digits_text ORDER BY id'),
      ['1|1.000000000000000000001|text', '2|0.1|text']);
    const nan = join(dataDir, 'nan.parquet');
    execFileSync('node', [writeParquet, nan, "SELECT * FROM (VALUES (3, 'x', 'NaN'::DOUBLE), (4, 'y', 1.5)) v(id, t, d)"]);
    const nanRun = await importRun(['-c', ids.lite, '-t', 'digits_text', '-i', nan]);
    assert.equal(nanRun.code, 0, nanRun.stderr);
    assert.ok(nanRun.stderr.includes('note: column d: SQLite has no NaN; stored as NULL'), nanRun.stderr);
    assert.deepEqual(engines.lite.select('SELECT id, quote(d) FROM digits_text WHERE id >= 3 ORDER BY id'),
      ['3|NULL', '4|1.5']);
  });

  // SQLite turns a number text into a double in a column of numeric type: the import names the column where the double
  // is another number (or a -0, which such a column keeps as 0), and only there.
  test('SQLite\'s numeric columns name the numbers they round', async () => {
    const cases = [
      { type: 'NUMERIC', value: '12345678901234567890123', stored: '1.2345678901234568e+22' },
      { type: 'DECIMAL(40,30)', value: '1234567890.123456789012345678901234567890', stored: '1234567890.1234567' },
      { type: 'INTEGER', value: '9223372036854775809', stored: '9223372036854775808' },
      { type: 'INTEGER', value: '9223372036854775808' },
      { type: 'REAL', value: '1.000000000000000000001', stored: '1' },
      { type: 'NUMERIC', value: '1.50000000000000000000' },
      { type: 'NUMERIC', value: '.5' },
      { type: 'NUMERIC', value: '0.30000000000000004' },
      { type: 'NUMERIC', value: '-0.0', zero: true },
      { type: 'REAL', value: '-0', zero: true },
      { type: '', value: '-0' },
      { type: 'NUMERIC', value: 'abc' },
      { type: 'INTEGER', value: '-9223372036854775808' },
      { type: 'TEXT', value: '1.000000000000000000001' },
      { type: '', value: '1.000000000000000000001' },
    ];
    engines.lite.exec(`CREATE TABLE rounded (id INTEGER, ${cases.map(({ type }, at) => `c${at} ${type}`).join(', ')})`);
    const csv = file('rounded.csv', `id,${cases.map((_, at) => `c${at}`).join(',')}\n1,`
      + `${cases.map(({ value }) => value).join(',')}\n`);
    const run = await importRun(['-c', ids.lite, '-t', 'rounded', '-i', csv]);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(run.stderr.split('\n').filter((line) => line.startsWith('note: ')), cases.flatMap(
      ({ value, stored, zero }, at) => {
        if (zero) {
          return [`note: column c${at}: SQLite stores a double's -0 as 0 in a column of a numeric type (a column `
            + 'without a type keeps it)'];
        }
        return stored ? [`note: column c${at}: its type keeps a number SQLite can't hold as a `
          + `64-bit integer as a double; ${value} became ${stored} (declare it TEXT to keep every digit)`] : [];
      }));
  });

  test('a --csv-excel file loads back with --csv-excel as the texts it was written from', async () => {
    engines.pg.exec(`CREATE TABLE guarded (id int PRIMARY KEY, t text);
      INSERT INTO guarded VALUES (1, '=1+1'), (2, '-5'), (3, '''=quoted'), (4, '@home'), (5, 'it''s'), (6, '+49 30')`);
    const out = join(dataDir, 'guarded.csv');
    const exported = await runPelmar(['export', '-c', ids.pg, '-t', 'guarded', '-o', out, '--csv-excel'], { dataDir });
    assert.equal(exported.code, 0, exported.stderr);
    assert.ok(readFileSync(out, 'utf8').includes("'=1+1"));
    engines.pg.exec('CREATE TABLE guarded_back (LIKE guarded)');
    const run = await importRun(['-c', ids.pg, '-t', 'guarded_back', '-i', out, '--csv-excel']);
    assert.equal(run.code, 0, run.stderr);
    const read = "SELECT id, t FROM $ ORDER BY id";
    assert.deepEqual(engines.pg.select(read.replace('$', 'guarded_back')), engines.pg.select(read.replace('$', 'guarded')));
  });

  test('a reader\'s refusal names the file, met in the sample or in the load; --create leaves no table', async () => {
    const rows = Array.from({ length: 3000 }, (_, at) => `${5000 + at},n`).join('\n');
    const cases = [
      ['quote.csv', 'id,name\n1,"open\n', '--create', 'the file ends inside a quoted field (record 2)'],
      ['late.csv', `id,name\n${rows}\n9999,"open\n`, '--create', 'the file ends inside a quoted field (record 3002)'],
      ['late.csv', `id,name\n${rows}\n9999,"open\n`, null, 'the file ends inside a quoted field (record 3002)'],
      ['junk.parquet', 'PAR1 not a parquet file at all', null, 'junk.parquet: '],
    ];
    for (const [name, text, create, words] of cases) {
      const args = ['-c', ids.lite, '-t', create ? `named_${name.replace('.', '_')}` : 'items', '-i', file(name, text)];
      const run = await importRun(create ? [...args, create] : args);
      assert.equal(run.code, 1, run.stderr);
      const said = run.stderr.split('\n').find((line) => line.startsWith('pelmar: ')) ?? run.stderr;
      assert.ok(said.startsWith(`pelmar: ${name}: `) && said.includes(words), said);
    }
    // The load's transaction made the table, and took it back with the rows.
    assert.deepEqual(engines.lite.select("SELECT count(*) FROM sqlite_master WHERE name LIKE 'named_%'"), ['0']);
  });

  // As a killed run on an engine whose CREATE commits at once leaves it: the table, and a note of a process now gone.
  test('a killed import\'s empty table goes when a connection to it next opens, whatever the command', async () => {
    engines.lite.exec('CREATE TABLE killed_left (id int)');
    engines.lite.exec('CREATE TABLE killed_filled (id int); INSERT INTO killed_filled VALUES (1)');
    const gone = spawnSync('true').pid;
    const notes = join(dataDir, 'imports', 'created');
    mkdirSync(notes, { recursive: true });
    for (const name of ['killed_left', 'killed_filled']) {
      writeFileSync(join(notes, `${gone}-${name}.json`), JSON.stringify({ pid: gone, connectionId: ids.lite, name }));
    }
    const run = await runPelmar(['export', '-c', ids.lite, '--sql', 'SELECT 1 AS one', '-o', join(dataDir, 'one.csv')],
      { dataDir });
    assert.equal(run.code, 0, run.stderr);
    assert.match(run.stderr, /dropped the empty table killed_left that an interrupted import had created/);
    assert.match(run.stderr, /the table killed_filled an interrupted import created holds rows now; left as it is/);
    assert.deepEqual(engines.lite.select(
      "SELECT name FROM sqlite_master WHERE name LIKE 'killed_%' ORDER BY name"), ['killed_filled']);
  });

  // The reader knows of a key first seen past its sample only at the end of the file, after the target's load.
  test('a key first seen after the reader\'s sample is a note of the import', async () => {
    const lines = Array.from({ length: 2000 }, (_, at) => JSON.stringify(
      at === 1499 ? { id: 1000 + at, name: 'n', late: 'x' } : { id: 1000 + at, name: 'n' }));
    const source = file('late.ndjson', `${lines.join('\n')}\n`);
    const run = await importRun(['-c', ids.pg, '-t', 'items', '-i', source]);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.stdout.match(summary)?.[1], '2,000');
    assert.equal(run.stderr.split('\n').at(-2), 'note: Keys that first appear after the first 1000 rows were '
      + 'skipped: late');
    assert.equal(engines.pg.select('SELECT count(*) FROM items WHERE id >= 1000')[0], '2000');
  });

  test('production without --yes-production gives 3, read-only gives 1, a path that is no file gives 1', async () => {
    const source = file('p.csv', 'id\n100\n');
    const production = await importRun(['-c', 'prod', '-t', 'items', '-i', source]);
    assert.equal(production.code, 3);
    assert.equal(production.stderr.split('\n').at(-2),
      'pelmar: This is a PRODUCTION connection (Prod): add --yes-production to import into it. Nothing was written.');
    const readOnly = await importRun(['-c', 'locked', '-t', 'items', '-i', source, '--yes-production']);
    assert.equal(readOnly.code, 1);
    assert.equal(readOnly.stderr.split('\n').at(-2), 'pelmar: This connection is read-only — writes are blocked. '
      + 'Turn off “Read-only” in the connection settings to allow changes.');
    const confirmed = await importRun(['-c', 'prod', '-t', 'items', '-i', source, '--yes-production']);
    assert.equal(confirmed.code, 0, confirmed.stderr);
    const folder = await importRun(['-c', ids.pg, '-t', 'items', '-i', dataDir]);
    assert.equal(folder.code, 1);
    assert.equal(folder.stderr, `pelmar: ${dataDir} isn't a file\n`);
    const format = await importRun(['-c', ids.pg, '-t', 'items', '-i', source, '-f', 'xml']);
    assert.equal(format.code, 1);
    assert.equal(format.stderr, 'pelmar: unknown import format "xml" (csv, tsv, json, ndjson, xlsx, parquet)\n');
    const text = readdirSync(join(dataDir, 'audit')).map((name) => readFileSync(join(dataDir, 'audit', name), 'utf8'))
      .join('');
    assert.match(text, /"actor":"cli"[^\n]*"action":"cli_import"/);
  });

  test('a table named with its database or schema goes where it says or is refused before anything is written',
    async () => {
      const other = `${database}_other`;
      mariadb(null, `DROP DATABASE IF EXISTS ${other}; CREATE DATABASE ${other}`);
      mariadb(other, 'CREATE TABLE t4 (id int, name text)');
      psql(database, 'CREATE SCHEMA IF NOT EXISTS side; CREATE TABLE side.t4 (id int, name text)');
      const source = file('named.csv', 'id,name\n1,one\n2,two\n');
      const tablesNamed = (name) => rows(mariadb(null, `SELECT table_schema FROM information_schema.tables
        WHERE table_name = '${name}' AND table_schema IN ('${database}', '${other}')`));
      try {
        const cases = [
          { args: ['-c', ids.my, '-t', `${other}.t4`], refusal: /imports into the tables of its own database/ },
          { args: ['-c', ids.my, '-t', `${other}.t3`, '--create'], refusal: /imports into the tables of its own database/ },
          { args: ['-c', ids.pg, '-t', 'side.t5', '--create'], refusal: /--create makes the new table where the connection/ },
          { args: ['-c', ids.my, '-t', `${database}.t4own`, '--create'], rows: () => engines.my.select('SELECT id FROM t4own') },
          { args: ['-c', ids.pg, '-t', 'side.t4'], rows: () => engines.pg.select('SELECT id FROM side.t4') },
        ];
        for (const { args, refusal, rows: read } of cases) {
          const run = await importRun([...args, '-i', source]);
          if (refusal) {
            assert.equal(run.code, 1, args.join(' '));
            assert.match(run.stderr, refusal, args.join(' '));
            assert.match(run.stderr, /Nothing was written\.\n$/, args.join(' '));
          } else {
            assert.equal(run.code, 0, `${args.join(' ')}: ${run.stderr}`);
            assert.deepEqual(read(), ['1', '2'], args.join(' '));
          }
        }
        assert.deepEqual(rows(mariadb(other, 'SELECT count(*) FROM t4')), ['0']);
        assert.deepEqual(tablesNamed('t3'), []);
        assert.deepEqual(rows(psql(database, "SELECT count(*) FROM pg_class WHERE relname = 't5'")), ['0']);
      } finally {
        mariadb(null, `DROP DATABASE IF EXISTS ${other}`);
      }
    });

  test('a Redis connection is refused after the connect, before anything is read or written', async () => {
    const id = `redis-${tag}`;
    saved.add(redisConnection(id));
    const auditRecords = () => (existsSync(join(dataDir, 'audit')) ? readdirSync(join(dataDir, 'audit')) : [])
      .map((name) => readFileSync(join(dataDir, 'audit', name), 'utf8')).join('').split('\n')
      .filter((line) => line.includes('"action":"cli_import"')).length;
    const before = auditRecords();
    const run = await importRun(['-c', id, '-t', 'items', '-i', file('r.csv', 'id\n1\n')]);
    assert.equal(run.code, 1);
    assert.equal(run.stdout, '');
    assert.equal(run.stderr, `Connecting to Redis ${id}…\npelmar: Redis ${id} is a Redis connection: export and import `
      + 'work on SQL databases\n');
    assert.equal(auditRecords(), before);
  });
});

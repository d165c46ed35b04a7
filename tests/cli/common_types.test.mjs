// One table of the common types per engine (numerics of 40 digits and 30 decimals, doubles at their extremes, -0 and
// NaN, the unsigned 64-bit maximum, bits, blobs, 4-byte text, timestamps with an offset, SQLite values without a
// type) exported by `pelmar export` to every format and loaded by `pelmar import` into each engine's own empty table
// of those columns (a script is replayed by the target's client): each column arrives equal, or the notes the user
// is shown name it and its change. DuckDB and exceljs read each file to the source's values.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  SavedConnections, mariadb, mustHaveServices, myConnection, pgConnection, psql, sqlite, sqliteConnection,
} from '../mcp/services_fixture.mjs';
import { runPelmar } from './cli_process.mjs';

const servicesUp = Boolean(process.env.PELMAR_PG_PORT && process.env.PELMAR_MY_PORT);
if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const skip = servicesUp ? false : 'the test servers are not up';
const database = `pelmar_clict${process.pid}`;
const env = process.env;
const readback = (name) => new URL(`../readback/${name}`, import.meta.url).pathname;
const duckdb = (file, format) => JSON.parse(execFileSync('node', [readback('read_rows.mjs'), file, format],
  { encoding: 'utf8' }));
const exceljs = (file) => JSON.parse(execFileSync('node', [readback('read_xlsx.mjs'), file], { encoding: 'utf8' }));

const columns = ['id', 'num', 'dbl', 'txt', 'ts', 'bin', 'umax', 'bits', 'loose'];

// Each engine's table of the columns, and the text each cell reads as: texts and bytes in hex, so no client's
// escaping is in the way; timestamps in UTC; SQLite's REAL with 17 digits.
const engines = {
  pg: {
    create: (table) => `CREATE TABLE ${table} (id int PRIMARY KEY, num numeric(40,30), dbl double precision,
      txt text, ts timestamptz, bin bytea, umax numeric(20,0), bits integer, loose text)`,
    read: (table) => psql(database, `SELECT concat_ws('|', id, coalesce(num::text, 'NULL'),
      coalesce(dbl::text, 'NULL'), coalesce(encode(convert_to(txt, 'UTF8'), 'hex'), 'NULL'),
      coalesce(to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), 'NULL'),
      coalesce(encode(bin, 'hex'), 'NULL'), coalesce(umax::text, 'NULL'), coalesce(bits::text, 'NULL'),
      coalesce(encode(convert_to(loose, 'UTF8'), 'hex'), 'NULL')) FROM ${table} ORDER BY id`),
    run: (sql) => psql(database, sql),
    replay: (file) => execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', env.PELMAR_PG_HOST, '-p',
      env.PELMAR_PG_PORT, '-U', env.PELMAR_PG_USER, '-d', database, '-f', file],
    { env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD } }),
    dialect: 'postgres',
  },
  my: {
    create: (table) => `CREATE TABLE ${table} (id int PRIMARY KEY, num decimal(40,30), dbl double, txt text,
      ts timestamp(6) NULL, bin longblob, umax bigint unsigned, bits bit(10), loose text)`,
    read: (table) => mariadb(database, `SET time_zone = '+00:00'; SELECT concat_ws('|', id,
      coalesce(CAST(num AS CHAR), 'NULL'), coalesce(CAST(dbl AS CHAR), 'NULL'), coalesce(hex(txt), 'NULL'),
      coalesce(DATE_FORMAT(ts, '%Y-%m-%d %H:%i:%s.%f'), 'NULL'), coalesce(hex(bin), 'NULL'),
      coalesce(CAST(umax AS CHAR), 'NULL'), coalesce(CAST(bits + 0 AS CHAR), 'NULL'), coalesce(hex(loose), 'NULL'))
      FROM ${table} ORDER BY id`),
    run: (sql) => mariadb(database, sql),
    replay: (file) => execFileSync('mariadb', ['--default-character-set=utf8mb4', '-h', env.PELMAR_MY_HOST, '-P',
      env.PELMAR_MY_PORT, '-u', env.PELMAR_MY_USER, database],
    { input: readFileSync(file), env: { ...env, MYSQL_PWD: env.PELMAR_MY_PASSWORD } }),
    dialect: 'mysql',
  },
  lite: {
    create: (table) => `CREATE TABLE ${table} (id INTEGER PRIMARY KEY, num NUMERIC, dbl REAL, txt TEXT, ts TEXT,
      bin BLOB, umax INTEGER, bits INTEGER, loose)`,
    // A value without a type is read with its storage class.
    read: (table) => {
      const text = (column, value = column) => `CASE WHEN ${column} IS NULL THEN 'NULL' ELSE ${value} END`;
      const cell = (column) => text(column, `CASE typeof(${column}) WHEN 'real' THEN quote(${column}) WHEN 'text'
        THEN hex(${column}) ELSE CAST(${column} AS TEXT) END`);
      return sqlite(engines.lite.file, `SELECT id || '|' || ${cell('num')} || '|' || ${cell('dbl')} || '|' ||
        ${text('txt', 'hex(txt)')} || '|' || ${text('ts')} || '|' || ${text('bin', 'hex(bin)')} || '|' ||
        ${cell('umax')} || '|' || ${cell('bits')} || '|' || ${text('loose', "typeof(loose) || ':' || hex(loose)")}
        FROM ${table} ORDER BY id`);
    },
    run: (sql) => sqlite(engines.lite.file, sql),
    replay: (file) => execFileSync('sqlite3', ['-bail', engines.lite.file], { input: readFileSync(file) }),
    dialect: 'sqlite',
  },
};

// One meaning per cell, whichever engine or file spelled it.
// A number in exponent form is a double's: its shortest digits, written out.
const number = (text) => (/e/i.test(text) && !Number.isNaN(Number(text)) ? decimal(String(Number(text)))
  : decimal(text));
const decimal = (text) => {
  const parts = /^([+-]?)(\d*)(?:\.(\d*))?(?:e([+-]?\d+))?$/i.exec(text);
  if (!parts) return text;
  const [, sign, whole, fraction = '', exponent = '0'] = parts;
  // The digits written out in full, the point moved by the exponent.
  const digits = whole + fraction;
  const point = whole.length + Number(exponent);
  const padded = point <= 0 ? '0'.repeat(1 - point) + digits : digits.padEnd(point, '0');
  const at = Math.max(point, 1);
  const integer = padded.slice(0, at).replace(/^0+(?=\d)/, '');
  const rest = padded.slice(at).replace(/0+$/, '');
  const plain = rest ? `${integer}.${rest}` : integer;
  return sign === '-' && /[1-9]/.test(plain) ? `-${plain}` : plain;
};
const double = (text) => {
  if (/^nan$/i.test(text)) return 'NaN';
  const value = Number(text.replace(/^([+-]?)inf(inity)?$/i, '$1Infinity'));
  if (Number.isNaN(value)) return text;
  return Object.is(value, -0) ? '-0' : String(value);
};
const utc = (text) => {
  const parts = /^(\d{4}-\d\d-\d\d)[ T](\d\d:\d\d:\d\d)(?:\.(\d+))?\s*(Z|[+-]\d\d(?::?\d\d)?)?$/.exec(text);
  if (!parts) return text;
  const [, day, time, fraction = '', zone = 'Z'] = parts;
  const offset = zone === 'Z' ? '+00:00' : zone.length === 3 ? `${zone}:00` : zone.replace(/^(.\d\d)(\d\d)$/, '$1:$2');
  const at = new Date(`${day}T${time}${offset}`).toISOString().slice(0, 19).replace('T', ' ');
  return `${at}.${fraction.padEnd(6, '0')}`;
};
const hexText = (hex) => hex.toLowerCase();
const canonical = {
  num: number, dbl: double, txt: hexText, ts: utc, bin: hexText, umax: number, bits: number,
  // SQLite's reading carries the storage class; a text column's is text.
  loose: (text) => (text.includes(':') ? text.toLowerCase() : `text:${text.toLowerCase()}`),
};
const cells = (lines) => lines.split('\n').map((line) => line.split('|').map((text, index) => (text === 'NULL' ||
  index === 0 ? text : canonical[columns[index]](text))));

// The columns whose values differ, each with the first row where they do; a row the target refused, by its id.
const changedColumns = (before, after) => {
  const changed = {};
  const kept = new Map(after.map((row) => [row[0], row]));
  for (const row of before) {
    const arrived = kept.get(row[0]);
    if (!arrived) {
      changed[`row ${row[0]}`] = 'refused';
      continue;
    }
    row.forEach((value, c) => {
      if (value !== arrived[c] && !changed[columns[c]]) {
        changed[columns[c]] = `id ${row[0]}: ${value} → ${arrived[c]}`;
      }
    });
  }
  return changed;
};

const formats = ['csv', 'tsv', 'json', 'ndjson', 'parquet', 'xlsx', 'sql'];

// What changes on the way, by source, format and target ('*' any), with the note that names it ('row N' a row the
// target refused, 'script' a script its client stopped). A change not listed here fails the test, and so does a
// listed one the notes don't name.
const textFormats = ['csv', 'tsv', 'json', 'ndjson', 'parquet', 'xlsx'];
const told = [
  // MariaDB has no NaN.
  ...textFormats.map((format) => ({ when: ['pg', format, 'my'], column: 'row 4',
    note: /Incorrect double value: 'NaN' for column `[^`]+`\.`[^`]+`\.`dbl`/ })),
  { when: ['pg', 'sql', 'my'], column: 'script',
    note: /Incorrect double value: 'NaN' for column `[^`]+`\.`[^`]+`\.`dbl`/ },
  // A SQLite text is only a text to the script: MariaDB refuses the offset.
  { when: ['lite', 'sql', 'my'], column: 'script',
    note: /Incorrect datetime value: '2024-02-29 23:59:59\.123456\+02:00' for column .*`ts`/ },
  // SQLite's numeric columns round what a double doesn't hold.
  ...textFormats.flatMap((format) => ['pg', 'my'].flatMap((source) => [
    { when: [source, format, 'lite'], column: 'num', note: new RegExp("note: column num: its type keeps a number "
      + "SQLite can't hold as a 64-bit integer as a double; 1234567890\\.123456789012345678901234567890 became "
      + '1234567890\\.1234567 \\(declare it TEXT to keep every digit\\)') },
    { when: [source, format, 'lite'], column: 'umax',
      note: /note: column umax: .*; 18446744073709551615 became 18446744073709551616 \(declare it TEXT/ },
  ])),
  ...textFormats.map((format) => ({ when: ['lite', format, '*'], column: 'loose',
    note: /note: column loose: declared without a type, its blobs are written as base64 text/ })),
  // MariaDB's DOUBLE and SQLite's REAL have no -0; a script's stops at MariaDB's NaN first.
  ...formats.flatMap((format) => [
    { when: ['pg', format, 'lite'], column: 'dbl',
      note: /note: column dbl: SQLite stores a double's -0 as 0 in a column of a numeric type/ },
    ...(format === 'sql' ? [] : [{ when: ['pg', format, 'my'], column: 'dbl',
      note: /note: column dbl: MariaDB stores a double's -0 as 0/ }]),
  ]),
  // A bytea literal into a text column is its text.
  { when: ['lite', 'sql', 'pg'], column: 'loose',
    note: /note: column loose: declared without a type, its blobs are written as bytea literals: .* their \\x text/,
  },
  // The script doesn't know the column it goes to: it says what a numeric one makes of the number.
  ...['pg', 'my'].flatMap((source) => [
    { when: [source, 'sql', 'lite'], column: 'num', note: new RegExp("note: column num: SQLite's numeric columns keep "
      + "a number it can't hold as a 64-bit integer as a double; 1234567890\\.123456789012345678901234567890 becomes "
      + '1234567890\\.1234567 in one \\(a TEXT column keeps every digit\\)') },
    { when: [source, 'sql', 'lite'], column: 'umax',
      note: /note: column umax: SQLite's numeric columns .*; 18446744073709551615 becomes 18446744073709551616 in one/,
    },
  ]),
];

// Changes made with no word, found by this test and not mended yet: each is the case and what came back.
const silent = [];

// What the readers see otherwise than the source holds, by source and format.
const readDifferently = [];

const matching = (list, key) => list.filter(({ when }) => when.every((part, i) => part === '*' || part === key[i]));

describe('every common type through every format into every engine', { skip }, () => {
  let dataDir;
  before(() => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-cli-ct-'));
    engines.lite.file = join(dataDir, 'lite.db');
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, `${engines.pg.create('kinds')};
      INSERT INTO kinds VALUES
        (1, 1234567890.123456789012345678901234567890, 1.7976931348623157e308, 'Ζωή 🐢 日本',
         '2024-02-29 23:59:59.123456+02', '\\x00ff0a', 18446744073709551615, 663, 'text'),
        (2, -0.000000000000000000000000000001, 5e-324, '', '2024-01-01 00:30:00-01:30', '\\x', 0, 0, '42'),
        (3, 9999999999.999999999999999999999999999999, '-0', '🎉', NULL, NULL, NULL, NULL, NULL),
        (4, NULL, 'NaN', NULL, NULL, NULL, NULL, NULL, NULL),
        (5, NULL, 0.30000000000000004, NULL, NULL, NULL, NULL, NULL, NULL),
        (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database} CHARACTER SET utf8mb4`);
    mariadb(database, `SET time_zone = '+00:00'; ${engines.my.create('kinds')};
      INSERT INTO kinds VALUES
        (1, 1234567890.123456789012345678901234567890, 1.7976931348623157e308,
         CONVERT(X'CE96CF89CEAE20F09F90A220E697A5E69CAC' USING utf8mb4), '2024-02-29 21:59:59.123456', X'00ff0a',
         18446744073709551615, 663, 'text'),
        (2, -0.000000000000000000000000000001, 5e-324, '', '2024-01-01 02:00:00', X'', 0, 0, '42'),
        (3, 9999999999.999999999999999999999999999999, -0e0, CONVERT(X'F09F8E89' USING utf8mb4), NULL, NULL, NULL,
         NULL, NULL),
        (5, NULL, 0.30000000000000004, NULL, NULL, NULL, NULL, NULL, NULL),
        (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)`);
    sqlite(engines.lite.file, `${engines.lite.create('kinds')};
      INSERT INTO kinds VALUES
        (1, '1234567890.123456789012345678901234567890', 1.7976931348623157e308, 'Ζωή 🐢 日本',
         '2024-02-29 23:59:59.123456+02:00', X'00ff0a', 9223372036854775807, 663, X'01'),
        (2, '-0.000000000000000000000000000001', 4.9406564584124654e-324, '', '2024-01-01 00:30:00-01:30', X'', 0, 0,
         42),
        (3, '-1234567890.123456789012345678901234567891', -0.0, '🎉', NULL, NULL, NULL, NULL, 1.5),
        (5, NULL, 0.30000000000000004, NULL, NULL, NULL, NULL, NULL, 'text'),
        (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)`);
    const saved = new SavedConnections(dataDir);
    saved.add(pgConnection('pg', database));
    saved.add(myConnection('my', database));
    saved.add(sqliteConnection('lite', engines.lite.file));
  });
  after(() => {
    rmSync(dataDir, { recursive: true, force: true });
    psql('postgres', `DROP DATABASE IF EXISTS ${database}`);
    mariadb(null, `DROP DATABASE IF EXISTS ${database}`);
  });

  const exportTo = async (source, format, args = []) => {
    const file = join(dataDir, `${source}-${args.length ? args[1] : 'kinds'}.${format}`);
    const exported = await runPelmar(['export', '-c', source, '-t', 'kinds', '-o', file, ...args], { dataDir });
    assert.equal(exported.code, 0, exported.stderr);
    return { file, notes: exported.stderr };
  };

  // What the target holds against the source: the changes seen must be the changes listed, each named in the notes.
  const compare = (source, format, target, changed, notes, problems) => {
    const key = [source, format, target];
    const where = key.join(' → ');
    const known = Object.fromEntries(matching(silent, key).map(({ column, came }) => [column, came]));
    const named = Object.fromEntries(matching(told, key).map(({ column, note }) => [column, note]));
    for (const [column, change] of Object.entries(changed)) {
      if (known[column]) {
        if (change !== known[column]) {
          problems.push(`${where}: column ${column} came back ${change}, not ${known[column]}`);
        }
      } else if (!named[column]) {
        problems.push(`${where}: column ${column} changed (${change}) and no note names it`);
      } else if (!named[column].test(notes)) {
        problems.push(`${where}: column ${column} changed (${change}), the notes don't say ${named[column]}`);
      }
    }
    for (const column of [...Object.keys(named), ...Object.keys(known)]) {
      if (!changed[column]) problems.push(`${where}: column ${column} was expected to change and came back equal`);
    }
  };

  for (const source of Object.keys(engines)) {
    for (const format of formats) {
      test(`${source} through ${format} into every engine`, async () => {
        const shared = format === 'sql' ? null : await exportTo(source, format);
        const problems = [];
        for (const target of Object.keys(engines)) {
          const table = `k_${source}_${format}`;
          engines[target].run(engines[target].create(table));
          let notes;
          if (shared) {
            // Refused rows are set aside, so the rest still shows what became of each value.
            const rejects = join(dataDir, `${table}-${target}.rejects.csv`);
            const imported = await runPelmar(['import', '-c', target, '-t', table, '-i', shared.file, '--reject-file',
              rejects], { dataDir });
            assert.equal(imported.code, 0, `${source} → ${format} → ${target}: ${imported.stderr}`);
            notes = shared.notes + imported.stderr + (existsSync(rejects) ? readFileSync(rejects, 'utf8') : '');
          } else {
            const script = await exportTo(source, format, ['--sql-table', table, '--sql-dialect',
              engines[target].dialect]);
            notes = script.notes;
            try {
              engines[target].replay(script.file);
            } catch (error) {
              compare(source, format, target, { script: 'stopped' }, notes + error.stderr, problems);
              continue;
            }
          }
          compare(source, format, target, changedColumns(cells(engines[source].read('kinds')),
            cells(engines[target].read(table))), notes, problems);
        }
        if (shared) readBack(source, format, shared.file, problems);
        assert.equal(problems.join('\n'), '');
      });
    }
  }

  // The file as DuckDB (exceljs for a workbook) reads it: the numbers and texts of the source.
  const readBack = (source, format, file, problems) => {
    const want = cells(engines[source].read('kinds')).map((row) => [row[1], row[2], row[3], row[6]]);
    let rows;
    if (format === 'xlsx') {
      const [sheet] = exceljs(file).sheets;
      const text = (value) => (Object.is(value, -0) ? '-0' : String(value));
      rows = sheet.rows.slice(1).map((row) => [1, 2, 3, 6].map((i) => (row[i] ? text(row[i][1]) : null)));
    } else {
      const read = duckdb(file, format);
      // A JSON column of numbers and texts is read as JSON: its texts come quoted.
      const unquoted = (text) => (/^".*"$/.test(text ?? '') ? JSON.parse(text) : text);
      rows = read.rows.map((row) => [1, 2, 3, 6].map((i) => (format.includes('json') ? unquoted(row[i]) : row[i])));
    }
    const got = rows.map((row) => row.map((text, i) => {
      if (text === null || (text === '' && i !== 2)) return 'NULL';
      return [number, double, (t) => Buffer.from(t).toString('hex'), number][i](text);
    }));
    const reader = format === 'xlsx' ? 'exceljs' : 'DuckDB';
    const seen = [];
    got.forEach((row, r) => row.forEach((value, c) => {
      const column = ['num', 'dbl', 'txt', 'umax'][c];
      if (value !== want[r][c]) seen.push(`row ${r + 1} column ${column}: ${value}, not ${want[r][c]}`);
    }));
    const known = matching(readDifferently, [source, format]).map(({ problem }) => problem);
    if (seen.join('\n') !== known.join('\n')) {
      problems.push(`${source} ${format} as ${reader} reads it: ${seen.join('; ')}`);
    }
  };
});

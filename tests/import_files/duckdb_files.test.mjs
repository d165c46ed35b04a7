// DuckDB writes CSV, JSON and NDJSON files; Pelmar's readers (through the
// read_rows_test_tool) must give the rows that DuckDB reads back from them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

const tool = process.env.PELMAR_READ_ROWS_TOOL;

function pelmarRows(path, options) {
  const args = [path];
  if (options) args.push(JSON.stringify(options));
  return JSON.parse(execFileSync(tool, args, { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

// One comparable text per value: numbers and big integers alike, nested
// values with their keys sorted.
function canonical(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'object') {
    if (Array.isArray(value)) return `[${value.map((item) => JSON.stringify(canonical(item))).join(',')}]`;
    const keys = Object.keys(value).sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${JSON.stringify(canonical(value[key]))}`).join(',')}}`;
  }
  return String(value);
}

function pelmarCanonical(cell, duckValue) {
  if (typeof cell === 'string' && duckValue !== null && typeof duckValue === 'object') {
    return canonical(JSON.parse(cell));
  }
  return canonical(cell);
}

async function withDuck(body) {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-import-'));
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  try {
    await body(connection, folder);
  } finally {
    connection.closeSync();
    rmSync(folder, { recursive: true, force: true });
  }
}

async function duckRead(connection, sql) {
  const reader = await connection.runAndReadAll(sql);
  return { columns: reader.columnNames(), rows: reader.getRowsJson() };
}

function assertSameRows(pelmar, duck) {
  assert.equal(pelmar.error, undefined, pelmar.error);
  assert.deepEqual(pelmar.columns, duck.columns);
  assert.equal(pelmar.rows.length, duck.rows.length);
  duck.rows.forEach((row, index) => {
    const mine = pelmar.rows[index].map((cell, column) => pelmarCanonical(cell, row[column]));
    assert.deepEqual(mine, row.map(canonical), `row ${index + 1}`);
  });
}

const TABLE = `CREATE TABLE t AS SELECT * FROM (VALUES
  (1, 'plain', 'a', 2.5, true),
  (2, 'say "hi", then go', '', -0.125, false),
  (3, 'line1' || chr(10) || 'line2' || chr(13) || chr(10) || 'line3', NULL, NULL, NULL),
  (4, 'ünïcødé ✓ 日本 😀', 'x;y|z', 1e300, true),
  (5, '', 'NULL', 0.0, NULL),
  (9223372036854775807, ' padded ', '"', -1.5e-7, false)
) v(id, txt, other, num, flag)`;

test('CSV files written by DuckDB, plain and gzip, with several delimiters', async () => {
  await withDuck(async (connection, folder) => {
    await connection.run(TABLE);
    for (const [name, copy, options] of [
      ['comma.csv', "(HEADER, DELIMITER ',')", undefined],
      ['semicolon.csv', "(HEADER, DELIMITER ';')", { delimiter: ';' }],
      ['tab.tsv', "(HEADER, DELIMITER '\t')", { delimiter: 'tab' }],
      ['packed.csv.gz', "(HEADER, COMPRESSION gzip)", undefined],
    ]) {
      const path = join(folder, name);
      await connection.run(`COPY t TO '${path}' ${copy}`);
      const delimiter = options?.delimiter === 'tab' ? '\t' : (options?.delimiter ?? ',');
      const duck = await duckRead(
        connection,
        `SELECT * FROM read_csv('${path}', all_varchar = true, header = true, allow_quoted_nulls = false, delim = '${delimiter}')`,
      );
      assertSameRows(pelmarRows(path, options), duck);
    }
  });
});

test('JSON arrays and NDJSON written by DuckDB, nested values included', async () => {
  await withDuck(async (connection, folder) => {
    await connection.run(TABLE);
    await connection.run(
      `CREATE TABLE n AS SELECT id, txt, {'k': id % 1000, 'list': [1, 2, id % 1000]} AS nest, [txt, other] AS pair FROM t`,
    );
    for (const [name, copy] of [
      ['rows.json', '(FORMAT json, ARRAY true)'],
      ['rows.ndjson', '(FORMAT json)'],
      ['rows.ndjson.gz', '(FORMAT json, COMPRESSION gzip)'],
    ]) {
      for (const table of ['t', 'n']) {
        const path = join(folder, `${table}-${name}`);
        await connection.run(`COPY ${table} TO '${path}' ${copy}`);
        const duck = await duckRead(
          connection,
          `SELECT * FROM read_json('${path}', format = '${copy.includes('ARRAY') ? 'array' : 'newline_delimited'}')`,
        );
        assertSameRows(pelmarRows(path), duck);
      }
    }
  });
});

// Every type family DuckDB writes to Parquet, with nulls, several row groups
// and values that need a fixed-length, a dictionary or a delta encoding.
const PARQUET_TABLE = `CREATE TABLE p AS SELECT range AS id,
  CASE WHEN range % 7 = 0 THEN NULL ELSE 'text ' || range || ' ✓' END AS txt,
  range * 1.5 AS dbl, (range % 2 = 0) AS flag, (range::DOUBLE / 3)::FLOAT AS flt,
  DATE '2024-01-01' + range::INT AS day, DATE '0044-03-15' - range::INT * 400 AS old_day,
  TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (range) SECOND + INTERVAL (range * 1000) MICROSECOND AS ts,
  TIMESTAMPTZ '2024-01-01 00:00:00+00' + INTERVAL (range) MINUTE AS tstz,
  TIME '01:02:03' + INTERVAL (range) MILLISECOND AS tm,
  (range / 100.0)::DECIMAL(12,2) AS dec, (range / -7.0)::DECIMAL(30,10) AS bigdec, (range % 100)::DECIMAL(4,1) AS small_dec,
  (range % 100)::TINYINT AS tiny, (range * -3)::SMALLINT AS small, range::UINTEGER AS u32,
  18446744073709551615::UBIGINT - range::UBIGINT AS ubig,
  CASE WHEN range % 3 = 0 THEN NULL ELSE ('\\x0' || (range % 10) || 'AB')::BLOB END AS bin,
  uuid() AS uid, (range % 5)::VARCHAR AS repeated_text
  FROM range(5000)`;

const PARQUET_SELECT = `SELECT id::VARCHAR AS id, txt, dbl, flag, flt::DOUBLE AS flt, day::VARCHAR AS day,
  old_day::VARCHAR AS old_day, ts::VARCHAR AS ts, tstz::VARCHAR AS tstz, tm::VARCHAR AS tm, dec::VARCHAR AS dec,
  bigdec::VARCHAR AS bigdec, small_dec::VARCHAR AS small_dec, tiny::VARCHAR AS tiny, small::VARCHAR AS small,
  u32::VARCHAR AS u32, ubig::VARCHAR AS ubig, '\\x' || lower(hex(bin)) AS bin, uid::VARCHAR AS uid,
  repeated_text`;

test('Parquet files written by DuckDB: every codec, both page versions, each type family', async () => {
  await withDuck(async (connection, folder) => {
    await connection.run(PARQUET_TABLE);
    for (const [codec, version] of [
      ['uncompressed', 'V1'],
      ['snappy', 'V1'],
      ['gzip', 'V2'],
      ['zstd', 'V2'],
      ['brotli', 'V1'],
      ['lz4', 'V2'],
    ]) {
      const path = join(folder, `p-${codec}-${version}.parquet`);
      await connection.run(
        `COPY p TO '${path}' (FORMAT parquet, COMPRESSION ${codec}, PARQUET_VERSION ${version}, ROW_GROUP_SIZE 1000)`,
      );
      const duck = await duckRead(connection, `${PARQUET_SELECT} FROM read_parquet('${path}')`);
      assertSameRows(pelmarRows(path), duck);
    }
  });
});

test('Parquet nested columns arrive as the text DuckDB gives them, nulls and empty lists included', async () => {
  await withDuck(async (connection, folder) => {
    await connection.run(`CREATE TABLE n AS SELECT range AS id,
      CASE WHEN range % 5 = 0 THEN NULL WHEN range % 5 = 1 THEN [] ELSE [range, NULL, range * 2] END AS ints,
      CASE WHEN range % 4 = 0 THEN NULL
        ELSE {'a': range, 'b': CASE WHEN range % 3 = 0 THEN NULL ELSE 'x, y' || range END, 'c': [1.5, 2.5]} END AS obj,
      CASE WHEN range % 6 = 0 THEN NULL ELSE MAP {'k' || range: range, 'z': NULL} END AS m,
      [[range, range + 1], [], NULL, [NULL]] AS lol,
      [{'p': 'it''s', 'q': DATE '2024-01-01' + range::INT}, NULL] AS los,
      ['', 'null', ' lead', 'plain', 'a:b'] AS strs,
      {'inner': {'deep': [range]}} AS deep
      FROM range(3000)`);
    for (const version of ['V1', 'V2']) {
      const path = join(folder, `nested-${version}.parquet`);
      await connection.run(`COPY n TO '${path}' (FORMAT parquet, PARQUET_VERSION ${version}, ROW_GROUP_SIZE 1000)`);
      const duck = await duckRead(
        connection,
        `SELECT id::VARCHAR AS id, ints::VARCHAR AS ints, obj::VARCHAR AS obj, m::VARCHAR AS m, lol::VARCHAR AS lol,
           los::VARCHAR AS los, strs::VARCHAR AS strs, deep::VARCHAR AS deep FROM read_parquet('${path}')`,
      );
      assertSameRows(pelmarRows(path), duck);
    }
  });
});

test('Parquet edge files: no rows, awkward column names', async () => {
  await withDuck(async (connection, folder) => {
    const empty = join(folder, 'empty.parquet');
    await connection.run(`COPY (SELECT 1 AS a, 'x' AS b WHERE false) TO '${empty}' (FORMAT parquet)`);
    assert.deepEqual(pelmarRows(empty), { columns: ['a', 'b'], rows: [] });

    const names = join(folder, 'names.parquet');
    await connection.run(`COPY (SELECT 1 AS "with space", 2 AS "a", 3 AS "Ünï", 4 AS "a_1") TO '${names}' (FORMAT parquet)`);
    assert.deepEqual(pelmarRows(names).columns, ['with space', 'a', 'Ünï', 'a_1']);
  });
});

// The first page header of a file DuckDB wrote uncompressed: its three leading fields (type, uncompressed size,
// compressed size), each a compact-protocol i32 with a one-byte field header.
function firstPageSizes(bytes) {
  let at = 4;
  const fields = [];
  for (let field = 0; field < 3; field += 1) {
    assert.equal(bytes[at], 0x15, 'an i32 field of the page header');
    at += 1;
    const start = at;
    let value = 0;
    for (let shift = 0; ; shift += 7) {
      value += (bytes[at] & 0x7f) * 2 ** shift;
      at += 1;
      if ((bytes[at - 1] & 0x80) === 0) break;
    }
    fields.push({ start, length: at - start, value: value / 2 });  // zigzag of a positive number
  }
  return fields;
}

function varint(value, length) {
  const out = [];
  for (let left = value * 2; out.length < length; left = Math.floor(left / 128)) {
    out.push((left & 0x7f) | (out.length < length - 1 ? 0x80 : 0));
  }
  return out;
}

test('Parquet files that do not add up are refused; an encrypted file says so', async () => {
  await withDuck(async (connection, folder) => {
    const good = join(folder, 'good.parquet');
    await connection.run(
      `COPY (SELECT range::INT AS id FROM range(100)) TO '${good}' (FORMAT parquet, COMPRESSION uncompressed)`);
    const bytes = readFileSync(good);
    const [, uncompressed] = firstPageSizes(bytes);
    const bad = join(folder, 'bad.parquet');
    const tampered = Buffer.from(bytes);
    tampered.set(varint(uncompressed.value + 1, uncompressed.length), uncompressed.start);
    writeFileSync(bad, tampered);
    const refused = pelmarRows(bad);
    assert.equal(refused.error, `couldn't read the Parquet file: column "id" in row group 1: a stored page inflates `
      + `to ${uncompressed.value} bytes, not the ${uncompressed.value + 1} its header states`);
    assert.deepEqual(refused.rows, []);

    const locked = join(folder, 'locked.parquet');
    // Its strength is no matter for a file that is only to be refused.
    await connection.run("SET force_mbedtls_unsafe = 'true'");
    await connection.run("PRAGMA add_parquet_key('k', '0123456789112345')");
    await connection.run(`COPY (SELECT 1 AS id) TO '${locked}' (FORMAT parquet, ENCRYPTION_CONFIG {footer_key: 'k'})`);
    assert.equal(pelmarRows(locked).error,
      "couldn't read the Parquet file: the file is encrypted, and encrypted Parquet files aren't read");
  });
});

// Parquet's headers and footer in the Thrift compact protocol, just enough to take a struct apart into its fields
// (each with its value's bytes) and put it back together with a field changed or left out.
function readVarint(bytes, at) {
  let value = 0;
  for (let shift = 0; ; shift += 7) {
    const byte = bytes[at];
    at += 1;
    value += (byte & 0x7f) * 2 ** shift;
    if ((byte & 0x80) === 0) return [value, at];
  }
}

function zigzag(value) {
  const out = [];
  for (let left = value < 0 ? -value * 2 - 1 : value * 2; ; left = Math.floor(left / 128)) {
    if (left < 128) return [...out, left];
    out.push((left & 0x7f) | 0x80);
  }
}

function skipValue(bytes, at, type) {
  switch (type) {
    case 1: case 2: return at;
    case 3: return at + 1;
    case 4: case 5: case 6: return readVarint(bytes, at)[1];
    case 7: return at + 8;
    case 8: {
      const [length, next] = readVarint(bytes, at);
      return next + length;
    }
    case 9: case 10: {
      const head = bytes[at];
      let [size, next] = [head >> 4, at + 1];
      if (size === 15) [size, next] = readVarint(bytes, next);
      for (let i = 0; i < size; i += 1) next = skipValue(bytes, next, head & 0x0f);
      return next;
    }
    case 12: return readStruct(bytes, at).end;
    default: throw new Error(`a field of type ${type}`);
  }
}

function readStruct(bytes, at) {
  const fields = [];
  let last = 0;
  for (;;) {
    const head = bytes[at];
    at += 1;
    if (head === 0) return { fields, end: at };
    let id = last + (head >> 4);
    if (head >> 4 === 0) {
      const [coded, next] = readVarint(bytes, at);
      [id, at] = [coded % 2 === 0 ? coded / 2 : -(coded + 1) / 2, next];
    }
    last = id;
    const end = skipValue(bytes, at, head & 0x0f);
    fields.push({ id, type: head & 0x0f, value: [...bytes.slice(at, end)] });
    at = end;
  }
}

function writeStruct(fields) {
  const out = [];
  let last = 0;
  for (const field of fields.filter((kept) => !kept.drop)) {
    const delta = field.id - last;
    if (delta > 0 && delta < 16) out.push((delta << 4) | field.type);
    else out.push(field.type, ...zigzag(field.id));
    last = field.id;
    out.push(...(field.fields ? writeStruct(field.fields) : field.value));
  }
  return [...out, 0];
}

// The fields of the struct held by field `id` of `fields`, to change in place.
function inner(fields, id) {
  const field = fields.find((candidate) => candidate.id === id);
  field.fields ??= readStruct(field.value, 0).fields;
  return field.fields;
}

const i32 = (value) => ({ type: 5, value: zigzag(value) });

// The page header at `offset` rewritten by `edit`; what it comes short of its old length is made up with fields
// no reader knows (booleans of one byte each), so that every offset of the file still holds.
function editPageHeader(bytes, offset, edit) {
  const { fields, end } = readStruct(bytes, offset);
  edit(fields);
  const header = writeStruct(fields);
  const length = end - offset;
  assert.ok(header.length <= length, 'an edit that lengthens the header');
  const top = header.slice(0, -1);
  // Booleans (false) from id 9 on, past every field a page header has.
  const last = fields.filter((field) => !field.drop).at(-1).id;
  for (let delta = 9 - last; top.length < length - 1; delta = 1) top.push((delta << 4) | 2);
  return Buffer.concat([bytes.subarray(0, offset), Buffer.from([...top, 0]), bytes.subarray(end)]);
}

function editFooter(bytes, edit) {
  const length = bytes.readUInt32LE(bytes.length - 8);
  const start = bytes.length - 8 - length;
  const { fields } = readStruct(bytes, start);
  edit(fields);
  const footer = Buffer.from(writeStruct(fields));
  const tail = Buffer.alloc(8);
  tail.writeUInt32LE(footer.length, 0);
  tail.write('PAR1', 4);
  return Buffer.concat([bytes.subarray(0, start), footer, tail]);
}

// The structs of a list field (a footer's row groups), each edited in turn by `edit(fields, index)`.
function editStructList(field, edit) {
  const head = field.value[0];
  let [size, at] = [head >> 4, 1];
  if (size === 15) [size, at] = readVarint(field.value, 1);
  const out = field.value.slice(0, at);
  for (let index = 0; index < size; index += 1) {
    const { fields, end } = readStruct(field.value, at);
    edit(fields, index);
    out.push(...writeStruct(fields));
    at = end;
  }
  field.value = out;
}

const setI64 = (fields, id, value) => {
  fields[fields.findIndex((field) => field.id === id)] = { id, type: 6, value: zigzag(value) };
};

const drop = (fields, id) => {
  fields.find((field) => field.id === id).drop = true;
};

test('Damaged Parquet files are refused, naming the column and the row group, with no row imported', async () => {
  await withDuck(async (connection, folder) => {
    const files = {};
    for (const version of ['V1', 'V2']) {
      files[version] = join(folder, `damaged-${version}.parquet`);
      // Row groups of 2048, 2048 and 904 rows (DuckDB's least is 2048).
      await connection.run(`COPY (SELECT (range * 1.5)::DOUBLE AS dbl,
          CASE WHEN range % 5 = 0 THEN NULL ELSE range % 3 = 0 END AS flag, [range, range + 1] AS pair
        FROM range(5000)) TO '${files[version]}'
        (FORMAT parquet, COMPRESSION uncompressed, PARQUET_VERSION ${version}, ROW_GROUP_SIZE 1000)`);
    }
    files.pair = join(folder, 'damaged-pair.parquet');
    await connection.run(`COPY (SELECT [range, range + 1] AS pair FROM range(5000)) TO '${files.pair}'
      (FORMAT parquet, COMPRESSION uncompressed, ROW_GROUP_SIZE 1000)`);
    const chunks = {};
    for (const version of ['V1', 'V2']) {
      const meta = await duckRead(connection,
        `SELECT row_group_id, path_in_schema, data_page_offset FROM parquet_metadata('${files[version]}')`);
      for (const [group, path, offset] of meta.rows) chunks[`${version} ${path} ${group}`] = Number(offset);
    }
    const page = (version, column, group, edit) => (bytes) =>
      editPageHeader(bytes, chunks[`${version} ${column} ${group}`], edit);
    // A chunk's first two repetition levels (0, 1: a row and its second element) swapped, so that the values start
    // inside a row and the count of rows still adds up; they sit in a bit-packed group of width 1 just after the
    // levels' length.
    const firstLevelOne = (version, group) => (bytes) => {
      const offset = chunks[`${version} pair, list, element ${group}`];
      const body = readStruct(bytes, offset).end;
      const [header, at] = readVarint(bytes, body + 4);
      assert.equal(header % 2, 1, 'bit-packed repetition levels');
      const damaged = Buffer.from(bytes);
      assert.equal(damaged[at] & 3, 2);
      damaged[at] ^= 3;
      return damaged;
    };
    const cases = [
      ['a data page without its encoding', 'V2', page('V2', 'dbl', 0, (fields) => drop(inner(fields, 5), 2)),
        'column "dbl" in row group 1: a data page header lacks its required field "encoding"'],
      ['booleans whose page lost its encoding', 'V2', page('V2', 'flag', 1, (fields) => drop(inner(fields, 5), 2)),
        'column "flag" in row group 2: a data page header lacks its required field "encoding"'],
      ['a page without the encoding of its levels', 'V1', page('V1', 'flag', 2, (fields) => drop(inner(fields, 5), 3)),
        'column "flag" in row group 3: a data page header lacks its required field "definition_level_encoding"'],
      ['levels in the older bit-packed form', 'V1', page('V1', 'flag', 0, (fields) => {
        inner(fields, 5)[2] = { id: 3, ...i32(4) };
      }), 'column "flag" in row group 1: its levels use BIT_PACKED, which the import does not read (write the file '
        + 'with RLE levels)'],
      ['a page header without its sizes', 'V1', page('V1', 'dbl', 0, (fields) => drop(fields, 2)),
        'column "dbl" in row group 1: a page header lacks its required field "uncompressed_page_size"'],
      ['a data page whose own header is lost', 'V2', page('V2', 'dbl', 1, (fields) => drop(fields, 5)),
        'column "dbl" in row group 2: a data page\'s header lacks its required field "data_page_header"'],
      ['a page counting one value less', 'V1', page('V1', 'dbl', 1, (fields) => {
        const header = inner(fields, 5);
        const count = readVarint(header[0].value, 0)[0] / 2;
        header[0] = { id: 1, ...i32(count - 1) };
      }), 'column "dbl" in row group 2: its pages hold 2047 values, but its metadata counts 2048: the file is damaged'],
      ['repetition levels that start with 1', 'V1', firstLevelOne('V1', 0),
        'column "pair.list.element" in row group 1: its first value has repetition level 1, but a row must start at '
        + 'level 0'],
      ['repetition levels that start with 1 in a later row group', 'V2', firstLevelOne('V2', 2),
        'column "pair.list.element" in row group 3: its first value has repetition level 1, but a row must start at '
        + 'level 0'],
      ['a footer without the file\'s row count', 'V1', (bytes) => editFooter(bytes, (fields) => drop(fields, 3)),
        'the file\'s metadata lacks its required field "num_rows"'],
      ['a footer counting a row more than its row groups', 'V2', (bytes) => editFooter(bytes, (fields) => {
        setI64(fields, 3, 5001);
      }), 'the file\'s metadata counts 5001 rows, but its row groups hold 5000'],
      // Only the list column read, whose values count no rows of their own: the first chunk's last row is one past
      // what its row group (and the file) now count.
      ['a list column holding a row more than its row group', 'pair', (bytes) => editFooter(bytes, (fields) => {
        setI64(fields, 3, 4999);
        editStructList(fields.find((field) => field.id === 4), (group, index) => {
          if (index === 0) setI64(group, 3, 2047);
        });
      }), 'column "pair.list.element" in row group 1: it holds more values than its row group has rows'],
    ];
    for (const [index, [name, version, damage, error]] of cases.entries()) {
      // A file of its own per case: DuckDB keeps what it read of a path, and a case written over the one before at
      // the same size moments later was read as that one.
      const path = join(folder, `case-${index}.parquet`);
      writeFileSync(path, damage(readFileSync(files[version])));
      let duck = null;
      let duckError = null;
      try {
        duck = await duckRead(connection, `SELECT * FROM read_parquet('${path}')`);
      } catch (failure) {
        duckError = failure.message;
      }
      const refused = pelmarRows(path);
      assert.equal(refused.error, `couldn't read the Parquet file: ${error}`, name);
      assert.deepEqual(refused.rows ?? [], [], name);
      // Where a field is missing, the independent reader refuses the file too (the counts it leaves to its row
      // groups' and the shifted levels it reads as rows of its own).
      if (error.includes('required field')) assert.notEqual(duckError, null, `${name}: DuckDB read it`);
      // Levels marked BIT_PACKED it reads as the RLE runs they still are, to the untouched file's rows: the mark is
      // all the case changed.
      if (error.includes('BIT_PACKED')) {
        assert.deepEqual(duck, await duckRead(connection, `SELECT * FROM read_parquet('${files[version]}')`), name);
      }
    }
    // The untouched files still read as DuckDB reads them.
    for (const version of ['V1', 'V2']) {
      assertSameRows(pelmarRows(files[version]), await duckRead(connection,
        `SELECT dbl, flag, pair::VARCHAR AS pair FROM read_parquet('${files[version]}')`));
    }
  });
});

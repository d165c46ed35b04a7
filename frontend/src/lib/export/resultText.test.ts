import { describe, expect, it } from 'vitest';
import { csvText, dataFrameSnippet, insertStatements, jsonText, tsvText, uniqueNames } from './resultText';

describe('tsvText', () => {
  it.each([
    ['tab and line breaks become spaces', ['a'], [['x\ty\r\nz\nw\rv']], 'a\nx y z w v'],
    ['null and absent are empty', ['a', 'b'], [[null]], 'a\tb\n\t'],
    ['objects as JSON', ['j'], [[{ k: [1, 'two'] }]], 'j\n{"k":[1,"two"]}'],
    ['exact decimal text kept', ['n'], [['12345678901234567890.123456789']], 'n\n12345678901234567890.123456789'],
    ['header names cleaned too', ['a\tb'], [], 'a b'],
    ['unicode untouched', ['名前'], [['Ünïcødé 😀']], '名前\nÜnïcødé 😀'],
    ['booleans and numbers', ['b', 'n'], [[true, -0.5]], 'b\tn\ntrue\t-0.5'],
  ])('%s', (_name, columns, rows, expected) => {
    expect(tsvText(columns, rows)).toBe(expected);
  });
});

describe('csvText', () => {
  const guard = { formulaGuard: true };
  it.each([
    ['plain', ['a', 'b'], [['x', 1]], null, [], 'a,b\nx,1'],
    ['NULL unquoted, empty text quoted', ['a', 'b'], [[null, '']], null, [], 'a,b\n,""'],
    ['quote doubled', ['a'], [['say "hi"']], null, [], 'a\n"say ""hi"""'],
    ['line breaks quoted', ['a'], [['x\ny'], ['x\rz']], null, [], 'a\n"x\ny"\n"x\rz"'],
    ['leading and trailing space quoted', ['a'], [[' x'], ['x ']], null, [], 'a\n" x"\n"x "'],
    ['delimiter quoted', ['a'], [['1,5']], null, [], 'a\n"1,5"'],
    ['other delimiter', ['a', 'b'], [['1,5', 'x;y']], { delimiter: ';' }, [], 'a;b\n1,5;"x;y"'],
    ['no header', ['a'], [['x']], { header: false }, [], 'x'],
    ['crlf ends every line', ['a'], [['x']], { crlf: true }, [], 'a\r\nx\r\n'],
    ['bom in front', ['a'], [], { bom: true }, [], '\uFEFFa'],
    ['formula guarded', ['a'], [['=SUM(A1)'], ['+1'], ['@x'], ['-x']], guard, [], "a\n'=SUM(A1)\n'+1\n'@x\n'-x"],
    ['guard after spaces and quotes', ['a'], [[' "=1']], guard, [], 'a\n"\' ""=1"'],
    ['guard on tab and CR starts', ['a'], [['\tx'], ['\rx']], guard, [], 'a\n\'\tx\n"\'\rx"'],
    ['negative number text in numeric column kept', ['n'], [['-5'], ['+1.25']], guard, [true], 'n\n-5\n+1.25'],
    ['negative number text in text column guarded', ['t'], [['-5']], guard, [false], "t\n'-5"],
    ['a formula in a numeric column still guarded', ['n'], [['-5+1']], guard, [true], "n\n'-5+1"],
    ['header guarded', ['=a'], [], guard, [], "'=a"],
    ['no guard without the option', ['a'], [['=1']], null, [], 'a\n=1'],
    ['json value', ['j'], [[{ a: 'b,c' }]], null, [], 'j\n"{""a"":""b,c""}"'],
    ['exact decimals', ['d'], [['0.10000000000000000001']], null, [true], 'd\n0.10000000000000000001'],
    ['unicode', ['ü'], [['€ 5']], null, [], 'ü\n€ 5'],
  ])('%s', (_name, columns, rows, options, numeric, expected) => {
    expect(csvText(columns, rows, options, numeric)).toBe(expected);
  });
});

describe('jsonText', () => {
  it('writes objects, keeps decimal texts, lets a later duplicate name win', () => {
    const text = jsonText(
      ['id', 'amount', 'id'],
      [
        [1, '12345678901234567890.5', 2],
        [null, null, undefined],
      ],
    );
    expect(JSON.parse(text)).toEqual([
      { id: 2, amount: '12345678901234567890.5' },
      { id: null, amount: null },
    ]);
    expect(text).toContain('\n  {\n    "id"');
  });
});

describe('insertStatements', () => {
  it.each([
    [
      'postgres',
      'users',
      ['id', 'name'],
      [[1, "O'Brien"]],
      `INSERT INTO "users" ("id", "name") VALUES (1, 'O''Brien');`,
    ],
    ['mysql', 'us`ers', ['a'], [['C:\\new']], "INSERT INTO `us``ers` (`a`) VALUES ('C:\\\\new');"],
    ['mssql', 'a]b', ['x'], [[true]], 'INSERT INTO [a]]b] ([x]) VALUES (TRUE);'],
    ['sqlite', null, ['x"y'], [[false]], 'INSERT INTO "table" ("x""y") VALUES (FALSE);'],
    [
      'postgres',
      't',
      ['n', 'j'],
      [[null, { a: "it's" }]],
      `INSERT INTO "t" ("n", "j") VALUES (NULL, '{"a":"it''s"}');`,
    ],
    [
      'postgres',
      't',
      ['d'],
      [['12345678901234567890.000001']],
      `INSERT INTO "t" ("d") VALUES ('12345678901234567890.000001');`,
    ],
    ['postgres', 't', ['b'], [['aGVsbG8=']], `INSERT INTO "t" ("b") VALUES ('aGVsbG8=');`],
    ['postgres', 't', ['u'], [['naïve — ✓']], `INSERT INTO "t" ("u") VALUES ('naïve — ✓');`],
  ])('%s %j', (engine, table, columns, rows, expected) => {
    expect(insertStatements(table, columns, rows, engine)).toBe(expected);
  });

  it('writes one line per row', () => {
    expect(insertStatements('t', ['a'], [[1], [2]], 'postgres').split('\n')).toHaveLength(2);
  });
});

describe('dataFrameSnippet', () => {
  it('makes duplicate names unique', () => {
    expect(uniqueNames(['id', 'id', 'x', 'id'])).toEqual(['id', 'id_2', 'x', 'id_3']);
  });

  it.each([
    ['null', null, false, 'None'],
    ['booleans', true, false, 'True'],
    ['nan', Number.NaN, true, 'float("nan")'],
    ['infinity', -Infinity, true, 'float("-inf")'],
    ['number', 2.5, true, '2.5'],
    ['integer text', '+0012', true, '12'],
    ['negative integer text', '-007', true, '-7'],
    ['decimal text stays exact', '12345678901234567890.01', true, 'Decimal("12345678901234567890.01")'],
    ['exponent text', '1e3', true, 'Decimal("1e3")'],
    ['numeric-looking text in a text column', '12', false, '"12"'],
    ['quotes escaped', 'say "hi"\n', false, '"say \\"hi\\"\\n"'],
    ['object as JSON text', { a: 1 }, false, '"{\\"a\\":1}"'],
  ])('%s', (_name, value, numeric, expected) => {
    const snippet = dataFrameSnippet('pandas', ['c'], [[value]], ['x'], [numeric]);
    expect(snippet.split('\n').find((line) => line.startsWith('    "c"'))).toBe(`    "c": [${expected}],`);
  });

  it('writes the pandas snippet with the Decimal import and date conversions', () => {
    const snippet = dataFrameSnippet(
      'pandas',
      ['id', 'id', 'at', 'span'],
      [
        [1, '2.50', '2024-01-02 03:04:05', '1 day'],
        [2, null, null, null],
      ],
      ['int4', 'numeric', 'timestamp', 'interval'],
      [true, true, false, false],
    );
    expect(snippet).toBe(
      [
        'from decimal import Decimal',
        'import pandas as pd',
        '',
        'df = pd.DataFrame({',
        '    "id": [1, 2],',
        '    "id_2": [Decimal("2.50"), None],',
        '    "at": ["2024-01-02 03:04:05", None],',
        '    "span": ["1 day", None],',
        '})',
        'df["at"] = pd.to_datetime(df["at"])',
        '',
      ].join('\n'),
    );
  });

  it('writes the polars snippet without the import when nothing is Decimal', () => {
    const snippet = dataFrameSnippet('polars', ['d', 't'], [['2024-01-01', '10:00']], ['date', 'time'], []);
    expect(snippet).toBe(
      [
        'import polars as pl',
        '',
        'df = pl.DataFrame({',
        '    "d": ["2024-01-01"],',
        '    "t": ["10:00"],',
        '}, strict=False)',
        'df = df.with_columns(pl.col("d").str.to_datetime(strict=False), pl.col("t").str.to_datetime(strict=False))',
        '',
      ].join('\n'),
    );
  });
});

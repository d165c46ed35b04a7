import { describe, expect, it } from 'vitest';
import {
  cardHeader,
  cardSql,
  chartSpecProblem,
  csvForExcel,
  elapsedText,
  exportBaseName,
  libraryNameFor,
  parameterLines,
  proposalTarget,
  riskLabel,
  sheetNote,
  sheetsOf,
  showsStepList,
  spreadsheetSummary,
  structureLines,
  tableFooter,
  wordCount,
  type Payload,
} from './toolCards';

const table = (rows: number, truncated = false): Payload => ({
  kind: 'table',
  rows: Array.from({ length: rows }, () => [1]),
  truncated,
});

describe('cardHeader', () => {
  it.each<[string, unknown, Payload | null, boolean, string, string]>([
    ['run_query', { purpose: 'Orders per day' }, table(3, true), false, 'Orders per day', '3+ rows'],
    ['run_query', {}, table(1), false, 'Ran a query', '1 row'],
    ['run_query', {}, null, true, 'Ran a query', ''],
    ['run_query', {}, { kind: 'table', rows: [], stripped: true }, false, 'Ran a query', ''],
    ['sessions_and_locks', {}, { kind: 'report', rows: [[1], [2]] }, false, 'Checked sessions and locks', '2 rows'],
    ['top_queries', {}, { kind: 'report', rows: [[1]], stripped: true }, false, 'Read the top queries', ''],
    ['explain_query', { analyze: true }, null, true, 'Measuring the query plan', ''],
    ['explain_query', {}, { kind: 'table', plan: true }, false, 'Explained a query plan', ''],
    [
      'explain_query',
      { analyze: true },
      { kind: 'table', analyzed: true },
      false,
      'Measured the query plan',
      'EXPLAIN ANALYZE · rolled back',
    ],
    ['create_chart', { title: 'Sales' }, null, true, 'Sales', 'drawing…'],
    ['create_chart', {}, { kind: 'chart' }, false, 'Chart', ''],
    ['create_document', {}, null, true, 'Document', 'writing…'],
    ['create_document', { title: 'Notes' }, { kind: 'document' }, true, 'Notes', 'drawing diagrams…'],
    ['create_table_map', {}, null, true, 'Table map', 'analyzing…'],
    ['create_table_map', {}, { kind: 'tablemap' }, false, 'Table map', 'table map'],
    ['create_spreadsheet', { title: 'Book' }, null, true, 'Book', 'filling sheets…'],
    ['create_spreadsheet', {}, { kind: 'spreadsheet' }, false, 'Spreadsheet', 'Excel'],
    ['propose_sql', {}, { kind: 'sql' }, false, 'Suggested SQL', ''],
    ['list_tables', {}, { kind: 'summary', text: '3 tables and views' }, false, 'Listed tables', '3 tables and views'],
    ['search_schema', { query: 'user' }, null, false, 'Searched the schema', '“user”'],
    ['describe_table', { table: 'orders' }, null, false, 'Described', 'orders'],
    [
      'server_info',
      {},
      { kind: 'report', text: 'PostgreSQL 15\nmore' },
      false,
      "Read the server's setup",
      'PostgreSQL 15',
    ],
    ['table_stats', { table: 'orders' }, null, false, 'Table statistics', 'orders'],
    ['table_stats', {}, null, false, 'Tables by size', ''],
    ['find_references', { term: 'total' }, null, false, 'Searched definitions', '“total”'],
    ['profile_column', { table: 'orders', column: 'total' }, null, false, 'Profiled a column', 'orders.total'],
    ['hypothetical_index', { columns: ['a', 'b'] }, null, false, 'Tried a hypothetical index', '(a, b)'],
    ['redis_scan', {}, { kind: 'keys', keys: [] }, false, 'Scanned keys', '*'],
    ['redis_get', { key: 'session:1' }, null, false, 'Read', 'session:1'],
    ['some_new_tool', { title: 'x' }, null, false, 'some_new_tool', ''],
    // Input that is not an object is read as no input.
    ['run_query', 'SELECT 1', null, false, 'Ran a query', ''],
  ])('%s %j', (name, input, ui, running, label, detail) => {
    expect(cardHeader(name, input, ui, running)).toEqual({ label, detail });
  });
});

describe('small texts', () => {
  it.each<[number, string]>([
    [0, '0 ms'],
    [999.4, '999 ms'],
    [1000, '1.00 s'],
    [9994, '9.99 s'],
    [12_345, '12.3 s'],
  ])('elapsed %d ms', (ms, text) => expect(elapsedText(ms)).toBe(text));

  it.each<[number, number, boolean, string]>([
    [1, 1, false, '1 row'],
    [1, 1, true, '1+ rows'],
    [200, 450, false, 'Showing 200 of 450 rows'],
    [200, 1000, true, 'Showing 200 of 1000+ rows'],
    [0, 0, false, '0 rows'],
  ])('footer %d of %d', (shown, total, truncated, text) => expect(tableFooter(shown, total, truncated)).toBe(text));

  it.each<[unknown, string, string]>([
    ['read', 'read', 'faint'],
    ['write', 'writes data', 'warning'],
    ['delete', 'deletes rows', 'danger'],
    ['ddl', 'changes schema', 'danger'],
    [undefined, 'read', 'faint'],
  ])('risk of %s', (statementClass, label, tone) => expect(riskLabel(statementClass)).toEqual({ label, tone }));

  it.each<[string | null, string]>([
    ['Orders per day', 'Orders per day'],
    ['a/b:c*d?"e"<f>|g\\h', 'a-b-c-d-e-f-g-h'],
    ['  ///  ', '-'],
    ['   ', 'Assistant query'],
    [null, 'Assistant query'],
    ['x'.repeat(90), 'x'.repeat(80)],
  ])('library name for %j', (title, name) => expect(libraryNameFor(title)).toBe(name));

  it.each<[string | null, string]>([
    ['Orders per day', 'Orders-per-day'],
    ['  --Top (10) users!  ', 'Top-10-users'],
    ['***', 'assistant-result'],
    [null, 'assistant-result'],
    ['y'.repeat(70), 'y'.repeat(60)],
  ])('export name for %j', (title, name) => expect(exportBaseName(title)).toBe(name));

  it.each<[string, number]>([
    ['', 0],
    ['  one  ', 1],
    ['# Title\n\nTwo words\there', 5],
  ])('words in %j', (text, count) => expect(wordCount(text)).toBe(count));
});

describe('cardSql', () => {
  it.each<[Payload | null, unknown, string]>([
    [{ kind: 'table', sql: 'SELECT 1' }, { sql: 'SELECT 2' }, 'SELECT 1'],
    [{ kind: 'chart', sql: 'SELECT 3' }, {}, 'SELECT 3'],
    [{ kind: 'sql', sql: 'UPDATE t SET a = 1' }, {}, 'UPDATE t SET a = 1'],
    [{ kind: 'report' }, { sql: 'SELECT 4' }, 'SELECT 4'],
    [null, { sql: 42 }, ''],
    [null, null, ''],
  ])('%j', (ui, input, sql) => expect(cardSql(ui, input)).toBe(sql));
});

describe('chartSpecProblem', () => {
  const columns = [{ name: 'day' }, { name: 'total' }];
  it.each<[string, unknown, string | null]>([
    ['a good spec', { mark: 'bar', encoding: { x: { field: 'day' }, y: { field: 'total' } } }, null],
    ['text', 'bar chart', 'A Vega-Lite spec is a JSON object.'],
    ['an array', [{ mark: 'bar' }], 'A Vega-Lite spec is a JSON object.'],
    ['null', null, 'A Vega-Lite spec is a JSON object.'],
    [
      'a missing column',
      { mark: 'bar', encoding: { x: { field: 'month' } } },
      'Unknown field "month". The query\'s columns are: "day", "total".',
    ],
  ])('%s', (_name, spec, problem) => expect(chartSpecProblem(spec, columns)).toBe(problem));
});

describe('csvForExcel', () => {
  it('writes a byte-order mark, CRLF and guards formulas but not numbers of numeric columns', () => {
    const text = csvForExcel(
      [
        { name: 'name', type: 'text' },
        { name: 'delta', type: 'integer' },
      ],
      [
        ['=SUM(A1)', -5],
        ['-5', null],
        ['a, b', 3],
      ],
    );
    expect(text).toBe('\uFEFFname,delta\r\n\'=SUM(A1),-5\r\n\'-5,\r\n"a, b",3\r\n');
  });
});

describe('spreadsheet', () => {
  const sheet = (name: string, rows: number, rowCount: number, extra: Payload = {}) => ({
    name,
    columns: [{ name: 'a' }],
    rows: Array.from({ length: rows }, (_, index) => [index]),
    rowCount,
    ...extra,
  });
  it.each<[string, Payload[], number, string, string]>([
    ['one whole sheet', [sheet('A', 3, 3)], 0, '1 sheet · 3 rows', ''],
    ['a preview', [sheet('A', 20, 120), sheet('B', 1, 1)], 0, '2 sheets · 121 rows · preview of the first 20', ''],
    [
      'a truncated sheet',
      [sheet('A', 20, 5000, { truncated: true })],
      0,
      '1 sheet · 5000 rows · preview of the first 20 · this sheet stops at 5000 rows',
      '',
    ],
    ['an empty sheet', [sheet('A', 0, 0)], 0, '1 sheet · 0 rows', 'No rows.'],
    [
      'a stripped sheet',
      [sheet('A', 0, 7, { stripped: true })],
      0,
      '1 sheet · 7 rows',
      "The preview wasn't kept in this saved chat.",
    ],
    [
      'rows without a preview',
      [sheet('A', 0, 7)],
      0,
      '1 sheet · 7 rows',
      "The preview wasn't kept in this saved chat.",
    ],
  ])('%s', (_name, raw, selected, summary, note) => {
    const sheets = sheetsOf({ sheets: raw });
    expect(spreadsheetSummary(sheets, sheets[selected] ?? null)).toBe(summary);
    expect(sheetNote(sheets[selected]!)).toBe(note);
  });
});

describe('proposal', () => {
  it.each<[string, Payload, boolean]>([
    ['one statement', { steps: [{ sql: 'UPDATE t' }] }, false],
    ['two steps', { steps: [{ sql: 'a' }, { sql: 'b' }] }, true],
    ['a verify query', { steps: [], verifySql: 'SELECT 1' }, true],
    ['a rollback', { rollbackSql: 'UPDATE back' }, true],
  ])('%s lists steps: %s', (_name, ui, listed) => expect(showsStepList(ui)).toBe(listed));

  it.each<[unknown, string[]]>([
    [{ id: '7', note: '' }, [':id = 7', ':note = NULL']],
    [null, []],
    [['x'], []],
  ])('parameters %j', (params, lines) => expect(parameterLines(params)).toEqual(lines));

  it.each<[Payload, string]>([
    [
      { target: { name: 'Shop', isProduction: true, readOnly: true } },
      'For “Shop” · production · read-only connection',
    ],
    [{ target: { name: 'Dev' } }, 'For “Dev”'],
    [{}, ''],
  ])('target %j', (ui, text) => expect(proposalTarget(ui)).toBe(text));
});

describe('structureLines', () => {
  it('marks keys, not-null types and foreign keys', () => {
    const info = {
      columns: [
        { name: 'id', dataType: 'integer', nullable: false, isPk: true, foreignKey: null },
        { name: 'user_id', dataType: 'integer', nullable: true, isPk: false, foreignKey: 'users.id' },
      ],
    };
    expect(structureLines(info)).toEqual([
      { name: 'id', isPk: true, type: 'integer not null', link: '' },
      { name: 'user_id', isPk: false, type: 'integer', link: '→ users.id' },
    ]);
    expect(structureLines(null)).toEqual([]);
  });
});

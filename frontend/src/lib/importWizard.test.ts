import { describe, expect, it } from 'vitest';
import {
  chooseMode,
  columnSafeName,
  fileSizeText,
  importRequest,
  initialState,
  mapByName,
  newTableColumns,
  nextStep,
  previousStep,
  productionMessage,
  stepReason,
  summaryText,
  tableNameFromFile,
  targetColumns,
  typeClass,
  typeWarnings,
  withFile,
  withPreview,
  type ImportPreview,
  type InferredKind,
  type NewColumn,
  type PreviewColumn,
  type TargetColumn,
  type WizardState,
} from './importWizard';

const col = (name: string, kind: InferredKind = 'text', nullable = false, maxLen = 0, sqlType?: string) =>
  ({ name, inferred: { kind, nullable, maxLen }, ...(sqlType ? { sqlType } : {}) }) as PreviewColumn;
const preview = (columns: PreviewColumn[], options = { format: 'csv', delimiter: ',' }): ImportPreview => ({
  columns,
  rows: [],
  more: false,
  sampled: 10,
  warnings: [],
  sheets: [],
  options,
});
const tcol = (name: string, dataType: string, extra: Partial<TargetColumn> = {}): TargetColumn => ({
  name,
  dataType,
  nullable: true,
  isPk: false,
  hasDefault: false,
  identity: false,
  ...extra,
});
const table = { schema: 'public', name: 'orders' };
const existing = (columns: TargetColumn[], patch: Partial<WizardState> = {}): WizardState => ({
  ...initialState('c1', 'Shop', false, table),
  target: { kind: 'existing', table, columns },
  ...patch,
});
const fresh = (name: string, columns: NewColumn[], patch: Partial<WizardState> = {}): WizardState => ({
  ...initialState('c1', 'Shop', false, null),
  target: { kind: 'new', name, columns },
  ...patch,
});
const ncol = (name: string, extra: Partial<NewColumn> = {}): NewColumn => ({
  include: true,
  name,
  dataType: 'text',
  nullable: true,
  isPk: false,
  ...extra,
});

describe('column-safe names', () => {
  it.each([
    ['  order id ', 'order_id'],
    ['Price (€) / unit', 'Price_unit'],
    ['__x__', 'x'],
    ['1st', 'c_1st'],
    ['Größe', 'Größe'],
    ['***', 'column'],
    ['', 'column'],
    ['a'.repeat(70), 'a'.repeat(63)],
  ])('%j becomes %j', (text, name) => expect(columnSafeName(text)).toBe(name));

  it.each([
    ['Sales 2024.csv.gz', 'sales_2024'],
    ['DATA.JSON.GZ', 'data'],
    ['orders.ndjson', 'orders'],
    ['2023 report.xlsx', 'c_2023_report'],
    ['noextension', 'noextension'],
  ])('the file %j proposes the table %j', (file, name) => expect(tableNameFromFile(file)).toBe(name));

  it('numbers repeated names and keeps only the first clean column NOT NULL', () => {
    const columns = newTableColumns(
      preview([col('Name', 'text', false, 0, 'varchar(20)'), col('name'), col('1st'), col('NAME', 'text', true)]),
    );
    expect(columns.map((c) => [c.name, c.dataType, c.nullable])).toEqual([
      ['Name', 'varchar(20)', false],
      ['name_2', 'text', true],
      ['c_1st', 'text', true],
      ['NAME_3', 'text', true],
    ]);
    expect(newTableColumns(preview([col('id', 'integer', true)]))[0]!.nullable).toBe(true);
  });
});

describe('mapping by name', () => {
  it.each([
    ['exact before case-blind', ['ID', 'id'], ['id', 'ID'], ['ID', 'id']],
    ['case-blind pass', ['Name'], ['name'], ['name']],
    ['loose pass', ['Customer-ID'], ['customer_id'], ['customer_id']],
    // The table column went to the exact match in the first pass.
    ['loose pass loses to an earlier pass', ['Customer-ID', 'customer_id'], ['customer_id'], [null, 'customer_id']],
    ['each table column once', ['a', 'A'], ['a'], ['a', null]],
    ['nothing left after dropping', ['---'], ['_'], [null]],
    ['table order decides', ['ab'], ['A_B', 'a-b'], ['A_B']],
  ])('%s', (_case, file, tableColumns, mapping) => expect(mapByName(file, tableColumns)).toEqual(mapping));

  it('reads the table structure into target columns', () => {
    const columns = targetColumns([
      { name: 'id', dataType: 'integer', nullable: false, isPk: true, isComputed: false, default: "nextval('s')" },
      { name: 'n', dataType: 'int', nullable: false, isPk: false, isComputed: false, extra: 'AUTO_INCREMENT' },
      { name: 'made', dataType: 'date', nullable: false, isPk: false, isComputed: false, default: ' ' },
      { name: 'total', dataType: 'numeric', nullable: true, isPk: false, isComputed: true },
    ]);
    expect(columns.map((c) => [c.name, c.hasDefault, c.identity])).toEqual([
      ['id', true, true],
      ['n', false, true],
      ['made', false, false],
    ]);
  });
});

describe('type warnings', () => {
  it.each([
    ['tinyint(1)', 'boolean'],
    ['BIT', 'boolean'],
    ['int4', 'integer'],
    ['tinyint(4)', 'integer'],
    ['bigserial', 'bigint'],
    ['numeric(8,2)', 'decimal'],
    ['double precision', 'double'],
    ['date', 'date'],
    ['datetime2(7)', 'timestamp'],
    ['timestamp with time zone', 'timestamp'],
    ['timestamptz', 'text'],
    ['character varying(10)', 'text'],
  ])('%s is in the class %s', (type, cls) => expect(typeClass(type)).toBe(cls));

  const one = (file: PreviewColumn, target: TargetColumn) => typeWarnings(preview([file]), [target.name], [target]).all;
  it.each([
    [
      'text into a short varchar',
      col('note', 'text', false, 12),
      tcol('n', 'varchar(10)'),
      ['note has values up to 12 characters; n holds 10.'],
    ],
    ['text that fits', col('note', 'text', false, 10), tcol('n', 'varchar(10)'), []],
    ['text without a length', col('note', 'text', false, 900), tcol('n', 'text'), []],
    [
      'date into integer',
      col('when', 'date'),
      tcol('w', 'integer'),
      ["when holds dates, but w is integer: rows that don't convert will fail."],
    ],
    ['integer into boolean', col('flag', 'integer'), tcol('f', 'boolean'), []],
    [
      'bigint into integer',
      col('big', 'bigint'),
      tcol('b', 'int'),
      ["big holds large whole numbers, but b is int: rows that don't convert will fail."],
    ],
    // timestamptz falls in the text class, which takes anything a text can hold.
    ['timestamp into timestamptz', col('at', 'timestamp'), tcol('t', 'timestamptz'), []],
    [
      'timestamp into date',
      col('at', 'timestamp'),
      tcol('t', 'date'),
      ["at holds date-times, but t is date: rows that don't convert will fail."],
    ],
    ['empty into anything', col('e', 'empty', true), tcol('x', 'date', { hasDefault: true, nullable: false }), []],
    [
      'empty values into NOT NULL',
      col('name', 'text', true),
      tcol('n', 'text', { nullable: false }),
      ['name has empty values, but n is NOT NULL.'],
    ],
    [
      'empty values into an identity',
      col('id', 'integer', true),
      tcol('i', 'int', { nullable: false, identity: true }),
      [],
    ],
  ])('%s', (_case, file, target, warnings) => expect(one(file, target)).toEqual(warnings));

  it('names the unfilled NOT NULL columns after the mapped ones and keeps each column its own', () => {
    const result = typeWarnings(
      preview([col('a', 'date'), col('b')]),
      ['x', null],
      [
        tcol('x', 'integer'),
        tcol('y', 'text', { nullable: false }),
        tcol('z', 'text', { nullable: false, hasDefault: true }),
      ],
    );
    expect(result.byColumn).toEqual([["a holds dates, but x is integer: rows that don't convert will fail."], []]);
    expect(result.all.at(-1)).toBe('y is NOT NULL and has no default, but no file column fills it.');
    expect(result.all).toHaveLength(2);
  });
});

describe('step validation', () => {
  const withColumns = preview([col('a')]);
  it.each<[string, WizardState, string | null]>([
    ['no file', existing([]), 'Choose a file'],
    ['a file', existing([], { file: { token: 't', name: 'a.csv', bytes: 1 } }), null],
    ['detecting', existing([], { step: 'detect' }), 'Reading the file…'],
    ['options without preview', existing([], { step: 'options' }), 'No preview yet'],
    ['preview without columns', existing([], { step: 'preview', preview: preview([]) }), 'The file has no columns'],
    ['preview', existing([], { step: 'preview', preview: withColumns }), null],
    ['nothing mapped', existing([], { step: 'mapping', mapping: [null] }), 'Map at least one column'],
    ['mapped twice', existing([], { step: 'mapping', mapping: ['x', 'y', 'x'] }), 'x is mapped twice'],
    ['mapped', existing([], { step: 'mapping', mapping: ['x', null] }), null],
    ['no table name', fresh(' ', [ncol('a')], { step: 'mapping' }), 'Name the new table'],
    [
      'nothing included',
      fresh('t', [ncol('a', { include: false })], { step: 'mapping' }),
      'Include at least one column',
    ],
    ['blank column', fresh('t', [ncol(' ')], { step: 'mapping' }), 'Every column needs a name'],
    ['same names', fresh('t', [ncol('Id '), ncol('iD')], { step: 'mapping' }), 'Two columns are named id'],
    ['excluded duplicate', fresh('t', [ncol('id'), ncol('id', { include: false })], { step: 'mapping' }), null],
    ['blank type', fresh('t', [ncol('a', { dataType: ' ' })], { step: 'mapping' }), 'Every column needs a type'],
    ['insert', existing([], { step: 'mode' }), null],
    [
      'upsert without keys',
      existing([], { step: 'mode', mode: 'upsert' }),
      'Choose the key column(s) an upsert matches on',
    ],
    [
      'upsert key not mapped',
      existing([], { step: 'mode', mode: 'upsert', keys: ['id'], mapping: ['name'] }),
      "Key id isn't imported",
    ],
    ['upsert key mapped', existing([], { step: 'mode', mode: 'upsert', keys: ['id'], mapping: ['id'] }), null],
    ['progress', existing([], { step: 'progress' }), 'Importing…'],
    ['summary', existing([], { step: 'summary' }), 'Done'],
  ])('%s', (_case, state, reason) => expect(stepReason(state)).toBe(reason));
});

describe('moving through the steps', () => {
  it('opens a file for a new table with a proposed name, then detects', () => {
    const state = withFile(fresh('', []), { token: 't', name: 'Sales 2024.csv.gz', bytes: 10 });
    expect([state.step, state.target.kind === 'new' && state.target.name]).toEqual(['detect', 'sales_2024']);
    const named = withFile(fresh('mine', []), { token: 't', name: 'x.csv', bytes: 1 });
    expect(named.target.kind === 'new' && named.target.name).toBe('mine');
  });

  it('keeps an edited mapping when the columns stay the same and maps again when they change', () => {
    const columns = [tcol('id', 'int'), tcol('name', 'text')];
    let state = withPreview(existing(columns, { step: 'detect' }), preview([col('ID'), col('name')]));
    expect([state.step, state.mapping]).toEqual(['options', ['id', 'name']]);
    state = { ...state, mapping: [null, 'name'] };
    state = withPreview(state, preview([col('ID'), col('name')], { format: 'csv', delimiter: ';' }));
    expect([state.step, state.mapping, state.options.delimiter]).toEqual(['options', [null, 'name'], ';']);
    state = withPreview(state, preview([col('name')]));
    expect(state.mapping).toEqual(['name']);
  });

  it('rebuilds a new table from a preview with other columns only', () => {
    let state = withPreview(fresh('t', [], { step: 'detect' }), preview([col('a')]));
    state = { ...state, target: { kind: 'new', name: 't', columns: [ncol('renamed')] } };
    expect(withPreview(state, preview([col('a')])).target.columns[0]!.name).toBe('renamed');
    expect(withPreview(state, preview([col('b')])).target.columns[0]!.name).toBe('b');
  });

  it.each<[string, WizardState, string]>([
    ['options back to file', existing([], { step: 'options' }), 'file'],
    ['preview back to options', existing([], { step: 'preview' }), 'options'],
    ['mode back to mapping', existing([], { step: 'mode', error: 'x' }), 'mapping'],
  ])('%s', (_case, state, step) => expect(previousStep(state)).toMatchObject({ step, error: null }));

  it('resets a new table to insert without keys on the mode step', () => {
    const state = nextStep(fresh('t', [ncol('a')], { step: 'mapping', mode: 'upsert', keys: ['a'] }));
    expect([state.step, state.mode, state.keys]).toEqual(['mode', 'insert', []]);
    expect(nextStep(existing([], { step: 'mapping', mode: 'upsert', keys: ['a'] })).keys).toEqual(['a']);
  });

  it('preselects the primary key for an upsert only while no keys are set', () => {
    const columns = [tcol('a', 'int', { isPk: true }), tcol('b', 'int', { isPk: true }), tcol('c', 'text')];
    expect(chooseMode(existing(columns), 'upsert').keys).toEqual(['a', 'b']);
    expect(chooseMode(existing(columns, { keys: ['c'] }), 'upsert').keys).toEqual(['c']);
    expect(chooseMode(existing(columns), 'truncate').keys).toEqual([]);
    expect(chooseMode(fresh('t', []), 'upsert').keys).toEqual([]);
  });
});

describe('the request and the texts', () => {
  it('sends the mapped columns of an existing table, keys only for an upsert', () => {
    const base = existing([], { mapping: [null, 'id', 'name'], keys: ['id'], options: { format: 'csv' } });
    expect(importRequest(base)).toEqual({
      table,
      read: { format: 'csv' },
      mapping: [
        { source: 1, target: 'id' },
        { source: 2, target: 'name' },
      ],
      mode: 'insert',
      keys: [],
      onError: 'abort',
    });
    expect(importRequest({ ...base, mode: 'upsert', onError: 'reject' })).toMatchObject({
      keys: ['id'],
      mode: 'upsert',
      onError: 'reject',
    });
  });

  it('creates a new table from the included columns; a key is never nullable', () => {
    const state = fresh(' sales ', [
      ncol(' id ', { isPk: true, dataType: ' bigint ' }),
      ncol('skip', { include: false }),
      ncol('note'),
    ]);
    expect(importRequest(state)).toEqual({
      create: {
        name: 'sales',
        columns: [
          { name: 'id', dataType: 'bigint', nullable: false, isPk: true },
          { name: 'note', dataType: 'text', nullable: true, isPk: false },
        ],
      },
      read: {},
      mapping: [
        { source: 0, target: 'id' },
        { source: 2, target: 'note' },
      ],
      mode: 'insert',
      keys: [],
      onError: 'abort',
    });
  });

  const file = { token: 't', name: 'a.csv', bytes: 1 };
  it.each<[string, WizardState, string]>([
    [
      'new table',
      fresh('sales ', [], { file }),
      'This creates table “sales” and loads every row of “a.csv” on the PRODUCTION database “Shop”.',
    ],
    [
      'truncate',
      existing([], { file, mode: 'truncate' }),
      'This EMPTIES “orders” and loads every row of “a.csv” on the PRODUCTION database “Shop”.',
    ],
    [
      'upsert',
      existing([], { file, mode: 'upsert' }),
      'This inserts or updates every row of “a.csv” on the PRODUCTION database “Shop”.',
    ],
    ['insert', existing([], { file }), 'This inserts every row of “a.csv” on the PRODUCTION database “Shop”.'],
  ])('production message for %s', (_case, state, text) => expect(productionMessage(state)).toBe(text));

  const result = { inserted: 1, rejected: 0, sequencesFixed: [], method: 'COPY', elapsedMs: 1234, warnings: [] };
  it.each([
    [{ ...result, table: 'orders', created: false }, '1 row imported into orders · 1.2 s via COPY'],
    [
      { ...result, inserted: 0, table: 'orders', created: true },
      '0 rows imported into orders (new table) · 1.2 s via COPY',
    ],
    [
      { ...result, inserted: 5, rejected: 2, elapsedMs: 50, table: 't', created: false },
      '5 rows imported into t · 2 rejected · 0.1 s via COPY',
    ],
  ])('summary %#', (value, text) => expect(summaryText(value)).toBe(text));

  it.each([
    [10, '1 KB'],
    [512 * 1024, '512 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
  ])('%d bytes read %s', (bytes, text) => expect(fileSizeText(bytes)).toBe(text));
});

// The import wizard's model: its state record, the column names it proposes, the mapping by name, the type
// warnings, each step's validation, the request it sends and the texts it shows. No view code here.

import type { LooseRecord, TableInfo } from '../bridge/types';
import type { StructColumn } from './structure';

export type WizardStep = 'file' | 'detect' | 'options' | 'preview' | 'mapping' | 'mode' | 'progress' | 'summary';
export const kWizardSteps: readonly WizardStep[] = [
  'file',
  'detect',
  'options',
  'preview',
  'mapping',
  'mode',
  'progress',
  'summary',
];

/** The step list of the header: each label covers one or two steps. */
export const kStepLabels: readonly { label: string; steps: readonly WizardStep[] }[] = [
  { label: 'File', steps: ['file', 'detect'] },
  { label: 'Options', steps: ['options'] },
  { label: 'Preview', steps: ['preview'] },
  { label: 'Columns', steps: ['mapping'] },
  { label: 'Mode', steps: ['mode'] },
  { label: 'Import', steps: ['progress', 'summary'] },
];

export type InferredKind =
  'empty' | 'boolean' | 'integer' | 'bigint' | 'decimal' | 'double' | 'date' | 'timestamp' | 'text';

export interface PreviewColumn {
  name: string;
  sqlType?: string;
  inferred: { kind: InferredKind; nullable: boolean; maxLen: number };
}

export interface ImportPreview {
  columns: PreviewColumn[];
  rows: unknown[][];
  more: boolean;
  sampled: number;
  warnings: string[];
  /** What the table it creates should tell the user of its inferred types; absent without a target. */
  createNotes?: string[];
  /** Why the file is read as windows-1252 (its first line that isn't UTF-8); absent otherwise. */
  encodingNote?: string;
  sheets: string[];
  options: LooseRecord;
}

export interface OpenedFile {
  token: string;
  name: string;
  bytes: number;
}

export interface TargetColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  isPk: boolean;
  hasDefault: boolean;
  identity: boolean;
}

export interface NewColumn {
  include: boolean;
  name: string;
  dataType: string;
  nullable: boolean;
  isPk: boolean;
}

export type ImportTarget =
  { kind: 'existing'; table: TableInfo; columns: TargetColumn[] } | { kind: 'new'; name: string; columns: NewColumn[] };

export type ImportMode = 'insert' | 'upsert' | 'truncate';
export type ErrorPolicy = 'abort' | 'reject';

export interface ImportResult {
  inserted: number;
  rejected: number;
  rejectFile?: string;
  sequencesFixed: string[];
  method: string;
  elapsedMs: number;
  warnings: string[];
  table: string;
  created: boolean;
}

export interface WizardState {
  step: WizardStep;
  connectionId: string;
  connectionName: string;
  isProduction: boolean;
  file: OpenedFile | null;
  options: LooseRecord;
  preview: ImportPreview | null;
  target: ImportTarget;
  mapping: (string | null)[];
  mode: ImportMode;
  keys: string[];
  onError: ErrorPolicy;
  jobId: string | null;
  summary: ImportResult | null;
  error: string | null;
}

export function initialState(
  connectionId: string,
  connectionName: string,
  isProduction: boolean,
  table: TableInfo | null,
): WizardState {
  return {
    step: 'file',
    connectionId,
    connectionName,
    isProduction,
    file: null,
    options: {},
    preview: null,
    target: table ? { kind: 'existing', table, columns: [] } : { kind: 'new', name: '', columns: [] },
    mapping: [],
    mode: 'insert',
    keys: [],
    onError: 'abort',
    jobId: null,
    summary: null,
    error: null,
  };
}

/** Letters, digits and "_" only, never starting with a digit, at most 63 characters, never empty. */
export function columnSafeName(text: string): string {
  let name = text
    .trim()
    .replace(/[^\p{L}\p{N}_]+/gu, '_')
    .replace(/^_+|_+$/g, '');
  if (/^\p{Nd}/u.test(name)) name = `c_${name}`;
  name = Array.from(name).slice(0, 63).join('');
  return name === '' ? 'column' : name;
}

/** "Sales 2024.csv.gz" → "sales_2024". */
export function tableNameFromFile(fileName: string): string {
  const bare = fileName.replace(/\.gz$/i, '').replace(/\.[^.]*$/, '');
  return columnSafeName(bare).toLowerCase();
}

export function newTableColumns(preview: ImportPreview): NewColumn[] {
  const seen = new Map<string, number>();
  return preview.columns.map((column, index) => {
    const base = columnSafeName(column.name);
    const folded = base.toLowerCase();
    const count = (seen.get(folded) ?? 0) + 1;
    seen.set(folded, count);
    return {
      include: true,
      name: count === 1 ? base : `${base}_${count}`,
      dataType: column.sqlType ?? 'text',
      nullable: column.inferred.nullable || index > 0,
      isPk: false,
    };
  });
}

/** Each file column's table column by name, in three passes of growing looseness; each table column once. */
export function mapByName(fileColumns: readonly string[], tableColumns: readonly string[]): (string | null)[] {
  const mapping: (string | null)[] = fileColumns.map(() => null);
  const taken = new Set<string>();
  const loose = (name: string) => name.toLowerCase().replace(/[^a-z0-9]/g, '');
  const passes: ((file: string, table: string) => boolean)[] = [
    (file, table) => file === table,
    (file, table) => file.toLowerCase() === table.toLowerCase(),
    (file, table) => loose(file) !== '' && loose(file) === loose(table),
  ];
  for (const same of passes) {
    fileColumns.forEach((file, index) => {
      if (mapping[index] !== null) return;
      const match = tableColumns.find((table) => !taken.has(table) && same(file, table));
      if (match === undefined) return;
      mapping[index] = match;
      taken.add(match);
    });
  }
  return mapping;
}

/** The columns an import can fill: computed ones left out. */
export function targetColumns(columns: readonly StructColumn[]): TargetColumn[] {
  return columns
    .filter((column) => !column.isComputed)
    .map((column) => {
      const fallback = (column.default ?? '').trim();
      return {
        name: column.name,
        dataType: column.dataType,
        nullable: column.nullable,
        isPk: column.isPk,
        hasDefault: fallback !== '',
        identity: /auto_increment|identity/i.test(column.extra ?? '') || /^nextval\(/i.test(fallback),
      };
    });
}

type TypeClass = 'boolean' | 'integer' | 'bigint' | 'decimal' | 'double' | 'date' | 'timestamp' | 'text';

const kClassWords: readonly [TypeClass, readonly string[]][] = [
  ['boolean', ['bool', 'boolean', 'bit']],
  ['integer', ['tinyint', 'smallint', 'mediumint', 'int', 'integer', 'int2', 'int4', 'serial', 'smallserial']],
  ['bigint', ['bigint', 'int8', 'bigserial']],
  ['decimal', ['numeric', 'decimal', 'money', 'smallmoney']],
  ['double', ['real', 'float', 'double', 'float4', 'float8']],
  ['date', ['date']],
  ['timestamp', ['timestamp', 'datetime', 'datetime2', 'smalldatetime', 'datetimeoffset']],
];

export function typeClass(dataType: string): TypeClass {
  const type = dataType.trim().toLowerCase();
  if (type.startsWith('tinyint(1)')) return 'boolean';
  const word = /^[^\s(]*/.exec(type)?.[0] ?? '';
  return kClassWords.find(([, words]) => words.includes(word))?.[0] ?? 'text';
}

const kAccepted: Readonly<Record<InferredKind, readonly TypeClass[] | 'all'>> = {
  empty: 'all',
  boolean: ['boolean', 'text', 'integer', 'bigint'],
  integer: ['integer', 'bigint', 'decimal', 'double', 'text', 'boolean'],
  bigint: ['bigint', 'decimal', 'double', 'text'],
  decimal: ['decimal', 'double', 'text'],
  double: ['double', 'decimal', 'text'],
  date: ['date', 'timestamp', 'text'],
  timestamp: ['timestamp', 'text'],
  text: ['text'],
};

const kKindWords: Readonly<Record<InferredKind, string>> = {
  empty: 'empty values',
  boolean: 'true/false values',
  integer: 'whole numbers',
  bigint: 'large whole numbers',
  decimal: 'numbers with decimals',
  double: 'floating-point numbers',
  date: 'dates',
  timestamp: 'date-times',
  text: 'text',
};

export interface TypeWarnings {
  /** Per file column, its own warnings (the tooltip of its warning sign). */
  byColumn: string[][];
  all: string[];
}

export function typeWarnings(
  preview: ImportPreview,
  mapping: readonly (string | null)[],
  columns: readonly TargetColumn[],
): TypeWarnings {
  const byColumn: string[][] = preview.columns.map(() => []);
  const filled = new Set<string>();
  const required = (column: TargetColumn) => !column.nullable && !column.hasDefault && !column.identity;
  preview.columns.forEach((file, index) => {
    const target = columns.find((column) => column.name === mapping[index]);
    if (!target) return;
    filled.add(target.name);
    const own = byColumn[index]!;
    const kind = file.inferred.kind;
    const targetClass = typeClass(target.dataType);
    const accepted = kAccepted[kind];
    if (accepted === 'all' || accepted.includes(targetClass)) {
      const length = Number(/\((\d+)/.exec(target.dataType)?.[1] ?? NaN);
      const maxLen = file.inferred.maxLen;
      if (targetClass === 'text' && maxLen > 0 && length < maxLen)
        own.push(`${file.name} has values up to ${maxLen} characters; ${target.name} holds ${length}.`);
    } else {
      own.push(
        `${file.name} holds ${kKindWords[kind]}, but ${target.name} is ${target.dataType}: rows that don't convert will fail.`,
      );
    }
    if (file.inferred.nullable && required(target))
      own.push(`${file.name} has empty values, but ${target.name} is NOT NULL.`);
  });
  const all = byColumn.flat();
  for (const column of columns)
    if (required(column) && !filled.has(column.name))
      all.push(`${column.name} is NOT NULL and has no default, but no file column fills it.`);
  return { byColumn, all };
}

/** The column names the import fills: mapped targets, or the included new columns' trimmed names. */
export function importedColumns(state: WizardState): string[] {
  if (state.target.kind === 'existing') return state.mapping.filter((name): name is string => name !== null);
  return state.target.columns.filter((column) => column.include).map((column) => column.name.trim());
}

function mappingReason(state: WizardState): string | null {
  const target = state.target;
  if (target.kind === 'existing') {
    const mapped = importedColumns(state);
    if (mapped.length === 0) return 'Map at least one column';
    const twice = mapped.find((name, index) => mapped.indexOf(name) !== index);
    return twice === undefined ? null : `${twice} is mapped twice`;
  }
  if (target.name.trim() === '') return 'Name the new table';
  const included = target.columns.filter((column) => column.include);
  if (included.length === 0) return 'Include at least one column';
  if (included.some((column) => column.name.trim() === '')) return 'Every column needs a name';
  const names = included.map((column) => column.name.trim().toLowerCase());
  const twice = names.find((name, index) => names.indexOf(name) !== index);
  if (twice !== undefined) return `Two columns are named ${twice}`;
  if (included.some((column) => column.dataType.trim() === '')) return 'Every column needs a type';
  return null;
}

/** Why the current step can't go on, or null when it can. */
export function stepReason(state: WizardState): string | null {
  switch (state.step) {
    case 'file':
      return state.file ? null : 'Choose a file';
    case 'detect':
      return 'Reading the file…';
    case 'options':
    case 'preview':
      if (!state.preview) return 'No preview yet';
      return state.preview.columns.length === 0 ? 'The file has no columns' : null;
    case 'mapping':
      return mappingReason(state);
    case 'mode': {
      if (state.mode !== 'upsert') return null;
      if (state.keys.length === 0) return 'Choose the key column(s) an upsert matches on';
      const imported = importedColumns(state);
      const missing = state.keys.find((key) => !imported.includes(key));
      return missing === undefined ? null : `Key ${missing} isn't imported`;
    }
    case 'progress':
      return 'Importing…';
    case 'summary':
      return 'Done';
  }
}

const sameNames = (left: ImportPreview | null, right: ImportPreview) =>
  left !== null &&
  left.columns.length === right.columns.length &&
  left.columns.every((column, index) => column.name === right.columns[index]!.name);

/** A new preview: the user's mapping survives when the file's columns stay the same. */
export function withPreview(state: WizardState, preview: ImportPreview): WizardState {
  let { target, mapping } = state;
  if (!sameNames(state.preview, preview)) {
    if (target.kind === 'existing') {
      const names = target.columns.map((column) => column.name);
      mapping = mapByName(
        preview.columns.map((column) => column.name),
        names,
      );
    } else {
      target = { ...target, columns: newTableColumns(preview) };
    }
  }
  return {
    ...state,
    preview,
    target,
    mapping,
    options: { ...preview.options },
    step: state.step === 'detect' ? 'options' : state.step,
    error: null,
  };
}

export function withFile(state: WizardState, file: OpenedFile): WizardState {
  const target =
    state.target.kind === 'new' && state.target.name === ''
      ? { ...state.target, name: tableNameFromFile(file.name) }
      : state.target;
  return { ...state, file, target, step: 'detect', preview: null, error: null };
}

export function nextStep(state: WizardState): WizardState {
  const step = kWizardSteps[kWizardSteps.indexOf(state.step) + 1] ?? state.step;
  if (step === 'mode' && state.target.kind === 'new') return { ...state, step, mode: 'insert', keys: [] };
  return { ...state, step };
}

export function previousStep(state: WizardState): WizardState {
  const step = state.step === 'options' ? 'file' : (kWizardSteps[kWizardSteps.indexOf(state.step) - 1] ?? state.step);
  return { ...state, step, error: null };
}

export function chooseMode(state: WizardState, mode: ImportMode): WizardState {
  if (mode !== 'upsert' || state.keys.length > 0) return { ...state, mode };
  const keys =
    state.target.kind === 'existing' ? state.target.columns.filter((column) => column.isPk).map((c) => c.name) : [];
  return { ...state, mode, keys };
}

/** The `ImportRequest` that `import_start` takes. */
export function importRequest(state: WizardState): LooseRecord {
  const target = state.target;
  if (target.kind === 'existing') {
    const mapping: { source: number; target: string }[] = [];
    state.mapping.forEach((name, source) => {
      if (name !== null) mapping.push({ source, target: name });
    });
    return {
      table: target.table,
      read: state.options,
      mapping,
      mode: state.mode,
      keys: state.mode === 'upsert' ? state.keys : [],
      onError: state.onError,
    };
  }
  const included = target.columns.map((column, source) => ({ column, source })).filter(({ column }) => column.include);
  return {
    create: {
      name: target.name.trim(),
      columns: included.map(({ column }) => ({
        name: column.name.trim(),
        dataType: column.dataType.trim(),
        nullable: column.nullable && !column.isPk,
        isPk: column.isPk,
      })),
    },
    read: state.options,
    mapping: included.map(({ column, source }) => ({ source, target: column.name.trim() })),
    mode: 'insert',
    keys: [],
    onError: state.onError,
  };
}

export function targetName(state: WizardState): string {
  return state.target.kind === 'existing' ? state.target.table.name : state.target.name.trim();
}

export function productionMessage(state: WizardState): string {
  const file = state.file?.name ?? '';
  let what: string;
  if (state.target.kind === 'new') what = `creates table “${state.target.name.trim()}” and loads`;
  else if (state.mode === 'truncate') what = `EMPTIES “${state.target.table.name}” and loads`;
  else if (state.mode === 'upsert') what = 'inserts or updates';
  else what = 'inserts';
  return `This ${what} every row of “${file}” on the PRODUCTION database “${state.connectionName}”.`;
}

export function summaryText(result: ImportResult): string {
  let text = `${result.inserted} ${result.inserted === 1 ? 'row' : 'rows'} imported into ${result.table}`;
  if (result.created) text += ' (new table)';
  if (result.rejected > 0) text += ` · ${result.rejected} rejected`;
  return `${text} · ${(result.elapsedMs / 1000).toFixed(1)} s via ${result.method}`;
}

/** Under 1 MB whole KB (at least 1), else MB with one decimal. */
export function fileSizeText(bytes: number): string {
  const mega = 1024 * 1024;
  if (bytes < mega) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / mega).toFixed(1)} MB`;
}

/** A preview cell as text; `quoteEmpty` shows an empty text as two double quotes. */
export function cellText(value: unknown, quoteEmpty: boolean): string {
  if (value === null || value === undefined) return 'NULL';
  if (value === '' && quoteEmpty) return '""';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

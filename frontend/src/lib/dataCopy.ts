// The copy dialog's model: the source's label, the target a plan proposes, columns mapped by name onto an
// existing table, the reason the copy cannot start yet, type warnings, the request sent and the summary.

import type { CopySource, TableInfo } from '../bridge/types';
import { qualifiedTable } from './schemaTree';
import type { StructColumn } from './structure';

export interface PlanColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  isPk: boolean;
  sourceType: string;
  warnings: string[];
}

export interface CopyPlan {
  columns: PlanColumn[];
  suggestedName: string;
  rows?: number | null;
  warnings: string[];
}

export interface NewColumn extends PlanColumn {
  include: boolean;
}

export interface ExistingColumn {
  name: string;
  dataType: string;
  isPk: boolean;
  nullable: boolean;
  hasDefault: boolean;
}

export type CopyTarget =
  | { kind: 'new'; name: string; columns: NewColumn[] }
  | { kind: 'existing'; table: TableInfo | null; columns: ExistingColumn[] };

export type CopyMode = 'insert' | 'truncate' | 'upsert';

/** The dialog's choices, one record replaced on every change. */
export interface CopyState {
  sourceId: string;
  source: CopySource;
  targetId: string | null;
  plan: CopyPlan | null;
  target: CopyTarget;
  /** For an existing table, per plan column: the target column it fills, or null. */
  mapping: (string | null)[];
  mode: CopyMode;
  keys: string[];
}

export interface CopyResult {
  inserted: number;
  table: string;
  created: boolean;
  elapsedMs: number;
  method: string;
  sequencesFixed?: string[];
  warnings?: string[];
}

export function initialCopyState(sourceId: string, source: CopySource): CopyState {
  return {
    sourceId,
    source,
    targetId: null,
    plan: null,
    target: { kind: 'new', name: '', columns: [] },
    mapping: [],
    mode: 'insert',
    keys: [],
  };
}

/** A table's qualified name; for a query its first line, cut to 57 characters and "…" past 60. */
export function sourceLabel(source: CopySource): string {
  if (source.kind === 'table') return qualifiedTable(source.table);
  const line = source.sql.trim().split(/\r?\n/)[0] ?? '';
  return line.length > 60 ? `${line.slice(0, 57)}…` : line;
}

/** The plan as a new-table target: the name the user typed wins over the plan's suggestion. */
export function withPlan(state: CopyState, plan: CopyPlan): CopyState {
  const typed = state.target.kind === 'new' ? state.target.name : '';
  return {
    ...state,
    plan,
    target: {
      kind: 'new',
      name: typed !== '' ? typed : plan.suggestedName,
      columns: plan.columns.map((column) => ({ ...column, include: true })),
    },
    mapping: plan.columns.map(() => null),
    mode: 'insert',
    keys: [],
  };
}

export function existingTarget(state: CopyState): CopyState {
  return {
    ...state,
    target: { kind: 'existing', table: null, columns: [] },
    mapping: (state.plan?.columns ?? []).map(() => null),
  };
}

/** Computed columns are left out: nothing can fill them. */
export function existingColumns(columns: readonly StructColumn[]): ExistingColumn[] {
  return columns
    .filter((column) => !column.isComputed)
    .map((column) => ({
      name: column.name,
      dataType: column.dataType,
      isPk: column.isPk,
      nullable: column.nullable,
      hasDefault: (column.default ?? '').trim() !== '' || /auto_increment|identity/i.test(column.extra ?? ''),
    }));
}

/** Each plan column onto the first unused target column of its name, exact before regardless of case. */
export function mapByName(plan: readonly PlanColumn[], targets: readonly ExistingColumn[]): (string | null)[] {
  const used = new Set<string>();
  return plan.map((column) => {
    const free = targets.filter((target) => !used.has(target.name));
    const match =
      free.find((target) => target.name === column.name) ??
      free.find((target) => target.name.toLowerCase() === column.name.toLowerCase());
    if (!match) return null;
    used.add(match.name);
    return match.name;
  });
}

export function withTable(state: CopyState, table: TableInfo, columns: ExistingColumn[]): CopyState {
  return {
    ...state,
    target: { kind: 'existing', table, columns },
    mapping: mapByName(state.plan?.columns ?? [], columns),
    keys: columns.filter((column) => column.isPk).map((column) => column.name),
  };
}

export function copiedColumns(state: CopyState): string[] {
  if (state.target.kind === 'new') {
    return state.target.columns.filter((column) => column.include).map((column) => column.name.trim());
  }
  return state.mapping.filter((name): name is string => name !== null);
}

/** Why the copy cannot start yet, or null when it can. */
export function copyBlocker(state: CopyState): string | null {
  if (state.targetId === null) return 'Choose the target connection.';
  if (state.plan === null) return 'Reading the source…';
  const target = state.target;
  if (target.kind === 'new') {
    if (target.name.trim() === '') return 'Name the new table.';
    const included = target.columns.filter((column) => column.include);
    if (included.length === 0) return 'Copy at least one column.';
    if (included.some((column) => column.name.trim() === '')) return 'Every column needs a name.';
    if (included.some((column) => column.dataType.trim() === '')) return 'Every column needs a type.';
  } else {
    if (target.table === null) return 'Choose the target table.';
    if (state.mapping.every((name) => name === null)) return 'Map at least one column.';
  }
  const copied = copiedColumns(state);
  const seen = new Set<string>();
  for (const name of copied) {
    if (seen.has(name.toLowerCase())) return `Column “${name}” is filled twice.`;
    seen.add(name.toLowerCase());
  }
  if (state.mode === 'upsert') {
    if (state.keys.length === 0) return 'Choose the key columns an upsert matches on.';
    const missing = state.keys.find((key) => !copied.includes(key));
    if (missing !== undefined) return `Key column “${missing}” isn't copied.`;
  }
  return null;
}

type TypeClass = 'bool' | 'number' | 'date' | 'text' | 'bytes' | 'other';

// The first matching rule wins: tinyint(1) is a boolean before it is a number.
const kTypeClasses: readonly [TypeClass, RegExp][] = [
  ['bool', /^bool|^bit(\b|\d)|tinyint\(1\)/],
  ['number', /int|numeric|decimal|real|float|double|money|serial/],
  ['date', /date|time/],
  ['text', /char|text|clob|string|json|uuid|uniqueidentifier|guid|xml|enum/],
  ['bytes', /blob|binary|bytea|image|varbin/],
];

export function typeClass(type: string): TypeClass {
  const lower = type.toLowerCase();
  return kTypeClasses.find(([, rule]) => rule.test(lower))?.[0] ?? 'other';
}

/** Pairs whose values the target may refuse, and NOT NULL columns without a default that nothing fills. */
export function typeWarnings(state: CopyState): string[] {
  const plan = state.plan;
  if (plan === null) return [];
  const target = state.target;
  if (target.kind === 'new') {
    return target.columns
      .filter((column) => column.include && column.warnings.length > 0)
      .map((column) => `${column.name}: ${column.warnings.join('; ')}`);
  }
  const warnings: string[] = [];
  state.mapping.forEach((name, index) => {
    const from = plan.columns[index];
    const into = target.columns.find((column) => column.name === name);
    if (!from || !into) return;
    const source = typeClass(from.sourceType);
    const sink = typeClass(into.dataType);
    const known = source !== 'other' && sink !== 'other';
    if (known && source !== sink && sink !== 'text' && !(source === 'bool' && sink === 'number')) {
      warnings.push(
        `${from.name} (${from.sourceType}) → ${into.name} (${into.dataType}): the database may refuse some values.`,
      );
    }
  });
  const filled = new Set(state.mapping);
  for (const column of target.columns) {
    if (!column.nullable && !column.hasDefault && !filled.has(column.name)) {
      warnings.push(`${column.name} is NOT NULL and has no default, but nothing fills it.`);
    }
  }
  return warnings;
}

export function copyRequest(state: CopyState): Record<string, unknown> {
  const target = state.target;
  if (target.kind === 'new') {
    const included = target.columns.map((column, index) => ({ column, index })).filter(({ column }) => column.include);
    return {
      source: state.source,
      table: null,
      create: {
        name: target.name.trim(),
        columns: included.map(({ column }) => ({
          name: column.name.trim(),
          dataType: column.dataType.trim(),
          nullable: column.nullable && !column.isPk,
          isPk: column.isPk,
        })),
      },
      mapping: included.map(({ column, index }) => ({ source: index, target: column.name.trim() })),
      mode: 'insert',
      keys: [],
    };
  }
  return {
    source: state.source,
    table: target.table,
    create: null,
    mapping: state.mapping.flatMap((name, index) => (name === null ? [] : [{ source: index, target: name }])),
    mode: state.mode,
    keys: state.mode === 'upsert' ? state.keys : [],
  };
}

export function targetTableName(state: CopyState): string {
  if (state.target.kind === 'new') return state.target.name.trim();
  return state.target.table ? qualifiedTable(state.target.table) : '';
}

/** What the production confirmation says the copy does. */
export function productionMessage(state: CopyState, targetName: string): string {
  const table = targetTableName(state);
  let what = 'inserts';
  if (state.target.kind === 'new') what = `creates table “${table}” and copies`;
  else if (state.mode === 'truncate') what = `EMPTIES “${table}” and copies`;
  else if (state.mode === 'upsert') what = 'inserts or updates';
  return `This ${what} the rows of ${sourceLabel(state.source)} into the PRODUCTION database “${targetName}”.`;
}

export function copySummary(result: CopyResult): string {
  const rows = result.inserted === 1 ? 'row' : 'rows';
  const created = result.created ? ' (new table)' : '';
  const seconds = (result.elapsedMs / 1000).toFixed(1);
  return `Copied ${result.inserted} ${rows} into ${result.table}${created} in ${seconds} s · ${result.method}`;
}

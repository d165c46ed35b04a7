// The structure view's model: the texts of its cards, the table's DDL sketch, what each engine
// allows, and the schema-change operations its forms build. No view code here.

import type { TableInfo } from '../bridge/types';

export interface StructColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  default?: string | null;
  isPk: boolean;
  isComputed: boolean;
  foreignKey?: string | null;
  comment?: string | null;
  extra?: string | null;
}
export interface StructIndex {
  name: string;
  columns: string[];
  unique: boolean;
  include?: string[];
  method?: string | null;
  kind?: string | null;
  predicate?: string | null;
  definition?: string | null;
}
export interface StructForeignKey {
  name: string;
  columns: string[];
  refSchema?: string | null;
  refTable: string;
  refColumns: string[];
  onDelete?: string | null;
  onUpdate?: string | null;
}
export interface StructConstraint {
  name: string;
  kind: 'check' | 'primary' | 'unique';
  columns?: string[];
  expression?: string | null;
  systemNamed?: boolean;
}
export interface StructTrigger {
  name: string;
  timing: string;
  event: string;
}
export interface TableStructure {
  columns: StructColumn[];
  indexes: StructIndex[];
  foreignKeys?: StructForeignKey[];
  constraints?: StructConstraint[];
  triggers?: StructTrigger[];
  comment?: string | null;
}
export interface PartitionInfo {
  schema?: string | null;
  name: string;
  bound?: string | null;
  rowEstimate?: number | null;
  sizeBytes?: number | null;
  kind?: string | null;
}

/** What the connection's engine lets the view offer. */
export interface EngineRules {
  alterColumn: boolean;
  comments: boolean;
  constraints: boolean;
  include: boolean;
  method: boolean;
  concurrently: boolean;
  partial: boolean;
  online: boolean;
  partitions: boolean;
  sqlTools: boolean;
}

const kPartitionedKinds = new Set(['table', 'partitionedTable', 'foreignTable']);

export function engineRules(engine: string, tableKind: string | undefined): EngineRules {
  const sqlite = engine === 'sqlite';
  const view = tableKind === 'view' || tableKind === 'materializedView';
  return {
    alterColumn: !sqlite,
    comments: !sqlite && !(engine === 'mysql' && view),
    constraints: !sqlite,
    include: engine === 'postgres' || engine === 'mssql',
    method: engine === 'postgres',
    concurrently: engine === 'postgres',
    partial: engine !== 'mysql',
    online: engine === 'mssql' || engine === 'mysql',
    partitions: !sqlite && kPartitionedKinds.has(tableKind ?? 'table'),
    sqlTools: engine !== '' && engine !== 'redis',
  };
}

export function keyColumns(structure: TableStructure): string[] {
  return structure.columns.filter((column) => column.isPk).map((column) => column.name);
}

export function primaryText(structure: TableStructure): string {
  const keys = keyColumns(structure);
  return keys.length === 0 ? '—' : keys.join(', ');
}

export function matchingColumns(columns: StructColumn[], search: string): StructColumn[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return columns;
  return columns.filter((column) => column.name.toLowerCase().includes(needle));
}

const kKindLabels: Record<string, string> = {
  materializedView: 'materialized view',
  partitionedTable: 'partitioned table',
  foreignTable: 'foreign table',
  view: 'view',
};

export function kindLabel(kind: string | undefined): string {
  return kKindLabels[kind ?? ''] ?? 'table';
}

const kByteUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < kByteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  const text = Math.abs(value) < 10 ? value.toFixed(1) : Math.round(value).toString();
  return `${text} ${kByteUnits[unit]}`;
}

function oneDecimal(value: number): string {
  return value.toFixed(1).replace(/\.0$/, '');
}

/** 12345 → "12K", 1250000 → "1.3M"; below 10000 the plain number. */
export function abbreviateCount(count: number): string {
  if (count >= 1e9) return `${oneDecimal(count / 1e9)}B`;
  if (count >= 1e6) return `${oneDecimal(count / 1e6)}M`;
  if (count >= 1e4) return `${Math.round(count / 1e3)}K`;
  return String(count);
}

export function partitionSizeText(partition: PartitionInfo): string {
  const rows = partition.rowEstimate ?? 0;
  const size = partition.sizeBytes == null ? '' : ` · ${formatBytes(partition.sizeBytes)}`;
  return `≈ ${abbreviateCount(rows)} ${rows === 1 ? 'row' : 'rows'}${size}`;
}

export function infoLine(kind: string | undefined, rows: number | null, sizeBytes: number | null): string {
  const count = rows === null ? '—' : rows.toLocaleString();
  const size = sizeBytes === null ? '' : ` · ${formatBytes(sizeBytes)}`;
  return `${kindLabel(kind)} · Estimated rows: ${count}${size}`;
}

export function quoteIdent(engine: string, name: string): string {
  if (engine === 'mysql') return `\`${name.replaceAll('`', '``')}\``;
  if (engine === 'mssql') return `[${name.replaceAll(']', ']]')}]`;
  return `"${name.replaceAll('"', '""')}"`;
}

export function qualifiedName(engine: string, table: Pick<TableInfo, 'schema' | 'name'>): string {
  const schema = table.schema ?? '';
  const name = quoteIdent(engine, table.name);
  return schema === '' || schema === 'public' ? name : `${quoteIdent(engine, schema)}.${name}`;
}

/** A sketch of the table's DDL from its structure, not the server's own script. */
export function ddlSketch(
  engine: string,
  table: Pick<TableInfo, 'schema' | 'name'>,
  structure: TableStructure,
): string {
  const name = qualifiedName(engine, table);
  const quote = (ident: string) => quoteIdent(engine, ident);
  const lines = structure.columns.map((column) => {
    let line = `  ${quote(column.name)} ${column.dataType}`;
    if (!column.nullable) line += ' NOT NULL';
    if (column.default != null && column.default !== '') line += ` DEFAULT ${column.default}`;
    return line;
  });
  const keys = keyColumns(structure);
  if (keys.length > 0) lines.push(`  PRIMARY KEY (${keys.map(quote).join(', ')})`);
  const parts = [`CREATE TABLE ${name} (`, lines.join(',\n'), ');'];
  // An expression index lists its expressions among the columns: those are written as they are.
  const names = new Set(structure.columns.map((column) => column.name));
  const member = (item: string) => (names.has(item) ? quote(item) : item);
  for (const index of structure.indexes) {
    const unique = index.unique ? 'UNIQUE ' : '';
    parts.push(`CREATE ${unique}INDEX ${quote(index.name)} ON ${name} (${index.columns.map(member).join(', ')});`);
  }
  return parts.join('\n');
}

export interface IndexLine {
  name: string;
  columns: string;
  include: string;
  unique: boolean;
  title: string;
}

export function indexLine(index: StructIndex): IndexLine {
  const include = index.include ?? [];
  return {
    name: index.name,
    columns: `(${index.columns.join(', ')})`,
    include: include.length > 0 ? ` include (${include.join(', ')})` : '',
    unique: index.unique,
    title: index.definition ?? '',
  };
}

export interface ConstraintLine {
  name: string;
  text: string;
  systemNamed: boolean;
  /** The kind a drop sends: the constraint's own, or "foreign". */
  dropKind: string;
}

function constraintText(constraint: StructConstraint): string {
  const columns = (constraint.columns ?? []).join(', ');
  if (constraint.kind === 'check') return `CHECK (${constraint.expression ?? ''})`;
  if (constraint.kind === 'primary') return `PRIMARY KEY (${columns})`;
  return `UNIQUE (${columns})`;
}

export function foreignKeyText(key: StructForeignKey): string {
  const schema = key.refSchema ? `${key.refSchema}.` : '';
  let text = `FOREIGN KEY (${key.columns.join(', ')}) → ${schema}${key.refTable}(${key.refColumns.join(', ')})`;
  if (key.onDelete) text += ` ON DELETE ${key.onDelete}`;
  if (key.onUpdate) text += ` ON UPDATE ${key.onUpdate}`;
  return text;
}

/** The constraints, then the foreign keys, as the constraints card lists them. */
export function constraintLines(structure: TableStructure): ConstraintLine[] {
  const own = (structure.constraints ?? []).map((constraint) => ({
    name: constraint.name,
    text: constraintText(constraint),
    systemNamed: constraint.systemNamed === true,
    dropKind: constraint.kind,
  }));
  const foreign = (structure.foreignKeys ?? []).map((key) => ({
    name: key.name,
    text: foreignKeyText(key),
    systemNamed: false,
    dropKind: 'foreign',
  }));
  return [...own, ...foreign];
}

export function triggerText(trigger: StructTrigger): string {
  return [trigger.timing, trigger.event].filter((part) => part !== '').join(' ');
}

/** "a, b ,, c" → ["a", "b", "c"]. */
export function splitList(text: string): string[] {
  return text
    .split(',')
    .map((item) => item.trim())
    .filter((item) => item !== '');
}

const blankToNull = (text: string): string | null => (text.trim() === '' ? null : text);

export type DdlOp = Record<string, unknown> & { op: string };

export interface ColumnDraft {
  name: string;
  dataType: string;
  nullable: boolean;
  isPk: boolean;
}

export function newTableColumn(first: boolean): ColumnDraft {
  return first
    ? { name: 'id', dataType: 'INTEGER', nullable: false, isPk: true }
    : { name: '', dataType: 'VARCHAR(255)', nullable: true, isPk: false };
}

export function createTableOp(name: string, columns: ColumnDraft[]): DdlOp {
  return {
    op: 'createTable',
    name: name.trim(),
    columns: columns.filter((column) => column.name.trim() !== '').map((column) => ({ ...column })),
  };
}

export interface NewColumnDraft {
  name: string;
  dataType: string;
  default: string;
  nullable: boolean;
}

export function addColumnOp(table: TableInfo, draft: NewColumnDraft): DdlOp {
  const trimmed = draft.default.trim();
  return {
    op: 'addColumn',
    table,
    column: {
      name: draft.name.trim(),
      dataType: draft.dataType.trim(),
      nullable: draft.nullable,
      isPk: false,
      default: trimmed === '' ? null : trimmed,
    },
  };
}

export function alterColumnOp(table: TableInfo, column: StructColumn, dataType: string, nullable: boolean): DdlOp {
  return {
    op: 'alterColumn',
    table,
    column: column.name,
    dataType: dataType.trim(),
    nullable,
    default: column.default ?? null,
    extra: column.extra ?? null,
    comment: column.comment ?? null,
    currentType: column.dataType,
  };
}

export interface IndexDraft {
  name: string;
  columns: string;
  unique: boolean;
  include: string;
  method: string;
  where: string;
  concurrently: boolean;
  online: boolean;
}

export function emptyIndexDraft(): IndexDraft {
  return {
    name: '',
    columns: '',
    unique: false,
    include: '',
    method: '',
    where: '',
    concurrently: false,
    online: false,
  };
}

export function addIndexOp(table: TableInfo, draft: IndexDraft, rules: EngineRules): DdlOp {
  return {
    op: 'addIndex',
    table,
    name: draft.name.trim(),
    columns: splitList(draft.columns),
    unique: draft.unique,
    include: rules.include ? splitList(draft.include) : [],
    method: rules.method && draft.method.trim() !== '' ? draft.method.trim() : null,
    where: rules.partial && draft.where.trim() !== '' ? draft.where.trim() : null,
    concurrently: rules.concurrently && draft.concurrently,
    online: rules.online && draft.online,
  };
}

export type ConstraintKindChoice = 'check' | 'unique' | 'foreign' | 'primary';

export interface ConstraintDraft {
  kind: ConstraintKindChoice;
  name: string;
  expression: string;
  columns: string;
  refTable: string;
  refSchema: string | null;
  refColumns: string;
  onDelete: string;
  onUpdate: string;
}

export function emptyConstraintDraft(): ConstraintDraft {
  return {
    kind: 'check',
    name: '',
    expression: '',
    columns: '',
    refTable: '',
    refSchema: null,
    refColumns: '',
    onDelete: 'NO ACTION',
    onUpdate: 'NO ACTION',
  };
}

export function constraintDraftReady(draft: ConstraintDraft): boolean {
  if (draft.kind === 'check') return draft.expression.trim() !== '';
  if (splitList(draft.columns).length === 0) return false;
  if (draft.kind !== 'foreign') return true;
  return draft.refTable.trim() !== '' && splitList(draft.refColumns).length > 0;
}

const actionOrNull = (action: string): string | null => (action === 'NO ACTION' ? null : action);

export function addConstraintOp(table: TableInfo, draft: ConstraintDraft): DdlOp {
  const check = draft.kind === 'check';
  const constraint: Record<string, unknown> = {
    name: draft.name.trim(),
    kind: draft.kind,
    columns: check ? [] : splitList(draft.columns),
    expression: check ? draft.expression.trim() : null,
    refTable: draft.refTable.trim(),
    refColumns: splitList(draft.refColumns),
    onDelete: actionOrNull(draft.onDelete),
    onUpdate: actionOrNull(draft.onUpdate),
  };
  if (draft.refSchema !== null) constraint.refSchema = draft.refSchema;
  return { op: 'addConstraint', table, constraint };
}

export function tableCommentOp(table: TableInfo, text: string): DdlOp {
  return { op: 'setTableComment', table, comment: blankToNull(text) };
}

export function columnCommentOp(table: TableInfo, column: string, text: string): DdlOp {
  return { op: 'setColumnComment', table, column, comment: blankToNull(text) };
}

export function isCommentOp(op: DdlOp): boolean {
  return op.op === 'setTableComment' || op.op === 'setColumnComment';
}

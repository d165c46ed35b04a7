// How the follow panel reads a followed table: its count, how it relates to the row followed, its cells.

import type { DataMapGraph, GraphEdge } from '../../stores/datamap';
import { followLabel, graphNodeLabel } from './nodeIds';

export interface FollowedTable {
  node: string;
  hop: number;
  via: string;
  direction: string;
  columns: string[];
  rows: unknown[][];
  total: number | null;
  more: boolean;
  masked: string[];
  query?: { sql: string; params: [string, unknown][] } | null;
}

const kGrouping = new Intl.NumberFormat('en-US');

export function followCount(table: Pick<FollowedTable, 'rows' | 'total' | 'more'>): string {
  const shown = kGrouping.format(table.rows.length);
  if (table.total === null) return `${shown} of 100,000+`;
  if (table.more) return `${shown} of ${kGrouping.format(table.total)}`;
  return kGrouping.format(table.total);
}

/** Where a count is of a sample: the capped table above it whose shown rows it was counted from. */
export interface SampleOf {
  shown: number;
  node: string;
}

type Hop = Pick<FollowedTable, 'node' | 'hop' | 'via' | 'rows' | 'total' | 'more'>;

function capped(table: Hop): boolean {
  return table.more || table.total === null;
}

// The table a hop was reached from: the nearest earlier table one hop nearer the start that stands at the other
// end of the link it came by (any such table when the link isn't in the graph).
function parentIndex(graph: DataMapGraph | null, tables: readonly Hop[], index: number): number {
  const table = tables[index]!;
  const edge = graph?.edges.find((candidate) => candidate.id === table.via);
  const other = edge ? (edge.from === table.node ? edge.to : edge.from) : null;
  for (let at = index - 1; at >= 0; at -= 1) {
    const before = tables[at]!;
    if (before.hop === table.hop - 1 && (other === null || before.node === other)) return at;
  }
  return -1;
}

/** For a followed table, the capped table above it when its rows were reached only from that table's shown rows. */
export function sampleOf(graph: DataMapGraph | null, tables: readonly Hop[], index: number): SampleOf | null {
  for (let at = parentIndex(graph, tables, index); at >= 0; at = parentIndex(graph, tables, at)) {
    const above = tables[at]!;
    if (capped(above)) return { shown: above.rows.length, node: above.node };
  }
  return null;
}

export function sampleText(sample: SampleOf): string {
  return `of the ${kGrouping.format(sample.shown)} shown`;
}

export function sampleTitle(graph: DataMapGraph | null, sample: SampleOf): string {
  return `Counted from the ${kGrouping.format(sample.shown)} rows of ${tableLabelIn(graph, sample.node)} shown above, not from all of its rows`;
}

export function followCellText(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function tableLabelIn(graph: DataMapGraph | null, id: string): string {
  const node = graph?.nodes.find((candidate) => candidate.id === id);
  return node ? graphNodeLabel(node) : id;
}

function linkColumns(graph: DataMapGraph, edge: GraphEdge): string {
  const evidence = edge.evidence.find((item) => (item.fromColumns?.length ?? 0) > 0);
  if (!evidence) return '';
  const side = (id: string, columns: string[] | undefined) =>
    `${tableLabelIn(graph, id)}.${(columns ?? []).join(', ')}`;
  return ` (${side(edge.from, evidence.fromColumns)} → ${side(edge.to, evidence.toColumns)})`;
}

function declaredByYou(edge: GraphEdge): boolean {
  const kinds = edge.evidence.map((item) => item.kind);
  return !kinds.includes('declared_fk') && kinds.includes('user_vfk');
}

export function relationText(graph: DataMapGraph | null, table: Pick<FollowedTable, 'direction' | 'via'>): string {
  if (table.direction === 'start') return 'the row you followed';
  const base = table.direction === 'parent' ? 'the row it points at' : 'rows pointing at it';
  const edge = graph?.edges.find((candidate) => candidate.id === table.via);
  if (!graph || !edge) return base;
  return `${base}${linkColumns(graph, edge)}${declaredByYou(edge) ? ' · declared by you' : ''}`;
}

export interface FollowChoice {
  start: { table: string; key: [string, unknown][] } | null;
  label: string;
  /** Why the row can't be followed, or empty. */
  reason: string;
}

/** What "Follow" starts from the grid's selection: exactly one row, keyed by a primary key with no NULL. */
export function followFromSelection(
  tableNode: string,
  tableName: string,
  keyColumns: readonly string[],
  columns: readonly string[],
  selected: readonly (readonly unknown[])[],
): FollowChoice {
  const refuse = (reason: string): FollowChoice => ({ start: null, label: '', reason });
  if (selected.length !== 1) return refuse('Select one row to follow it through the tables it touches');
  if (keyColumns.length === 0) return refuse('Following a row needs its primary key: this table has none');
  const row = selected[0] ?? [];
  const key: [string, unknown][] = [];
  for (const column of keyColumns) {
    const index = columns.indexOf(column);
    const value = index < 0 ? undefined : row[index];
    if (value === null || value === undefined) return refuse("The row's key has a NULL value");
    key.push([column, value]);
  }
  return { start: { table: tableNode, key }, label: followLabel(tableName, key), reason: '' };
}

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

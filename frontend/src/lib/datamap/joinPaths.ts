// What the join-path finder offers and says, apart from its view.

import type { DataMapGraph, GraphNode } from '../../stores/datamap';
import { kTableKinds } from '../../stores/datamap';

export interface JoinHop {
  from: string;
  to: string;
  edge: string;
}

export interface JoinPath {
  weakest: string;
  explanation: string;
  warnings: string[];
  sql: string;
  hops: JoinHop[];
}

export interface TableChoice {
  id: string;
  label: string;
}

const kCollator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

export function tableText(node: GraphNode): string {
  return node.schema ? `${node.schema}.${node.name}` : node.name;
}

/** The tables, views and materialized views of the map, in the locale's order of their labels. */
export function tableChoices(graph: DataMapGraph | null): TableChoice[] {
  if (!graph) return [];
  const choices: TableChoice[] = [];
  for (const node of graph.nodes) {
    if (kTableKinds.has(node.kind)) choices.push({ id: node.id, label: tableText(node) });
  }
  return choices.sort((a, b) => kCollator.compare(a.label, b.label));
}

export function noPathText(includeAssumed: boolean): string {
  const tail = includeAssumed ? '' : ' over proven, observed or declared links — try with naming guesses';
  return `No join path within 6 hops${tail}.`;
}

export function pathTitle(index: number): string {
  return index === 0 ? 'Shortest' : `Alternative ${index}`;
}

/** The distinct ends of the hops, then the hops' edges: what "Show on map" would light. */
export function highlightIds(path: JoinPath): string[] {
  const nodes: string[] = [];
  for (const hop of path.hops) {
    for (const end of [hop.from, hop.to]) if (!nodes.includes(end)) nodes.push(end);
  }
  return [...nodes, ...path.hops.map((hop) => hop.edge)];
}

/** A found path's "FROM … JOIN …" as a statement of its own, for a new tab: with every column as its select list. */
export function runnableJoin(sql: string): string {
  return /^\s*from\b/i.test(sql) ? `SELECT *\n${sql.trimStart()}` : sql;
}

// The rules of the declared-link form, apart from the dialog so they can be checked on their own.

import { kTableKinds, type DataMapGraph, type GraphNode } from '../../stores/datamap';

export const kMaxPairs = 8;
export const kMaxVfkNote = 2000;

export interface ColumnPair {
  child: string;
  parent: string;
}

export function vfkTables(graph: DataMapGraph): GraphNode[] {
  return graph.nodes
    .filter((node) => kTableKinds.has(node.kind))
    .sort((a, b) => (a.schema ?? '').localeCompare(b.schema ?? '') || a.name.localeCompare(b.name));
}

export { tableText } from '../../lib/datamap/joinPaths';

// A pair column the newly chosen table lacks is cleared, so a saved link never names a column that is not there.
export function keepKnownColumns(pairs: ColumnPair[], side: keyof ColumnPair, columns: readonly string[]): void {
  for (const pair of pairs) if (!columns.includes(pair[side])) pair[side] = '';
}

export function canSaveVfk(child: string, parent: string, pairs: readonly ColumnPair[], note: string): boolean {
  return (
    child !== '' &&
    parent !== '' &&
    pairs.length >= 1 &&
    pairs.length <= kMaxPairs &&
    pairs.every((pair) => pair.child !== '' && pair.parent !== '') &&
    note.length <= kMaxVfkNote
  );
}

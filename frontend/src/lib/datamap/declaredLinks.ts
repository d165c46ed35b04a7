// The links a user declared, as a table's grid uses them: jumps from its columns to their parents, and the links
// whose rows point at the current row.

import type { LinkTarget } from '../tableLinks';
import { parseNodeId } from './nodeIds';

export interface DeclaredLink {
  id: string;
  child: string;
  childColumns: string[];
  parent: string;
  parentColumns: string[];
}

export interface DeclaredLinksOfTable {
  targets: Record<string, LinkTarget>;
  incoming: DeclaredLink[];
}

function statusOk(status: unknown): boolean {
  return (status as { status?: unknown } | null)?.status === 'ok';
}

// A column that has a foreign key keeps it: the database's own link wins over the user's claim.
export function declaredLinksOf(
  answer: unknown,
  tableNode: string,
  targets: Readonly<Record<string, LinkTarget>>,
): DeclaredLinksOfTable {
  const merged: Record<string, LinkTarget> = { ...targets };
  const incoming: DeclaredLink[] = [];
  for (const pair of Array.isArray(answer) ? answer : []) {
    const [link, status] = Array.isArray(pair) ? (pair as [DeclaredLink, unknown]) : [null, null];
    if (!link || !statusOk(status)) continue;
    const column = link.childColumns?.[0];
    const parentName = parseNodeId(link.parent)?.name;
    if (link.child === tableNode && column && parentName && !merged[column]) {
      merged[column] = { table: parentName, column: link.parentColumns?.[0] ?? '', declared: true };
    }
    if (link.parent === tableNode) incoming.push(link);
  }
  return { targets: merged, incoming };
}

export function childTableName(link: DeclaredLink): string {
  return parseNodeId(link.child)?.name ?? link.child;
}

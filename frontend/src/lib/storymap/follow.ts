// Following one real record across a map: the key the user types and the text shown under each card.
import type { StoryMap } from './model';

const kValueMax = 24;

/** A typed key value: an optional minus and digits is a number, anything else stays text. */
export function keyValue(text: string): number | string {
  return /^-?\d+$/.test(text) ? Number(text) : text;
}

/** The key columns of a follow start record ({"table", "key": [[column, value], ...]}), in its order. */
export function keyColumnsOf(start: { key?: unknown }): string[] {
  return ((start.key as [string, unknown][] | undefined) ?? []).map(([column]) => column);
}

function valueText(value: unknown): string {
  const text =
    value === null || value === undefined
      ? 'NULL'
      : typeof value === 'object'
        ? JSON.stringify(value)
        : String(value as string | number | boolean);
  const chars = [...text];
  return chars.length <= kValueMax ? text : `${chars.slice(0, kValueMax - 1).join('')}…`;
}

interface FollowedTable {
  node: string;
  columns: string[];
  rows: unknown[][];
}

function rowText(table: FollowedTable, keyColumns: readonly string[]): string {
  const row = table.rows[0] ?? [];
  const skipped = new Set(['id', ...keyColumns.map((column) => column.toLowerCase())]);
  const picked = table.columns
    .map((column, index) => ({ column, index }))
    .filter(({ column }) => !skipped.has(column.toLowerCase()))
    .slice(0, 2);
  const shown = picked.length > 0 ? picked : table.columns.slice(0, 1).map((column) => ({ column, index: 0 }));
  return shown.map(({ column, index }) => `${column}: ${valueText(row[index])}`).join(' · ');
}

export const kNoRow = 'no row';

/** What a table the follow never reached shows when the follow stopped at its depth, or null. */
export function stoppedText(result: unknown): string | null {
  const stopped = (result as { stopped?: unknown } | null)?.stopped;
  const depth = Array.isArray(stopped)
    ? stopped.map((text) => /^depth (\d+) reached$/.exec(String(text))).find((match) => match !== null)
    : undefined;
  return depth ? `stopped at ${depth[1]} ${depth[1] === '1' ? 'hop' : 'hops'}` : null;
}

/** Whether a follow text stands for no value (drawn muted). */
export function isNoValue(text: string): boolean {
  return text === kNoRow || text.startsWith('stopped at ');
}

/**
 * Per table of the map, the text of the followed row found there; "no row" where the follow found none, and where
 * it stopped at its depth before reaching a table, that it stopped.
 */
export function followValues(map: StoryMap, result: unknown, keyColumns: readonly string[]): Record<string, string> {
  const reached = (result as { tables?: FollowedTable[] } | null)?.tables ?? [];
  const tables = reached.filter((table) => Array.isArray(table.rows) && table.rows.length > 0);
  const stopped = stoppedText(result);
  const values: Record<string, string> = {};
  for (const table of map.tables) {
    const found = tables.find((candidate) => candidate.node === table.node);
    const unreached = stopped !== null && !reached.some((candidate) => candidate.node === table.node);
    values[table.node] = found ? rowText(found, keyColumns) : unreached ? stopped : kNoRow;
  }
  return values;
}

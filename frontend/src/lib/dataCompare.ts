// The data comparison dialog's model: the key columns typed, the target table that best matches the source,
// the summary lines and how a compared value is shown.

import type { TableInfo } from '../bridge/types';
import { qualifiedTable } from './schemaTree';

export interface RowDiff {
  source: unknown[];
  target: unknown[];
  columns: number[];
}

export interface DataCompareResult {
  sourceRows: number;
  targetRows: number;
  columns: string[];
  keyCount: number;
  onlyInSource: number;
  onlyInTarget: number;
  different: number;
  chunks: number;
  chunksMatched: number;
  differentRows: RowDiff[];
  onlyInSourceRows: unknown[][];
  onlyInTargetRows: unknown[][];
  script?: string | null;
  statements: number;
  truncated: boolean;
  elapsedMs: number;
  warnings: string[];
}

export type ShownList = 'different' | 'source' | 'target';

/** The names typed in "Match rows on", or null for none: the back end then uses the primary key. */
export function keyColumnsFrom(text: string): string[] | null {
  const names = text
    .split(',')
    .map((name) => name.trim())
    .filter((name) => name !== '');
  return names.length === 0 ? null : names;
}

/** The same qualified name, else the first of the same name, else the first of that name in any case. */
export function bestMatch(tables: readonly TableInfo[], table: TableInfo | null): TableInfo | null {
  if (table === null) return null;
  const qualified = qualifiedTable(table);
  const lower = table.name.toLowerCase();
  return (
    tables.find((candidate) => qualifiedTable(candidate) === qualified) ??
    tables.find((candidate) => candidate.name === table.name) ??
    tables.find((candidate) => candidate.name.toLowerCase() === lower) ??
    null
  );
}

export function hasDifferences(result: DataCompareResult): boolean {
  return result.onlyInSource + result.onlyInTarget + result.different > 0;
}

export function compareSummary(result: DataCompareResult): string {
  if (!hasDifferences(result)) return `Identical: ${result.sourceRows} rows, every chunk matched.`;
  const parts = [
    [result.onlyInSource, 'only in the source'],
    [result.onlyInTarget, 'only in the target'],
    [result.different, 'different'],
  ]
    .filter(([count]) => count !== 0)
    .map(([count, what]) => `${count} ${what}`);
  return `${parts.join(' · ')} (${result.chunksMatched}/${result.chunks} chunks matched)`;
}

export function compareFacts(result: DataCompareResult): string {
  const keys = result.columns.slice(0, result.keyCount).join(', ');
  const seconds = (result.elapsedMs / 1000).toFixed(1);
  return `${result.sourceRows} rows in the source · ${result.targetRows} in the target · compared on ${keys} · ${seconds} s`;
}

export function firstShown(result: DataCompareResult): ShownList {
  if (result.different > 0) return 'different';
  return result.onlyInSource > 0 ? 'source' : 'target';
}

/** Whether "Apply to target…" may run the script: there is one, it is whole, and it changes something. */
export function canApply(result: DataCompareResult | null): boolean {
  return result !== null && Boolean(result.script) && !result.truncated && hasDifferences(result);
}

export function compareCell(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (value === '') return '""';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function applyMessage(statements: number, targetName: string, table: string): string {
  return (
    `Run the sync script (${statements} statements, one transaction) on “${targetName}”, table ${table}? ` +
    'Each UPDATE and DELETE checks the row still holds the value that was compared.'
  );
}

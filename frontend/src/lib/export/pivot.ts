// The per-value grouping of a result's displayed rows, and the GROUP BY query that
// counts and totals the whole result the same way.

import { DecimalSum, decimalOf } from '../decimal';
import { compareValues, type ValueKind } from '../gridColumns';
import { quoteIdentifier } from '../sql/quoting';

type Row = readonly unknown[];

export interface PivotGroup {
  /** The first row's value of the group column. */
  value: unknown;
  count: number;
  /** Per value column: the exact sum of the values that parse, or null when none did. */
  sums: (string | null)[];
  /** Per value column: the mean rounded to 6 decimals, or null. */
  means: (string | null)[];
}

function groupKey(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  // The number 1 and the text 1 share a group.
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

/** Groups `rows` (in display order) by one column, totalling the value columns; largest groups first. */
export function pivotRows(
  rows: readonly Row[],
  groupColumn: number,
  valueColumns: readonly number[],
  groupKind: ValueKind,
): PivotGroup[] {
  const groups = new Map<string | null, { value: unknown; count: number; sums: DecimalSum[] }>();
  for (const row of rows) {
    const value = row[groupColumn] ?? null;
    const key = groupKey(value);
    let group = groups.get(key);
    if (group === undefined) {
      group = { value, count: 0, sums: valueColumns.map(() => new DecimalSum()) };
      groups.set(key, group);
    }
    group.count += 1;
    valueColumns.forEach((column, index) => {
      const parsed = decimalOf(row[column]);
      if (parsed !== null) group.sums[index]!.add(parsed);
    });
  }
  const ordered = [...groups.values()].sort((left, right) => {
    if (left.count !== right.count) return right.count - left.count;
    if (left.value === null || right.value === null)
      return (left.value === null ? 1 : 0) - (right.value === null ? 1 : 0);
    return compareValues(left.value, right.value, groupKind);
  });
  return ordered.map((group) => ({
    value: group.value,
    count: group.count,
    sums: group.sums.map((sum) => (sum.count > 0 ? sum.text() : null)),
    means: group.sums.map((sum) => sum.mean(6)),
  }));
}

/** The GROUP BY query over `statement` that counts and totals every row of its result. */
export function pivotSql(
  statement: string,
  engine: string | null,
  groupColumn: string,
  valueColumns: readonly string[],
): string {
  const body = statement.trim().replace(/[;\s]+$/, '');
  const quote = (name: string) => quoteIdentifier(name, engine);
  const select = [`q.${quote(groupColumn)}`, `COUNT(*) AS ${quote('row_count')}`];
  for (const column of valueColumns) {
    select.push(`SUM(q.${quote(column)}) AS ${quote(`sum_${column}`)}`);
    select.push(`AVG(q.${quote(column)}) AS ${quote(`avg_${column}`)}`);
  }
  const lines: string[] = [];
  if (engine === 'mssql' && /\border\s+by\b/i.test(body))
    lines.push('-- SQL Server: an ORDER BY inside the derived table needs TOP (or remove it)');
  lines.push(
    `SELECT ${select.join(',\n       ')}`,
    'FROM (',
    body,
    ') AS q',
    `GROUP BY q.${quote(groupColumn)}`,
    `ORDER BY ${quote('row_count')} DESC;`,
  );
  return lines.join('\n');
}

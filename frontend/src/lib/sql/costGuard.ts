// The cost guard: which reads on a production connection have no bound, and
// whether the planner's row estimate for one asks for a confirmation.

import { parseEstimated, type RowsPageLike } from '../plan/planModel';

export interface CostVerdict {
  ask: boolean;
  estimate?: number;
  reason?: string;
}

const kGuardedEngines = new Set(['postgres', 'mysql', 'mssql']);
export const kDefaultCostGuardRows = 1_000_000;

export function costGuardApplies(enabled: boolean | undefined, isProduction: boolean, engine: string): boolean {
  return enabled !== false && isProduction && kGuardedEngines.has(engine);
}

/** Comments removed, literals and quoted names reduced, trailing ";" dropped, lower case. */
export function normalizedStatement(sql: string, engine: string): string {
  let out = '';
  let index = 0;
  const mysql = engine === 'mysql';
  while (index < sql.length) {
    const char = sql[index] as string;
    const next = sql[index + 1];
    if ((char === '-' && next === '-') || (char === '#' && mysql)) {
      const newline = sql.indexOf('\n', index);
      index = newline < 0 ? sql.length : newline;
    } else if (char === '/' && next === '*') {
      const close = sql.indexOf('*/', index + 2);
      index = close < 0 ? sql.length : close + 2;
      out += ' ';
    } else if (char === "'" || char === '"' || char === '`' || (char === '[' && engine === 'mssql')) {
      const close = char === '[' ? ']' : char;
      let end = index + 1;
      while (end < sql.length) {
        if (mysql && char !== '`' && sql[end] === '\\') end += 2;
        else if (sql[end] === close && sql[end + 1] === close) end += 2;
        else if (sql[end] === close) break;
        else end++;
      }
      out += char === "'" ? "''" : ' x ';
      index = end + 1;
    } else {
      out += char;
      index++;
    }
  }
  return out.trim().replace(/;\s*$/, '').trim().toLowerCase();
}

const kBoundValue = String.raw`(?:\d+|\?|\$\d+|:[\p{L}_][\p{L}\p{N}_]*)`;
const kLimitTail = new RegExp(
  String.raw`\blimit\s+${kBoundValue}(?:\s*,\s*${kBoundValue}|\s+offset\s+${kBoundValue})?\s*$`,
  'u',
);
const kFetchTail = /\bfetch\s+(?:first|next)\s+(?:\S+\s+)?rows?\s+only\s*$/;
const kTopHead = /^(?:with\b[\s\S]*\)\s*)?select\s+(?:distinct\s+)?top\s*\(?\s*\d/;

function isRead(normalized: string): boolean {
  const body = normalized.replace(/^[\s(]+/, '');
  if (body.startsWith('with')) {
    if (!/^with\b/.test(body)) return false;
    return !/\b(?:insert|update|delete|merge)\b/.test(body);
  }
  if (!/^select\b/.test(body)) return false;
  return !/\binto\s+(?!outfile\b|dumpfile\b)[\p{L}_#@$"]/u.test(body);
}

function isBounded(normalized: string, engine: string): boolean {
  const tail = normalized.slice(-200);
  if (kLimitTail.test(tail) || kFetchTail.test(tail)) return true;
  return engine === 'mssql' && kTopHead.test(normalized.replace(/^[\s(]+/, ''));
}

/** A read without LIMIT, FETCH FIRST or (SQL Server) TOP. */
export function isUnboundedRead(sql: string, engine: string): boolean {
  const normalized = normalizedStatement(sql, engine);
  return isRead(normalized) && !isBounded(normalized, engine);
}

function numberOf(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

// A classic MySQL EXPLAIN: the product of each row's rows × filtered %.
function classicMysqlEstimate(reply: RowsPageLike): number | null {
  const names = (reply.columns ?? []).map((column) => String(column.name).toLowerCase());
  const rowsAt = names.indexOf('rows');
  const filteredAt = names.indexOf('filtered');
  if (rowsAt < 0 || (reply.rows ?? []).length === 0) return null;
  let product = 1;
  for (const row of reply.rows ?? []) {
    const rows = numberOf(row[rowsAt]);
    if (rows === null) return null;
    const filtered = filteredAt < 0 ? 100 : (numberOf(row[filteredAt]) ?? 100);
    product *= Math.max(1, (rows * filtered) / 100);
  }
  return product;
}

/** The number of rows the planner expects, read from an `explain_query` reply. */
export function rowEstimate(reply: RowsPageLike): number | null {
  const root = parseEstimated(reply)?.nodes[0];
  if (root?.estRows !== undefined && Number.isFinite(root.estRows)) return root.estRows;
  return classicMysqlEstimate(reply);
}

function grouped(value: number): string {
  return Math.round(value).toLocaleString();
}

export function costVerdict(estimate: number | null, threshold: number | undefined, failure?: string): CostVerdict {
  if (estimate === null) {
    const cause = failure ? ` (${failure})` : '';
    return { ask: true, reason: `Pelmar couldn't estimate how many rows this returns${cause}.` };
  }
  const limit = threshold ?? kDefaultCostGuardRows;
  if (estimate <= limit) return { ask: false, estimate };
  return {
    ask: true,
    estimate,
    reason: `The planner estimates about ${grouped(estimate)} rows (the threshold is ${grouped(limit)}).`,
  };
}

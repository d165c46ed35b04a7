// What other views hand to the assistant: one attachment per thing shown, or null when there is nothing to share.

import type { AttachmentRecord } from './attachments';

interface RunLike {
  sql: string;
  columns: readonly { name?: string | null; dataType?: string | null; type?: string | null }[];
  rows: readonly unknown[][];
  rowCount?: number | null;
  truncated?: boolean;
  error?: string;
  errorInfo?: object | null;
}

const kPlanLines = 500;

export function editorSqlAttachment(title: string, sql: string, selection: boolean): AttachmentRecord | null {
  const trimmed = sql.trim();
  return trimmed === '' ? null : { kind: 'editorSql', title, sql: trimmed, selection };
}

export function errorAttachment(run: RunLike): AttachmentRecord {
  const info = (run.errorInfo ?? {}) as Record<string, unknown>;
  const field = (name: string) => info[name] ?? null;
  return {
    kind: 'error',
    sql: run.sql.trim(),
    message: run.error || 'the statement failed',
    code: field('code'),
    number: field('number'),
    position: field('position'),
    line: field('line'),
    detail: field('detail'),
    hint: field('hint'),
    context: field('context'),
  };
}

export function resultAttachment(
  run: RunLike,
  options: { rows?: readonly unknown[][]; visible?: readonly number[]; maxRows: number; filtered?: boolean },
): AttachmentRecord {
  const visible = options.visible ?? run.columns.map((_, index) => index);
  const given = options.rows ?? run.rows;
  const filtered = options.filtered ?? (options.rows !== undefined && options.rows !== run.rows);
  const cut = options.maxRows < 0 ? given : given.slice(0, options.maxRows);
  return {
    kind: 'result',
    sql: run.sql.trim(),
    columns: visible.map((index) => {
      const column = run.columns[index];
      return { name: column?.name || `column ${index + 1}`, type: column?.dataType ?? column?.type ?? '' };
    }),
    rows: cut.map((row) => visible.map((index) => (index < row.length ? (row[index] ?? null) : null))),
    rowCount: filtered ? given.length : (run.rowCount ?? run.rows.length),
    truncated: filtered ? false : run.truncated === true,
  };
}

function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

export function planAttachment(
  sql: string,
  result: { sql?: string; columns: readonly { name?: string | null }[]; rows: readonly unknown[][] },
): AttachmentRecord {
  const lines =
    result.columns.length === 1
      ? result.rows.map((row) => cellText(row[0]))
      : [
          result.columns.map((column) => column.name ?? '').join(' | '),
          ...result.rows.map((row) => row.map(cellText).join(' | ')),
        ];
  const kept = lines.slice(0, kPlanLines);
  if (lines.length > kPlanLines) kept.push(`… ${lines.length - kPlanLines} more plan lines`);
  return { kind: 'plan', sql: (sql.trim() || result.sql || '').trim(), text: kept.join('\n') };
}

export function tableAttachment(table: { schema?: string | null; name: string }): AttachmentRecord {
  return { kind: 'table', schema: table.schema ?? null, name: table.name };
}

export function rowsAttachment(
  table: { schema?: string | null; name: string },
  columns: readonly string[],
  rows: readonly unknown[][],
  maxRows: number,
): AttachmentRecord | null {
  if (rows.length === 0) return null;
  return {
    kind: 'rows',
    table: table.schema ? `${table.schema}.${table.name}` : table.name,
    columns: [...columns],
    rows: maxRows < 0 ? rows.map((row) => [...row]) : rows.slice(0, maxRows).map((row) => [...row]),
  };
}

// The focused item first, then the others in their order, cut to the row limit (none when negative).
function focusedFirst<T>(items: readonly T[], focused: T | undefined, maxRows: number): T[] {
  const ordered = focused === undefined ? [...items] : [focused, ...items.filter((item) => item !== focused)];
  return maxRows < 0 ? ordered : ordered.slice(0, maxRows);
}

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export function sessionsAttachment(
  rows: readonly { id: string | number }[],
  maxRows: number,
  focusId: string | number | null,
): AttachmentRecord {
  const focused = focusId === null ? undefined : rows.find((row) => String(row.id) === String(focusId));
  return {
    kind: 'sessions',
    rows: copy(focusedFirst(rows, focused, maxRows)),
    focus: focused === undefined ? null : String(focused.id),
  };
}

export function topQueriesAttachment(
  source: string,
  rows: readonly object[],
  maxRows: number,
  focusRow: object | null,
): AttachmentRecord {
  const focused = focusRow === null ? undefined : rows.find((row) => row === focusRow);
  return { kind: 'topQueries', source, focus: focused !== undefined, rows: copy(focusedFirst(rows, focused, maxRows)) };
}

export function serverAttachment(info: object | null, replication: object | null): AttachmentRecord | null {
  if (info === null) return null;
  return { kind: 'server', info: copy(info), replication: replication === null ? null : copy(replication) };
}

// What the history panel shows of an entry, and when it offers to clear.

export type HistoryStatus = 'all' | 'ok' | 'error';

export interface HistoryParam {
  name: string;
  type?: string;
  value?: unknown;
}

export interface HistoryRow {
  connectionId: string;
  sql: string;
  startedAtMs: number;
  durationMs: number;
  status: 'ok' | 'error';
  rowCount?: number | null;
  error?: string | null;
  params?: HistoryParam[] | null;
}

export const kHistoryPage = 100;

/** "just now", "<n>m ago", "<n>h ago", "<n>d ago", else the local date. */
export function relativeTime(ms: number, now: number = Date.now()): string {
  const seconds = (now - ms) / 1000;
  if (seconds < 45) return 'just now';
  if (seconds < 3600) return `${Math.max(1, Math.floor(seconds / 60))}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 7 * 86_400) return `${Math.floor(seconds / 86_400)}d ago`;
  return new Date(ms).toLocaleDateString();
}

/** The outcome line: the error of a failed run, else its duration and the row count when known. */
export function outcomeText(entry: HistoryRow): { head: string; tail: string } {
  if (entry.status === 'error') return { head: 'error', tail: entry.error ? ` · ${entry.error}` : '' };
  const rows = typeof entry.rowCount === 'number' ? ` · ${entry.rowCount.toLocaleString()} rows` : '';
  return { head: `${entry.durationMs} ms`, tail: rows };
}

function paramValue(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** "<name> = <value>" per parameter, joined by ", "; empty without parameters. */
export function paramsText(params: HistoryParam[] | null | undefined): string {
  return (params ?? []).map((param) => `${param.name} = ${paramValue(param.value)}`).join(', ');
}

/** Clearing deletes the whole history, so it is offered only while nothing narrows the list. */
export function clearOffered(shown: number, search: string, status: HistoryStatus): boolean {
  return shown > 0 && search.trim() === '' && status === 'all';
}

export function emptyText(search: string, status: HistoryStatus): string {
  return search.trim() !== '' || status !== 'all' ? 'Nothing in the history matches.' : 'No history yet.';
}

/** The "Show more" label, or null when every entry is shown. */
export function moreLabel(shown: number, total: number): string | null {
  return shown < total ? `Show more (${(total - shown).toLocaleString()} older)` : null;
}

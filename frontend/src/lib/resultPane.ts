// The result pane's own words: the run list's labels and the notices over a result.

export interface RunBrief {
  status: 'running' | 'done' | 'error';
  columns: readonly unknown[];
  rows: readonly unknown[];
  rowCount?: number | null;
  truncated?: boolean;
}

/** A run list entry; with one run the pane shows just "Result". */
export function runLabel(run: RunBrief, index: number, runCount: number): string {
  if (runCount <= 1) return 'Result';
  const name = `Result ${index + 1}`;
  if (run.status === 'error') return `${name} ✕`;
  if (run.status === 'running') return `${name} …`;
  if (run.columns.length === 0) return `${name} (OK)`;
  const rows = (run.rowCount ?? run.rows.length).toLocaleString();
  return `${name} (${rows}${run.truncated ? '+' : ''} rows)`;
}

/** The sticky notice over a result the grid holds only part of; `held` is the number of rows kept. */
export function truncationNotice(held: number, fullExport: boolean): string {
  const count = held.toLocaleString();
  const exportNote = fullExport
    ? 'Export streams all rows (it re-runs the query).'
    : 'Export writes only the rows shown; add a LIMIT/WHERE to see the rest.';
  return `Showing ${count} of ${count}+ rows — the result has more. ${exportNote} Editing is disabled on a partial result. `;
}

export function affectedText(affectedRows: number | null | undefined): string {
  return `OK — ${affectedRows ?? 0} row(s) affected.`;
}

/** The collapse button's title, for the key that does the same. */
export function collapseTitle(collapsed: boolean, key: string): string {
  return `${collapsed ? 'Show' : 'Hide'} the results (${key})`;
}

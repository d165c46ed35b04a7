// The query tab record: one SQL editor of a connection with its results and the
// file or code object it is bound to. Plain data, so that it can be saved and sent
// to a tab window as it is.

export interface ParamValue {
  type: string;
  value: unknown;
}

export interface QueryTab {
  /** Random UUID made when the tab is created. */
  id: string;
  connectionId: string;
  title: string;
  sql: string;
  /** Result runs; the query editor owns their shape. */
  runs: unknown[];
  activeRunIndex: number;
  /** A transaction opened in this tab is not finished. */
  txOpen: boolean;
  sessionLost?: boolean;
  paramValues: Record<string, ParamValue>;
  filePath?: string | null;
  savedSql?: string | null;
  fileMtimeMs?: number | null;
  fileMeta?: unknown;
  fileRel?: string | null;
  diskChanged?: boolean;
  fileMissing?: boolean;
  chartSpec?: unknown;
  chartAuto?: boolean;
  savedChart?: unknown;
  resultView?: 'grid' | 'chart';
  boundObject?: { object: unknown; appliedSql: string } | null;
  origin?: 'guarded';
}

export function newQueryTab(id: string, connectionId: string, title: string, sql = ''): QueryTab {
  return { id, connectionId, title, sql, runs: [], activeRunIndex: 0, txOpen: false, paramValues: {} };
}

/**
 * Unsaved work: a file tab differs from its file, a code-object tab from what was
 * applied, any other tab holds SQL that no saved query has.
 */
export function isTabDirty(tab: QueryTab, isSaved: (sql: string) => boolean = () => false): boolean {
  if (tab.filePath) return tab.sql !== (tab.savedSql ?? '') || chartChanged(tab);
  if (tab.boundObject) return tab.sql !== tab.boundObject.appliedSql;
  const trimmed = tab.sql.trim();
  return trimmed !== '' && !isSaved(trimmed);
}

function chartJson(spec: unknown): string | null {
  return spec === undefined || spec === null ? null : JSON.stringify(spec);
}

/** The chart differs from the one kept beside the tab's library file (an automatic one counts only over a saved one). */
export function chartChanged(tab: QueryTab): boolean {
  if (!tab.filePath || !tab.fileRel) return false;
  const saved = chartJson(tab.savedChart);
  if (chartJson(tab.chartSpec) === saved) return false;
  return !(tab.chartAuto && saved === null);
}

/** What saving does with the chart file beside the query. */
export function chartAction(tab: QueryTab): 'write' | 'remove' | null {
  if (!tab.fileRel) return null;
  const saved = chartJson(tab.savedChart);
  const set = tab.chartSpec !== undefined && tab.chartSpec !== null;
  if (set && (!tab.chartAuto || tab.resultView === 'chart') && chartJson(tab.chartSpec) !== saved) return 'write';
  if (!set && saved !== null) return 'remove';
  return null;
}

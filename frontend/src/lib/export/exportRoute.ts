// Where an export pick goes: the back end's export of the full result, its
// re-run of the statement streamed to the file, or the page's own writers.

import type { CsvOptions } from './resultText';

export interface ExportPick {
  format: string;
  csv: CsvOptions | null;
  gzip?: true;
  sqlDialect?: string;
}

export type ExportRoute = 'server' | 'stream' | 'client';

/** The extra options passed on to the back end, or null when there are none. */
export function exportExtras(pick: ExportPick): { gzip?: true; sqlDialect?: string } | null {
  const extra: { gzip?: true; sqlDialect?: string } = {};
  if (pick.gzip) extra.gzip = true;
  if (pick.sqlDialect) extra.sqlDialect = pick.sqlDialect;
  return Object.keys(extra).length > 0 ? extra : null;
}

const kClientFormats = ['csv', 'json', 'xlsx'];

/** The server export when given; else the stream export when the page can't write the pick; else the page. */
export function exportRoute(pick: ExportPick, hasServer: boolean, hasStream: boolean): ExportRoute {
  if (hasServer) return 'server';
  if (hasStream && (exportExtras(pick) !== null || !kClientFormats.includes(pick.format))) return 'stream';
  return 'client';
}

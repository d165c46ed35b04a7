// Server operations: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { IndexFix, LooseRecord, TableInfo } from '../types';
import { row, kRetried } from './rows';
import type { Rows } from './rows';

export interface OpsApi {
  sessions(id: string): Promise<Rows>;
  topQueries(id: string, limit?: number): Promise<LooseRecord>;
  tableStats(id: string, table: TableInfo): Promise<LooseRecord | null>;
  server(id: string): Promise<LooseRecord>;
  indexFixes(id: string, table: TableInfo, fixes: IndexFix[]): Promise<string[]>;
  explainAnalyze(
    id: string,
    sql: string,
    tabId?: string | null,
    buffers?: boolean,
    confirmProduction?: boolean,
    tabInTransaction?: boolean,
  ): Promise<LooseRecord>;
}

export const opsRows = {
  sessions: row('ops_sessions', ['id'], kRetried),
  topQueries: row('ops_top_queries', ['id', 'limit'], { defaults: { limit: 50 }, retried: true }),
  tableStats: row('ops_table_stats', ['id', 'table'], kRetried),
  server: row('ops_server', ['id'], kRetried),
  indexFixes: row('ops_index_fixes', ['id', 'table', 'fixes']),
  explainAnalyze: row('explain_analyze', ['id', 'sql', 'tabId', 'buffers', 'confirmProduction', 'tabInTransaction'], {
    defaults: { buffers: true, confirmProduction: false, tabInTransaction: false },
  }),
} satisfies RowsFor<OpsApi>;

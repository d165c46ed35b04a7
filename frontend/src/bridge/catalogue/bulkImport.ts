// Bulk import: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { LooseRecord, ReadOptions, TableInfo } from '../types';
import { row, kConfirmFalse } from './rows';

export interface BulkImportApi {
  importOpen(path: string): Promise<LooseRecord>;
  importPreview(token: string, options: ReadOptions, detect: boolean, id: string | null): Promise<LooseRecord>;
  importStart(
    id: string,
    jobId: string,
    token: string,
    request: LooseRecord,
    confirmProduction: boolean,
  ): Promise<LooseRecord>;
  importTable(
    id: string,
    table: TableInfo,
    format: string,
    path: string,
    confirmProduction?: boolean,
    jobId?: string | null,
  ): Promise<LooseRecord>;
  revealImportRejects(jobId: string): Promise<void>;
}

export const bulkImportRows = {
  importOpen: row('import_open', ['path']),
  importPreview: row('import_preview', ['token', 'options', 'detect', 'id']),
  importStart: row('import_start', ['id', 'jobId', 'token', 'request', 'confirmProduction']),
  importTable: row('import_table', ['id', 'table', 'format', 'path', 'confirmProduction', 'jobId'], kConfirmFalse),
  revealImportRejects: row('reveal_import_rejects', ['jobId']),
} satisfies RowsFor<BulkImportApi>;

// Migration, dump, compare and copy: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { CopySource, DiffSide, LooseRecord } from '../types';
import { row } from './rows';

export interface MigrationApi {
  compareApply(jobId: string, confirmProduction: boolean): Promise<LooseRecord>;
  compareData(jobId: string, request: LooseRecord): Promise<LooseRecord>;
  copyPlan(sourceId: string, source: CopySource, targetId: string): Promise<LooseRecord>;
  copyStart(
    jobId: string,
    sourceId: string,
    targetId: string,
    request: LooseRecord,
    confirmProduction: boolean,
  ): Promise<LooseRecord>;
  diffApply(token: string, confirmProduction: boolean): Promise<LooseRecord>;
  diffPreviewRisks(diffId: string, selected: string[]): Promise<LooseRecord>;
  /** Compares two connections by id; the page compares through `diffSides`. */
  diffSchema(sourceId: string, targetId: string, includeDrops: boolean): Promise<LooseRecord>;
  diffSides(source: DiffSide, target: DiffSide, includeDrops: boolean): Promise<LooseRecord>;
  diffScript(diffId: string, selected: string[]): Promise<LooseRecord>;
  exportDatabase(
    id: string,
    path: string,
    options: { data: boolean; copy: boolean; gzip: boolean },
    jobId: string,
  ): Promise<LooseRecord>;
}

export const migrationRows = {
  compareApply: row('compare_apply', ['jobId', 'confirmProduction']),
  compareData: row('compare_data', ['jobId', 'request']),
  copyPlan: row('copy_plan', ['sourceId', 'source', 'targetId']),
  copyStart: row('copy_start', ['jobId', 'sourceId', 'targetId', 'request', 'confirmProduction']),
  diffApply: row('diff_apply', ['token', 'confirmProduction']),
  diffPreviewRisks: row('diff_preview_risks', ['diffId', 'selected']),
  diffSchema: row('diff_schema', ['sourceId', 'targetId', 'includeDrops']),
  diffSides: row('diff_schema', ['source', 'target', 'includeDrops']),
  diffScript: row('diff_script', ['diffId', 'selected']),
  exportDatabase: row('export_database_cmd', ['id', 'path', 'options', 'jobId']),
} satisfies RowsFor<MigrationApi>;

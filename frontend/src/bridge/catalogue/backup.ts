// Backup, restore and command line: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { LooseRecord } from '../types';
import { row, backupOptions } from './rows';

export interface BackupApi {
  backupScript(id: string): Promise<string>;
  backupStart(id: string, path: string, options: { format: string }, jobId: string): Promise<LooseRecord>;
  backupTools(id: string): Promise<LooseRecord>;
  restoreStart(
    id: string,
    path: string,
    confirmName: string,
    confirmProduction: boolean,
    jobId: string,
  ): Promise<string>;
}

export const backupRows = {
  backupScript: row('backup_script', ['id']),
  backupStart: row('backup_start', ['id', 'path', 'options', 'jobId'], { shape: backupOptions }),
  backupTools: row('backup_tools', ['id']),
  restoreStart: row('restore_start', ['id', 'path', 'confirmName', 'confirmProduction', 'jobId']),
} satisfies RowsFor<BackupApi>;

// Schema snapshot and diff: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { LooseRecord } from '../types';
import { row } from './rows';

export interface SchemaDiffApi {
  snapshotRead(path: string): Promise<LooseRecord>;
  snapshotSave(id: string, path: string): Promise<number>;
}

export const schemaDiffRows = {
  snapshotRead: row('snapshot_read', ['path']),
  snapshotSave: row('snapshot_save', ['id', 'path']),
} satisfies RowsFor<SchemaDiffApi>;

// DDL editing: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { DdlOp } from '../types';
import { row, kConfirmFalse } from './rows';

export interface DdlApi {
  applyDdl(id: string, op: DdlOp, confirmProduction?: boolean): Promise<void>;
  previewDdl(id: string, op: DdlOp): Promise<string>;
}

export const ddlRows = {
  applyDdl: row('apply_ddl', ['id', 'op', 'confirmProduction'], kConfirmFalse),
  previewDdl: row('preview_ddl', ['id', 'op']),
} satisfies RowsFor<DdlApi>;

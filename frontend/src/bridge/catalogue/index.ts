// The command catalogue: every command the back end dispatches, as the typed
// function the page calls (the interfaces) and as the row it is derived from
// (the tables), one file per area beside that area's types. A row's key list
// must match its function's parameters; catalogue.expected.json holds the whole.

import type { RowsFor } from '../commandRows';
import type { Bounds, OpenPathOptions, SavePathOptions } from '../types';
import { shellRows, type ShellApi } from './shell';
import { connectionsRows, type ConnectionsApi } from './connections';
import { driverRows, type DriverApi } from './driver';
import { connectingRows, type ConnectingApi } from './connecting';
import { redisRows, type RedisApi } from './redis';
import { queriesRows, type QueriesApi } from './queries';
import { codeObjectsRows, type CodeObjectsApi } from './codeObjects';
import { ddlRows, type DdlApi } from './ddl';
import { rolesRows, type RolesApi } from './roles';
import { historyRows, type HistoryApi } from './history';
import { schemaDiffRows, type SchemaDiffApi } from './schemaDiff';
import { migrationRows, type MigrationApi } from './migration';
import { bulkImportRows, type BulkImportApi } from './bulkImport';
import { exportRows, type ExportApi } from './export';
import { backupRows, type BackupApi } from './backup';
import { assistantRows, type AssistantApi } from './assistant';
import { row } from './rows';

export * from './datamap';
export * from './rooms';
export * from './ops';
export * from './storyMap';
export * from './shell';
export * from './connections';
export * from './driver';
export * from './connecting';
export * from './redis';
export * from './queries';
export * from './codeObjects';
export * from './ddl';
export * from './roles';
export * from './history';
export * from './schemaDiff';
export * from './migration';
export * from './bulkImport';
export * from './export';
export * from './backup';
export * from './assistant';

/** One function per command of the main areas (two for the schema diff). */
export interface Api
  extends
    ShellApi,
    ConnectionsApi,
    DriverApi,
    ConnectingApi,
    RedisApi,
    QueriesApi,
    CodeObjectsApi,
    DdlApi,
    RolesApi,
    HistoryApi,
    SchemaDiffApi,
    MigrationApi,
    BulkImportApi,
    ExportApi,
    BackupApi,
    AssistantApi {}

export const apiRows = {
  ...shellRows,
  ...connectionsRows,
  ...driverRows,
  ...connectingRows,
  ...redisRows,
  ...queriesRows,
  ...codeObjectsRows,
  ...ddlRows,
  ...rolesRows,
  ...historyRows,
  ...schemaDiffRows,
  ...migrationRows,
  ...bulkImportRows,
  ...exportRows,
  ...backupRows,
  ...assistantRows,
} satisfies RowsFor<Api>;

/** The five commands called through functions of their own. */
export interface StandaloneCommands {
  pickOpenPath(options?: OpenPathOptions): Promise<string | null>;
  pickSavePath(options?: SavePathOptions): Promise<string | null>;
  openAssistantWindow(): Promise<void>;
  focusOwnerWindow(): Promise<void>;
  openTabWindow(title: string, bounds: Bounds | null): Promise<string>;
}

/** Rows of the standalone functions; `bounds` of the assistant window is added by its caller. */
export function standaloneRows(savedAssistantBounds: () => Bounds | null) {
  return {
    pickOpenPath: row('pick_open_path', ['options'], { defaults: { options: {} } }),
    pickSavePath: row('pick_save_path', ['options'], { defaults: { options: {} } }),
    openAssistantWindow: row('open_assistant_window', [], { shape: () => ({ bounds: savedAssistantBounds() }) }),
    focusOwnerWindow: row('focus_owner_window', []),
    openTabWindow: row('open_tab_window', ['title', 'bounds']),
  } satisfies RowsFor<StandaloneCommands>;
}

// History, query library and audit: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { AuditFilter, AuditSettings, HistoryEntry, JsonValue, LibraryHeader, LooseRecord } from '../types';
import { row, libraryHeader } from './rows';

export interface HistoryApi {
  addHistory(entry: HistoryEntry): Promise<void>;
  auditExportCsv(path: string, filter: AuditFilter): Promise<number>;
  auditQuery(filter: AuditFilter, offset?: number, limit?: number): Promise<LooseRecord>;
  auditSettings(): Promise<AuditSettings>;
  auditVerify(): Promise<LooseRecord>;
  clearHistory(connectionId: string): Promise<void>;
  historySettings(): Promise<{ retentionDays: number }>;
  libraryCreate(rel: string, body: string, header?: LibraryHeader | null): Promise<LooseRecord>;
  libraryDelete(path: string): Promise<void>;
  libraryInfo(): Promise<LooseRecord>;
  libraryList(): Promise<LooseRecord>;
  libraryMkdir(rel: string): Promise<void>;
  libraryOpenDialog(): Promise<string | null>;
  libraryRead(path: string): Promise<LooseRecord>;
  libraryReadChart(path: string): Promise<JsonValue>;
  libraryRename(path: string, newRel: string): Promise<LooseRecord>;
  libraryReveal(path?: string | null): Promise<void>;
  librarySaveDialog(defaultName?: string | null): Promise<string | null>;
  librarySetRoot(useDefault: boolean): Promise<LooseRecord | null>;
  libraryWithChart(text: string, name?: string | null): Promise<string>;
  libraryWrite(path: string, text: string, expectedMtimeMs?: number | null): Promise<LooseRecord>;
  libraryWriteChart(path: string, name: string, spec?: JsonValue): Promise<void>;
  listHistory(connectionId: string): Promise<HistoryEntry[]>;
  searchHistory(
    connectionId: string,
    q?: string,
    status?: 'ok' | 'error' | null,
    limit?: number,
    offset?: number,
  ): Promise<{ entries: HistoryEntry[]; total: number }>;
  setAuditSettings(settings: AuditSettings): Promise<AuditSettings>;
  setHistoryRetention(days: number): Promise<{ retentionDays: number }>;
}

export const historyRows = {
  addHistory: row('add_history', ['entry']),
  auditExportCsv: row('audit_export_csv', ['path', 'filter']),
  auditQuery: row('audit_query', ['filter', 'offset', 'limit'], { defaults: { offset: 0, limit: 200 } }),
  auditSettings: row('audit_settings', []),
  auditVerify: row('audit_verify', []),
  clearHistory: row('clear_history', ['connectionId']),
  historySettings: row('history_settings', []),
  libraryCreate: row('library_create', ['rel', 'body', 'header'], { shape: libraryHeader }),
  libraryDelete: row('library_delete', ['path']),
  libraryInfo: row('library_info', []),
  libraryList: row('library_list', []),
  libraryMkdir: row('library_mkdir', ['rel']),
  libraryOpenDialog: row('library_open_dialog', []),
  libraryRead: row('library_read', ['path']),
  libraryReadChart: row('library_read_chart', ['path']),
  libraryRename: row('library_rename', ['path', 'newRel']),
  libraryReveal: row('library_reveal', ['path']),
  librarySaveDialog: row('library_save_dialog', ['defaultName']),
  librarySetRoot: row('library_set_root', ['useDefault']),
  libraryWithChart: row('library_with_chart', ['text', 'name']),
  libraryWrite: row('library_write', ['path', 'text', 'expectedMtimeMs']),
  libraryWriteChart: row('library_write_chart', ['path', 'name', 'spec']),
  listHistory: row('list_history', ['connectionId']),
  searchHistory: row('search_history', ['connectionId', 'q', 'status', 'limit', 'offset'], {
    defaults: { q: '', status: null, limit: 200, offset: 0 },
  }),
  setAuditSettings: row('set_audit_settings', ['settings']),
  setHistoryRetention: row('set_history_retention', ['days']),
} satisfies RowsFor<HistoryApi>;

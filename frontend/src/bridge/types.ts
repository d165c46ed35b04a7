// Types of what crosses the bridge. Records that the page does not mirror yet are
// loose objects; they get their own interfaces as the views that read them arrive.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };
export type LooseRecord = Record<string, unknown>;

export type AppErrorKind =
  'connectionFailed' | 'tunnelFailed' | 'queryError' | 'conflictOnCommit' | 'timeout' | 'internal';

/** The database server's own error fields, each optional. */
export interface DbErrorFields {
  code?: string | null;
  number?: number | null;
  state?: string | null;
  class?: number | null;
  severity?: string | null;
  position?: number | null;
  line?: number | null;
  detail?: string | null;
  hint?: string | null;
  context?: string | null;
  procedure?: string | null;
}

/** The failure of every command. */
export interface AppError {
  kind: AppErrorKind;
  message: string;
  detail?: string | null;
  db?: DbErrorFields | null;
}

/** Where a subscription listens, or where an emitted event goes. */
export type WindowTarget =
  { kind: 'Any' } | { kind: 'AnyLabel'; label: string } | { kind: 'WebviewWindow'; label: string };

export interface DeliveredEvent<T = unknown> {
  event: string;
  /** The id of the listener that receives it. */
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

/** Window bounds in logical pixels. */
export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenPathOptions {
  title?: string;
  filters?: FileFilter[];
}

export interface SavePathOptions extends OpenPathOptions {
  defaultPath?: string;
}

// Records the commands take or answer: only the fields the page reads are typed;
// the rest stay open so that a field the back end adds breaks nothing here.
export interface TableInfo {
  schema?: string | null;
  name: string;
  kind?: string;
  [field: string]: unknown;
}
// The allowed values of an enumeration (or SET) column, as `column_enums` gives them.
export interface EnumValues {
  values: string[];
  multi: boolean;
}
export interface TableDetails {
  schema?: string | null;
  name: string;
  rowEstimate?: number | null;
  sizeBytes?: number | null;
  partitions?: number | null;
}
export interface PartitionInfo {
  schema?: string | null;
  name: string;
  bound?: string | null;
  rowEstimate?: number | null;
  sizeBytes?: number | null;
  kind?: string | null;
}
export interface TablePartitions {
  method: string | null;
  partitions: PartitionInfo[];
}
export interface ParamInput {
  name: string;
  value: unknown;
  type: string;
}
export interface JobInfo {
  id: string;
  kind: string;
  label: string;
  startedMs: number;
}
export interface DocContent {
  title: string;
  markdown: string;
}
/** What the main windows say about the program itself until a user dismisses it. */
export interface WindowNotice {
  id: string;
  text: string;
}
/** The whole list; a later version replaces an earlier one. */
export interface WindowNoticeList {
  version: number;
  notices: WindowNotice[];
}
export interface StoryMapTarget {
  id: string;
  map: string;
}
export interface XlsxColumn {
  name: string;
  dataType?: string | null;
  [field: string]: unknown;
}
export interface LibraryHeader {
  name?: string | null;
  connection?: string | null;
  description?: string | null;
  params?: LooseRecord[];
  chart?: string | null;
  extra?: [string, string][];
}
export type ConnectionKind = 'sql' | 'kv';
export interface DatabaseInfo {
  name: string;
  sizeBytes?: number | null;
}
export type DbObject = LooseRecord;
export type Changeset = LooseRecord;
export type DdlOp = LooseRecord;
export type RedisValueDto = LooseRecord;
export type RedisEdit = LooseRecord;
export type FetchOptions = LooseRecord;
export type RowFilter = LooseRecord;
export type SortOrder = LooseRecord;
export type HistoryEntry = LooseRecord;
export type AuditFilter = LooseRecord;
export type AuditSettings = LooseRecord;
export type DiffSide = LooseRecord;
/** What a copy reads: a table, or the rows of a statement's result. */
export type CopySource = { kind: 'table'; table: TableInfo } | { kind: 'sql'; sql: string; params?: unknown[] };
export type CsvOptions = LooseRecord;
export type ExportExtras = LooseRecord;
/** A query or table written to a file: the rows, and each value the format could not hold as it was (the column named). */
export interface ExportFileResult {
  rows: number;
  warnings: string[];
}
export type ReadOptions = LooseRecord;
export type AiOptions = LooseRecord;
export type Attachment = LooseRecord;
export type StoredConversation = LooseRecord;
export type FollowStart = LooseRecord;
export type FollowOptions = LooseRecord;
export type ObjectNote = LooseRecord;
export type VirtualFk = LooseRecord;
export type Domain = LooseRecord;
export type RoomSettings = LooseRecord;
export type IndexFix = LooseRecord;
export type RolesScriptRequest = LooseRecord;
export type TypemapOverride = LooseRecord;
export interface AttachedFile {
  name: string;
  data: string;
}
/** How a stored routine is called (routine_signature). */
export interface RoutineParam {
  name: string | null;
  dataType: string;
  mode: string;
  hasDefault: boolean;
}
export interface RoutineSignature {
  params: RoutineParam[];
  returns: string | null;
  returnsRows: boolean;
}
/** What one call returned (execute_routine). */
export interface RoutineResultSet {
  columns: { name: string; dataType: string }[];
  rows: JsonValue[][];
  truncated: boolean;
}
export interface RoutineRun {
  results: RoutineResultSet[];
  messages: string[];
  affectedRows: number;
  elapsedMs: number;
}

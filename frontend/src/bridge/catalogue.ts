// The command catalogue: every command the back end dispatches, as the typed
// function the page calls (the interfaces) and as the row it is derived from
// (the tables). A row's key list must match its function's parameters.

import type { CommandRow, RowsFor } from './commandRows';
import type {
  AiOptions,
  AttachedFile,
  Attachment,
  AuditFilter,
  AuditSettings,
  Bounds,
  Changeset,
  ConnectionConfig,
  ConnectionImportPreview,
  ConnectionKind,
  CopySource,
  CsvOptions,
  DbObject,
  DdlOp,
  DiffSide,
  DatabaseInfo,
  DocContent,
  Domain,
  EnvFileCandidates,
  ExportExtras,
  FetchOptions,
  FollowOptions,
  FollowStart,
  HistoryEntry,
  IndexFix,
  JobInfo,
  JsonValue,
  LibraryHeader,
  LooseRecord,
  ObjectNote,
  OpenPathOptions,
  ParamInput,
  ParsedConnection,
  ReadOptions,
  RedisEdit,
  RedisValueDto,
  RolesScriptRequest,
  RoomSettings,
  RowFilter,
  SavePathOptions,
  SortOrder,
  SshHosts,
  StoredConversation,
  StoryMapTarget,
  TableInfo,
  TypemapOverride,
  VirtualFk,
  XlsxColumn,
} from './types';

type Rows = LooseRecord[];

/** One function per command of the main areas (two for the schema diff). */
export interface Api {
  // Application shell
  cancelJob(id: string): Promise<boolean>;
  docWindowContent(): Promise<DocContent>;
  listJobs(): Promise<JobInfo[]>;
  openDocWindow(title: string, markdown: string): Promise<void>;
  openNewWindow(): Promise<void>;
  rememberFile(path: string): Promise<void>;
  writeBase64File(path: string, data: string): Promise<void>;
  writeTextFile(path: string, contents: string): Promise<void>;
  // Connection profiles
  applyConnectionImport(token: string, keep: number[]): Promise<ConnectionConfig[]>;
  deleteConnection(id: string): Promise<void>;
  duplicateConnection(id: string): Promise<ConnectionConfig>;
  exportConnections(ids: string[], path: string): Promise<number>;
  listConnections(): Promise<ConnectionConfig[]>;
  listSshHosts(): Promise<SshHosts>;
  parseConnectionUrl(url: string): Promise<ParsedConnection>;
  parseEnvFile(path: string): Promise<EnvFileCandidates>;
  previewConnectionImport(path: string): Promise<ConnectionImportPreview>;
  saveConnection(config: ConnectionConfig, password?: string | null, sshSecret?: string | null): Promise<void>;
  // Driver framework
  applyChangeset(id: string, table: TableInfo, changeset: Changeset): Promise<LooseRecord>;
  columnEnums(id: string, table: TableInfo): Promise<Record<string, string[]>>;
  incomingForeignKeys(id: string, table: TableInfo): Promise<Rows>;
  previewChangeset(id: string, table: TableInfo, changeset: Changeset): Promise<string[]>;
  referencingCounts(id: string, table: TableInfo, row: LooseRecord, binaryColumns: string[]): Promise<Rows>;
  saveTypemapOverrides(overrides: TypemapOverride[]): Promise<TypemapOverride[]>;
  tablePrimaryKey(id: string, table: TableInfo): Promise<string[]>;
  typemapOverrides(): Promise<TypemapOverride[]>;
  // Connecting and SSH tunnel
  connect(id: string, database?: string | null): Promise<ConnectionKind>;
  disconnect(id: string): Promise<void>;
  forgetHostKey(host: string, port: number): Promise<void>;
  pingConnection(id: string): Promise<void>;
  reconnect(id: string): Promise<ConnectionKind>;
  testConnection(config: ConnectionConfig, password?: string | null, sshSecret?: string | null): Promise<void>;
  // Redis
  buildKeyTree(keys: string[]): Promise<Rows>;
  deleteRedisKey(id: string, key: string): Promise<void>;
  getRedisValue(id: string, key: string): Promise<LooseRecord>;
  redisCommand(id: string, line: string, confirmProduction?: boolean): Promise<{ class: string; reply: JsonValue }>;
  redisCopyKey(id: string, from: string, to: string, confirmProduction?: boolean): Promise<void>;
  redisCreateKey(
    id: string,
    key: string,
    value: RedisValueDto,
    ttlSecs?: number | null,
    confirmProduction?: boolean,
  ): Promise<void>;
  redisCurrentDb(id: string): Promise<number>;
  redisEdit(id: string, key: string, edit: RedisEdit, confirmProduction?: boolean): Promise<void>;
  redisKeyInfo(id: string, key: string): Promise<LooseRecord>;
  redisRenameKey(id: string, from: string, to: string, confirmProduction?: boolean): Promise<void>;
  redisSelectDb(id: string, db: number): Promise<void>;
  redisStreamRange(id: string, key: string, start: string | null, count?: number): Promise<LooseRecord>;
  scanKeys(id: string, pattern: string, cursor: number): Promise<{ keys: string[]; cursor: number }>;
  setRedisTtl(id: string, key: string, ttlSecs: number): Promise<void>;
  setRedisValue(id: string, key: string, value: RedisValueDto): Promise<void>;
  // Query execution and browsing
  cancelQuery(queryId: string): Promise<void>;
  closeSession(id: string, tabId: string): Promise<void>;
  createDatabase(id: string, name: string): Promise<void>;
  dropDatabase(id: string, name: string): Promise<void>;
  dumpSchema(id: string): Promise<string>;
  explainQuery(id: string, sql: string, tabId?: string | null): Promise<LooseRecord>;
  fetchRows(id: string, table: TableInfo, opts: FetchOptions): Promise<LooseRecord>;
  killServerSession(
    id: string,
    sessionId: string,
    mode: 'cancel' | 'terminate',
    confirmProduction?: boolean,
  ): Promise<void>;
  listDatabases(id: string): Promise<DatabaseInfo[]>;
  listSessions(id: string): Promise<Rows>;
  listTables(id: string): Promise<TableInfo[]>;
  runQuery(
    id: string,
    sql: string,
    queryId: string,
    tabId: string,
    params?: ParamInput[] | null,
    origin?: string | null,
  ): Promise<void>;
  schemaColumns(id: string): Promise<Rows>;
  setQueryOptions(options: { mysqlWarnings: boolean }): Promise<void>;
  tableStructure(id: string, table: TableInfo): Promise<LooseRecord>;
  // Code objects and scripting
  applyObjectScript(id: string, object: DbObject, sql: string, confirmProduction?: boolean): Promise<void>;
  executeRoutine(
    id: string,
    statements: string[],
    params: ParamInput[] | null,
    queryId: string,
    confirmProduction?: boolean,
  ): Promise<LooseRecord>;
  functionDefinition(id: string, name: string): Promise<string>;
  listFunctions(id: string): Promise<Rows>;
  listObjects(id: string): Promise<DbObject[]>;
  objectDefinition(id: string, object: DbObject): Promise<string | null>;
  objectDependencies(id: string, object: DbObject): Promise<LooseRecord>;
  objectScript(id: string, object: DbObject, kind: string): Promise<string>;
  routineSignature(id: string, object: DbObject): Promise<LooseRecord>;
  scriptTable(id: string, table: TableInfo, kind: string): Promise<string>;
  setComment(id: string, op: DdlOp, confirmProduction?: boolean): Promise<void>;
  tableDetails(id: string): Promise<Rows>;
  tablePartitions(id: string, table: TableInfo): Promise<LooseRecord>;
  // DDL editing
  applyDdl(id: string, op: DdlOp, confirmProduction?: boolean): Promise<void>;
  previewDdl(id: string, op: DdlOp): Promise<string[]>;
  // Roles
  rolesObjectGrants(id: string, table: TableInfo): Promise<LooseRecord>;
  rolesPrincipalGrants(id: string, principal: string): Promise<LooseRecord>;
  rolesPrincipals(id: string): Promise<Rows>;
  rolesScript(id: string, request: RolesScriptRequest): Promise<string[]>;
  // History, query library and audit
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
  // Schema snapshot and diff
  snapshotRead(path: string): Promise<LooseRecord>;
  snapshotSave(id: string, path: string): Promise<number>;
  // Migration, dump, compare and copy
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
  // Bulk import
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
  // Export
  aiSaveSpreadsheet(fileId: string, path: string): Promise<number>;
  exportQuery(
    id: string,
    sql: string,
    format: string,
    path: string,
    columns?: string[] | null,
    params?: ParamInput[] | null,
    resultSet?: number | null,
    filters?: RowFilter[] | null,
    csv?: CsvOptions | null,
    extra?: ExportExtras | null,
  ): Promise<number>;
  exportTable(
    id: string,
    table: TableInfo,
    format: string,
    path: string,
    sort?: SortOrder | null,
    filters?: RowFilter[],
    columns?: string[] | null,
    csv?: CsvOptions | null,
    extra?: ExportExtras | null,
  ): Promise<number>;
  writeXlsxFile(path: string, columns: XlsxColumn[], rows: JsonValue[][]): Promise<number>;
  // Backup, restore and command line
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
  // Assistant
  aiCancel(conversationId: string): Promise<void>;
  aiChartAck(chartId: string, error?: string | null): Promise<void>;
  aiDeleteConversation(connectionId: string, conversationId: string): Promise<void>;
  aiListConversations(connectionId: string): Promise<Rows>;
  aiLoadConversation(connectionId: string, conversationId: string): Promise<StoredConversation | null>;
  aiRenameConversation(connectionId: string, conversationId: string, title: string): Promise<LooseRecord>;
  aiReread(connectionId: string, sql: string, limit?: number | null): Promise<LooseRecord>;
  aiReset(conversationId: string): Promise<void>;
  aiSaveConversation(conversation: StoredConversation): Promise<LooseRecord>;
  aiSend(
    conversationId: string,
    connectionId: string,
    database: string | null,
    text: string,
    options: AiOptions,
    attachments?: Attachment[] | null,
    extraConnections?: string[],
    files?: AttachedFile[],
  ): Promise<void>;
  aiCliStatus(cliPath?: string | null): Promise<LooseRecord>;
  mcpSetupInfo(): Promise<LooseRecord>;
}

export interface DatamapApi {
  graph(id: string, refresh?: boolean): Promise<LooseRecord>;
  columns(id: string, node: string): Promise<Rows>;
  sample(id: string, node: string): Promise<LooseRecord>;
  verify(id: string, edge: string): Promise<LooseRecord>;
  notes(id: string): Promise<ObjectNote[]>;
  saveNote(id: string, note: ObjectNote): Promise<ObjectNote>;
  deleteNote(id: string, note: string): Promise<void>;
  impact(id: string, node: string): Promise<LooseRecord>;
}

export interface DataLinksApi {
  touches(id: string, node: string): Promise<LooseRecord>;
  paths(id: string, from: string, to: string, k?: number, includeAssumed?: boolean): Promise<LooseRecord>;
  whyDuplicates(id: string, sql: string): Promise<LooseRecord>;
  measure(id: string, edge: string): Promise<LooseRecord>;
  promotionDraft(id: string, edge: string): Promise<string>;
  orphansSql(id: string, edge: string): Promise<string>;
  follow(id: string, start: FollowStart, options: FollowOptions): Promise<LooseRecord>;
  vfks(id: string): Promise<VirtualFk[]>;
  saveVfk(id: string, vfk: VirtualFk): Promise<VirtualFk>;
  deleteVfk(id: string, vfk: string): Promise<void>;
  vfkReferencing(id: string, table: TableInfo, row: LooseRecord): Promise<Rows>;
}

export interface SubjectApi {
  piiScan(id: string, tables?: string[] | null): Promise<Rows>;
  subject(id: string, start: FollowStart): Promise<LooseRecord>;
  deletionPlan(id: string, start: FollowStart): Promise<string>;
}

export interface DomainsApi {
  domains(id: string): Promise<Domain[]>;
  saveDomain(id: string, domain: Domain): Promise<Domain>;
  deleteDomain(id: string, domain: string): Promise<void>;
  suggestDomains(id: string): Promise<Domain[]>;
  contracts(id: string, domain?: string | null): Promise<Rows>;
}

export interface RoomsApi {
  create(conversationId: string, connectionId: string, options: AiOptions): Promise<LooseRecord>;
  close(code: string): Promise<void>;
  post(code: string, text: string): Promise<void>;
  sendDraft(code: string, text: string): Promise<void>;
  resume(code: string): Promise<void>;
  state(conversationId: string): Promise<LooseRecord | null>;
  settings(): Promise<RoomSettings>;
  setSettings(settings: RoomSettings): Promise<RoomSettings>;
}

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

export interface StoryMapApi {
  list(id: string): Promise<Rows>;
  get(id: string, map: string): Promise<LooseRecord>;
  remove(id: string, map: string): Promise<void>;
  restore(id: string, map: string, index: number): Promise<LooseRecord>;
  followStart(id: string, node: string): Promise<LooseRecord>;
  checkLink(id: string, map: string, link: string): Promise<LooseRecord>;
  openWindow(id: string, map: string, title: string): Promise<void>;
  windowTarget(): Promise<StoryMapTarget>;
}

/** The five commands called through functions of their own. */
export interface StandaloneCommands {
  pickOpenPath(options?: OpenPathOptions): Promise<string | null>;
  pickSavePath(options?: SavePathOptions): Promise<string | null>;
  openAssistantWindow(): Promise<void>;
  focusOwnerWindow(): Promise<void>;
  openTabWindow(title: string, bounds: Bounds | null): Promise<string>;
}

const kRetried = { retried: true } as const;
const kConfirmFalse = { defaults: { confirmProduction: false } } as const;

function row<const K extends readonly string[]>(
  command: string,
  keys: K,
  extra: Omit<CommandRow, 'command' | 'keys'> = {},
): CommandRow & { readonly keys: K } {
  return { command, keys, ...extra };
}

// Each column reduced to its name and type, "" when the type is unknown.
function xlsxColumns(args: Record<string, unknown>): Record<string, unknown> {
  const columns = (args['columns'] as XlsxColumn[] | null) ?? [];
  return { ...args, columns: columns.map((column) => ({ name: column.name, dataType: column.dataType ?? '' })) };
}

// A given header carries lists for its parameters and extra lines.
function libraryHeader(args: Record<string, unknown>): Record<string, unknown> {
  const header = args['header'] as LibraryHeader | null;
  if (header === null) return args;
  return { ...args, header: { ...header, params: header.params ?? [], extra: header.extra ?? [] } };
}

function backupOptions(args: Record<string, unknown>): Record<string, unknown> {
  const options = args['options'] as { format: string } | null;
  return { ...args, options: { format: options?.format ?? null } };
}

export const apiRows = {
  cancelJob: row('cancel_job', ['id']),
  docWindowContent: row('doc_window_content', []),
  listJobs: row('list_jobs', []),
  openDocWindow: row('open_doc_window', ['title', 'markdown']),
  openNewWindow: row('open_new_window', []),
  rememberFile: row('remember_file', ['path']),
  writeBase64File: row('write_base64_file', ['path', 'data']),
  writeTextFile: row('write_text_file', ['path', 'contents']),

  applyConnectionImport: row('apply_connection_import', ['token', 'keep']),
  deleteConnection: row('delete_connection', ['id']),
  duplicateConnection: row('duplicate_connection', ['id']),
  exportConnections: row('export_connections', ['ids', 'path']),
  listConnections: row('list_connections', []),
  listSshHosts: row('list_ssh_hosts', []),
  parseConnectionUrl: row('parse_connection_url', ['url']),
  parseEnvFile: row('parse_env_file', ['path']),
  previewConnectionImport: row('preview_connection_import', ['path']),
  saveConnection: row('save_connection', ['config', 'password', 'sshSecret']),

  applyChangeset: row('apply_changeset', ['id', 'table', 'changeset']),
  columnEnums: row('column_enums', ['id', 'table'], kRetried),
  incomingForeignKeys: row('incoming_foreign_keys', ['id', 'table'], kRetried),
  previewChangeset: row('preview_changeset', ['id', 'table', 'changeset']),
  referencingCounts: row('referencing_counts', ['id', 'table', 'row', 'binaryColumns']),
  saveTypemapOverrides: row('save_typemap_overrides', ['overrides']),
  tablePrimaryKey: row('table_primary_key', ['id', 'table'], kRetried),
  typemapOverrides: row('typemap_overrides', []),

  connect: row('connect', ['id', 'database']),
  disconnect: row('disconnect', ['id']),
  forgetHostKey: row('forget_host_key', ['host', 'port']),
  pingConnection: row('ping_connection', ['id']),
  reconnect: row('reconnect', ['id']),
  testConnection: row('test_connection', ['config', 'password', 'sshSecret']),

  buildKeyTree: row('build_key_tree', ['keys']),
  deleteRedisKey: row('delete_redis_key', ['id', 'key']),
  getRedisValue: row('get_redis_value', ['id', 'key'], kRetried),
  redisCommand: row('redis_command', ['id', 'line', 'confirmProduction'], kConfirmFalse),
  redisCopyKey: row('redis_copy_key', ['id', 'from', 'to', 'confirmProduction'], kConfirmFalse),
  redisCreateKey: row('redis_create_key', ['id', 'key', 'value', 'ttlSecs', 'confirmProduction'], kConfirmFalse),
  redisCurrentDb: row('redis_current_db', ['id']),
  redisEdit: row('redis_edit', ['id', 'key', 'edit', 'confirmProduction'], kConfirmFalse),
  redisKeyInfo: row('redis_key_info', ['id', 'key']),
  redisRenameKey: row('redis_rename_key', ['id', 'from', 'to', 'confirmProduction'], kConfirmFalse),
  redisSelectDb: row('redis_select_db', ['id', 'db']),
  redisStreamRange: row('redis_stream_range', ['id', 'key', 'start', 'count'], { defaults: { count: 200 } }),
  scanKeys: row('scan_keys', ['id', 'pattern', 'cursor'], kRetried),
  setRedisTtl: row('set_redis_ttl', ['id', 'key', 'ttlSecs']),
  setRedisValue: row('set_redis_value', ['id', 'key', 'value']),

  cancelQuery: row('cancel_query', ['queryId']),
  closeSession: row('close_session', ['id', 'tabId']),
  createDatabase: row('create_database', ['id', 'name']),
  dropDatabase: row('drop_database', ['id', 'name']),
  dumpSchema: row('dump_schema', ['id'], kRetried),
  explainQuery: row('explain_query', ['id', 'sql', 'tabId']),
  fetchRows: row('fetch_rows', ['id', 'table', 'opts'], kRetried),
  killServerSession: row('kill_server_session', ['id', 'sessionId', 'mode', 'confirmProduction'], kConfirmFalse),
  listDatabases: row('list_databases', ['id'], kRetried),
  listSessions: row('list_sessions', ['id'], kRetried),
  listTables: row('list_tables', ['id'], kRetried),
  runQuery: row('run_query', ['id', 'sql', 'queryId', 'tabId', 'params', 'origin?'], { nullWhenEmpty: ['params'] }),
  schemaColumns: row('schema_columns', ['id'], kRetried),
  setQueryOptions: row('set_query_options', ['options']),
  tableStructure: row('table_structure', ['id', 'table'], kRetried),

  applyObjectScript: row('apply_object_script', ['id', 'object', 'sql', 'confirmProduction'], kConfirmFalse),
  executeRoutine: row('execute_routine', ['id', 'statements', 'params', 'queryId', 'confirmProduction'], kConfirmFalse),
  functionDefinition: row('function_definition', ['id', 'name'], kRetried),
  listFunctions: row('list_functions', ['id'], kRetried),
  listObjects: row('list_objects', ['id'], kRetried),
  objectDefinition: row('object_definition', ['id', 'object']),
  objectDependencies: row('object_dependencies', ['id', 'object']),
  objectScript: row('object_script', ['id', 'object', 'kind']),
  routineSignature: row('routine_signature', ['id', 'object']),
  scriptTable: row('script_table', ['id', 'table', 'kind'], kRetried),
  setComment: row('set_comment', ['id', 'op', 'confirmProduction'], kConfirmFalse),
  tableDetails: row('table_details', ['id']),
  tablePartitions: row('table_partitions', ['id', 'table']),

  applyDdl: row('apply_ddl', ['id', 'op', 'confirmProduction'], kConfirmFalse),
  previewDdl: row('preview_ddl', ['id', 'op']),

  rolesObjectGrants: row('roles_object_grants', ['id', 'table']),
  rolesPrincipalGrants: row('roles_principal_grants', ['id', 'principal']),
  rolesPrincipals: row('roles_principals', ['id']),
  rolesScript: row('roles_script', ['id', 'request']),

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

  snapshotRead: row('snapshot_read', ['path']),
  snapshotSave: row('snapshot_save', ['id', 'path']),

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

  importOpen: row('import_open', ['path']),
  importPreview: row('import_preview', ['token', 'options', 'detect', 'id']),
  importStart: row('import_start', ['id', 'jobId', 'token', 'request', 'confirmProduction']),
  importTable: row('import_table', ['id', 'table', 'format', 'path', 'confirmProduction', 'jobId'], kConfirmFalse),
  revealImportRejects: row('reveal_import_rejects', ['jobId']),

  aiSaveSpreadsheet: row('ai_save_spreadsheet', ['fileId', 'path']),
  exportQuery: row(
    'export_query',
    ['id', 'sql', 'format', 'path', 'columns', 'params', 'resultSet', 'filters', 'csv', 'extra'],
    { nullWhenEmpty: ['params', 'filters'] },
  ),
  exportTable: row('export_table', ['id', 'table', 'format', 'path', 'sort', 'filters', 'columns', 'csv', 'extra'], {
    defaults: { filters: [] },
  }),
  writeXlsxFile: row('write_xlsx_file', ['path', 'columns', 'rows'], { shape: xlsxColumns }),

  backupScript: row('backup_script', ['id']),
  backupStart: row('backup_start', ['id', 'path', 'options', 'jobId'], { shape: backupOptions }),
  backupTools: row('backup_tools', ['id']),
  restoreStart: row('restore_start', ['id', 'path', 'confirmName', 'confirmProduction', 'jobId']),

  aiCancel: row('ai_cancel', ['conversationId']),
  aiChartAck: row('ai_chart_ack', ['chartId', 'error']),
  aiDeleteConversation: row('ai_delete_conversation', ['connectionId', 'conversationId']),
  aiListConversations: row('ai_list_conversations', ['connectionId']),
  aiLoadConversation: row('ai_load_conversation', ['connectionId', 'conversationId']),
  aiRenameConversation: row('ai_rename_conversation', ['connectionId', 'conversationId', 'title']),
  aiReread: row('ai_reread', ['connectionId', 'sql', 'limit']),
  aiReset: row('ai_reset', ['conversationId']),
  aiSaveConversation: row('ai_save_conversation', ['conversation']),
  aiSend: row('ai_send', [
    'conversationId',
    'connectionId',
    'database',
    'text',
    'options',
    'attachments',
    'extraConnections?',
    'files?',
  ]),
  aiCliStatus: row('ai_cli_status', ['cliPath']),
  mcpSetupInfo: row('mcp_setup_info', []),
} satisfies RowsFor<Api>;

export const datamapRows = {
  graph: row('datamap_graph', ['id', 'refresh'], { defaults: { refresh: false }, retried: true }),
  columns: row('datamap_columns', ['id', 'node'], kRetried),
  sample: row('datamap_sample', ['id', 'node'], kRetried),
  verify: row('datamap_verify', ['id', 'edge']),
  notes: row('datamap_notes', ['id']),
  saveNote: row('datamap_note_save', ['id', 'note']),
  deleteNote: row('datamap_note_delete', ['id', 'note']),
  impact: row('datamap_impact', ['id', 'node'], kRetried),
} satisfies RowsFor<DatamapApi>;

export const dataLinksRows = {
  touches: row('datamap_touches', ['id', 'node'], kRetried),
  paths: row('datamap_paths', ['id', 'from', 'to', 'k', 'includeAssumed'], {
    defaults: { k: 3, includeAssumed: false },
    retried: true,
  }),
  whyDuplicates: row('datamap_why_duplicates', ['id', 'sql'], kRetried),
  measure: row('datamap_measure', ['id', 'edge'], kRetried),
  promotionDraft: row('datamap_promotion_draft', ['id', 'edge']),
  orphansSql: row('datamap_orphans_sql', ['id', 'edge']),
  follow: row('datamap_follow', ['id', 'start', 'options'], kRetried),
  vfks: row('datamap_vfks', ['id'], kRetried),
  saveVfk: row('datamap_vfk_save', ['id', 'vfk']),
  deleteVfk: row('datamap_vfk_delete', ['id', 'vfk']),
  vfkReferencing: row('datamap_vfk_referencing', ['id', 'table', 'row']),
} satisfies RowsFor<DataLinksApi>;

export const subjectRows = {
  piiScan: row('datamap_pii_scan', ['id', 'tables'], kRetried),
  subject: row('datamap_subject', ['id', 'start'], kRetried),
  deletionPlan: row('datamap_deletion_plan', ['id', 'start'], kRetried),
} satisfies RowsFor<SubjectApi>;

export const domainsRows = {
  domains: row('datamap_domains', ['id']),
  saveDomain: row('datamap_domain_save', ['id', 'domain'], kRetried),
  deleteDomain: row('datamap_domain_delete', ['id', 'domain']),
  suggestDomains: row('datamap_domain_suggest', ['id'], kRetried),
  contracts: row('datamap_contracts', ['id', 'domain'], kRetried),
} satisfies RowsFor<DomainsApi>;

export const roomsRows = {
  create: row('rooms_create', ['conversationId', 'connectionId', 'options']),
  close: row('rooms_close', ['code']),
  post: row('rooms_post', ['code', 'text']),
  sendDraft: row('rooms_send_draft', ['code', 'text']),
  resume: row('rooms_continue', ['code']),
  state: row('rooms_state', ['conversationId']),
  settings: row('rooms_settings', []),
  setSettings: row('rooms_set_settings', ['settings']),
} satisfies RowsFor<RoomsApi>;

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

export const storyMapRows = {
  list: row('storymap_list', ['id']),
  get: row('storymap_get', ['id', 'map']),
  remove: row('storymap_delete', ['id', 'map']),
  restore: row('storymap_restore', ['id', 'map', 'index']),
  followStart: row('storymap_follow_start', ['id', 'node'], kRetried),
  checkLink: row('storymap_check_link', ['id', 'map', 'link'], kRetried),
  openWindow: row('open_storymap_window', ['id', 'map', 'title']),
  windowTarget: row('storymap_window_target', []),
} satisfies RowsFor<StoryMapApi>;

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

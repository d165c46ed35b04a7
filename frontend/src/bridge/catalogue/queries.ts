// Query execution and browsing: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { DatabaseInfo, FetchOptions, LooseRecord, ParamInput, TableInfo } from '../types';
import { row, kRetried, kConfirmFalse } from './rows';
import type { Rows } from './rows';

export interface QueriesApi {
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
}

export const queriesRows = {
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
} satisfies RowsFor<QueriesApi>;

// Code objects and scripting: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type {
  DbObject,
  DdlOp,
  LooseRecord,
  ParamInput,
  RoutineRun,
  RoutineSignature,
  TableDetails,
  TableInfo,
  TablePartitions,
} from '../types';
import { row, kRetried, kConfirmFalse } from './rows';

export interface CodeObjectsApi {
  applyObjectScript(id: string, object: DbObject, sql: string, confirmProduction?: boolean): Promise<void>;
  executeRoutine(
    id: string,
    statements: string[],
    params: ParamInput[] | null,
    queryId: string,
    confirmProduction?: boolean,
  ): Promise<RoutineRun>;
  functionDefinition(id: string, name: string): Promise<string>;
  listFunctions(id: string): Promise<string[]>;
  listObjects(id: string): Promise<DbObject[]>;
  objectDefinition(id: string, object: DbObject): Promise<string | null>;
  objectDependencies(id: string, object: DbObject): Promise<LooseRecord>;
  objectScript(id: string, object: DbObject, kind: string): Promise<string>;
  routineSignature(id: string, object: DbObject): Promise<RoutineSignature>;
  scriptTable(id: string, table: TableInfo, kind: string): Promise<string>;
  setComment(id: string, op: DdlOp, confirmProduction?: boolean): Promise<void>;
  tableDetails(id: string): Promise<TableDetails[]>;
  tablePartitions(id: string, table: TableInfo): Promise<TablePartitions>;
}

export const codeObjectsRows = {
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
} satisfies RowsFor<CodeObjectsApi>;

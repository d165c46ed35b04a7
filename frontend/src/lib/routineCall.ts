// The statements of a routine call, built from its signature for execute_routine: the values never
// enter the text, each argument is a named placeholder that the back end binds.

import type { RoutineParam, RoutineSignature } from '../bridge/types';
import type { ParamType } from './sql/params';

export type { RoutineParam, RoutineSignature };

export interface RoutineTarget {
  schema?: string | null;
  name: string;
  kind: string;
}

/** One input of the call: the value the user gives, bound under `name`. */
export interface CallInput {
  name: string;
  label: string;
  dataType: string;
  type: ParamType;
  hasDefault: boolean;
}

/** The call of one routine: what is sent, what is shown, what is asked for and what comes back. */
export interface RoutineCall {
  statements: string[];
  sql: string;
  inputs: CallInput[];
  outputs: string[];
  /** Why the call cannot run from here, or null. */
  refusal: string | null;
}

const kPlainIdentifier = /^[A-Za-z_][A-Za-z0-9_]*$/;
// A type name that is safe to repeat in a CAST: words, points, spaces and quotes, a length, array brackets.
const kSafeTypeName = /^[A-Za-z_][A-Za-z0-9_ ."]*(\(\s*\d+\s*(,\s*\d+\s*)?\))?(\[\])*$/;
// The back end runs at most this many statements per call.
const kMaxStatements = 4;

/** Engines whose routines the dialog can call. */
export function canCallRoutines(engine: string): boolean {
  return engine === 'postgres' || engine === 'mysql' || engine === 'mssql';
}

export function quoteIdent(engine: string, name: string): string {
  if (engine === 'mysql') return `\`${name.replaceAll('`', '``')}\``;
  if (engine === 'mssql') return `[${name.replaceAll(']', ']]')}]`;
  return `"${name.replaceAll('"', '""')}"`;
}

export function qualifiedRoutineName(engine: string, target: RoutineTarget): string {
  const name = quoteIdent(engine, target.name);
  return target.schema ? `${quoteIdent(engine, target.schema)}.${name}` : name;
}

const kIntegerTypes = new Set([
  'int',
  'integer',
  'smallint',
  'bigint',
  'tinyint',
  'mediumint',
  'int2',
  'int4',
  'int8',
  'serial',
  'smallserial',
  'bigserial',
]);

/** The value type a parameter's field starts with, guessed from its data type. */
export function guessValueType(dataType: string): ParamType {
  const type = dataType.trim().toLowerCase();
  if (type.endsWith('[]') || type.startsWith('_')) return 'text';
  if (type.startsWith('tinyint(1)')) return 'bool';
  const word = /^[a-z_][a-z0-9_]*/.exec(type)?.[0] ?? '';
  if (kIntegerTypes.has(word)) return 'int';
  if (/^(numeric|decimal|real|float|double|money|smallmoney|number)/.test(type)) return 'float';
  if (word === 'bool' || word === 'boolean' || word === 'bit') return 'bool';
  if (type === 'date') return 'date';
  if (/^(timestamp|datetime|smalldatetime|datetime2|datetimeoffset)/.test(type)) return 'timestamp';
  if (word === 'json' || word === 'jsonb') return 'json';
  return 'text';
}

interface Numbered {
  param: RoutineParam;
  n: number;
  bind: string;
}

function numbered(signature: RoutineSignature): Numbered[] {
  return signature.params
    .filter((param) => param.mode !== 'TABLE')
    .map((param, index) => {
      const bare = param.name?.replace(/^@/, '') ?? '';
      return { param, n: index + 1, bind: kPlainIdentifier.test(bare) ? bare : `p${index + 1}` };
    });
}

const isOutput = (entry: Numbered): boolean => entry.param.mode === 'OUT' || entry.param.mode === 'INOUT';

/** The statements of one call, in the order they run on one session, from the routine's signature. */
export function buildRoutineCall(engine: string, target: RoutineTarget, signature: RoutineSignature): RoutineCall {
  const inputs: CallInput[] = [];
  const input = (entry: Numbered): string => {
    const { param, bind } = entry;
    inputs.push({
      name: bind,
      label: param.name ?? bind,
      dataType: param.dataType,
      type: guessValueType(param.dataType),
      hasDefault: param.hasDefault,
    });
    return `:${bind}`;
  };
  const list = numbered(signature);
  const outputs = list.filter(isOutput).map((entry) => entry.param.name ?? `$${entry.n}`);
  if (!canCallRoutines(engine)) {
    return { statements: [], sql: '', inputs, outputs, refusal: 'this engine has no stored routines' };
  }
  const name = qualifiedRoutineName(engine, target);
  const procedure = target.kind === 'procedure';
  const before: string[] = [];
  const columns: string[] = [];
  const args: string[] = [];
  for (const entry of list) {
    const { param, bind } = entry;
    const safeType = kSafeTypeName.test(param.dataType);
    if (engine === 'postgres') {
      if (param.mode === 'OUT') {
        if (procedure) args.push(safeType ? `NULL::${param.dataType}` : 'NULL');
        continue;
      }
      const placeholder = input(entry);
      const cast = safeType ? `CAST(${placeholder} AS ${param.dataType})` : placeholder;
      args.push(param.mode === 'VARIADIC' ? `VARIADIC ${cast}` : cast);
    } else if (engine === 'mysql') {
      if (!isOutput(entry)) {
        args.push(input(entry));
        continue;
      }
      if (param.mode === 'INOUT') before.push(`SELECT ${input(entry)} INTO @${bind}`);
      args.push(`@${bind}`);
      columns.push(`@${bind} AS ${quoteIdent('mysql', param.name ?? bind)}`);
    } else {
      if (!isOutput(entry)) {
        args.push(input(entry));
        continue;
      }
      const variable = param.name ?? `@p${entry.n}`;
      before.push(`DECLARE ${variable} ${param.dataType};`);
      if (param.mode === 'INOUT') before.push(`SET ${variable} = ${input(entry)};`);
      args.push(`${variable} OUTPUT`);
      columns.push(`${variable} AS [${variable}]`);
    }
  }
  const joined = args.join(', ');
  const functionCall = signature.returnsRows
    ? `SELECT * FROM ${name}(${joined})`
    : `SELECT ${name}(${joined}) AS result`;
  let statements: string[];
  if (!procedure) statements = [functionCall];
  else if (engine === 'postgres') statements = [`CALL ${name}(${joined})`];
  else if (engine === 'mysql') {
    statements = [...before, `CALL ${name}(${joined})`];
    if (columns.length > 0) statements.push(`SELECT ${columns.join(', ')}`);
  } else {
    const lines = [...before, `EXEC ${name}${joined ? ` ${joined}` : ''};`];
    if (columns.length > 0) lines.push(`SELECT ${columns.join(', ')};`);
    statements = [lines.join('\n')];
  }
  const sql = engine === 'mssql' ? (statements[0] ?? '') : statements.map((statement) => `${statement};`).join('\n');
  const refusal =
    statements.length > kMaxStatements
      ? 'A procedure with more than two INOUT parameters cannot be run from here.'
      : null;
  return { statements, sql, inputs, outputs, refusal };
}

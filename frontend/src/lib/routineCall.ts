// The statements of a routine call, built from its signature for execute_routine: the values never
// enter the text, each argument is a named placeholder that the back end binds.

import type { ParamInput, RoutineParam, RoutineSignature } from '../bridge/types';

export type { RoutineParam, RoutineSignature };

export interface RoutineTarget {
  schema?: string | null;
  name: string;
  kind: string;
}

/** One parameter as the dialog shows it, with the placeholder that carries its value. */
export interface CallArgument {
  param: RoutineParam;
  placeholder: string;
  input: boolean;
}

/** What the dialog sends, and the note it shows when the engine can't run such a call. */
export interface RoutineCall {
  statements: string[];
  refusal: string | null;
}

const kPlainIdentifier = /^[A-Za-z_][A-Za-z0-9_]*$/;
// A type name that CAST takes as it stands: words, dots, spaces and array brackets; no quotes or modifiers.
const kPlainTypeName = /^[A-Za-z_][A-Za-z0-9_ .]*(\[\])*$/;
const kInputModes = new Set(['IN', 'INOUT', 'VARIADIC']);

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
  const schema = target.schema ?? (engine === 'postgres' ? 'public' : null);
  const name = quoteIdent(engine, target.name);
  return schema ? `${quoteIdent(engine, schema)}.${name}` : name;
}

/** Every parameter but TABLE columns, each with its placeholder name (no colon). */
export function callArguments(signature: RoutineSignature): CallArgument[] {
  const list: CallArgument[] = [];
  signature.params.forEach((param, index) => {
    if (param.mode === 'TABLE') return;
    const placeholder = param.name !== null && kPlainIdentifier.test(param.name) ? param.name : `p${index + 1}`;
    list.push({ param, placeholder, input: kInputModes.has(param.mode) });
  });
  return list;
}

function pgArgument(argument: CallArgument): string {
  const { dataType, mode } = argument.param;
  const value = kPlainTypeName.test(dataType)
    ? `CAST(:${argument.placeholder} AS ${dataType})`
    : `:${argument.placeholder}`;
  return mode === 'VARIADIC' ? `VARIADIC ${value}` : value;
}

function functionCall(name: string, args: string[], signature: RoutineSignature): string {
  const call = `${name}(${args.join(', ')})`;
  return signature.returnsRows ? `SELECT * FROM ${call}` : `SELECT ${call} AS result`;
}

function pgStatements(name: string, kind: string, list: CallArgument[], signature: RoutineSignature): string[] {
  if (kind === 'procedure') {
    const args = list.map((argument) =>
      argument.param.mode === 'OUT' ? `NULL::${argument.param.dataType || 'text'}` : pgArgument(argument),
    );
    return [`CALL ${name}(${args.join(', ')})`];
  }
  return [functionCall(name, list.filter((argument) => argument.input).map(pgArgument), signature)];
}

function mysqlStatements(name: string, kind: string, list: CallArgument[]): string[] {
  if (kind !== 'procedure') {
    const args = list.filter((argument) => argument.input).map((argument) => `:${argument.placeholder}`);
    return [`SELECT ${name}(${args.join(', ')}) AS result`];
  }
  const variable = (argument: CallArgument): string => `@${argument.placeholder}`;
  const outputs = list.filter((argument) => argument.param.mode === 'OUT' || argument.param.mode === 'INOUT');
  const statements = list
    .filter((argument) => argument.param.mode === 'INOUT')
    .map((argument) => `SELECT :${argument.placeholder} INTO ${variable(argument)}`);
  const args = list.map((argument) => (outputs.includes(argument) ? variable(argument) : `:${argument.placeholder}`));
  statements.push(`CALL ${name}(${args.join(', ')})`);
  if (outputs.length > 0) {
    const columns = outputs.map((argument) => `${variable(argument)} AS ${quoteIdent('mysql', argument.placeholder)}`);
    statements.push(`SELECT ${columns.join(', ')}`);
  }
  return statements;
}

function mssqlStatements(name: string, kind: string, list: CallArgument[], signature: RoutineSignature): string[] {
  if (kind !== 'procedure') {
    return [functionCall(name, list.filter((argument) => argument.input).map(pgArgument), signature)];
  }
  const lines: string[] = [];
  const outputs: { argument: CallArgument; variable: string }[] = [];
  list.forEach((argument, index) => {
    if (argument.param.mode !== 'OUT' && argument.param.mode !== 'INOUT') return;
    const variable = `@out${index + 1}`;
    outputs.push({ argument, variable });
    lines.push(`DECLARE ${variable} ${argument.param.dataType || 'sql_variant'};`);
    if (argument.param.mode === 'INOUT') lines.push(`SET ${variable} = :${argument.placeholder};`);
  });
  const args = list.map((argument) => {
    const output = outputs.find((entry) => entry.argument === argument);
    return output ? `${output.variable} OUTPUT` : `:${argument.placeholder}`;
  });
  lines.push(`EXEC ${name}${args.length > 0 ? ' ' : ''}${args.join(', ')};`);
  if (outputs.length > 0) {
    const columns = outputs.map(
      ({ argument, variable }) => `${variable} AS ${quoteIdent('mssql', argument.param.name ?? argument.placeholder)}`,
    );
    lines.push(`SELECT ${columns.join(', ')};`);
  }
  return [lines.join('\n')];
}

/** The statements of one call, in the order they run on one session. */
export function buildRoutineCall(engine: string, target: RoutineTarget, signature: RoutineSignature): RoutineCall {
  if (!canCallRoutines(engine)) return { statements: [], refusal: 'This engine has no stored routines to run.' };
  const name = qualifiedRoutineName(engine, target);
  const list = callArguments(signature);
  let statements: string[];
  if (engine === 'postgres') statements = pgStatements(name, target.kind, list, signature);
  else if (engine === 'mysql') statements = mysqlStatements(name, target.kind, list);
  else statements = mssqlStatements(name, target.kind, list, signature);
  if (statements.length > 4) {
    return { statements, refusal: 'A procedure with more than two INOUT parameters cannot be run from here.' };
  }
  return { statements, refusal: null };
}

/** The value of one argument field: its text, or SQL NULL. */
export interface ArgumentValue {
  text: string;
  isNull: boolean;
}

/** The bound values of the inputs, each as text for the server to convert, or NULL, named as the binder reads them. */
export function routineParams(
  engine: string,
  list: CallArgument[],
  values: Record<string, ArgumentValue>,
): ParamInput[] {
  const sigil = engine === 'mssql' ? '@' : ':';
  return list
    .filter((argument) => argument.input)
    .map((argument) => {
      const name = `${sigil}${argument.placeholder}`;
      const value = values[argument.placeholder] ?? { text: '', isNull: false };
      // A number field's model turns its text into a number; the binder reads text.
      return value.isNull ? { name, type: 'null', value: null } : { name, type: 'text', value: String(value.text) };
    });
}

/** The kind of field an argument gets, from its type text. */
export function argumentField(dataType: string): 'number' | 'boolean' | 'text' {
  const type = dataType.toLowerCase();
  if (/^(boolean|bool|bit)\b/.test(type)) return 'boolean';
  if (/^(small|big|tiny|medium)?int(eger)?\b|^(numeric|decimal|real|double|float|money|smallmoney)\b/.test(type)) {
    return 'number';
  }
  return 'text';
}

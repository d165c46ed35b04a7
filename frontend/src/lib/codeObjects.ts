// What the code object dialog offers per engine and kind, the words it names an object with, and where in
// an edited definition the server's error points.

import type { AppError, TableInfo } from '../bridge/types';
import { objectDisplayName, routineDisplayName, type CodeObject } from './schemaTree';
import { errorLocation } from './sql/errorLocation';
import { splitOptionsFor, splitStatements } from './sql/statements';

export interface CodeObjectActions {
  edit: boolean;
  execute: boolean;
  drop: boolean;
  dependencies: boolean;
}

const kEditable: Readonly<Record<string, ReadonlySet<string>>> = {
  postgres: new Set(['function', 'procedure', 'view', 'materializedView', 'trigger', 'type']),
  mysql: new Set(['function', 'procedure', 'view', 'trigger', 'event']),
  mssql: new Set(['function', 'procedure', 'view', 'trigger']),
  sqlite: new Set(['view', 'trigger']),
};
const kSqlEngines = new Set(Object.keys(kEditable));

export function codeObjectActions(engine: string, kind: string): CodeObjectActions {
  const routine = kind === 'function' || kind === 'procedure';
  return {
    edit: kEditable[engine]?.has(kind) ?? false,
    execute: routine && engine !== 'sqlite',
    drop: kind !== 'table',
    dependencies: kSqlEngines.has(engine) && kind !== 'sequence' && kind !== 'synonym',
  };
}

export function kindInWords(kind: string): string {
  return kind === 'materializedView' ? 'materialized view' : kind;
}

/** The header's name: a routine's argument list follows it. */
export function objectTitle(object: CodeObject): string {
  const routine = object.kind === 'function' || object.kind === 'procedure';
  return routine ? routineDisplayName(object) : objectDisplayName(object);
}

/** The kind in words, with a trigger's table or a type's description. */
export function objectKindLine(object: CodeObject): string {
  const words = kindInWords(object.kind);
  if (object.signature && object.kind === 'trigger') return `${words} on ${object.signature}`;
  if (object.signature && object.kind === 'type') return `${words} · ${object.signature}`;
  return words;
}

/** The dialect the definition is highlighted in: MySQL's for engines without one of their own. */
export function definitionDialect(engine: string): string {
  return engine === 'postgres' || engine === 'sqlite' || engine === 'mssql' ? engine : 'mysql';
}

export interface ApplyErrorPlace {
  /** Offset of the error in the applied text. */
  offset: number;
  line: number;
  column: number;
}

const kStatementNumber = /^Statement (\d+) of (\d+) failed: /;
// What the back end adds after the server's own text.
const kAfterServerText = / (Nothing was changed|The previous definition was restored|Restoring the previous)[\s\S]*$/;

/**
 * Where a failed Apply's error points in the text that was applied: the back end names the statement ("Statement
 * i of n failed: …") and the server the place inside it. Null when either is missing or the statements of the
 * text no longer match.
 */
export function applyErrorPlace(text: string, engine: string, error: unknown): ApplyErrorPlace | null {
  const failure = error as Partial<AppError> | null;
  if (!failure || typeof failure.message !== 'string') return null;
  const numbered = kStatementNumber.exec(failure.message);
  if (!numbered) return null;
  const pieces = splitStatements(text, splitOptionsFor(engine));
  if (pieces.length !== Number(numbered[2])) return null;
  const piece = pieces[Number(numbered[1]) - 1];
  if (!piece) return null;
  const serverMessage = failure.message.slice(numbered[0].length).replace(kAfterServerText, '');
  const inside = errorLocation(failure.db, piece.text, serverMessage);
  if (!inside) return null;
  const offset = piece.from + inside.offset;
  const before = text.slice(0, offset);
  const line = before.split('\n').length;
  return { offset, line, column: offset - before.lastIndexOf('\n') };
}

/** Identifies an object in the dependency tree: "{kind}:{schema}.{name}({signature})". */
export function objectKey(object: CodeObject): string {
  return `${object.kind}:${object.schema ?? ''}.${object.name}(${object.signature ?? ''})`;
}

export interface DependencyEdge {
  object: CodeObject;
  via?: string | null;
}

export interface Dependencies {
  dependsOn: DependencyEdge[];
  referencedBy: DependencyEdge[];
  note?: string | null;
}

const kDeepest = 6;

/** How a dependency row may grow: a cycle stops, and so does a row at the depth limit. */
export function lineageRowState(object: CodeObject, path: readonly string[], depth: number): 'cycle' | 'deep' | 'open' {
  if (path.includes(objectKey(object))) return 'cycle';
  return depth >= kDeepest ? 'deep' : 'open';
}

/** The answer of `object_dependencies` as lists, whatever of it is missing. */
export function asDependencies(value: unknown): Dependencies {
  const record = (value ?? {}) as Partial<Dependencies>;
  return {
    dependsOn: Array.isArray(record.dependsOn) ? record.dependsOn : [],
    referencedBy: Array.isArray(record.referencedBy) ? record.referencedBy : [],
    note: typeof record.note === 'string' ? record.note : null,
  };
}

const kIcons: Readonly<Record<string, string>> = {
  function: 'fn',
  procedure: 'play',
  trigger: 'sparkle',
  view: 'view',
  materializedView: 'view',
  table: 'table',
};

/** The icon of a kind of object in the code object dialog and its dependency tree. */
export function objectIcon(kind: string): string {
  return kIcons[kind] ?? 'code';
}

const kRelations: ReadonlySet<string> = new Set(['table', 'view', 'materializedView']);

export const sameObjectName = (
  a: { schema?: string | null; name: string },
  b: { schema?: string | null; name: string },
): boolean => a.name === b.name && (a.schema ?? null) === (b.schema ?? null);

/** The table a lineage item names, as the sidebar lists it when it does; null for an item that is no relation. */
export function relationOf(object: CodeObject, tables: readonly TableInfo[]): TableInfo | null {
  if (!kRelations.has(object.kind)) return null;
  return (
    tables.find((table) => sameObjectName(table, object)) ?? {
      schema: object.schema ?? null,
      name: object.name,
      kind: object.kind,
    }
  );
}

// Where a database error points inside its statement, and the short code label
// and notes shown with it.

import type { DbErrorFields } from '../../bridge/types';

export interface ErrorLocation {
  line: number;
  /** 1-based. */
  column: number;
  offset: number;
}

function lineStarts(text: string): number[] {
  const starts = [0];
  for (let index = 0; index < text.length; index++) if (text[index] === '\n') starts.push(index + 1);
  return starts;
}

function locationAt(text: string, offset: number): ErrorLocation {
  const starts = lineStarts(text);
  let line = 0;
  while (line + 1 < starts.length && (starts[line + 1] as number) <= offset) line++;
  return { line: line + 1, column: offset - (starts[line] as number) + 1, offset };
}

const kMysqlNear = /near '([\s\S]*)' at line (\d+)\s*$/;

/** The place in `sql` that the error names, or null. */
export function errorLocation(db: DbErrorFields | null | undefined, sql: string, message = ''): ErrorLocation | null {
  const near = db?.number != null ? kMysqlNear.exec(message) : null;
  if (near) {
    const starts = lineStarts(sql);
    const lineStart = starts[Number(near[2]) - 1];
    if (lineStart !== undefined) {
      const lineEnd = sql.indexOf('\n', lineStart);
      const end = lineEnd < 0 ? sql.length : lineEnd;
      const quoted = (near[1] as string).slice(0, 40);
      if (quoted === '') return locationAt(sql, end);
      const found = sql.indexOf(quoted, lineStart);
      return locationAt(sql, found < 0 ? lineStart : found);
    }
  }
  const position = db?.position;
  if (typeof position === 'number' && position > 0) {
    const characters = [...sql];
    if (position > characters.length + 1) return null;
    // The server counts characters; the editor counts UTF-16 units.
    const offset = characters.slice(0, position - 1).join('').length;
    return locationAt(sql, offset);
  }
  const line = db?.line;
  if (typeof line === 'number' && line > 0) {
    const start = lineStarts(sql)[line - 1];
    return start === undefined ? null : locationAt(sql, start);
  }
  return null;
}

/** "Msg 208, Level 16, State 1", "Error 1064 (SQLSTATE 42000)", "SQLSTATE 42P01", … or null. */
export function errorCodeLabel(db: DbErrorFields | null | undefined, engine: string): string | null {
  if (!db) return null;
  const number = db.number ?? null;
  const state = db.state ?? null;
  if (engine === 'mssql' || (number !== null && state !== null)) {
    if (number === null) return null;
    let label = `Msg ${number}`;
    if (db.class != null) label += `, Level ${db.class}`;
    if (state !== null) label += `, State ${state}`;
    return label;
  }
  if (number !== null) return db.code ? `Error ${number} (SQLSTATE ${db.code})` : `Error ${number}`;
  if (db.code) return engine === 'sqlite' ? `SQLite error ${db.code}` : `SQLSTATE ${db.code}`;
  return null;
}

export function errorNotes(db: DbErrorFields | null | undefined): { label: string; text: string }[] {
  if (!db) return [];
  return (
    [
      ['DETAIL', db.detail],
      ['HINT', db.hint],
      ['CONTEXT', db.context],
    ] as const
  )
    .filter(([, text]) => typeof text === 'string' && text !== '')
    .map(([label, text]) => ({ label, text: text as string }));
}

/** The span underlined from a location: the identifier characters there, else one character. */
export function errorSpan(text: string, offset: number): { from: number; to: number } {
  let to = offset;
  while (to < text.length && /[\p{L}\p{N}_$.]/u.test(text[to] as string)) to++;
  if (to > offset) return { from: offset, to };
  const from = offset >= text.length || text[offset] === '\n' ? Math.max(0, offset - 1) : offset;
  return { from, to: Math.min(from + 1, text.length) };
}

/** Where a statement sits in the editor: its recorded offset while the text is still there, else its first occurrence. */
export function statementPlace(editorText: string, sql: string, offset?: number): number | null {
  if (offset !== undefined && editorText.startsWith(sql, offset)) return offset;
  const found = editorText.indexOf(sql);
  return found < 0 ? null : found;
}

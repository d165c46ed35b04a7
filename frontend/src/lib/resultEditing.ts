// Whether a query result can be edited in place: only the rows of one table,
// read by a plain SELECT whose columns are the table's own, map back to rows
// that a changeset can address by key. Anything the text test cannot vouch for
// stays read-only.

import type { TableInfo } from '../bridge/types';
import { segments, type TextOptions } from './sql/textPasses';

export const kNotSimpleSelect = 'read-only: not a simple single-table SELECT';
export const kReadOnlyConnection = 'read-only connection';

export type SelectTarget = { table: TableInfo } | { reason: string };

const kName = String.raw`(?:[\p{L}_][\p{L}\p{N}_$]*|"(?:[^"]|"")*"|\x60(?:[^\x60]|\x60\x60)*\x60|\[[^\]]*\])`;
const kPlainName = new RegExp(String.raw`^${kName}(?:\s*\.\s*${kName})*$`, 'u');
const kQualifiedStar = new RegExp(String.raw`^(?:${kName}\s*\.\s*)*\*$`, 'u');
const kTrailingAlias = new RegExp(String.raw`[\p{L}\p{N}_$)\]"'\x60]\s+${kName}$`, 'u');
const kFromTarget = new RegExp(String.raw`^\s*(${kName})(?:\s*\.\s*(${kName}))?`, 'u');
const kCommaAfterAlias = new RegExp(String.raw`^\s*(?:(?:as\s+)?${kName}\s*)?,`, 'iu');
const kRefusedWords = /\b(?:join|having|union|intersect|except|distinct|into)\b|\bgroup\s+by\b/i;
const kAggregateCall = /\b(?:count|sum|avg|min|max|array_agg|string_agg|group_concat)\s*\(/i;
const kSubquery = /\(\s*select\b/i;

function textOptions(engine: string): TextOptions {
  return engine === 'mysql'
    ? { hashComments: true, backslashEscapes: true }
    : engine === 'postgres'
      ? { dollarQuotes: true }
      : {};
}

// Comments dropped; string literals blanked and the inside of quoted names
// filled, offsets kept between the two texts so that names can be read back.
function maskedPair(sql: string, engine: string): { text: string; masked: string } {
  const options = textOptions(engine);
  const identifierQuotes = engine === 'mysql' ? '`' : '"`';
  let text = '';
  let masked = '';
  for (const segment of segments(sql, options)) {
    const piece = sql.slice(segment.from, segment.to);
    if (segment.kind === 'comment') {
      if (piece.startsWith('/*')) {
        text += ' ';
        masked += ' ';
      }
      continue;
    }
    text += piece;
    if (segment.kind === 'code') {
      masked += piece.replace(/\[[^\]]*\]/g, (name) => `[${'x'.repeat(name.length - 2)}]`);
    } else {
      const quote = piece[0] as string;
      const fill = identifierQuotes.includes(quote) ? 'x' : ' ';
      const closed = piece.length > 1 && piece.endsWith(quote);
      masked += quote + fill.repeat(Math.max(0, piece.length - (closed ? 2 : 1))) + (closed ? quote : '');
    }
  }
  return { text, masked };
}

// Top-level commas of the select list.
function splitItems(masked: string): { from: number; to: number }[] {
  const items: { from: number; to: number }[] = [];
  let depth = 0;
  let start = 0;
  for (let index = 0; index < masked.length; index++) {
    const char = masked[index];
    if (char === '(') depth++;
    else if (char === ')') depth = Math.max(0, depth - 1);
    else if (char === ',' && depth === 0) {
      items.push({ from: start, to: index });
      start = index + 1;
    }
  }
  items.push({ from: start, to: masked.length });
  return items;
}

function itemHasAlias(item: string): boolean {
  if (item === '' || kQualifiedStar.test(item) || kPlainName.test(item)) return false;
  return /\bas\b/i.test(item) || kTrailingAlias.test(item);
}

function namePart(part: string, engine: string): string {
  const first = part[0];
  if (first === '"') return part.slice(1, -1).replaceAll('""', '"');
  if (first === '`') return part.slice(1, -1).replaceAll('``', '`');
  if (first === '[') return part.slice(1, -1);
  return engine === 'postgres' ? part.toLowerCase() : part;
}

/** The one table a SELECT reads its rows from, or the reason it is not editable. */
export function selectTarget(sql: string, engine: string): SelectTarget {
  const refused = { reason: kNotSimpleSelect };
  const { text, masked: full } = maskedPair(sql, engine);
  const masked = full.replace(/[\s;]+$/, '');
  if (!/^\s*select\b/i.test(masked)) return refused;
  if (kRefusedWords.test(masked) || kAggregateCall.test(masked) || kSubquery.test(masked)) return refused;
  const froms = [...masked.matchAll(/\bfrom\b/gi)];
  if (froms.length !== 1) return refused;
  const fromAt = froms[0]!.index;

  let listStart = masked.search(/\bselect\b/i) + 'select'.length;
  const lead = /^\s+(?:all\b|top\s*(?:\(\s*\d+\s*\)|\d+)(?:\s+percent\b)?)/i.exec(masked.slice(listStart));
  if (lead) listStart += lead[0].length;
  const list = masked.slice(listStart, fromAt);
  for (const item of splitItems(list)) {
    if (itemHasAlias(list.slice(item.from, item.to).trim())) return refused;
  }

  const after = masked.slice(fromAt + 'from'.length);
  const target = kFromTarget.exec(after);
  if (!target) return refused;
  const rest = after.slice(target[0].length);
  if (/^\s*\./.test(rest) || kCommaAfterAlias.test(rest)) return refused;

  // Read the names from the text itself: the masked one only holds their shape.
  const base = fromAt + 'from'.length;
  const original = text.slice(base, base + target[0].length);
  const parts = kFromTarget.exec(original)!;
  const first = namePart(parts[1]!, engine);
  const second = parts[2] === undefined ? null : namePart(parts[2], engine);
  return {
    table:
      second === null ? { schema: null, name: first, kind: 'table' } : { schema: first, name: second, kind: 'table' },
  };
}

/** Why the result cannot be edited for want of its key, or null when every key column is in it. */
export function keyReason(
  table: string,
  keyColumns: readonly string[],
  resultColumns: readonly string[],
): string | null {
  if (keyColumns.length === 0) return `read-only: ${table} has no primary key`;
  const missing = keyColumns.filter((column) => !resultColumns.includes(column));
  return missing.length > 0 ? `read-only: include ${missing.join(', ')} in the SELECT to edit` : null;
}

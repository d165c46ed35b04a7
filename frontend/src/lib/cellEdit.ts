// Which editor a cell gets, what text an editor starts with, and how typed
// text becomes a value again without losing digits or changing a value the
// user did not change.

import type { EnumValues } from '../bridge/types';
import { isJsonType } from './changeset';
import { cellText, jsonOf } from './gridFormat';
import { compactJsonText, indentJsonText } from './jsonText';

export type CellKind = 'enum' | 'json' | 'boolean' | 'date' | 'datetime' | 'time' | 'longText' | 'text';

export type { EnumValues };

const kDate = /^\d{4}-\d{2}-\d{2}$/;
const kDateTime = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?$/;
const kTime = /^\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;
const kDateTimeType =
  /^\s*(timestamp(\s*\(\s*\d+\s*\))?(\s+without\s+time\s+zone)?|datetime|datetime2(\s*\(\s*\d+\s*\))?|smalldatetime)\s*$/i;
const kTimeType = /^\s*time(\s*\(\s*\d+\s*\))?(\s+without\s+time\s+zone)?\s*$/i;
const kLongText = 120;

export function cellKind(dataType: string | null | undefined, value: unknown, enums?: EnumValues): CellKind {
  const type = dataType ?? '';
  const isNull = value === null || value === undefined;
  const text = typeof value === 'string' ? value : null;
  if (enums && (enums.values.length > 0 || enums.multi)) return 'enum';
  if (isJsonType(type)) return 'json';
  if (typeof value === 'boolean' || /^\s*(bool|boolean)\s*$/i.test(type)) return 'boolean';
  if (/^\s*date\s*$/i.test(type) && (isNull || (text !== null && kDate.test(text)))) return 'date';
  if (kDateTimeType.test(type) && (isNull || (text !== null && kDateTime.test(text)))) return 'datetime';
  if (kTimeType.test(type) && (isNull || (text !== null && kTime.test(text)))) return 'time';
  if (jsonOf(value) !== undefined) return 'json';
  if (text !== null && (text.length > kLongText || text.includes('\n'))) return 'longText';
  return 'text';
}

/** The text an editor starts with. */
export function editorValue(kind: CellKind, value: unknown): string {
  if (value === null || value === undefined) return '';
  if (kind === 'json') {
    // A JSON text as received keeps every digit; a parsed value holds none
    // that a double can't.
    if (typeof value === 'string') return indentJsonText(value, 2) ?? value;
    return JSON.stringify(value, null, 2);
  }
  if (kind === 'datetime') return cellText(value).replace(' ', 'T');
  return cellText(value);
}

const kNumericLiteral = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
const kIntegerLiteral = /^[+-]?\d+$/;

/** Same moment after normalising: "T" to space, seconds added, trailing fraction zeros dropped. */
function momentText(text: string): string {
  let normal = text.trim().replace('T', ' ');
  const timeAt = normal.lastIndexOf(' ') + 1;
  const time = normal.slice(timeAt);
  if (/^\d{2}:\d{2}$/.test(time)) normal += ':00';
  return normal.replace(/(\.\d*?)0+$/, '$1').replace(/\.$/, '');
}

function generalValue(text: string, old: unknown): unknown {
  if (text === 'NULL' && old === null) return null;
  if ((text === 'true' || text === 'false') && typeof old === 'boolean') return text === 'true';
  if (old !== null && typeof old === 'object' && text === JSON.stringify(old)) return old;
  const trimmed = text.trim();
  if (typeof old === 'number' && kNumericLiteral.test(trimmed)) {
    const number = Number(trimmed);
    if (Number.isFinite(number) && (Number.isSafeInteger(number) || !kIntegerLiteral.test(trimmed))) return number;
  }
  return text;
}

export type Converted = { ok: true; value: unknown } | { ok: false; error: string };

/** Typed text as the value to stage; JSON that does not parse is refused. */
export function valueFromText(
  kind: CellKind,
  text: string,
  old: unknown,
  dataType: string | null | undefined,
): Converted {
  if (kind === 'json') {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : 'Invalid JSON' };
    }
    // Compared and written as text, so digits a double can't hold survive.
    const same = compactJsonText(text) ?? JSON.stringify(parsed);
    if (old !== null && typeof old === 'object' && JSON.stringify(old) === same) return { ok: true, value: old };
    if (typeof old === 'string' && compactJsonText(old) === same) return { ok: true, value: old };
    return { ok: true, value: isJsonType(dataType) ? same : text };
  }
  if (kind === 'boolean' && (text === 'true' || text === 'false')) {
    if (typeof old === 'number') return { ok: true, value: text === 'true' ? 1 : 0 };
    return { ok: true, value: text === 'true' };
  }
  if (kind === 'datetime' || kind === 'time') {
    const typed = kind === 'datetime' ? text.replace('T', ' ') : text;
    if (typeof old === 'string' && momentText(old) === momentText(typed)) return { ok: true, value: old };
    return { ok: true, value: typed };
  }
  if (typeof old === 'string' && old === text) return { ok: true, value: old };
  return { ok: true, value: generalValue(text, old) };
}

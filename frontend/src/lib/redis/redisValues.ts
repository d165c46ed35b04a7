// The Redis views' rules that have branches: the key tree's visible rows, the key information line,
// the byte forms of a string, and the checks of what a user types before anything is sent.

import type { JsonValue } from '../../bridge/types';

export interface KeyTreeNode {
  name: string;
  fullKey?: string | null;
  count: number;
  children: KeyTreeNode[];
}

export interface KeyTreeRow {
  id: string;
  node: KeyTreeNode;
  level: number;
  open: boolean;
}

/** The node's identity in the expanded set: its path of names, with the key when it is one. */
export function keyTreeId(path: string, node: KeyTreeNode): string {
  return `${path}\u0000${node.name}\u0000${node.fullKey ?? ''}`;
}

/** The rows on screen: every top-level node, and the children of each expanded node, in tree order. */
export function visibleKeyRows(nodes: readonly KeyTreeNode[], expanded: ReadonlySet<string>): KeyTreeRow[] {
  const rows: KeyTreeRow[] = [];
  // An explicit stack: a tree of many levels must not exhaust the call stack.
  const stack: { node: KeyTreeNode; level: number; path: string }[] = [];
  for (let index = nodes.length - 1; index >= 0; index -= 1) stack.push({ node: nodes[index]!, level: 0, path: '' });
  while (stack.length > 0) {
    const { node, level, path } = stack.pop()!;
    const id = keyTreeId(path, node);
    const open = node.children.length > 0 && expanded.has(id);
    rows.push({ id, node, level, open });
    if (!open) continue;
    const childPath = `${path}/${node.name}`;
    for (let index = node.children.length - 1; index >= 0; index -= 1) {
      stack.push({ node: node.children[index]!, level: level + 1, path: childPath });
    }
  }
  return rows;
}

// ------------------------------------------------------------------ key information --

export interface KeyInfo {
  type?: string | null;
  length?: number | null;
  memoryBytes?: number | null;
  encoding?: string | null;
  ttlSecs?: number | null;
}

const kUnits: Readonly<Record<string, [string, string]>> = {
  string: ['byte', 'bytes'],
  hash: ['field', 'fields'],
  list: ['item', 'items'],
  set: ['member', 'members'],
  zset: ['member', 'members'],
  stream: ['entry', 'entries'],
};

/** Sizes in steps of 1024: bytes without decimals, one decimal below 10. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

export function ttlText(ttlSecs: number): string {
  if (ttlSecs === -2) return 'missing';
  return ttlSecs < 0 ? 'no TTL' : `TTL ${ttlSecs}s`;
}

/** The line under the key's name; without information only the entry's expiry. */
export function keyInfoLine(info: KeyInfo | null, ttlSecs: number): string {
  if (!info) return ttlSecs >= 0 ? `TTL ${ttlSecs}s` : 'no TTL';
  const parts: string[] = [];
  if (info.type) parts.push(info.type);
  if (typeof info.length === 'number') {
    const [one, many] = kUnits[info.type ?? ''] ?? ['item', 'items'];
    parts.push(`${info.length} ${info.length === 1 ? one : many}`);
  }
  if (typeof info.memoryBytes === 'number') parts.push(`${formatSize(info.memoryBytes)} in memory`);
  if (info.encoding) parts.push(info.encoding);
  parts.push(ttlText(info.ttlSecs ?? ttlSecs));
  return parts.join(' · ');
}

// ------------------------------------------------------------------ string bytes --

export type StringView = 'text' | 'base64' | 'hex';
export type Encoding = 'utf8' | 'base64';

export function bytesOf(value: string, encoding: Encoding): Uint8Array {
  if (encoding === 'utf8') return new TextEncoder().encode(value);
  const raw = atob(value);
  const bytes = new Uint8Array(raw.length);
  for (let index = 0; index < raw.length; index += 1) bytes[index] = raw.charCodeAt(index);
  return bytes;
}

export function base64Of(bytes: Uint8Array): string {
  let raw = '';
  for (const byte of bytes) raw += String.fromCharCode(byte);
  return btoa(raw);
}

export function hexOf(bytes: Uint8Array): string {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join(' ');
}

/** The value as the chosen view shows it. */
export function stringInView(value: string, encoding: Encoding, view: StringView): string {
  if (view === 'text') return encoding === 'utf8' ? value : new TextDecoder().decode(bytesOf(value, encoding));
  const bytes = bytesOf(value, encoding);
  return view === 'hex' ? hexOf(bytes) : base64Of(bytes);
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

const ok = <T>(value: T): Checked<T> => ({ ok: true, value });
const refused = <T>(error: string): Checked<T> => ({ ok: false, error });

/** What a string editor saves: its text read by the view, as value and encoding. */
export function encodeStringEdit(text: string, view: StringView): Checked<{ value: string; encoding: Encoding }> {
  if (view === 'text') return ok({ value: text, encoding: 'utf8' });
  if (view === 'hex') {
    let digits = text.trim();
    if (digits.toLowerCase().startsWith('0x')) digits = digits.slice(2);
    digits = digits.replace(/\s+/g, '');
    if (!/^[0-9a-fA-F]*$/.test(digits)) return refused('Hex may only contain 0-9 and a-f.');
    if (digits.length % 2 !== 0) return refused('Hex needs two digits per byte.');
    const bytes = new Uint8Array(digits.length / 2);
    for (let index = 0; index < bytes.length; index += 1) {
      bytes[index] = parseInt(digits.slice(index * 2, index * 2 + 2), 16);
    }
    return ok({ value: base64Of(bytes), encoding: 'base64' });
  }
  const compact = text.replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(compact) || compact.length % 4 === 1) {
    return refused("That isn't valid base64.");
  }
  return ok({ value: compact, encoding: 'base64' });
}

/** JSON text indented by two spaces when it is an object or array, else as it is. */
export function prettyText(text: string): string {
  const trimmed = text.trim();
  const braces =
    (trimmed.startsWith('{') && trimmed.endsWith('}')) || (trimmed.startsWith('[') && trimmed.endsWith(']'));
  if (!braces) return text;
  try {
    return JSON.stringify(JSON.parse(trimmed), null, 2);
  } catch {
    return text;
  }
}

// ------------------------------------------------------------------ typed input --

/** A sorted-set score typed by the user: a finite number (the value record carries no infinity). */
export function parseScore(text: string): Checked<number> {
  const trimmed = text.trim();
  const score = Number(trimmed);
  if (trimmed === '' || !Number.isFinite(score)) return refused('A score must be a number.');
  return ok(score);
}

/**
 * The scores as shown. The read writes an infinite score as null; members come lowest first, so a null
 * before every finite score is -inf and one after them +inf. With no finite score in between the sign
 * can't be told apart, and the row says "±inf".
 */
export function scoreTexts(members: readonly (readonly [string, number | null])[]): string[] {
  const firstFinite = members.findIndex(([, score]) => score !== null);
  let lastFinite = -1;
  members.forEach(([, score], index) => {
    if (score !== null) lastFinite = index;
  });
  return members.map(([, score], index) => {
    if (score !== null) return String(score);
    if (firstFinite < 0) return '±inf';
    return index < firstFinite ? '-inf' : index > lastFinite ? '+inf' : '±inf';
  });
}

export const kTtlRefusal =
  'Enter a positive number of seconds. Use “Persist” to remove the expiry, or “Delete” to remove the key.';

/** The expiry field: a whole number of seconds above 0. */
export function parseTtl(text: string): Checked<number> {
  const trimmed = text.trim();
  if (!/^\+?\d+$/.test(trimmed)) return refused(kTtlRefusal);
  const seconds = Number(trimmed);
  if (!Number.isSafeInteger(seconds) || seconds <= 0) return refused(kTtlRefusal);
  return ok(seconds);
}

// ------------------------------------------------------------------ new keys --

export type NewKeyType = 'string' | 'hash' | 'list' | 'set' | 'zset' | 'stream';

function memberText(value: unknown, who: string): Checked<string> {
  if (typeof value === 'string') return ok(value);
  if (typeof value === 'number' || typeof value === 'boolean') return ok(String(value));
  const what = value === null ? 'null' : Array.isArray(value) ? 'a list' : 'an object';
  return refused(`${who} must be text or a number, not ${what}.`);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The value of a new key from the dialog's text, as the back end's value record. */
export function parseNewValue(type: NewKeyType, text: string, view: StringView): Checked<Record<string, JsonValue>> {
  if (type === 'string') {
    const encoded = encodeStringEdit(text, view);
    return encoded.ok ? ok({ type: 'string', value: encoded.value.value, encoding: encoded.value.encoding }) : encoded;
  }
  if (text.trim() === '') {
    return refused('A new collection needs at least one field, item or member (Redis has no empty ones).');
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (type === 'list' || type === 'set') {
    if (!Array.isArray(parsed)) return refused('Expected a JSON array: [ … ]');
    const members: string[] = [];
    for (const item of parsed) {
      const member = memberText(item, 'Every member');
      if (!member.ok) return member;
      members.push(member.value);
    }
    if (members.length === 0) {
      return refused('A new collection needs at least one field, item or member (Redis has no empty ones).');
    }
    const record: Record<string, JsonValue> =
      type === 'list' ? { type: 'list', items: members } : { type: 'set', members };
    return ok(record);
  }
  if (type === 'stream') {
    if (!Array.isArray(parsed)) return refused('Expected a JSON array of entries: [{"field": "value"}]');
    const entries: JsonValue[] = [];
    for (const [index, entry] of parsed.entries()) {
      if (!isObject(entry)) return refused(`Entry ${index + 1} must be an object {"field": "value"}.`);
      const fields: JsonValue[] = [];
      for (const [field, value] of Object.entries(entry)) {
        const checked = memberText(value, `Field "${field}"`);
        if (!checked.ok) return checked;
        fields.push([field, checked.value]);
      }
      if (fields.length === 0) return refused(`Entry ${index + 1} needs at least one field.`);
      entries.push({ id: '*', fields });
    }
    if (entries.length === 0) {
      return refused('A new collection needs at least one field, item or member (Redis has no empty ones).');
    }
    return ok({ type: 'stream', entries });
  }
  if (!isObject(parsed)) return refused('Expected a JSON object: { … }');
  const pairs: JsonValue[] = [];
  for (const [name, value] of Object.entries(parsed)) {
    if (type === 'zset') {
      const score =
        typeof value === 'number'
          ? ok(value)
          : typeof value === 'string' && value.trim() !== ''
            ? parseScore(value)
            : refused<number>('');
      if (!score.ok) return refused(`The score of "${name}" must be a number.`);
      pairs.push([name, score.value]);
    } else {
      const checked = memberText(value, `Field "${name}"`);
      if (!checked.ok) return checked;
      pairs.push([name, checked.value]);
    }
  }
  if (pairs.length === 0) {
    return refused('A new collection needs at least one field, item or member (Redis has no empty ones).');
  }
  const record: Record<string, JsonValue> =
    type === 'zset' ? { type: 'zSet', members: pairs } : { type: 'hash', fields: pairs };
  return ok(record);
}

/** The TTL of the new-key dialog: empty for none, else a whole number above 0. */
export function parseNewTtl(text: string): Checked<number | null> {
  if (text.trim() === '') return ok(null);
  const ttl = parseTtl(text);
  return ttl.ok ? ttl : refused('The TTL is a positive number of seconds (or empty).');
}

// ------------------------------------------------------------------ console --

/** A console reply: (nil), a quoted string, or indented JSON. */
export function replyText(reply: JsonValue): string {
  if (reply === null) return '(nil)';
  if (typeof reply === 'string') return JSON.stringify(reply);
  return JSON.stringify(reply, null, 2);
}

/** The history line after Up (-1) or Down (+1); `at` is history.length when nothing is picked. */
export function historyStep(history: readonly string[], at: number, step: -1 | 1): { at: number; line: string } {
  const next = Math.min(Math.max(at + step, 0), history.length);
  return { at: next, line: next === history.length ? '' : history[next]! };
}

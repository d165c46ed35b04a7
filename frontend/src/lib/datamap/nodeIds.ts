// Data-map node ids as the page forms, reads and labels them. The encoding must stay byte-for-byte the back
// end's, or ids the page forms would not find the map's nodes.

export type NodePrefix = 't' | 'c' | 'r' | 'g' | 's' | 'k';

export interface ParsedNodeId {
  prefix: NodePrefix;
  schema: string | null;
  name: string;
  column?: string;
}

const kReserved = new Set(['%', '.', ':', '/', '|', '(', ')', '>', '#', ',']);
const kPrefixes = new Set<string>(['t', 'c', 'r', 'g', 's', 'k']);

function isControl(codePoint: number): boolean {
  return codePoint < 32 || (codePoint >= 127 && codePoint <= 159);
}

function percentBytes(char: string): string {
  return [...new TextEncoder().encode(char)]
    .map((byte) => '%' + byte.toString(16).toUpperCase().padStart(2, '0'))
    .join('');
}

export function encodeIdPart(text: string): string {
  let out = '';
  for (const char of text) {
    const needs = kReserved.has(char) || isControl(char.codePointAt(0) ?? 0);
    out += needs ? percentBytes(char) : char;
  }
  return out;
}

// Null when a "%" lacks two hex digits or the bytes are not UTF-8.
export function decodeIdPart(text: string): string | null {
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < text.length;) {
    if (text[i] === '%') {
      const hex = text.slice(i + 1, i + 3);
      if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
      bytes.push(parseInt(hex, 16));
      i += 3;
    } else {
      const char = String.fromCodePoint(text.codePointAt(i) ?? 0);
      bytes.push(...encoder.encode(char));
      i += char.length;
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(bytes));
  } catch {
    return null;
  }
}

export function tableNodeId(schema: string | null | undefined, name: string): string {
  return `t:${encodeIdPart(schema ?? '')}.${encodeIdPart(name)}`;
}

export function columnNodeId(schema: string | null | undefined, table: string, column: string): string {
  return `c:${encodeIdPart(schema ?? '')}.${encodeIdPart(table)}.${encodeIdPart(column)}`;
}

export function parseNodeId(id: string): ParsedNodeId | null {
  const prefix = id[0] ?? '';
  if (!kPrefixes.has(prefix) || id[1] !== ':') return null;
  const body = id.slice(2);
  const open = body.indexOf('(');
  const raw = (open < 0 ? body : body.slice(0, open)).split('.');
  if (raw.length < 2 || raw.length > 3) return null;
  const parts = raw.map(decodeIdPart);
  if (parts.some((part) => part === null)) return null;
  const [schema, name, column] = parts as string[];
  if (!name) return null;
  const parsed: ParsedNodeId = { prefix: prefix as NodePrefix, schema: schema || null, name };
  if (column !== undefined) parsed.column = column;
  return parsed;
}

function labelPart(part: string): string {
  return decodeIdPart(part) ?? part;
}

// An id like "x~t:s.a" names its subject after the "~"; the label shows the subject without its schema.
export function nodeLabel(id: string): string {
  const tilde = id.indexOf('~', 1);
  if (tilde > 0) {
    const tail = id.slice(tilde + 1);
    if (/^[a-z]:/.test(tail) && !/^[a-z]:/.test(id)) return nodeLabel(tail);
  }
  const match = /^[a-z]:(.*)$/s.exec(id);
  if (match === null) return id;
  const body = match[1] ?? '';
  const open = body.indexOf('(');
  const parts = (open < 0 ? body : body.slice(0, open)).split('.');
  if (parts.length < 2 || parts.length > 3) return id;
  return parts.slice(1).map(labelPart).join('.');
}

export interface GraphNodeLike {
  name: string;
  column?: string | null;
  kind?: string;
}

export function graphNodeLabel(node: GraphNodeLike): string {
  return node.column ? `${node.name}.${node.column}` : node.name;
}

function keyValueText(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function followLabel(table: string, key: ReadonlyArray<readonly [string, unknown]>): string {
  if (key.length === 1) return `${table} #${keyValueText(key[0]?.[1])}`;
  return `${table} (${key.map(([, value]) => keyValueText(value)).join(', ')})`;
}

// Query parameters: finding the markers in a statement for its engine, and the
// typed values sent with a run (never pasted into the SQL text).

export type ParamDialect = 'postgres' | 'mysql' | 'mssql' | 'sqlite';

export interface DetectedMarker {
  start: number;
  end: number;
  name: string;
}

export interface QueryParam {
  name: string;
  label: string;
  positional: boolean;
  count: number;
}

export const kParamTypes = ['auto', 'text', 'int', 'float', 'bool', 'date', 'timestamp', 'json', 'null'] as const;
export type ParamType = (typeof kParamTypes)[number];

export const kParamTypeRows: readonly { type: ParamType; shown: string; placeholder: string }[] = [
  { type: 'auto', shown: 'auto', placeholder: 'value' },
  { type: 'text', shown: 'text', placeholder: 'text' },
  { type: 'int', shown: 'integer', placeholder: '42' },
  { type: 'float', shown: 'number', placeholder: '3.14' },
  { type: 'bool', shown: 'boolean', placeholder: 'true / false' },
  { type: 'date', shown: 'date', placeholder: 'YYYY-MM-DD' },
  { type: 'timestamp', shown: 'timestamp', placeholder: 'YYYY-MM-DD HH:MM:SS' },
  { type: 'json', shown: 'json', placeholder: '{"key": "value"}' },
  { type: 'null', shown: 'NULL', placeholder: 'NULL' },
];

export interface ParamValue {
  type: string;
  value: string;
}

export interface HeaderParam {
  name: string;
  type?: string | null;
  default?: string | null;
}

export interface RunParam {
  name: string;
  type: string;
  value: string | null;
}

export function paramDialect(engine: string): ParamDialect {
  return engine === 'postgres' || engine === 'mysql' || engine === 'mssql' ? engine : 'sqlite';
}

interface Reading {
  /** Backslash escapes in plain strings. */
  backslashes: boolean;
  /** MySQL's ANSI_QUOTES: double quotes name things. */
  ansiQuotes: boolean;
}

const kReadings: Readonly<Record<ParamDialect, readonly Reading[]>> = {
  postgres: [
    { backslashes: false, ansiQuotes: false },
    { backslashes: true, ansiQuotes: false },
  ],
  mysql: [
    { backslashes: true, ansiQuotes: false },
    { backslashes: false, ansiQuotes: false },
    { backslashes: true, ansiQuotes: true },
    { backslashes: false, ansiQuotes: true },
  ],
  mssql: [{ backslashes: false, ansiQuotes: false }],
  sqlite: [{ backslashes: false, ansiQuotes: false }],
};

function isWordChar(char: string | undefined): boolean {
  return char !== undefined && (/[A-Za-z0-9_$]/.test(char) || char.charCodeAt(0) > 127);
}

function isAdjacent(char: string | undefined): boolean {
  return char !== undefined && (isWordChar(char) || `'"\`@#[]:?\\`.includes(char));
}

const kTagStart = /[A-Za-z_\u0080-\uffff]/;
const kTagChar = /[A-Za-z0-9_\u0080-\uffff]/;

function dollarTag(sql: string, index: number): string | null {
  if (sql[index] !== '$' || isWordChar(sql[index - 1])) return null;
  let end = index + 1;
  if (sql[end] !== '$') {
    if (!kTagStart.test(sql[end] ?? '')) return null;
    while (kTagChar.test(sql[end] ?? '')) end++;
    if (sql[end] !== '$') return null;
  }
  return sql.slice(index, end + 1);
}

// MySQL reads "--" as a comment only before a blank, a control character, DEL or the end.
function endsMysqlDashes(after: string | undefined): boolean {
  if (after === undefined) return true;
  const code = after.charCodeAt(0);
  return code <= 0x20 || code === 0x7f || /\s/u.test(after);
}

/** One flag per character: true where the character is code (not a comment, string or quoted name). */
export function codeMask(sql: string, dialect: ParamDialect, reading: Reading): boolean[] {
  const mask = new Array<boolean>(sql.length).fill(true);
  const blank = (from: number, to: number) => mask.fill(false, from, Math.min(to, sql.length));
  const quoteEnd = (open: number, quote: string, escapes: boolean, doubling: boolean): number => {
    for (let index = open + 1; index < sql.length; index++) {
      const char = sql[index];
      if (escapes && char === '\\') index++;
      else if (char === quote) {
        if (doubling && sql[index + 1] === quote) index++;
        else return index + 1;
      }
    }
    return sql.length;
  };
  const nests = dialect === 'postgres' || dialect === 'mssql';
  const mysql = dialect === 'mysql';
  let executableDepth = 0;
  let index = 0;
  while (index < sql.length) {
    const char = sql[index] as string;
    const next = sql[index + 1];
    if (char === '/' && next === '*') {
      const executable = mysql ? /^\/\*M?!\d*/.exec(sql.slice(index, index + 14)) : null;
      if (executable) {
        blank(index, index + executable[0].length);
        index += executable[0].length;
        executableDepth++;
        continue;
      }
      let depth = 1;
      let end = index + 2;
      while (end < sql.length && depth > 0) {
        if (nests && sql[end] === '/' && sql[end + 1] === '*') {
          depth++;
          end += 2;
        } else if (sql[end] === '*' && sql[end + 1] === '/') {
          depth--;
          end += 2;
        } else end++;
      }
      blank(index, end);
      index = end;
    } else if (char === '*' && next === '/' && executableDepth > 0) {
      blank(index, index + 2);
      executableDepth--;
      index += 2;
    } else if (
      (char === '-' && next === '-' && (!mysql || endsMysqlDashes(sql[index + 2]))) ||
      (char === '#' && mysql)
    ) {
      const newline = sql.indexOf('\n', index);
      const end = newline < 0 ? sql.length : newline;
      blank(index, end);
      index = end;
    } else if (char === '$' && dialect === 'postgres' && dollarTag(sql, index) !== null) {
      const tag = dollarTag(sql, index) as string;
      const close = sql.indexOf(tag, index + tag.length);
      const end = close < 0 ? sql.length : close + tag.length;
      blank(index, end);
      index = end;
    } else if (char === "'") {
      let escapes = reading.backslashes;
      if (dialect === 'postgres') {
        const prefix = sql[index - 1];
        const prefixed = prefix !== undefined && /[A-Za-z]/.test(prefix) && !isWordChar(sql[index - 2]);
        escapes = prefixed ? /[Ee]/.test(prefix) : reading.backslashes;
        if (prefixed && /[BbXx]/.test(prefix)) escapes = false;
      } else if (!mysql) escapes = false;
      const end = quoteEnd(index, "'", escapes, true);
      blank(index, end);
      index = end;
    } else if (char === '"') {
      const escapes = mysql && !reading.ansiQuotes && reading.backslashes;
      const end = quoteEnd(index, '"', escapes, true);
      blank(index, end);
      index = end;
    } else if (char === '`' && (mysql || dialect === 'sqlite')) {
      const end = quoteEnd(index, '`', false, true);
      blank(index, end);
      index = end;
    } else if (char === '[' && (dialect === 'mssql' || dialect === 'sqlite')) {
      const end = quoteEnd(index, ']', false, dialect === 'mssql');
      blank(index, end);
      index = end;
    } else {
      index++;
    }
  }
  return mask;
}

function endsMarker(sql: string, end: number): boolean {
  const after = sql[end];
  if (after === undefined || !isAdjacent(after)) return true;
  return after === ':' && sql[end + 1] === ':' && sql[end + 2] !== ':';
}

function startsMarker(sql: string, mask: boolean[], index: number): boolean {
  return mask[index] === true && (index === 0 || !isAdjacent(sql[index - 1]));
}

interface Batch {
  from: number;
  to: number;
}

function mssqlBatches(sql: string, mask: boolean[]): Batch[] {
  const batches: Batch[] = [];
  let from = 0;
  const line = /^[ \t]*(go)(?:[ \t]+\d+)?[ \t]*\r?$/gim;
  for (let match = line.exec(sql); match !== null; match = line.exec(sql)) {
    const goAt = match.index + match[0].indexOf(match[1] as string);
    if (!mask[goAt]) continue;
    batches.push({ from, to: match.index });
    from = match.index + match[0].length;
  }
  batches.push({ from, to: sql.length });
  return batches;
}

const kDeclarationEnders = new Set(
  (
    'select insert update delete merge set if while exec execute with begin print return declare raiserror throw ' +
    'waitfor open fetch close deallocate truncate create alter drop use goto commit rollback save else end'
  ).split(' '),
);

// Code words of a batch with their offsets, and "@name" words marked as variables.
function batchTokens(sql: string, mask: boolean[], batch: Batch): { text: string; at: number }[] {
  const tokens: { text: string; at: number }[] = [];
  const pattern = /@?[A-Za-z_][A-Za-z0-9_@$#]*|[(),;]/g;
  pattern.lastIndex = batch.from;
  for (let match = pattern.exec(sql); match !== null && match.index < batch.to; match = pattern.exec(sql)) {
    if (mask[match.index]) tokens.push({ text: match[0], at: match.index });
  }
  return tokens;
}

function declaredNames(tokens: { text: string; at: number }[]): Set<string> {
  const declared = new Set<string>();
  for (let index = 0; index < tokens.length; index++) {
    if ((tokens[index]?.text ?? '').toLowerCase() !== 'declare') continue;
    let depth = 0;
    let expectName = true;
    for (let cursor = index + 1; cursor < tokens.length; cursor++) {
      const text = (tokens[cursor] as { text: string }).text;
      const lower = text.toLowerCase();
      if (text === '(') depth++;
      else if (text === ')') depth--;
      else if (depth === 0 && (text === ';' || kDeclarationEnders.has(lower))) break;
      else if (depth === 0 && text === ',') expectName = true;
      else if (expectName && depth === 0 && text.startsWith('@')) {
        declared.add(text.slice(1).toLowerCase());
        expectName = false;
      } else if (depth === 0) expectName = false;
    }
  }
  return declared;
}

function isRoutineBatch(tokens: { text: string; at: number }[]): boolean {
  const words = tokens
    .filter((token) => /^[A-Za-z_]/.test(token.text))
    .slice(0, 4)
    .map((token) => token.text.toLowerCase());
  const kinds = ['proc', 'procedure', 'function', 'trigger'];
  if (words[0] === 'create' && words[1] === 'or' && words[2] === 'alter') return kinds.includes(words[3] ?? '');
  return (words[0] === 'create' || words[0] === 'alter') && kinds.includes(words[1] ?? '');
}

function markersOfReading(sql: string, dialect: ParamDialect, reading: Reading): DetectedMarker[] {
  const mask = codeMask(sql, dialect, reading);
  const found: DetectedMarker[] = [];
  let questions = 0;
  for (let index = 0; index < sql.length; index++) {
    if (!startsMarker(sql, mask, index)) continue;
    const char = sql[index];
    if (char === ':' || (char === '@' && dialect === 'mssql')) {
      if (!/[A-Za-z_]/.test(sql[index + 1] ?? '') || !mask[index + 1]) continue;
      let end = index + 2;
      while (end < sql.length && /[A-Za-z0-9_]/.test(sql[end] as string) && mask[end]) end++;
      if (endsMarker(sql, end)) found.push({ start: index, end, name: sql.slice(index + 1, end) });
    } else if (char === '$' && dialect === 'postgres') {
      let end = index + 1;
      while (end < sql.length && /[0-9]/.test(sql[end] as string) && mask[end]) end++;
      if (end > index + 1 && endsMarker(sql, end)) {
        found.push({ start: index, end, name: `$${Number(sql.slice(index + 1, end))}` });
      }
    } else if (char === '?' && (dialect === 'mysql' || dialect === 'sqlite')) {
      const after = sql[index + 1];
      if (after === undefined || (!isAdjacent(after) && !/[0-9]/.test(after))) {
        questions++;
        found.push({ start: index, end: index + 1, name: `?${questions}` });
      }
    }
  }
  if (dialect !== 'mssql') return found;
  return found.filter((marker) => {
    const batch = mssqlBatches(sql, mask).find(
      (candidate) => candidate.from <= marker.start && marker.start < candidate.to,
    );
    if (!batch) return true;
    const tokens = batchTokens(sql, mask, batch);
    if (isRoutineBatch(tokens)) return false;
    return !(sql[marker.start] === '@' && declaredNames(tokens).has(marker.name.toLowerCase()));
  });
}

function sameMarkers(left: DetectedMarker[], right: DetectedMarker[]): boolean {
  return (
    left.length === right.length &&
    left.every((marker, index) => {
      const other = right[index] as DetectedMarker;
      return marker.start === other.start && marker.end === other.end && marker.name === other.name;
    })
  );
}

/** The markers of the first reading, and whether another reading of the text finds different ones. */
export function detectMarkers(sql: string, engine: string): { list: DetectedMarker[]; ambiguous: boolean } {
  if (engine === 'redis' || sql === '') return { list: [], ambiguous: false };
  const dialect = paramDialect(engine);
  const [first, ...others] = kReadings[dialect].map((reading) => markersOfReading(sql, dialect, reading));
  const list = first ?? [];
  return { list, ambiguous: others.some((other) => !sameMarkers(list, other)) };
}

/** The distinct parameters in order of first use. */
export function queryParams(sql: string, engine: string): QueryParam[] {
  const byName = new Map<string, QueryParam>();
  for (const marker of detectMarkers(sql, engine).list) {
    const known = byName.get(marker.name);
    if (known) known.count++;
    else {
      const positional = marker.name.startsWith('$') || marker.name.startsWith('?');
      byName.set(marker.name, {
        name: marker.name,
        label: positional ? marker.name : sql.slice(marker.start, marker.end),
        positional,
        count: 1,
      });
    }
  }
  return [...byName.values()];
}

const kTypeAliases: Readonly<Record<string, ParamType>> = {
  string: 'text',
  varchar: 'text',
  integer: 'int',
  bigint: 'int',
  number: 'float',
  numeric: 'float',
  decimal: 'float',
  double: 'float',
  boolean: 'bool',
  datetime: 'timestamp',
};

export function normalizeParamType(type: string | null | undefined): ParamType {
  const lower = (type ?? '').trim().toLowerCase();
  if ((kParamTypes as readonly string[]).includes(lower)) return lower as ParamType;
  return kTypeAliases[lower] ?? 'auto';
}

function headerParam(name: string, header: readonly HeaderParam[]): HeaderParam | undefined {
  const bare = name.replace(/^[:@]/, '');
  return (
    header.find((param) => param.name === bare) ??
    header.find((param) => param.name.toLowerCase() === bare.toLowerCase())
  );
}

export function resolveParam(
  name: string,
  values: Readonly<Record<string, ParamValue>>,
  header: readonly HeaderParam[] = [],
): ParamValue {
  const stored = values[name];
  const declared = headerParam(name, header);
  return {
    type: stored?.type ?? (declared?.type ? normalizeParamType(declared.type) : 'auto'),
    value: stored?.value ?? declared?.default ?? '',
  };
}

/** The name a parameter is sent under: named ones with their marker (":id", "@id" on SQL Server), positional ones as they are. */
export function runParamName(name: string, engine: string): string {
  if (name.startsWith('$') || name.startsWith('?')) return name;
  return `${paramDialect(engine) === 'mssql' ? '@' : ':'}${name}`;
}

export interface ResolvedParams {
  params: RunParam[];
  missing: string[];
  ambiguous: boolean;
}

/** The run parameters of one statement, and the labels that still lack a value. */
export function resolveForRun(
  sql: string,
  engine: string,
  values: Readonly<Record<string, ParamValue>>,
  header: readonly HeaderParam[] = [],
): ResolvedParams {
  const params: RunParam[] = [];
  const missing: string[] = [];
  for (const param of queryParams(sql, engine)) {
    const { type, value } = resolveParam(param.name, values, header);
    const name = runParamName(param.name, engine);
    if (type === 'null') params.push({ name, type, value: null });
    else if (value === '' && type !== 'text') missing.push(param.label);
    else params.push({ name, type, value });
  }
  return { params, missing, ambiguous: detectMarkers(sql, engine).ambiguous };
}

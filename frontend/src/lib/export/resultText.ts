// The text writers of result copies and client-side exports: TSV, CSV, JSON,
// INSERT statements and Python data-frame snippets. Values that a JavaScript
// number would round arrive as text and are written from that text.

import { quoteIdentifier, quoteText } from '../sql/quoting';

type Row = readonly unknown[];

/** null and absent values give the empty text, objects and arrays their JSON, others their text. */
function valueText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// A lone CR is a line break to spreadsheets too.
const kLineBreak = /\r\n|\r|\n/g;

function tsvField(text: string): string {
  return text.replaceAll('\t', ' ').replace(kLineBreak, ' ');
}

/** A header line of the names, then one line per row; tabs and line breaks become spaces. */
export function tsvText(columns: readonly string[], rows: readonly Row[]): string {
  const lines = [columns.map(tsvField).join('\t')];
  for (const row of rows) lines.push(columns.map((_, index) => tsvField(valueText(row[index]))).join('\t'));
  return lines.join('\n');
}

export interface CsvOptions {
  bom?: boolean;
  delimiter?: string;
  header?: boolean;
  crlf?: boolean;
  formulaGuard?: boolean;
}

const kFormulaStart = /^[\t\r]|^[ "']*[=+\-@]/;
const kPlainNumber = /^[+-]?\d+(\.\d+)?$/;

/** Whether a spreadsheet would read `text` as a formula; a plain number in a numeric column is data. */
function needsGuard(text: string, numeric: boolean): boolean {
  if (!kFormulaStart.test(text)) return false;
  return !(numeric && kPlainNumber.test(text));
}

function csvQuoted(text: string, delimiter: string): string {
  const quote =
    text === '' ||
    /["\r\n]/.test(text) ||
    text.startsWith(' ') ||
    text.endsWith(' ') ||
    (delimiter !== '' && text.includes(delimiter));
  return quote ? `"${text.replaceAll('"', '""')}"` : text;
}

function csvField(value: unknown, numeric: boolean, options: Required<CsvOptions>): string {
  // An unquoted empty field is NULL; a quoted one is the empty text.
  if (value === null || value === undefined) return '';
  let text = valueText(value);
  if (options.formulaGuard && typeof value === 'string' && needsGuard(text, numeric)) text = `'${text}`;
  return csvQuoted(text, options.delimiter);
}

/** CSV of the rows; `numeric` flags the numeric columns (their plain numbers are never guarded). */
export function csvText(
  columns: readonly string[],
  rows: readonly Row[],
  options: CsvOptions | null = null,
  numeric: readonly boolean[] = [],
): string {
  const settings: Required<CsvOptions> = {
    bom: options?.bom === true,
    delimiter: options?.delimiter || ',',
    header: options?.header !== false,
    crlf: options?.crlf === true,
    formulaGuard: options?.formulaGuard === true,
  };
  const lines: string[] = [];
  if (settings.header) lines.push(columns.map((name) => csvField(name, false, settings)).join(settings.delimiter));
  for (const row of rows)
    lines.push(
      columns.map((_, index) => csvField(row[index], numeric[index] === true, settings)).join(settings.delimiter),
    );
  const text = settings.crlf ? lines.map((line) => `${line}\r\n`).join('') : lines.join('\n');
  return settings.bom ? `\uFEFF${text}` : text;
}

/** An array of objects (column name → value; a later column of the same name wins), indented by two spaces. */
export function jsonText(columns: readonly string[], rows: readonly Row[]): string {
  const objects = rows.map((row) => {
    const object: Record<string, unknown> = {};
    columns.forEach((name, index) => {
      object[name] = row[index] ?? null;
    });
    return object;
  });
  return JSON.stringify(objects, null, 2);
}

function sqlValue(value: unknown, engine: string | null): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number') return String(value);
  if (typeof value === 'boolean') return value ? 'TRUE' : 'FALSE';
  return quoteText(valueText(value), engine);
}

/** One INSERT statement per row, for the engine's quoting; the table is called table when unknown. */
export function insertStatements(
  table: string | null,
  columns: readonly string[],
  rows: readonly Row[],
  engine: string | null,
): string {
  const target = quoteIdentifier(table || 'table', engine);
  const names = columns.map((name) => quoteIdentifier(name, engine)).join(', ');
  return rows
    .map((row) => {
      const values = columns.map((_, index) => sqlValue(row[index], engine)).join(', ');
      return `INSERT INTO ${target} (${names}) VALUES (${values});`;
    })
    .join('\n');
}

export type DataFrameKind = 'pandas' | 'polars';

/** Names made unique: the second "id" becomes "id_2", the third "id_3". */
export function uniqueNames(columns: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return columns.map((name) => {
    const count = (seen.get(name) ?? 0) + 1;
    seen.set(name, count);
    return count === 1 ? name : `${name}_${count}`;
  });
}

const kNumericLiteral = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

function pythonValue(value: unknown, numeric: boolean, imports: { decimal: boolean }): string {
  if (value === null || value === undefined) return 'None';
  if (typeof value === 'boolean') return value ? 'True' : 'False';
  if (typeof value === 'number') {
    if (Number.isNaN(value)) return 'float("nan")';
    if (value === Infinity) return 'float("inf")';
    if (value === -Infinity) return 'float("-inf")';
    return String(value);
  }
  if (typeof value === 'string' && numeric) {
    const text = value.trim();
    if (kNumericLiteral.test(text)) {
      // Python refuses an integer literal with leading zeros (007).
      if (!/[.eE]/.test(text)) return text.replace(/^\+/, '').replace(/^(-?)0+(?=\d)/, '$1');
      imports.decimal = true;
      return `Decimal(${JSON.stringify(text)})`;
    }
  }
  return JSON.stringify(valueText(value));
}

function isDateTime(dataType: string | undefined): boolean {
  return dataType !== undefined && /date|time/i.test(dataType) && !/interval/i.test(dataType);
}

/** A Python snippet that builds the rows as a pandas or polars DataFrame; decimals stay exact. */
export function dataFrameSnippet(
  kind: DataFrameKind,
  columns: readonly string[],
  rows: readonly Row[],
  types: readonly string[] = [],
  numeric: readonly boolean[] = [],
): string {
  const names = uniqueNames(columns);
  const imports = { decimal: false };
  const columnLines = names.map((name, index) => {
    const values = rows.map((row) => pythonValue(row[index], numeric[index] === true, imports));
    return `    ${JSON.stringify(name)}: [${values.join(', ')}],`;
  });
  const dates = names.filter((_, index) => isDateTime(types[index]));
  const lines: string[] = [];
  if (imports.decimal) lines.push('from decimal import Decimal');
  if (kind === 'pandas') {
    lines.push('import pandas as pd', '', 'df = pd.DataFrame({', ...columnLines, '})');
    for (const name of dates) lines.push(`df[${JSON.stringify(name)}] = pd.to_datetime(df[${JSON.stringify(name)}])`);
  } else {
    lines.push('import polars as pl', '', 'df = pl.DataFrame({', ...columnLines, '}, strict=False)');
    if (dates.length > 0) {
      const casts = dates.map((name) => `pl.col(${JSON.stringify(name)}).str.to_datetime(strict=False)`);
      lines.push(`df = df.with_columns(${casts.join(', ')})`);
    }
  }
  lines.push('');
  return lines.join('\n');
}

// What the assistant's tool cards say: the header of each tool call, counts,
// file and library names, and the texts written from a card's rows.

import { columnKind, unknownFieldsMessage } from '../chart';
import { csvText } from '../export/resultText';
import { safeFileName } from '../fileNames';

export type Payload = Record<string, unknown>;
type Row = readonly unknown[];

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const firstLine = (value: string): string => value.trim().split(/\r?\n/)[0] ?? '';

/** "1 row", "2 rows"; `plus` adds "+" and keeps the plural. */
export function countText(count: number, word: string, plus = false): string {
  return `${count}${plus ? '+' : ''} ${word}${count === 1 && !plus ? '' : 's'}`;
}

function rowsOf(ui: Payload | null): unknown[] {
  return ui !== null && Array.isArray(ui.rows) ? ui.rows : [];
}

/**
 * The header's row count: a report's rows, a table's with "+" when truncated; none when the rows weren't kept
 * (a stripped table would otherwise say "0 rows").
 */
export function rowsDetail(ui: Payload | null): string {
  if (ui === null || ui.stripped === true) return '';
  if (ui.kind === 'report') return countText(rowsOf(ui).length, 'row');
  if (ui.kind === 'table') return countText(rowsOf(ui).length, 'row', ui.truncated === true);
  return '';
}

export interface CardHeader {
  label: string;
  detail: string;
}

/** The label and detail of a tool call's card, by tool name. */
export function cardHeader(name: string, input: unknown, ui: Payload | null, running: boolean): CardHeader {
  const args = (input !== null && typeof input === 'object' ? input : {}) as Payload;
  const summary = ui?.kind === 'summary' ? text(ui.text) : '';
  const quoted = (value: unknown) => (text(value) === '' ? '' : `“${text(value)}”`);
  const titled = (fallback: string) => text(args.title) || fallback;
  switch (name) {
    case 'list_tables':
      return { label: 'Listed tables', detail: summary };
    case 'search_schema':
      return { label: 'Searched the schema', detail: quoted(args.query) };
    case 'describe_table':
      return { label: 'Described', detail: text(args.table) };
    case 'list_databases':
      return { label: 'Listed databases', detail: summary };
    case 'run_query':
      return { label: text(args.purpose) || 'Ran a query', detail: rowsDetail(ui) };
    case 'explain_query': {
      const analyzed = ui?.kind === 'table' && ui.analyzed === true;
      const label = analyzed
        ? 'Measured the query plan'
        : args.analyze === true
          ? 'Measuring the query plan'
          : 'Explained a query plan';
      return { label, detail: analyzed ? 'EXPLAIN ANALYZE · rolled back' : '' };
    }
    case 'create_chart':
      return { label: titled('Chart'), detail: running ? 'drawing…' : '' };
    case 'create_document':
      return { label: titled('Document'), detail: running ? (ui !== null ? 'drawing diagrams…' : 'writing…') : '' };
    case 'create_table_map':
      return { label: titled('Table map'), detail: running ? 'analyzing…' : 'table map' };
    case 'create_spreadsheet':
      return { label: titled('Spreadsheet'), detail: running ? 'filling sheets…' : 'Excel' };
    case 'propose_sql':
      return { label: titled('Suggested SQL'), detail: '' };
    case 'server_info':
      return { label: "Read the server's setup", detail: ui?.kind === 'report' ? firstLine(text(ui.text)) : '' };
    case 'sessions_and_locks':
      return { label: 'Checked sessions and locks', detail: rowsDetail(ui) };
    case 'top_queries':
      return { label: 'Read the top queries', detail: rowsDetail(ui) };
    case 'table_stats':
      return { label: text(args.table) ? 'Table statistics' : 'Tables by size', detail: text(args.table) };
    case 'list_routines':
      return { label: 'Listed routines', detail: rowsDetail(ui) };
    case 'get_ddl':
      return { label: 'Read the definition', detail: text(args.name) };
    case 'find_references':
      return { label: 'Searched definitions', detail: quoted(args.term) };
    case 'get_dependencies':
      return { label: 'Dependencies', detail: text(args.name) };
    case 'profile_column':
      return { label: 'Profiled a column', detail: `${text(args.table)}.${text(args.column)}` };
    case 'hypothetical_index': {
      const columns = Array.isArray(args.columns) ? args.columns.map(String) : [];
      return { label: 'Tried a hypothetical index', detail: `(${columns.join(', ')})` };
    }
    case 'redis_scan':
      return { label: 'Scanned keys', detail: text(args.pattern) || '*' };
    case 'redis_get':
      return { label: 'Read', detail: text(args.key) };
    default:
      return { label: name, detail: '' };
  }
}

const kAlwaysOpen = new Set([
  'create_chart',
  'create_document',
  'create_spreadsheet',
  'create_table_map',
  'propose_sql',
  'run_query',
  'sessions_and_locks',
  'hypothetical_index',
]);

/** Cards that can't be folded away. */
export const alwaysOpen = (name: string): boolean => kAlwaysOpen.has(name);

/** The card's SQL: the payload's for table, sql and chart payloads, else the input's. */
export function cardSql(ui: Payload | null, input: unknown): string {
  if (ui !== null && (ui.kind === 'table' || ui.kind === 'sql' || ui.kind === 'chart')) return text(ui.sql);
  const args = (input !== null && typeof input === 'object' ? input : {}) as Payload;
  return text(args.sql);
}

export type RiskTone = 'faint' | 'warning' | 'danger';

/** A statement class's risk label and how loudly it is shown. */
export function riskLabel(statementClass: unknown): { label: string; tone: RiskTone } {
  switch (statementClass) {
    case 'write':
      return { label: 'writes data', tone: 'warning' };
    case 'delete':
      return { label: 'deletes rows', tone: 'danger' };
    case 'ddl':
      return { label: 'changes schema', tone: 'danger' };
    default:
      return { label: 'read', tone: 'faint' };
  }
}

const kLibraryUnsafe = /[\\/:*?"<>|]+/g;

/** The first name "Save as query…" offers: the title without path characters, at most 80 long. */
export function libraryNameFor(title: string | null | undefined): string {
  const cleaned = [...(title ?? '').replace(kLibraryUnsafe, '-').trim()].slice(0, 80).join('').trim();
  return cleaned === '' ? 'Assistant query' : cleaned;
}

/** "<ms> ms" below a second, seconds with two decimals below 10 s, else one. */
export function elapsedText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const seconds = ms / 1000;
  return `${seconds.toFixed(seconds < 10 ? 2 : 1)} s`;
}

/** The result table's footer count. */
export function tableFooter(shown: number, total: number, truncated: boolean): string {
  const count = countText(total, 'row', truncated);
  return shown < total ? `Showing ${shown} of ${count}` : count;
}

/** A cell as the table shows it. */
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** The default name of a full-result export, without extension. */
export function exportBaseName(title: string | null | undefined): string {
  const dashed = (title ?? '').replace(/[^\p{L}\p{N}_.-]+/gu, '-').replace(/^-+|-+$/g, '');
  const safe = safeFileName(dashed, '');
  const cut = [...safe].slice(0, 60).join('');
  return cut === '' ? 'assistant-result' : cut;
}

export interface CardColumn {
  name: string;
  type?: string | null;
}

/** The card's rows as "CSV for Excel": byte-order mark, CRLF, a header and the formula guard. */
export function csvForExcel(columns: readonly CardColumn[], rows: readonly Row[]): string {
  const numeric = columns.map((column) => columnKind(column.type ?? null) === 'numeric');
  return csvText(
    columns.map((column) => column.name),
    rows,
    { bom: true, delimiter: ',', header: true, crlf: true, formulaGuard: true },
    numeric,
  );
}

/** Why a chart payload can't be drawn, or null. */
export function chartSpecProblem(spec: unknown, columns: readonly CardColumn[]): string | null {
  if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) return 'A Vega-Lite spec is a JSON object.';
  return unknownFieldsMessage(
    spec as Payload,
    columns.map((column) => column.name),
  );
}

/** Words separated by white space. */
export function wordCount(value: string): number {
  return value.split(/\s+/).filter((word) => word !== '').length;
}

export interface SheetPreview {
  name: string;
  columns: { name: string }[];
  rows: unknown[][];
  rowCount: number;
  truncated: boolean;
  stripped: boolean;
}

export function sheetsOf(ui: Payload): SheetPreview[] {
  const sheets = Array.isArray(ui.sheets) ? (ui.sheets as Payload[]) : [];
  return sheets.map((sheet) => ({
    name: text(sheet.name),
    columns: Array.isArray(sheet.columns) ? (sheet.columns as { name: string }[]) : [],
    rows: Array.isArray(sheet.rows) ? (sheet.rows as unknown[][]) : [],
    rowCount: typeof sheet.rowCount === 'number' ? sheet.rowCount : 0,
    truncated: sheet.truncated === true,
    stripped: sheet.stripped === true,
  }));
}

/** What a spreadsheet card says under the selected sheet's preview. */
export function sheetNote(sheet: SheetPreview): string {
  if (sheet.stripped || (sheet.rows.length === 0 && sheet.rowCount > 0))
    return "The preview wasn't kept in this saved chat.";
  return sheet.rowCount === 0 ? 'No rows.' : '';
}

/** "<n> sheet(s) · <total> row(s)" with the preview and truncation notes of the selected sheet. */
export function spreadsheetSummary(sheets: readonly SheetPreview[], selected: SheetPreview | null): string {
  const total = sheets.reduce((sum, sheet) => sum + sheet.rowCount, 0);
  let line = `${countText(sheets.length, 'sheet')} · ${countText(total, 'row')}`;
  if (selected !== null && selected.rows.length > 0 && selected.rows.length < selected.rowCount)
    line += ` · preview of the first ${selected.rows.length}`;
  if (selected?.truncated) line += ` · this sheet stops at ${selected.rowCount} rows`;
  return line;
}

export interface ProposalStep {
  title: string;
  sql: string;
  statementClass: string;
  expectedRows: number | null;
}

/** The proposal's steps as listed: its own, or none when it is one statement. */
export function proposalSteps(ui: Payload): ProposalStep[] {
  const steps = Array.isArray(ui.steps) ? (ui.steps as Payload[]) : [];
  return steps.map((step) => ({
    title: text(step.title),
    sql: text(step.sql),
    statementClass: text(step.class) || 'read',
    expectedRows: typeof step.expectedRows === 'number' ? step.expectedRows : null,
  }));
}

/** A numbered step list is shown for several steps, or with rollback or verify SQL. */
export function showsStepList(ui: Payload): boolean {
  return proposalSteps(ui).length > 1 || text(ui.rollbackSql) !== '' || text(ui.verifySql) !== '';
}

/** ":<name> = <value>" lines; an empty value stands for NULL. */
export function parameterLines(params: unknown): string[] {
  if (params === null || typeof params !== 'object' || Array.isArray(params)) return [];
  return Object.entries(params as Payload).map(
    ([name, value]) => `:${name} = ${value === '' || value === null || value === undefined ? 'NULL' : String(value)}`,
  );
}

/** "For “<target>”" with its production and read-only marks. */
export function proposalTarget(ui: Payload): string {
  const target = (ui.target ?? null) as Payload | null;
  if (target === null || text(target.name) === '') return '';
  return `For “${text(target.name)}”${target.isProduction === true ? ' · production' : ''}${
    target.readOnly === true ? ' · read-only connection' : ''
  }`;
}

/** One line per column of a structure payload. */
export function structureLines(info: unknown): { name: string; isPk: boolean; type: string; link: string }[] {
  const columns = ((info ?? {}) as Payload).columns;
  if (!Array.isArray(columns)) return [];
  return (columns as Payload[]).map((column) => ({
    name: text(column.name),
    isPk: column.isPk === true,
    type: `${text(column.dataType)}${column.nullable === false ? ' not null' : ''}`,
    link: text(column.foreignKey) !== '' ? `→ ${text(column.foreignKey)}` : '',
  }));
}

// A whole chat as a file: Markdown, one HTML page, or a Jupyter notebook. The
// model's text goes through the safe Markdown writer (or the sanitizer), cards
// of other connections lose their values, and no password is ever written.

import type { ConnectionConfig } from '../../bridge/catalogue/connections';
import type { AiTurn } from '../../stores/ai';
import { kAnswerTags, renderAnswerMarkdown, sanitizeHtml } from '../markdown/answerMarkdown';
import { sanitizeSvg } from '../markdown/diagrams';
import { pageStart } from '../markdown/htmlPage';
import { safeMarkdown, safeText } from '../markdown/safeMarkdown';

type Payload = Record<string, unknown>;

export interface ExportChat {
  title: string;
  connectionId: string;
  database: string | null;
  turns: readonly AiTurn[];
}

/** A tool block's payload as the export sees it; `stripped` when its values were not kept or read elsewhere. */
export interface ExportCard {
  ui: Payload;
  /** The block's own payload, which the chart pictures are keyed by. */
  source: Payload;
  input: Payload;
  stripped: boolean;
}

export type ExportFormat = 'md' | 'html' | 'ipynb';

const kMaxRows = 50;
const kStrippedLine =
  "_Rows weren't kept (production connection, or another connection than this chat's) — run the SQL again to see them._";
export const kOtherConnectionError = "(the error text of another connection isn't exported)";
export const kChartSize = { width: 720, height: 320 };

function record(value: unknown): Payload {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Payload) : {};
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The cards of a turn; a card that read another connection than the chat's keeps no values. */
export function exportCards(turn: AiTurn, connectionId: string): ExportCard[] {
  const cards: ExportCard[] = [];
  for (const block of turn.blocks) {
    if (block.kind !== 'tool' || block.ui === null) continue;
    const ui = { ...block.ui };
    const other = record(ui.connection).id;
    let stripped = ui.stripped === true;
    if (typeof other === 'string' && other !== connectionId) {
      stripped = true;
      if (Array.isArray(ui.rows)) ui.rows = [];
      for (const key of ['error', 'message']) if (typeof ui[key] === 'string') ui[key] = kOtherConnectionError;
      ui.messages = [];
    }
    cards.push({ ui, source: block.ui, input: record(block.input), stripped });
  }
  return cards;
}

export function answerText(turn: AiTurn): string {
  return turn.blocks
    .flatMap((block) => (block.kind === 'text' ? [block.text.trim()] : []))
    .filter((part) => part !== '')
    .join('\n\n');
}

export function cellText(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function columnNames(ui: Payload): string[] {
  return (Array.isArray(ui.columns) ? ui.columns : []).map((column) => String(record(column).name ?? ''));
}

function rowsOf(ui: Payload): unknown[][] {
  return (Array.isArray(ui.rows) ? ui.rows : []).map((row) => (Array.isArray(row) ? row : []));
}

const isTable = (card: ExportCard) => card.ui.kind === 'table' && card.ui.plan !== true;
const isChart = (card: ExportCard) => card.ui.kind === 'chart';
const isProposal = (card: ExportCard) => card.ui.kind === 'sql';

function exportedAt(now: Date): string {
  return `${now.toISOString().slice(0, 16).replace('T', ' ')} UTC`;
}

function headingOf(turn: AiTurn): string {
  return (turn.text.split(/\r\n|\r|\n/)[0] ?? '').slice(0, 120);
}

function fence(code: string, lang = ''): string {
  const longest = Math.max(0, ...(code.match(/`+/g) ?? []).map((run) => run.length));
  const mark = '`'.repeat(Math.max(3, longest + 1));
  return `${mark}${lang}\n${code}\n${mark}`;
}

function markdownHeader(chat: ExportChat, connection: ConnectionConfig, now: Date): string {
  const database = chat.database ?? connection.database ?? null;
  const where = database ? ` · database ${safeText(database)}` : '';
  return (
    `# ${safeText(chat.title) || 'Assistant chat'}\n\n` +
    `Connection **${safeText(connection.name)}**${where} · exported ${exportedAt(now)} from Pelmar`
  );
}

function markdownTable(ui: Payload, stripped: boolean): string {
  const columns = columnNames(ui);
  const rows = rowsOf(ui);
  if (stripped) return kStrippedLine;
  if (columns.length === 0) return '_No columns._';
  if (rows.length === 0) return '_No rows._';
  const line = (cells: string[]) => `| ${cells.map((cell) => safeText(cell) || ' ').join(' | ')} |`;
  const lines = [line(columns), `| ${columns.map(() => '---').join(' | ')} |`];
  for (const row of rows.slice(0, kMaxRows)) lines.push(line(columns.map((_, at) => cellText(row[at]))));
  if (rows.length > kMaxRows) lines.push('', `_First ${kMaxRows} of ${rows.length} rows shown._`);
  return lines.join('\n');
}

function base64Utf8(textValue: string): string {
  const bytes = new TextEncoder().encode(textValue);
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(binary);
}

/** A chart's picture as an image source: the SVG sanitized again, without styles, images, uses or links. */
export function pictureSource(svg: string): string {
  return `data:image/svg+xml;base64,${base64Utf8(sanitizeSvg(svg, ['style']))}`;
}

function markdownCard(card: ExportCard, picture: string | undefined): string[] {
  const { ui } = card;
  const sql = text(ui.sql);
  if (isTable(card)) {
    const purpose = text(card.input.purpose) || 'Query';
    return [`**${safeText(purpose)}**`, fence(sql, 'sql'), markdownTable(ui, card.stripped)];
  }
  if (isChart(card)) {
    const title = text(ui.title);
    const parts = [`**Chart: ${safeText(title)}**`, fence(sql, 'sql')];
    if (picture !== undefined) {
      parts.push(`![${safeText(title.slice(0, 80))}](${pictureSource(picture)})`);
      return parts;
    }
    if (card.stripped) parts.push(kStrippedLine);
    else if (rowsOf(ui).length === 0) parts.push('_No rows._');
    else parts.push("_The chart couldn't be drawn here; its Vega-Lite spec follows._");
    parts.push(fence(JSON.stringify(ui.spec ?? {}, null, 2), 'json'));
    return parts;
  }
  if (isProposal(card)) {
    const note = ui.class === 'read' ? '(read)' : '(not run — review before running)';
    const explanation = text(ui.explanation).trim();
    return [
      `**Suggested SQL: ${safeText(text(ui.title))}** ${note}`,
      fence(sql, 'sql'),
      ...(explanation ? [safeMarkdown(explanation)] : []),
    ];
  }
  return [];
}

/** The pictures of the chat's charts, keyed by card; charts that are stripped or have no rows are not drawn. */
export type ChartPictures = ReadonlyMap<Payload, string>;

export function chatMarkdown(
  chat: ExportChat,
  connection: ConnectionConfig,
  now: Date,
  pictures: ChartPictures = new Map(),
): string {
  const parts = [markdownHeader(chat, connection, now)];
  for (const turn of chat.turns) {
    parts.push(`## ${safeText(headingOf(turn))}`);
    if (/[\r\n]/.test(turn.text.trim())) parts.push(safeMarkdown(turn.text));
    for (const card of exportCards(turn, chat.connectionId))
      parts.push(...markdownCard(card, pictures.get(card.source)));
    const answer = answerText(turn);
    if (answer) parts.push(safeMarkdown(answer));
    if (turn.status === 'error') parts.push(`_Error: ${safeText(turn.error ?? '')}_`);
  }
  return `${parts.join('\n\n')}\n`;
}

// ---- HTML page ----

export const kChatPagePolicy =
  "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

function escapeAll(value: string): string {
  return value
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const kPageStyle = `
body { margin: 0; background: #fff; color: #1f2328; font: 15px/1.55 ui-sans-serif, system-ui, -apple-system, sans-serif; }
.page { max-width: 900px; margin: 0 auto; padding: 24px 20px 64px; }
section { margin: 28px 0; padding-top: 16px; border-top: 1px solid #d0d7de; }
.question { white-space: pre-wrap; padding: 8px 12px; border-radius: 8px; background: #f0f3f6; }
.meta, .note { color: #57606a; }
pre { padding: 10px 12px; overflow: auto; border-radius: 6px; background: #f6f8fa; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 0.92em; }
table { border-collapse: collapse; margin: 8px 0; font-size: 13px; }
th, td { padding: 3px 8px; border: 1px solid #d0d7de; text-align: left; }
th { background: #f6f8fa; }
img { max-width: 100%; }
.md-code-bar { display: none; }
`;

function htmlTable(ui: Payload): string {
  const columns = columnNames(ui);
  const rows = rowsOf(ui);
  const head = `<tr>${columns.map((name) => `<th>${escapeAll(name)}</th>`).join('')}</tr>`;
  const body = rows
    .slice(0, kMaxRows)
    .map((row) => `<tr>${columns.map((_, at) => `<td>${escapeAll(cellText(row[at]))}</td>`).join('')}</tr>`)
    .join('');
  const more = rows.length > kMaxRows ? `<p class="note">First ${kMaxRows} of ${rows.length} rows shown.</p>` : '';
  return `<table><thead>${head}</thead><tbody>${body}</tbody></table>${more}`;
}

function answerHtml(markdown: string): string {
  const holder = document.createElement('div');
  holder.innerHTML = renderAnswerMarkdown(markdown).html;
  for (const bar of holder.querySelectorAll('.md-code-bar')) bar.remove();
  return holder.innerHTML;
}

function randomWord(): string {
  const letters = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return [...bytes].map((byte) => letters[byte % letters.length]).join('');
}

export function chatHtml(
  chat: ExportChat,
  connection: ConnectionConfig,
  now: Date,
  pictures: ChartPictures = new Map(),
): string {
  const title = chat.title || 'Assistant chat';
  const database = chat.database ?? connection.database ?? null;
  const placeholder = `chart-${randomWord()}-`;
  const charts: string[] = [];
  const sections: string[] = [];
  for (const turn of chat.turns) {
    const parts = [`<p class="question">${escapeAll(turn.text)}</p>`];
    for (const card of exportCards(turn, chat.connectionId)) {
      const { ui } = card;
      const sql = `<pre><code>${escapeAll(text(ui.sql))}</code></pre>`;
      if (isTable(card)) {
        parts.push(
          sql,
          card.stripped ? '<p class="note">Rows weren&#39;t kept (production connection).</p>' : htmlTable(ui),
        );
      } else if (isChart(card)) {
        const picture = pictures.get(card.source);
        const chartTitle = escapeAll(text(ui.title));
        charts.push(
          picture !== undefined
            ? `<img alt="${chartTitle}" src="${pictureSource(picture)}">`
            : '<p class="note">The chart couldn&#39;t be drawn here.</p>',
        );
        parts.push(`<h3>${chartTitle}</h3>`, `<p>${placeholder}${charts.length - 1}</p>`, sql);
      } else if (isProposal(card)) {
        parts.push(`<h3>${escapeAll(text(ui.title))}</h3>`, sql, answerHtml(text(ui.explanation)));
      }
    }
    const answer = answerText(turn);
    if (answer) parts.push(answerHtml(answer));
    if (turn.status === 'error') parts.push(`<p class="note">Error: ${escapeAll(turn.error ?? '')}</p>`);
    sections.push(`<section>${parts.join('\n')}</section>`);
  }
  const tags = [...kAnswerTags.filter((tag) => tag !== 'button'), 'section', 'header'];
  let body = sanitizeHtml(sections.join('\n'), tags, ['href', 'title', 'rel', 'class', 'align', 'start']);
  // The pictures go in after sanitizing: the sanitizer keeps no images.
  charts.forEach((chart, at) => {
    body = body.replace(`<p>${placeholder}${at}</p>`, chart);
  });
  const where = database ? ` · database ${escapeAll(database)}` : '';
  return [
    ...pageStart({
      escapedTitle: escapeAll(title),
      policy: kChatPagePolicy,
      style: kPageStyle,
      meta: ['<meta name="referrer" content="no-referrer">'],
    }),
    '<div class="page">',
    `<h1>${escapeAll(title)}</h1>`,
    `<p class="meta">Connection ${escapeAll(connection.name)}${where} · exported ${exportedAt(now)} from Pelmar</p>`,
    body,
    '</div>',
    '</body>',
    '</html>',
    '',
  ].join('\n');
}

// ---- notebook ----

export const kNotebookRefusal = 'Notebooks are for SQL connections.';

const kServerEngines: Record<string, { driver: string; port: number; module: string }> = {
  postgres: { driver: 'postgresql+psycopg', port: 5432, module: 'psycopg' },
  mysql: { driver: 'mysql+pymysql', port: 3306, module: 'pymysql' },
  mssql: { driver: 'mssql+pyodbc', port: 1433, module: 'pyodbc' },
};

function engineSetup(connection: ConnectionConfig, database: string | null): string[] {
  const json = (value: unknown) => JSON.stringify(value);
  if (connection.engine === 'sqlite') return [`engine = create_engine("sqlite:///" + ${json(database ?? '')})`];
  const server = kServerEngines[String(connection.engine)];
  if (server === undefined) throw new Error(kNotebookRefusal);
  const port =
    Number.isInteger(connection.port) && (connection.port ?? 0) >= 1 && (connection.port ?? 0) <= 65535
      ? Number(connection.port)
      : server.port;
  const extra =
    connection.engine === 'mssql'
      ? ', query={"driver": "ODBC Driver 18 for SQL Server", "TrustServerCertificate": "yes"}'
      : '';
  const lines = connection.ssh
    ? ['# this connection goes through an SSH tunnel in Pelmar: open one yourself and point host and port at it']
    : [];
  lines.push(
    `# the password is never written here: set PELMAR_DB_PASSWORD, or you'll be asked (pip install sqlalchemy pandas altair ${server.module})`,
    'password = os.environ.get("PELMAR_DB_PASSWORD") or getpass.getpass("Database password: ")',
    `engine = create_engine(URL.create(${json(server.driver)}, username=${json(connection.username ?? '')}, ` +
      `password=password, host=${json(connection.host || '127.0.0.1')}, port=${port}, ` +
      `database=${json(database ?? '')}${extra}))`,
  );
  return lines;
}

interface Cell {
  cell_type: 'markdown' | 'code';
  metadata: Record<string, never>;
  source: string[];
  outputs?: never[];
  execution_count?: null;
}

function sourceLines(textValue: string): string[] {
  const lines = textValue.split('\n');
  return lines.map((line, at) => (at < lines.length - 1 ? `${line}\n` : line));
}

function cell(kind: 'markdown' | 'code', textValue: string): Cell {
  const made: Cell = { cell_type: kind, metadata: {}, source: sourceLines(textValue) };
  if (kind === 'code') {
    made.outputs = [];
    made.execution_count = null;
  }
  return made;
}

export function chatNotebook(chat: ExportChat, connection: ConnectionConfig, now: Date): string {
  if (connection.engine === 'redis') throw new Error(kNotebookRefusal);
  const database = chat.database ?? connection.database ?? null;
  const cells: Cell[] = [
    cell('markdown', markdownHeader(chat, connection, now)),
    cell(
      'code',
      [
        'import os, getpass, json',
        'import pandas as pd',
        'from sqlalchemy import create_engine, text',
        'from sqlalchemy.engine import URL',
        '',
        ...engineSetup(connection, database),
      ].join('\n'),
    ),
  ];
  let n = 0;
  for (const turn of chat.turns) {
    cells.push(cell('markdown', `## ${safeText(headingOf(turn))}`));
    for (const card of exportCards(turn, chat.connectionId)) {
      const { ui } = card;
      if (isTable(card) || isChart(card)) {
        n += 1;
        const heading = isTable(card)
          ? `**${safeText(text(card.input.purpose) || 'Query')}**`
          : `**Chart: ${safeText(text(ui.title))}**`;
        cells.push(cell('markdown', heading));
        cells.push(
          cell('code', `df${n} = pd.read_sql(text(${JSON.stringify(text(ui.sql))}), engine)\ndf${n}.head(50)`),
        );
        if (isChart(card)) {
          cells.push(
            cell(
              'code',
              [
                'import altair as alt',
                `spec${n} = json.loads(${JSON.stringify(JSON.stringify(ui.spec ?? {}))})`,
                `spec${n}["data"] = {"values": json.loads(df${n}.to_json(orient="records"))}`,
                `alt.Chart.from_dict(spec${n})`,
              ].join('\n'),
            ),
          );
        }
      } else if (isProposal(card)) {
        cells.push(
          cell('markdown', `**Suggested SQL: ${safeText(text(ui.title))}** (not run)\n\n${fence(text(ui.sql), 'sql')}`),
        );
      }
    }
    const answer = answerText(turn);
    if (answer) cells.push(cell('markdown', safeMarkdown(answer)));
  }
  const notebook = {
    cells,
    metadata: {
      kernelspec: { display_name: 'Python 3', language: 'python', name: 'python3' },
      language_info: { name: 'python' },
    },
    nbformat: 4,
    nbformat_minor: 5,
  };
  return `${JSON.stringify(notebook, null, 1)}\n`;
}

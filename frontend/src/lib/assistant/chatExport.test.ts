import { describe, expect, it } from 'vitest';
import type { ConnectionConfig } from '../../bridge/catalogue/connections';
import type { AiBlock, AiTurn } from '../../stores/ai';
import { renderAnswerMarkdown } from '../markdown/answerMarkdown';
import { chatHtml, chatMarkdown, chatNotebook, kChatPagePolicy, kNotebookRefusal, type ExportChat } from './chatExport';

const kPlanted = 'planted-Pa55word-7731';
const kOtherRow = 'row-from-the-added-connection';
const now = new Date(Date.UTC(2026, 2, 4, 9, 5, 30));

const connection = {
  id: 'c1',
  name: 'Main_db',
  engine: 'postgres',
  color: 'gray',
  host: 'db.internal',
  port: 6543,
  username: 'app',
  database: 'shop',
  isProduction: false,
  // What a careless caller could hand over: the export must never write it.
  password: kPlanted,
  ssh: null,
} as ConnectionConfig;

function tool(id: number, ui: Record<string, unknown>, input: unknown = null): AiBlock {
  return { kind: 'tool', id, toolUseId: `u${id}`, name: 'x', input, status: 'done', ui };
}

function turn(text: string, blocks: AiBlock[], extra: Partial<AiTurn> = {}): AiTurn {
  return { id: 't', key: 1, text, status: 'done', startedAt: 0, blocks, ...extra };
}

const columns = [{ name: 'id' }, { name: 'note' }];
const manyRows = Array.from({ length: 60 }, (_, at) => [at, at === 0 ? { a: 1 } : at === 1 ? null : 'x|y']);
const chartUi = {
  kind: 'chart',
  title: 'Sales',
  sql: 'SELECT 1',
  spec: { mark: 'bar' },
  columns,
  rows: [[1, 'a']],
};
const hostile = 'See <img src=x onerror=alert(1)> and [me](javascript:alert(1)) ![i](https://e.com/i.png)';

const chat: ExportChat = {
  title: 'Orders [draft]',
  connectionId: 'c1',
  database: null,
  turns: [
    turn('How many orders?\nPer day, please.', [
      tool(1, { kind: 'table', sql: 'SELECT id, note FROM orders', columns, rows: manyRows }, { purpose: 'Count' }),
      tool(2, {
        kind: 'table',
        sql: 'SELECT secret',
        columns,
        rows: [[1, kOtherRow]],
        connection: { id: 'c2', name: 'Other' },
        error: kOtherRow,
      }),
      tool(3, { kind: 'table', plan: true, sql: 'EXPLAIN x', columns, rows: [] }),
      tool(4, chartUi),
      tool(5, {
        kind: 'sql',
        title: 'Fix notes',
        sql: 'UPDATE orders SET note = 1',
        class: 'write',
        explanation: hostile,
      }),
      { kind: 'text', id: 6, text: `  ${hostile}  ` },
      { kind: 'text', id: 7, text: '   ' },
    ]),
    turn('Broken', [], { status: 'error', error: 'agent *crashed*' }),
  ],
};

function links(markdown: string): number {
  const root = document.createElement('div');
  root.innerHTML = renderAnswerMarkdown(markdown).html;
  return root.querySelectorAll('a, img').length;
}

describe('chatMarkdown', () => {
  const md = chatMarkdown(chat, connection, now);

  it.each([
    [
      'the header',
      '# Orders \\[draft\\]\n\nConnection **Main\\_db** · database shop · exported 2026-03-04 09:05 UTC from Pelmar\n',
    ],
    ['the question heading and its lines', '## How many orders\\?\n\nHow many orders\\? Per day\\, please\\.\n'],
    [
      'a table card',
      '**Count**\n\n```sql\nSELECT id, note FROM orders\n```\n\n| id | note |\n| --- | --- |\n| 0 | \\{\\"a\\"\\:1\\} |\n| 1 | NULL |\n| 2 | x\\|y |',
    ],
    ['the row cap', '| 49 | x\\|y |\n\n_First 50 of 60 rows shown._'],
    [
      'a card of an added connection',
      "```sql\nSELECT secret\n```\n\n_Rows weren't kept (production connection, or another connection than this chat's) — run the SQL again to see them._",
    ],
    [
      'a chart without a picture',
      '**Chart: Sales**\n\n```sql\nSELECT 1\n```\n\n_The chart couldn\'t be drawn here; its Vega-Lite spec follows._\n\n```json\n{\n  "mark": "bar"\n}\n```',
    ],
    [
      'a proposal',
      '**Suggested SQL: Fix notes** (not run — review before running)\n\n```sql\nUPDATE orders SET note = 1\n```',
    ],
    ['a failed turn', '## Broken\n\n_Error: agent \\*crashed\\*_\n'],
  ])('writes %s', (_name, part) => {
    expect(md).toContain(part);
  });

  it('keeps no plan, no other connection values, no links or images, and ends with one newline', () => {
    expect(md).not.toContain('EXPLAIN x');
    expect(md).not.toContain(kOtherRow);
    expect(links(md)).toBe(0);
    expect(md.endsWith('_\n')).toBe(true);
    expect(md.endsWith('\n\n')).toBe(false);
  });

  it('puts a drawn chart in as a sanitized SVG data image', () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><style>x{}</style><a href="https://e.com"><rect/></a></svg>';
    const ui = (chat.turns[0]!.blocks[3] as Extract<AiBlock, { kind: 'tool' }>).ui!;
    const drawn = chatMarkdown(chat, connection, now, new Map([[ui, svg]]));
    const source = /!\[Sales\]\(data:image\/svg\+xml;base64,([A-Za-z0-9+/=]+)\)/.exec(drawn)?.[1];
    expect(source).toBeDefined();
    expect(atob(source!)).not.toMatch(/<style|<a|href/);
    expect(drawn).not.toContain('Vega-Lite spec follows');
  });
});

describe('chatHtml', () => {
  const page = new DOMParser().parseFromString(chatHtml(chat, connection, now), 'text/html');

  it('is a page under the export policy with nothing live in it', () => {
    expect(page.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toBe(
      kChatPagePolicy,
    );
    expect(page.querySelector('meta[name="referrer"]')?.getAttribute('content')).toBe('no-referrer');
    expect(page.querySelector('h1')?.textContent).toBe('Orders [draft]');
    expect(page.querySelectorAll('script, img, iframe, button, [onerror], [src]').length).toBe(0);
    expect([...page.querySelectorAll('a')].length).toBe(0);
    expect(page.querySelector('.meta')?.textContent).toBe(
      'Connection Main_db · database shop · exported 2026-03-04 09:05 UTC from Pelmar',
    );
  });

  it('shows the first 50 rows, and none of an added connection', () => {
    const tables = page.querySelectorAll('table');
    expect(tables.length).toBe(1);
    expect(tables[0]!.querySelectorAll('tbody tr').length).toBe(50);
    expect(page.body.textContent).toContain('First 50 of 60 rows shown.');
    expect(page.body.textContent).toContain("Rows weren't kept (production connection).");
    expect(page.documentElement.outerHTML).not.toContain(kOtherRow);
    expect(page.body.textContent).toContain("The chart couldn't be drawn here.");
  });

  it('puts the chart picture in after sanitizing', () => {
    const ui = (chat.turns[0]!.blocks[3] as Extract<AiBlock, { kind: 'tool' }>).ui!;
    const drawn = new DOMParser().parseFromString(
      chatHtml(chat, connection, now, new Map([[ui, '<svg xmlns="http://www.w3.org/2000/svg"/>']])),
      'text/html',
    );
    const images = [...drawn.querySelectorAll('img')];
    expect(images.map((image) => [image.alt, image.src.slice(0, 26)])).toEqual([
      ['Sales', 'data:image/svg+xml;base64,'],
    ]);
    expect(drawn.body.textContent).not.toMatch(/chart-[a-z0-9]{8}-0/);
  });
});

describe('chatNotebook', () => {
  function notebook(overrides: Partial<ConnectionConfig>, database: string | null = null): string {
    return chatNotebook({ ...chat, database }, { ...connection, ...overrides }, now);
  }
  function code(text: string): string {
    const parsed = JSON.parse(text) as { cells: { cell_type: string; source: string[] }[] };
    return parsed.cells.map((cell) => cell.source.join('')).join('\n----\n');
  }

  it.each([
    [
      'PostgreSQL',
      {},
      'URL.create("postgresql+psycopg", username="app", password=password, host="db.internal", port=6543, database="shop"))',
    ],
    [
      'MySQL on an empty host and a bad port',
      { engine: 'mysql', host: '', port: 70000 },
      'host="127.0.0.1", port=3306,',
    ],
    [
      'SQL Server',
      { engine: 'mssql' },
      'query={"driver": "ODBC Driver 18 for SQL Server", "TrustServerCertificate": "yes"}',
    ],
    [
      'SSH',
      { ssh: { host: 'jump' } as ConnectionConfig['ssh'] },
      '# this connection goes through an SSH tunnel in Pelmar',
    ],
    ['SQLite', { engine: 'sqlite', database: '/data/app.db' }, 'engine = create_engine("sqlite:///" + "/data/app.db")'],
  ])('sets up %s without the password', (_name, overrides, line) => {
    const text = notebook(overrides);
    expect(code(text)).toContain(line);
    expect(text).not.toContain(kPlanted);
    expect(text).not.toContain(kOtherRow);
  });

  it('reads each query into a data frame and draws charts from it', () => {
    const text = notebook({}, 'sales');
    const parsed = JSON.parse(text) as Record<string, unknown>;
    expect([parsed.nbformat, parsed.nbformat_minor]).toEqual([4, 5]);
    const all = code(text);
    expect(all).toContain('df1 = pd.read_sql(text("SELECT id, note FROM orders"), engine)\ndf1.head(50)');
    expect(all).toContain('df2 = pd.read_sql(text("SELECT secret"), engine)');
    expect(all).toContain('df3 = pd.read_sql(text("SELECT 1"), engine)');
    expect(all).toContain('spec3 = json.loads("{\\"mark\\":\\"bar\\"}")');
    expect(all).toContain('database="sales"');
    expect(all).not.toContain('EXPLAIN');
    expect(all).toContain('**Suggested SQL: Fix notes** (not run)');
    expect(text.startsWith('{\n "cells": [\n  {\n')).toBe(true);
  });

  it('refuses Redis', () => {
    expect(() => notebook({ engine: 'redis' })).toThrow(kNotebookRefusal);
  });
});

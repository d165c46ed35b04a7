import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';

const calls = vi.hoisted(() => ({
  pickSavePath: vi.fn(),
  writeTextFile: vi.fn(),
  writeXlsxFile: vi.fn(),
  aiReread: vi.fn(),
  aiSaveSpreadsheet: vi.fn(),
  exportQuery: vi.fn(),
  libraryCreate: vi.fn(),
  libraryList: vi.fn(),
}));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  api: {
    writeTextFile: calls.writeTextFile,
    writeXlsxFile: calls.writeXlsxFile,
    aiReread: calls.aiReread,
    aiSaveSpreadsheet: calls.aiSaveSpreadsheet,
    exportQuery: calls.exportQuery,
    libraryCreate: calls.libraryCreate,
    libraryList: calls.libraryList,
  },
  pickSavePath: calls.pickSavePath,
  listen: vi.fn(async () => () => {}),
}));
// Drawing needs a layout engine; the card's own checks come first.
vi.mock('../../lib/chart', async (original) => ({
  ...(await original<typeof import('../../lib/chart')>()),
  renderChart: vi.fn(async () => ({
    toPng: async () => 'data:image/png;base64,AAAA',
    toSvg: async () => '<svg/>',
    resize: async () => {},
    finalize: () => {},
  })),
}));

import type { ExportFileResult } from '../../bridge/types';
import type { AiBlock } from '../../stores/ai';
import { useAssistantBridgeStore } from '../../stores/assistantBridge';
import { useLibraryStore } from '../../stores/library';
import { useToastStore } from '../../stores/toast';
import AiToolCard from './AiToolCard.vue';
import { kCardContext } from './cardContext';

type ToolBlock = Extract<AiBlock, { kind: 'tool' }>;

function block(name: string, ui: Record<string, unknown> | null, extra: Partial<ToolBlock> = {}): ToolBlock {
  return { kind: 'tool', id: 1, toolUseId: 'u1', name, input: {}, status: 'done', ui, ...extra };
}

function mountCard(tool: ToolBlock) {
  return mount(AiToolCard, {
    props: { block: tool },
    global: { provide: { [kCardContext as symbol]: { connectionId: ref('c1'), copyTo: null } } },
    attachTo: document.body,
  });
}

const toasts = () => useToastStore().toasts.map((toast) => toast.message);
const columns = [
  { name: 'id', type: 'integer' },
  { name: 'note', type: 'text' },
];

beforeEach(() => {
  document.body.innerHTML = '';
  setActivePinia(createPinia());
  for (const call of Object.values(calls)) call.mockReset();
});

describe('body by payload kind', () => {
  it.each<[string, string, Record<string, unknown> | null, string, string]>([
    ['an error', 'run_query', { kind: 'error', message: 'relation "x" does not exist' }, '.field-error', 'relation'],
    [
      'a table',
      'run_query',
      { kind: 'table', sql: 'SELECT 1', columns, rows: [[1, 'a']] },
      '[data-test="ai-result-table"]',
      '1 row',
    ],
    [
      'a table without columns',
      'run_query',
      { kind: 'table', sql: 'UPDATE t', columns: [], rows: [] },
      '.ai-card-body',
      'No rows.',
    ],
    [
      'a stripped table',
      'run_query',
      { kind: 'table', sql: 'SELECT 1', columns, rows: [], stripped: true },
      '.ai-card-stripped',
      "Rows weren't kept (production connection).",
    ],
    [
      'a stripped plan',
      'explain_query',
      { kind: 'table', sql: 'SELECT 1', plan: true, columns, rows: [], stripped: true },
      '.ai-card-stripped',
      "This plan wasn't kept (production connection).",
    ],
    [
      'a stripped chart',
      'create_chart',
      { kind: 'chart', sql: 'SELECT 1', spec: {}, stripped: true },
      '.ai-card-stripped',
      "The chart's rows weren't kept (production connection).",
    ],
    [
      'a chart whose spec is text',
      'create_chart',
      { kind: 'chart', sql: 'SELECT 1', spec: 'bar', columns, rows: [] },
      '[data-test="ai-chart-error"]',
      'A Vega-Lite spec is a JSON object.',
    ],
    [
      'a chart naming a missing column',
      'create_chart',
      { kind: 'chart', sql: 'SELECT 1', spec: { mark: 'bar', encoding: { x: { field: 'day' } } }, columns, rows: [] },
      '[data-test="ai-chart-error"]',
      'Unknown field "day".',
    ],
    [
      'a proposal',
      'propose_sql',
      { kind: 'sql', sql: 'UPDATE t SET a = 1', class: 'write', guardable: true },
      '[data-test="ai-proposal"]',
      'Not run — review it, then run it yourself.',
    ],
    [
      'a document',
      'create_document',
      { kind: 'document', title: 'Notes', markdown: '# Notes\nsome words here', diagrams: 2 },
      '[data-test="ai-doc-counts"]',
      '5 words · 2 diagrams',
    ],
    [
      'a document whose diagram failed',
      'create_document',
      { kind: 'document', markdown: 'x', diagrams: 1, renderError: 'Diagram 1: bad' },
      '[data-test="ai-doc-error"]',
      "A diagram didn't render (Diagram 1: bad) — the assistant was told and can fix it.",
    ],
    [
      'a spreadsheet',
      'create_spreadsheet',
      {
        kind: 'spreadsheet',
        fileId: 'f1',
        title: 'Book',
        sheets: [{ name: 'A', columns: [{ name: 'x' }], rows: [[1]], rowCount: 1 }],
      },
      '[data-test="ai-sheet-summary"]',
      '1 sheet · 1 row',
    ],
    [
      'a report',
      'top_queries',
      {
        kind: 'report',
        text: 'Top 2',
        columns,
        rows: [
          [1, 'a'],
          [2, 'b'],
        ],
      },
      '.ai-report',
      '2 rows',
    ],
    [
      'a stripped report',
      'top_queries',
      { kind: 'report', text: null, columns, rows: [], stripped: true },
      '.ai-report',
      "These rows weren't kept (production connection) — ask again to see them now.",
    ],
    [
      'an empty report',
      'top_queries',
      { kind: 'report', text: null, columns: [], rows: [] },
      '.ai-report',
      'Nothing to show.',
    ],
    [
      'a definition',
      'get_ddl',
      { kind: 'code', title: 'orders', text: 'CREATE TABLE orders (id int)' },
      '[data-test="ai-definition"]',
      'CREATE TABLE orders',
    ],
    [
      'a structure',
      'describe_table',
      {
        kind: 'structure',
        info: { columns: [{ name: 'id', dataType: 'int', nullable: false, isPk: true, foreignKey: null }] },
      },
      '[data-test="ai-structure"]',
      'int not null',
    ],
    ['no keys', 'redis_scan', { kind: 'keys', keys: [] }, '.ai-card-body', 'No keys.'],
    ['keys', 'redis_scan', { kind: 'keys', keys: ['a:1', 'a:2'] }, '[data-test="ai-keys"]', 'a:2'],
    [
      'a value',
      'redis_get',
      { kind: 'value', entry: { value: { name: 'x' } } },
      '[data-test="ai-value"]',
      '{\n  "name": "x"\n}',
    ],
  ])('%s', async (_name, tool, ui, selector, text) => {
    const wrapper = mountCard(block(tool, ui));
    // Folded cards open on a click of the header.
    if (wrapper.find('[data-test="ai-card-body"]').exists() === false)
      await wrapper.find('[data-test="ai-card-head"]').trigger('click');
    await flushPromises();
    expect(wrapper.find(selector).text()).toContain(text);
  });

  it('folds cards that may fold, and keeps the always-open ones open', async () => {
    const folded = mountCard(block('list_tables', { kind: 'summary', text: '3 tables' }));
    expect(folded.find('[data-test="ai-card-body"]').exists()).toBe(false);
    await folded.find('[data-test="ai-card-head"]').trigger('click');
    expect(folded.find('[data-test="ai-card-body"]').exists()).toBe(true);
    const fixed = mountCard(block('run_query', { kind: 'table', sql: 'SELECT 1', columns, rows: [] }));
    await fixed.find('[data-test="ai-card-head"]').trigger('click');
    expect(fixed.find('[data-test="ai-card-body"]').exists()).toBe(true);
  });

  it.each<[string, ToolBlock['status'], string | null]>([
    ['running', 'running', 'SELECT a'],
    ['done', 'done', null],
  ])('a %s call without a payload shows the first line of its SQL: %s', (_name, status, line) => {
    const wrapper = mountCard(block('run_query', null, { status, input: { sql: 'SELECT a\nFROM t' } }));
    const body = wrapper.find('[data-test="ai-card-body"]');
    expect(body.exists() ? body.text() : null).toBe(line);
  });

  it('tags a card read on another connection and shows a proposal risk', () => {
    const wrapper = mountCard(
      block('propose_sql', {
        kind: 'sql',
        sql: 'DELETE FROM t',
        class: 'delete',
        connection: { id: 'c2', name: 'Staging' },
      }),
    );
    const tag = wrapper.find('[data-test="ai-card-connection"]');
    expect(tag.text()).toBe('Staging');
    expect(tag.attributes('title')).toBe('Read on Staging, a connection you added to this chat');
    expect(wrapper.find('.ai-card-risk').text()).toBe('deletes rows');
    expect(
      mountCard(block('run_query', { kind: 'table', connection: { id: 'c1', name: 'Mine' } }))
        .find('[data-test="ai-card-connection"]')
        .exists(),
    ).toBe(false);
  });
});

describe('table card', () => {
  it('"Run again" reads the rows again on the card\'s connection, then offers their export', async () => {
    calls.aiReread.mockResolvedValue({ columns, rows: [[1, 'a']], truncated: false });
    const tool = block('run_query', {
      kind: 'table',
      sql: 'SELECT 1',
      columns,
      rows: [],
      stripped: true,
      connection: { id: 'c2', name: 'Staging' },
    });
    const wrapper = mountCard(tool);
    expect(wrapper.find('[data-action="ai-rows-export"]').exists()).toBe(false);
    await wrapper.find('[data-action="ai-run-again"]').trigger('click');
    await flushPromises();
    expect(calls.aiReread).toHaveBeenCalledWith('c2', 'SELECT 1', 1000);
    expect(wrapper.find('[data-test="ai-table-count"]').text()).toBe('1 row');
    expect(wrapper.find('[data-action="ai-rows-export"]').exists()).toBe(true);
  });

  // The scroller has no layout here: the table draws for its default 300 × 400 pixels.
  async function scrollCard(wrapper: ReturnType<typeof mountCard>, top: number, left = 0): Promise<void> {
    const scroller = wrapper.find('.ai-table-scroll');
    Object.defineProperty(scroller.element, 'scrollTop', { value: top, configurable: true });
    Object.defineProperty(scroller.element, 'scrollLeft', { value: left, configurable: true });
    await scroller.trigger('scroll');
  }
  const drawnRows = (wrapper: ReturnType<typeof mountCard>) =>
    wrapper.findAll('tbody tr:not(.ai-pad)').map((row) => Number(row.find('td').text()));
  const tableHeight = (wrapper: ReturnType<typeof mountCard>) =>
    wrapper
      .findAll('tbody tr.ai-pad')
      .reduce((sum, row) => sum + parseFloat((row.element as HTMLElement).style.height), 0) +
    drawnRows(wrapper).length * 20;

  it.each<[string, boolean, number, number, number]>([
    ['at the top', false, 0, 1, 25],
    ['scrolled into the middle', false, 3000, 141, 175],
    ['scrolled to the end of the first 200', false, 3700, 176, 200],
    ['scrolled past the end', false, 99999, 191, 200],
    ['after "Show all", at the end', true, 4700, 226, 250],
  ])('draws only the rows in view, %s', async (_name, showAll, top, first, last) => {
    const rows = Array.from({ length: 250 }, (_, index) => [index, null]);
    const wrapper = mountCard(block('run_query', { kind: 'table', sql: 'SELECT 1', columns, rows, truncated: true }));
    expect(wrapper.find('[data-test="ai-table-count"]').text()).toBe('Showing 200 of 250+ rows');
    expect(wrapper.find('tbody td.is-null').text()).toBe('NULL');
    if (showAll) await wrapper.find('[data-action="ai-show-all"]').trigger('click');
    await scrollCard(wrapper, top);
    const drawn = drawnRows(wrapper);
    expect([drawn[0], drawn.at(-1)]).toEqual([first, last]);
    expect(drawn).toEqual(Array.from({ length: last - first + 1 }, (_, index) => first + index));
    // The spacers keep the scroller as tall as every row drawn.
    expect(tableHeight(wrapper)).toBe((showAll ? 250 : 200) * 20);
    expect(wrapper.find('[data-test="ai-table-count"]').text()).toBe(
      showAll ? '250+ rows' : 'Showing 200 of 250+ rows',
    );
    expect(wrapper.find('[data-action="ai-show-all"]').text()).toBe(showAll ? 'Show first 200' : 'Show all');
  });

  it.each<[string, number, string, string]>([
    ['at the left', 0, 'col_0', 'col_9'],
    // The number column is 40 pixels wide, col_0 to col_9 52 each, the others 59.
    ['scrolled to column 30', 40 + 10 * 52 + 20 * 59, 'col_28', 'col_38'],
  ])('draws only the columns in view, %s', async (_name, left, first, last) => {
    const wide = Array.from({ length: 50 }, (_, index) => ({ name: `col_${index}`, type: 'int' }));
    const rows = [wide.map((_, index) => index)];
    const wrapper = mountCard(block('run_query', { kind: 'table', sql: 'SELECT 1', columns: wide, rows }));
    await scrollCard(wrapper, 0, left);
    const heads = wrapper.findAll('thead th').map((head) => head.text());
    const names = heads.filter((text) => text.startsWith('col_'));
    expect([names[0], names.at(-1)]).toEqual([first, last]);
    // Each row's cells line up under their headers: the cell of col_N holds N.
    const cells = wrapper.findAll('tbody tr:not(.ai-pad) td:not(.ai-rownum)').map((cell) => cell.text());
    expect(cells.filter((text) => text !== '')).toEqual(names.map((name) => name.slice(4)));
  });

  const cut = "column note: 1 text longer than Excel's 32,767 characters a cell was cut to that length";
  it.each<[string, string | null, string | Error | null, string[], number, string[]]>([
    ['CSV for Excel', '/tmp/out.csv', null, ['Exported 2 rows (the ones the assistant kept)'], 1, []],
    ['CSV for Excel', null, null, [], 0, []],
    ['CSV for Excel', '/ro/out.csv', new Error('Permission denied'), ['Export failed: Permission denied'], 1, []],
    ['Excel', '/tmp/out.xlsx', null, ['Exported 2 rows (the ones the assistant kept)'], 1, []],
    ['Excel', '/tmp/cut.xlsx', null, [`Note: ${cut}`, 'Exported 2 rows (the ones the assistant kept)'], 1, [cut]],
  ])('exports its rows as %s (path %s)', async (format, path, failure, expected, writes, warnings) => {
    calls.pickSavePath.mockResolvedValue(path);
    const write = format === 'Excel' ? calls.writeXlsxFile : calls.writeTextFile;
    if (failure !== null) write.mockRejectedValue(failure);
    else write.mockResolvedValue(format === 'Excel' ? { rows: 2, warnings } : undefined);
    const wrapper = mountCard(
      block(
        'run_query',
        {
          kind: 'table',
          sql: 'SELECT 1',
          columns,
          rows: [
            [1, '=x'],
            [2, null],
          ],
          truncated: true,
        },
        { input: { purpose: 'Top notes' } },
      ),
    );
    await wrapper.find('[data-action="ai-rows-export"]').trigger('click');
    document
      .querySelector<HTMLElement>(
        format === 'Excel' ? '[data-action="ai-export-xlsx"]' : '[data-action="ai-export-csv"]',
      )!
      .click();
    await flushPromises();
    expect(calls.pickSavePath).toHaveBeenCalledWith(
      expect.objectContaining({ defaultPath: format === 'Excel' ? 'Top notes.xlsx' : 'Top notes.csv' }),
    );
    expect(write).toHaveBeenCalledTimes(writes);
    if (writes > 0 && format !== 'Excel') expect(write.mock.calls[0]![1]).toBe("\uFEFFid,note\r\n1,'=x\r\n2,\r\n");
    if (writes > 0 && format === 'Excel')
      expect(write.mock.calls[0]![1]).toEqual([
        { name: 'id', dataType: 'integer' },
        { name: 'note', dataType: 'text' },
      ]);
    expect(toasts()).toEqual(expected);
  });
});

describe('full-result export', () => {
  const blobNote = 'column v: declared without a type, its blobs are written as base64 text';
  it.each<[string, string, string | null, number | Error | { rows: number; warnings: string[] }, string[]]>([
    ['csv', 'Top-notes.csv', '/tmp/all.csv', 1200, ['Exported 1200 rows (the full result)']],
    [
      'csv',
      'Top-notes.csv',
      '/tmp/loose.csv',
      { rows: 2, warnings: [blobNote] },
      [`Exported 2 rows (the full result) · Note: ${blobNote}`],
    ],
    ['csv-excel', 'Top-notes.csv', '/tmp/excel.csv', 3, ['Exported 3 rows (the full result)']],
    ['json', 'Top-notes.json', '/tmp/all.json', 1, ['Exported 1 row (the full result)']],
    ['parquet', 'Top-notes.parquet', null, 0, []],
    ['csv', 'Top-notes.csv', '/ro/all.csv', new Error('Permission denied'), ['Export failed: Permission denied']],
  ])('%s to %s', async (format, name, path, answer, expected) => {
    calls.pickSavePath.mockResolvedValue(path);
    if (answer instanceof Error) calls.exportQuery.mockRejectedValue(answer);
    else calls.exportQuery.mockResolvedValue(typeof answer === 'number' ? { rows: answer, warnings: [] } : answer);
    const wrapper = mountCard(
      block(
        'run_query',
        { kind: 'table', sql: 'SELECT 1', columns, rows: [[1, 'a']] },
        { input: { purpose: 'Top notes' } },
      ),
    );
    await wrapper.find('[data-action="ai-export-all"]').trigger('click');
    document.querySelector<HTMLElement>(`[data-testid="ai-export-${format}"]`)!.click();
    await flushPromises();
    expect(calls.pickSavePath).toHaveBeenCalledWith(expect.objectContaining({ defaultPath: name }));
    if (path === null) expect(calls.exportQuery).not.toHaveBeenCalled();
    else
      expect(calls.exportQuery).toHaveBeenCalledWith(
        'c1',
        'SELECT 1',
        format === 'csv-excel' ? 'csv' : format,
        path,
        null,
        null,
        null,
        null,
        format === 'csv-excel' ? expect.objectContaining({ bom: true, crlf: true, formulaGuard: true }) : null,
        null,
      );
    expect(toasts()).toEqual(expected);
    expect(wrapper.find('[data-action="ai-export-all"]').text()).toBe('Export');
  });
});

describe('SQL actions', () => {
  it("puts the SQL at the cursor of the connection's editor, or offers a new tab without one", async () => {
    const insert = vi.fn();
    const replaceSelection = vi.fn();
    const tool = block('run_query', { kind: 'table', sql: '  SELECT 42  ', columns, rows: [] });
    const without = mountCard(tool);
    await without.find('[data-action="ai-open-new"]').trigger('click');
    expect(without.emitted('open-sql')![0]).toEqual(['SELECT 42', 'Ran a query', undefined]);
    const bridge = useAssistantBridgeStore();
    const context = () => null;
    bridge.registerEditor('tab1', 'c2', { title: () => 'Other', insert: vi.fn(), replaceSelection: vi.fn(), context });
    bridge.registerEditor('tab2', 'c1', { title: () => 'Query 2', insert, replaceSelection, context });
    const wrapper = mountCard(tool);
    const button = wrapper.find('[data-action="ai-insert"]');
    expect(button.attributes('title')).toBe('Insert at the cursor in “Query 2”');
    await button.trigger('click');
    expect(insert).toHaveBeenCalledWith('SELECT 42');
    await wrapper.find('[data-action="ai-sql-more"]').trigger('click');
    const replace = document.querySelector<HTMLButtonElement>('[data-action="ai-replace"]')!;
    expect([replace.disabled, replace.title]).toEqual([true, 'Select some text in “Query 2” first']);
    bridge.setSelection('tab2', true);
    await flushPromises();
    expect(replace.disabled).toBe(false);
    replace.click();
    expect(replaceSelection).toHaveBeenCalledWith('SELECT 42');
  });

  it.each<[string, Record<string, { tabId: string; title: string; hasSelection: boolean }>, string | null, boolean]>([
    ['an editor of the chat', { c1: { tabId: 't9', title: 'Main 1', hasSelection: false } }, 't9', false],
    ['an editor with a selection', { c1: { tabId: 't9', title: 'Main 1', hasSelection: true } }, 't9', true],
    ['only an editor of another connection', { c2: { tabId: 't8', title: 'Other', hasSelection: true } }, null, false],
  ])(
    "in the assistant window the main window's editors take the SQL: %s",
    async (_name, editors, tabId, canReplace) => {
      const sent: unknown[] = [];
      useAssistantBridgeStore().useRemote(editors, (message) => sent.push(message));
      const wrapper = mountCard(block('run_query', { kind: 'table', sql: ' SELECT 42 ', columns, rows: [] }));
      expect(wrapper.find('[data-action="ai-insert"]').exists()).toBe(tabId !== null);
      expect(wrapper.find('[data-action="ai-open-new"]').exists()).toBe(tabId === null);
      await wrapper.find('[data-action="ai-sql-more"]').trigger('click');
      const replace = document.querySelector<HTMLButtonElement>('[data-action="ai-replace"]')!;
      expect(replace.disabled).toBe(!canReplace);
      if (tabId === null) return;
      replace.click();
      await wrapper.find('[data-action="ai-insert"]').trigger('click');
      const op = (name: string) => ({ connectionId: 'c1', tabId, op: name, text: 'SELECT 42' });
      expect(sent).toEqual(canReplace ? [op('replace'), op('insert')] : [op('insert')]);
    },
  );

  it("in the assistant window a card follows the main window's editor list", async () => {
    const bridge = useAssistantBridgeStore();
    const wrapper = mountCard(block('run_query', { kind: 'table', sql: 'SELECT 1', columns, rows: [] }));
    expect(wrapper.find('[data-action="ai-open-new"]').exists()).toBe(true);
    bridge.useRemote({ c1: { tabId: 't9', title: 'Main 1', hasSelection: false } }, () => {});
    await flushPromises();
    expect(wrapper.find('[data-action="ai-insert"]').attributes('title')).toBe('Insert at the cursor in “Main 1”');
    // The tab was closed in the main window.
    bridge.useRemote({}, () => {});
    await flushPromises();
    expect(wrapper.find('[data-action="ai-insert"]').exists()).toBe(false);
    expect(wrapper.find('[data-action="ai-open-new"]').exists()).toBe(true);
  });

  it('"Save as query…" asks again when the name is taken, then saves the SQL with a newline', async () => {
    const library = useLibraryStore();
    library.entries = [
      { path: '/lib/Top notes.sql', rel: 'Top notes.sql', mtimeMs: 1, size: 1, header: {}, text: 'x' },
    ];
    vi.spyOn(library, 'refresh').mockResolvedValue(undefined as never);
    calls.libraryCreate.mockResolvedValue({
      entry: { path: '/lib/Top notes 2.sql', rel: 'Top notes 2.sql', mtimeMs: 2 },
      text: 'SELECT 1\n',
    });
    const wrapper = mountCard(
      block('run_query', { kind: 'table', sql: 'SELECT 1', columns, rows: [] }, { input: { purpose: 'Top/notes' } }),
    );
    await wrapper.find('[data-action="ai-sql-more"]').trigger('click');
    document.querySelector<HTMLElement>('[data-action="ai-save-query"]')!.click();
    await flushPromises();
    const field = () => document.querySelector<HTMLInputElement>('#prompt-field')!;
    expect(field().value).toBe('Top-notes');
    field().value = 'Top notes';
    field().dispatchEvent(new Event('input'));
    await flushPromises();
    [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')]
      .find((button) => button.textContent?.trim() === 'Save')!
      .click();
    await flushPromises();
    expect(document.querySelector('[data-test="prompt-error"]')?.textContent).toBe(
      '“Top notes” already exists in the library — pick another name.',
    );
    expect(calls.libraryCreate).not.toHaveBeenCalled();
    field().value = 'Top notes 2';
    field().dispatchEvent(new Event('input'));
    await flushPromises();
    [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')]
      .find((button) => button.textContent?.trim() === 'Save')!
      .click();
    await flushPromises();
    expect(calls.libraryCreate).toHaveBeenCalledWith(
      'Top notes 2.sql',
      'SELECT 1\n',
      expect.objectContaining({ name: 'Top notes 2', description: 'Top/notes', params: [], extra: [] }),
    );
    expect(toasts()).toEqual(['Saved “Top notes 2” to the query library']);
  });
});

describe('proposal', () => {
  const steps = (count: number) =>
    Array.from({ length: count }, (_, index) => ({
      title: `Step ${index + 1}`,
      sql: `UPDATE t${index}`,
      class: 'write',
      expectedRows: index === 0 ? 3 : null,
    }));

  it.each<[number, number]>([
    [3, 3],
    [4, 0],
  ])('%d steps show the SQL of %d', async (count, shown) => {
    const wrapper = mountCard(
      block('propose_sql', { kind: 'sql', sql: 'x', class: 'write', steps: steps(count), guardable: true }),
    );
    expect(wrapper.findAll('[data-test="ai-step-sql"]')).toHaveLength(shown);
    expect(wrapper.find('[data-test="ai-step"]').text()).toContain('expects 3 rows');
    await wrapper.findAll('.ai-step-head')[1]!.trigger('click');
    expect(wrapper.findAll('[data-test="ai-step-sql"]')).toHaveLength(count === 3 ? 2 : 1);
  });

  it.each<[string, boolean, string, boolean]>([
    ['a guardable write', true, 'write', true],
    ['a write managing its own transaction', false, 'write', false],
    ['a read', true, 'read', false],
  ])('%s offers "Run guarded…": %s', async (_name, guardable, statementClass, offered) => {
    const ui = { kind: 'sql', sql: 'UPDATE t', class: statementClass, guardable, target: { id: 'c9', name: 'Shop' } };
    const wrapper = mountCard(block('propose_sql', ui));
    const button = wrapper.find('[data-action="ai-run-guarded"]');
    expect(button.exists()).toBe(offered);
    if (!offered) return;
    expect(button.text()).toBe('Run guarded…');
    await button.trigger('click');
    expect(wrapper.emitted('run-guarded')![0]).toEqual([ui, 'c9']);
  });
});

describe('spreadsheet', () => {
  const cut = "sheet “Q”, column note: 1 text longer than Excel's 32,767 characters a cell was cut to that length";
  it.each<[string, ExportFileResult | Error, string | string[]]>([
    ['saved', { rows: 12, warnings: [] }, 'Saved 12 rows'],
    ['saved with a text cut', { rows: 3, warnings: [cut] }, [`Note: ${cut}`, 'Saved 3 rows']],
    [
      'gone after a restart',
      new Error(
        'This file is no longer in memory (it was made before Pelmar restarted, or many files ago). Ask the assistant to make it again.',
      ),
      'This file is no longer in memory (it was made before Pelmar restarted, or many files ago). Ask the assistant to make it again.',
    ],
  ])('%s', async (_name, answer, toast) => {
    calls.pickSavePath.mockResolvedValue('/tmp/book.xlsx');
    if (answer instanceof Error) calls.aiSaveSpreadsheet.mockRejectedValue(answer);
    else calls.aiSaveSpreadsheet.mockResolvedValue(answer);
    const wrapper = mountCard(
      block('create_spreadsheet', { kind: 'spreadsheet', fileId: 'f1', title: 'Q/3', sheets: [] }),
    );
    await wrapper.find('[data-action="ai-save-xlsx"]').trigger('click');
    await flushPromises();
    expect(calls.pickSavePath).toHaveBeenCalledWith(
      expect.objectContaining({ defaultPath: 'Q-3.xlsx', filters: [{ name: 'Excel workbook', extensions: ['xlsx'] }] }),
    );
    expect(calls.aiSaveSpreadsheet).toHaveBeenCalledWith('f1', '/tmp/book.xlsx');
    expect(toasts()).toEqual(Array.isArray(toast) ? toast : [toast]);
  });
});

describe('chart resizing', () => {
  it.each<[number, boolean]>([
    [5, false],
    [8, true],
  ])('narrowed by %d pixels resizes the drawing: %s', async (narrower, resized) => {
    let notify: () => void = () => {};
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          notify = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    const resize = vi.fn(async () => {});
    const { renderChart } = await import('../../lib/chart');
    vi.mocked(renderChart).mockResolvedValueOnce({
      toPng: async () => '',
      toSvg: async () => '',
      resize,
      finalize: () => {},
    });
    let width = 400;
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => width);
    vi.useFakeTimers();
    try {
      const spec = { mark: 'bar', encoding: { x: { field: 'id' } } };
      mountCard(block('create_chart', { kind: 'chart', sql: 'SELECT 1', spec, columns, rows: [[1, 'a']] }));
      await vi.runAllTimersAsync();
      width = 400 - narrower;
      notify();
      await vi.advanceTimersByTimeAsync(100);
      expect(resize).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(20);
      expect(resize).toHaveBeenCalledTimes(resized ? 1 : 0);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });
});

describe('a refused statement', () => {
  it('shows the SQL that was asked beside why it was refused', async () => {
    const refused = "The query reads “users.password_hash”, a column hidden by this connection's redaction policy.";
    const wrapper = mountCard(
      block('run_query', { kind: 'error', message: refused }, { input: { sql: 'SELECT password_hash\nFROM users' } }),
    );
    await wrapper.get('[data-test="ai-card-head"]').trigger('click');
    expect(wrapper.get('[data-test="ai-card-refused-sql"] code').text()).toBe('SELECT password_hash');
    expect(wrapper.get('.field-error').text()).toBe(refused);
  });

  it('says only why where the tool asked no SQL', async () => {
    const wrapper = mountCard(block('describe_table', { kind: 'error', message: 'No such table.' }));
    await wrapper.get('[data-test="ai-card-head"]').trigger('click');
    expect(wrapper.find('[data-test="ai-card-refused-sql"]').exists()).toBe(false);
    expect(wrapper.get('.field-error').text()).toBe('No such table.');
  });
});

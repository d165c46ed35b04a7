import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useConnectionsStore } from '../../stores/connections';
import { useEditorLayoutStore } from '../../stores/editorLayout';
import { usePanelsStore } from '../../stores/panels';
import { useShortcutsStore } from '../../stores/shortcuts';
import { useWorkspaceStore } from '../../stores/workspace';
import { useToastStore } from '../../stores/toast';
import DataGrid from './DataGrid.vue';

const calls = vi.hoisted(() => ({
  fetchRows: vi.fn(),
  tablePrimaryKey: vi.fn(),
  columnEnums: vi.fn(),
  previewChangeset: vi.fn(),
  applyChangeset: vi.fn(),
  tableStructure: vi.fn(),
  incomingForeignKeys: vi.fn(),
  referencingCounts: vi.fn(),
}));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  api: calls,
}));

const columns = [
  { name: 'id', dataType: 'int4' },
  { name: 'name', dataType: 'text' },
];

function serveTable(rowCount: number, totalEstimate: number | null = null): void {
  const rows = Array.from({ length: rowCount }, (_, index) => [index + 1, `name ${index + 1}`]);
  calls.fetchRows.mockImplementation(async (_id: string, _table: unknown, opts: { limit: number; offset: number }) => ({
    columns,
    rows: rows.slice(opts.offset, opts.offset + opts.limit),
    totalEstimate,
    query: 'SELECT * FROM "public"."people"',
  }));
}

async function mountGrid(options: { readOnly?: boolean; production?: boolean } = {}): Promise<VueWrapper> {
  useConnectionsStore().connections = [
    {
      id: 'c1',
      name: 'Test',
      engine: 'postgres',
      readOnly: options.readOnly ?? false,
      isProduction: options.production ?? false,
    },
  ] as never;
  const wrapper = mount(DataGrid, {
    props: { connId: 'c1', table: { schema: 'public', name: 'people', kind: 'table' } },
    attachTo: document.body,
  });
  await flushPromises();
  return wrapper;
}

const range = (wrapper: VueWrapper) => wrapper.find('.range').text();
const lastFetch = () => calls.fetchRows.mock.calls.at(-1)![2];

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  for (const call of Object.values(calls)) call.mockReset();
  calls.tablePrimaryKey.mockResolvedValue(['id']);
  calls.columnEnums.mockResolvedValue({});
  calls.tableStructure.mockResolvedValue({ columns: [] });
  calls.incomingForeignKeys.mockResolvedValue([]);
});

describe('paging', () => {
  it.each<[number, number | null, string, boolean]>([
    [300, null, 'rows 1-300', false],
    [301, null, 'rows 1-300', true],
    [300, 250, 'rows 1-300 of ~300', false],
    [1000, 5000, 'rows 1-300 of ~5000', true],
    [0, 0, '0 rows', false],
  ])('%i rows, estimate %j: %s, next page %s', async (count, estimate, text, next) => {
    serveTable(count, estimate);
    const wrapper = await mountGrid();
    expect(lastFetch()).toMatchObject({ limit: 301, offset: 0, filters: [] });
    expect(range(wrapper)).toBe(text);
    expect(wrapper.find('.page-next').attributes('disabled')).toBe(next ? undefined : '');
    wrapper.unmount();
  });

  it('shows the second page of 301 rows as 301-301 and keeps the sort and filters', async () => {
    serveTable(301);
    const wrapper = await mountGrid();
    await wrapper.find('th[data-column="name"]').trigger('click');
    await flushPromises();
    await wrapper.find('.page-next').trigger('click');
    await flushPromises();
    expect(lastFetch()).toMatchObject({ offset: 300, sort: { column: 'name', desc: false } });
    expect(range(wrapper)).toBe('rows 301-301');
    expect(wrapper.find('tr.grid-row .rownum-text').text()).toBe('301');
    await wrapper.find('th[data-column="name"]').trigger('click');
    await flushPromises();
    expect(lastFetch()).toMatchObject({ offset: 0, sort: { column: 'name', desc: true } });
    await wrapper.find('th[data-column="name"]').trigger('click');
    await flushPromises();
    expect(lastFetch()).toMatchObject({ offset: 0, sort: null });
    wrapper.unmount();
  });
});

describe('filters', () => {
  it.each<[string, string, string, unknown[]]>([
    ['contains', ' ann ', 'enter', [{ column: 'name', op: 'contains', value: 'ann' }]],
    ['between', '1\n5', 'enter', [{ column: 'id', op: 'between', value: '1\n5' }]],
    ['in', 'a, b', 'enter', [{ column: 'name', op: 'in', value: 'a, b' }]],
    ['isNull', '', 'op', [{ column: 'name', op: 'isNull', value: '' }]],
  ])('%s %j applies on %s', async (op, text, trigger, filters) => {
    serveTable(3);
    const wrapper = await mountGrid();
    await wrapper.find('.grid-filters-toggle').trigger('click');
    const column = (filters[0] as { column: string }).column;
    const chip = wrapper.find(`.filter-chip[data-column="${column}"]`);
    await chip.find('select').setValue(op);
    await flushPromises();
    if (trigger === 'enter') {
      const inputs = chip.findAll('input');
      if (op === 'between') {
        await inputs[0]!.setValue('1');
        await inputs[1]!.setValue('5');
      } else {
        await inputs[0]!.setValue(text);
      }
      await inputs[0]!.trigger('keydown', { key: 'Enter' });
      await flushPromises();
    }
    expect(lastFetch()).toMatchObject({ offset: 0, filters });
    expect(wrapper.find('.grid-filters-toggle .badge').text()).toBe('1');
    wrapper.unmount();
  });

  it('applies and removes the WHERE condition; blank text removes it', async () => {
    serveTable(3);
    const wrapper = await mountGrid();
    await wrapper.find('.grid-filters-toggle').trigger('click');
    await wrapper.find('.where-input').setValue('  id > 1 ');
    await wrapper.find('.where-input').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(lastFetch().filters).toEqual([{ column: '', op: 'raw', value: 'id > 1' }]);
    await wrapper.find('.where-input').setValue('   ');
    await wrapper.find('.where-input').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(lastFetch().filters).toEqual([]);
    wrapper.unmount();
  });

  it('offers to clear the filters when no row matches them', async () => {
    serveTable(3);
    const wrapper = await mountGrid();
    calls.fetchRows.mockResolvedValueOnce({ columns, rows: [], totalEstimate: null, query: '' });
    await wrapper.find('.grid-filters-toggle').trigger('click');
    await wrapper.find('.where-input').setValue('id > 9');
    await wrapper.find('.where-input').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(wrapper.find('.table-empty').text()).toContain('No rows match the filters');
    await wrapper.get('.table-empty button').trigger('click');
    await flushPromises();
    expect(lastFetch().filters).toEqual([]);
    expect(wrapper.findAll('tr.grid-row')).toHaveLength(3);
    wrapper.unmount();
  });

  it('keeps the rows and shows the message of a refused load', async () => {
    serveTable(3);
    const wrapper = await mountGrid();
    calls.fetchRows.mockRejectedValueOnce({ kind: 'queryError', message: 'column "nope" does not exist' });
    await wrapper.find('.grid-filters-toggle').trigger('click');
    await wrapper.find('.where-input').setValue('nope = 1');
    await wrapper.find('.where-input').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(wrapper.find('.load-error').text()).toBe('column "nope" does not exist');
    expect(wrapper.findAll('tr.grid-row')).toHaveLength(3);
    wrapper.unmount();
  });
});

describe('editing and commit', () => {
  async function stageEdit(wrapper: VueWrapper): Promise<void> {
    await wrapper.find('tr[data-row="1"] td[data-column="name"]').trigger('dblclick');
    await wrapper.find('.inline-editor input').setValue('bob');
    await wrapper.find('.inline-editor input').trigger('keydown', { key: 'Enter' });
  }

  it('commits the staged changes as one changeset and reloads', async () => {
    serveTable(3);
    calls.applyChangeset.mockResolvedValue({ updated: 1, inserted: 1, deleted: 1 });
    const wrapper = await mountGrid();
    await stageEdit(wrapper);
    await wrapper.find('tr[data-row="2"] .delete-toggle').trigger('click');
    await wrapper.find('.grid-add-row').trigger('click');
    await wrapper.find('.draft-row input[data-column="name"]').setValue('new one');
    expect(wrapper.find('.pending-bar').text()).toContain('3 pending changes');
    const fetches = calls.fetchRows.mock.calls.length;
    await wrapper
      .findAll('.pending-bar button')
      .find((button) => button.text().startsWith('Commit'))!
      .trigger('click');
    await flushPromises();
    expect(calls.applyChangeset.mock.calls[0]!.slice(0, 2)).toEqual([
      'c1',
      { schema: 'public', name: 'people', kind: 'table' },
    ]);
    expect(calls.applyChangeset.mock.calls[0]![2]).toEqual({
      updates: [{ pk: { id: 2 }, changes: [{ column: 'name', old: 'name 2', new: 'bob' }] }],
      deletes: [{ pk: { id: 3 } }],
      inserts: [{ name: 'new one' }],
      jsonColumns: [],
    });
    expect(wrapper.find('.pending-bar').exists()).toBe(false);
    expect(calls.fetchRows.mock.calls.length).toBe(fetches + 1);
    expect(useToastStore().toasts.map((toast) => toast.message)).toEqual(['Committed 3 change(s)']);
    wrapper.unmount();
  });

  it('keeps every change and says so when a row changed underneath', async () => {
    serveTable(3);
    calls.applyChangeset.mockRejectedValue({
      kind: 'conflictOnCommit',
      message: 'row changed externally (id=2)',
      detail: 'UPDATE …',
    });
    const wrapper = await mountGrid();
    await stageEdit(wrapper);
    await wrapper
      .findAll('.pending-bar button')
      .find((button) => button.text().startsWith('Commit'))!
      .trigger('click');
    await flushPromises();
    expect(wrapper.find('.commit-notice').text()).toBe(
      'row changed externally (id=2) — nothing was applied; your pending changes are kept.',
    );
    expect(wrapper.find('.pending-bar').text()).toContain('1 pending change');
    await wrapper
      .findAll('.pending-bar button')
      .find((button) => button.text() === 'Discard')!
      .trigger('click');
    expect(wrapper.find('.commit-notice').exists()).toBe(false);
    expect(wrapper.find('.pending-bar').exists()).toBe(false);
    wrapper.unmount();
  });

  it('previews the SQL of the staged changes', async () => {
    serveTable(3);
    calls.previewChangeset.mockResolvedValue(['UPDATE "public"."people" SET "name" = \'bob\' WHERE "id" = 2']);
    const wrapper = await mountGrid();
    await stageEdit(wrapper);
    await wrapper
      .findAll('.pending-bar button')
      .find((button) => button.text() === 'Preview SQL')!
      .trigger('click');
    await flushPromises();
    expect(document.querySelector('.sql-preview')?.textContent).toBe(
      'UPDATE "public"."people" SET "name" = \'bob\' WHERE "id" = 2;',
    );
    wrapper.unmount();
  });

  it('asks before committing on a production connection', async () => {
    serveTable(3);
    calls.applyChangeset.mockResolvedValue({ updated: 1, inserted: 0, deleted: 0 });
    const wrapper = await mountGrid({ production: true });
    await stageEdit(wrapper);
    await wrapper
      .findAll('.pending-bar button')
      .find((button) => button.text().startsWith('Commit'))!
      .trigger('click');
    await flushPromises();
    expect(document.querySelector('#confirm-title')?.textContent).toBe('Write on PRODUCTION');
    expect(calls.applyChangeset).not.toHaveBeenCalled();
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')];
    buttons.find((button) => button.textContent?.trim() === 'Cancel')!.click();
    await flushPromises();
    expect(calls.applyChangeset).not.toHaveBeenCalled();
    expect(wrapper.find('.pending-bar').exists()).toBe(true);
    wrapper.unmount();
  });
});

describe('editability', () => {
  it.each<[string, boolean, string[], string]>([
    ['a read-only connection', true, ['id'], 'read-only connection'],
    ['a table without a primary key', false, [], 'read-only: table has no primary key'],
  ])('%s is not editable', async (_, readOnly, key, reason) => {
    serveTable(2);
    calls.tablePrimaryKey.mockResolvedValue(key);
    const wrapper = await mountGrid({ readOnly });
    expect(wrapper.find('.read-only-reason').text()).toBe(reason);
    expect(wrapper.find('.delete-toggle').exists()).toBe(false);
    expect(wrapper.find('.grid-add-row').exists()).toBe(false);
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('dblclick');
    expect(wrapper.find('.inline-editor').exists()).toBe(false);
    if (readOnly) expect(calls.tablePrimaryKey).not.toHaveBeenCalled();
    wrapper.unmount();
  });

  it('keeps staged changes across pages', async () => {
    serveTable(400);
    const wrapper = await mountGrid();
    await wrapper.find('tr[data-row="1"] td[data-column="name"]').trigger('dblclick');
    await wrapper.find('.inline-editor input').setValue('bob');
    await wrapper.find('.inline-editor input').trigger('keydown', { key: 'Enter' });
    await wrapper.find('.page-next').trigger('click');
    await flushPromises();
    expect(wrapper.find('.pending-bar').text()).toContain('1 pending change');
    await wrapper.find('.page-prev').trigger('click');
    await flushPromises();
    expect(wrapper.find('tr[data-row="1"] td[data-column="name"]').text()).toBe('bob');
    wrapper.unmount();
  });
});

describe('links', () => {
  it('filters this grid when a foreign key points at the same table', async () => {
    calls.tableStructure.mockResolvedValue({
      columns: [{ name: 'id' }, { name: 'parent_id', foreignKey: 'people(id)', comment: 'who brought them' }],
    });
    calls.fetchRows.mockResolvedValue({
      columns: [
        { name: 'id', dataType: 'int4' },
        { name: 'parent_id', dataType: 'int4' },
      ],
      rows: [
        [1, null],
        [2, 1],
      ],
      query: 'SELECT …',
    });
    const wrapper = await mountGrid();
    expect(wrapper.find('th[data-column="parent_id"]').attributes('title')).toBe('Sort by parent_id\nwho brought them');
    expect(wrapper.find('tr[data-row="0"] .link-cell').exists()).toBe(false);
    const link = wrapper.find('tr[data-row="1"] .link-cell');
    expect(link.attributes('title')).toBe('Go to people.id = 1');
    await link.trigger('click');
    await flushPromises();
    expect(lastFetch()).toMatchObject({ offset: 0, sort: null, filters: [{ column: 'id', op: 'equals', value: '1' }] });
    expect(wrapper.find('.filter-chip[data-column="id"] input').element).toHaveProperty('value', '1');
    wrapper.unmount();
  });
});

describe('referenced by', () => {
  const orders = {
    name: 'orders_person_fk',
    schema: 'public',
    table: 'orders',
    columns: ['person_id'],
    refColumns: ['id'],
  };
  const notes = { name: 'notes_person_fk', schema: 'public', table: 'notes', columns: ['author'], refColumns: ['id'] };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 260));

  it.each<[boolean, number]>([
    [true, 1],
    [false, 0],
  ])('with the row panel open %s, counts are asked %i time(s)', async (open, asked) => {
    serveTable(3);
    calls.incomingForeignKeys.mockResolvedValue([orders, notes]);
    calls.referencingCounts.mockResolvedValue([{ fk: orders, count: 1000, capped: true }]);
    localStorage.setItem('trelvane.inspectorOpen', open ? '1' : '0');
    const wrapper = await mountGrid();
    expect(usePanelsStore().inspectorOpen).toBe(open);
    await wrapper.find('tr[data-row="1"] td[data-column="name"]').trigger('click');
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('click');
    if (open) expect(wrapper.findAll('.reference-badge').map((badge) => badge.text())).toEqual(['…', '…']);
    await settle();
    await flushPromises();
    expect(calls.referencingCounts).toHaveBeenCalledTimes(asked);
    if (open) {
      expect(calls.referencingCounts.mock.calls[0]!.slice(2)).toEqual([{ id: 1, name: 'name 1' }, []]);
      const entries = wrapper.findAll('.reference');
      expect(entries.map((entry) => entry.find('.reference-badge').text())).toEqual(['1000+', '0']);
      expect(entries[0]!.attributes('title')).toBe('Open the first 1000+ row(s) of orders that reference this row');
      expect(entries[1]!.attributes('disabled')).toBe('');
      expect(entries[1]!.attributes('title')).toBe('No rows of notes reference this row');
    }
    wrapper.unmount();
  });
});

describe('in the workspace', () => {
  it('takes a pending filter left for this table and opens with it', async () => {
    serveTable(3);
    const workspace = useWorkspaceStore();
    workspace.conns = [
      {
        id: 'c1',
        paradigm: 'sql',
        tables: [],
        functions: [],
        objects: [],
        details: {},
        selectedTable: null,
        openTables: [],
        mainTab: 'data',
        health: 'live',
        opsTabs: [],
        pendingFilter: { column: 'id', value: 2, table: 'public.people' },
      },
    ] as never;
    const wrapper = await mountGrid();
    expect(lastFetch()).toMatchObject({ filters: [{ column: 'id', op: 'equals', value: '2' }] });
    expect(workspace.get('c1')?.pendingFilter).toBeNull();
    expect(wrapper.find('.filter-chip[data-column="id"] input').element).toHaveProperty('value', '2');
    wrapper.unmount();
  });

  it('sends a link to another table through the workspace', async () => {
    calls.tableStructure.mockResolvedValue({ columns: [{ name: 'name', foreignKey: 'names(text)' }] });
    serveTable(2);
    const workspace = useWorkspaceStore();
    const navigate = vi.spyOn(workspace, 'navigateToRow').mockImplementation(() => {});
    const wrapper = await mountGrid();
    await wrapper.find('tr[data-row="1"] .link-cell').trigger('click');
    expect(navigate).toHaveBeenCalledWith('names', 'text', 'name 2');
    wrapper.unmount();
  });

  it('answers the grid shortcuts while focused and reports its pending changes to the tab', async () => {
    serveTable(3);
    calls.applyChangeset.mockResolvedValue({ updated: 0, inserted: 1, deleted: 0 });
    const shortcuts = useShortcutsStore();
    const layout = useEditorLayoutStore();
    const wrapper = await mountGrid();
    expect(shortcuts.dispatch('grid:insertRow')).toBe(true);
    await flushPromises();
    expect(layout.pendingOf('c1', 't:public.people')).toBe(1);
    shortcuts.dispatch('grid:commit');
    await flushPromises();
    expect(calls.applyChangeset).toHaveBeenCalledTimes(1);
    expect(layout.pendingOf('c1', 't:public.people')).toBe(0);
    await wrapper.setProps({ focused: false });
    expect(shortcuts.dispatch('grid:insertRow')).toBe(false);
    wrapper.unmount();
  });
});

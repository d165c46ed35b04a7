import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const api = vi.hoisted(() => ({
  listTables: vi.fn(),
  listObjects: vi.fn(),
  listFunctions: vi.fn(),
  tableDetails: vi.fn(),
  tableStructure: vi.fn(),
  tablePartitions: vi.fn(),
  listDatabases: vi.fn(),
  importTable: vi.fn(),
  cancelJob: vi.fn(),
  previewDdl: vi.fn(),
  applyDdl: vi.fn(),
  exportTable: vi.fn(),
  dumpSchema: vi.fn(),
  writeTextFile: vi.fn(),
}));
const pickOpenPath = vi.hoisted(() => vi.fn());
const pickSavePath = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', () => ({
  api,
  pickOpenPath,
  pickSavePath,
  errorText: (error: unknown) => String(error),
  listen: () => Promise.resolve(() => {}),
}));

const { default: SchemaSidebar } = await import('./SchemaSidebar.vue');
const { useWorkspaceStore } = await import('../../stores/workspace');
const { usePinnedTablesStore } = await import('../../stores/pinnedTables');
const { useConnectionsStore } = await import('../../stores/connections');
const { useJobsStore } = await import('../../stores/jobs');
const { useToastStore } = await import('../../stores/toast');
const { useDataToolsStore } = await import('../../stores/dataTools');
const { useSettingsStore } = await import('../../stores/settings');
type DataTools = ReturnType<typeof useDataToolsStore>;

const many = Array.from({ length: 5000 }, (_, index) => ({ schema: 'public', name: `table_${index}`, kind: 'table' }));

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  setActivePinia(createPinia());
  api.listObjects.mockResolvedValue([
    { kind: 'function', schema: 'public', name: 'reorder', signature: '' },
    { kind: 'trigger', schema: 'public', name: 'audit', signature: 'orders' },
  ]);
  api.tableDetails.mockResolvedValue([]);
});

async function sidebarWith(tables: object[]) {
  api.listTables.mockResolvedValue(tables);
  await useWorkspaceStore().addConnection('c1', 'sql');
  await vi.waitFor(() => expect(useWorkspaceStore().objects).toHaveLength(2));
  const wrapper = mount(SchemaSidebar, { attachTo: document.body });
  await nextTick();
  return wrapper;
}

const labels = (wrapper: Awaited<ReturnType<typeof sidebarWith>>) =>
  wrapper.findAll('.table-row .label').map((row) => row.text());

describe('SchemaSidebar of a server connection without a database', () => {
  async function mountWith(serverDatabase: { current: string | null } | null) {
    api.listTables.mockResolvedValue([]);
    api.listDatabases.mockResolvedValue([{ name: 'hr' }, { name: 'shop', sizeBytes: 10 }]);
    await useWorkspaceStore().addConnection('c1', 'sql');
    const wrapper = mount(SchemaSidebar, { props: { serverDatabase }, attachTo: document.body });
    await vi.waitFor(() => expect(wrapper.findAll('.database-row').length > 0 || serverDatabase === null).toBe(true));
    return wrapper;
  }

  it('lists the databases and opens the one clicked', async () => {
    const wrapper = await mountWith({ current: null });
    expect(wrapper.findAll('.database-row').map((row) => row.text())).toEqual(['hr', 'shop']);
    expect(wrapper.find('.database-hint').exists()).toBe(true);
    await wrapper.find('[data-database="shop"]').trigger('click');
    expect(wrapper.emitted('open-database')).toEqual([['shop']]);
    wrapper.unmount();
  });

  it('marks the database it is open on and keeps the others one click away', async () => {
    const wrapper = await mountWith({ current: 'shop' });
    expect(wrapper.find('.database-row.selected').text()).toBe('shop');
    expect(wrapper.find('.database-hint').exists()).toBe(false);
    await wrapper.find('[data-database="shop"]').trigger('click');
    await wrapper.find('[data-database="hr"]').trigger('click');
    expect(wrapper.emitted('open-database')).toEqual([['hr']]);
    wrapper.unmount();
  });

  it('lists nothing for a connection that names its database', async () => {
    const wrapper = await mountWith(null);
    expect(wrapper.find('[data-testid="sidebar-databases"]').exists()).toBe(false);
    expect(api.listDatabases).not.toHaveBeenCalled();
    wrapper.unmount();
  });
});

describe('SchemaSidebar', () => {
  it('draws only the rows in view of a schema of 5,000 tables', async () => {
    const wrapper = await sidebarWith(many);
    const drawn = wrapper.findAll('.tree-row').length;
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(60);
    const tree = wrapper.find('[data-testid="sidebar-tree"]');
    (tree.element as HTMLElement).scrollTop = 24 * 3000;
    await tree.trigger('scroll');
    expect(labels(wrapper)).toContain('table_3000');
    expect(wrapper.findAll('.tree-row').length).toBeLessThan(60);
    wrapper.unmount();
  });

  it('narrows tables, views and routines with the filter', async () => {
    const wrapper = await sidebarWith([
      { schema: 'public', name: 'orders', kind: 'table' },
      { schema: 'public', name: 'orders_v', kind: 'view' },
      { schema: 'public', name: 'users', kind: 'table' },
    ]);
    await wrapper.find('#sidebar-filter').setValue('ord');
    expect(labels(wrapper)).toEqual(['orders', 'orders_v']);
    const headings = wrapper.findAll('.heading').map((row) => row.text());
    expect(headings).toEqual(['Tables1', 'Views1', 'Functions1']);
    expect(wrapper.find('[data-object="function:reorder"]').exists()).toBe(true);
    await wrapper.find('#sidebar-filter').setValue('zzz');
    expect(wrapper.find('.note').text()).toBe('No tables');
    wrapper.unmount();
  });

  it('moves a pinned table into Pinned and back to its place when unpinned', async () => {
    const tables = ['a', 'b', 'c'].map((name) => ({ schema: 'public', name, kind: 'table' }));
    const wrapper = await sidebarWith(tables);
    const pinned = usePinnedTablesStore();
    pinned.toggle('c1', 'public.c');
    await nextTick();
    expect(wrapper.findAll('.heading').map((row) => row.text())[0]).toBe('Pinned1');
    expect(labels(wrapper)).toEqual(['c', 'a', 'b']);
    expect(JSON.parse(localStorage.getItem('trelvane.pinnedTables')!)).toEqual({ c1: ['public.c'] });
    pinned.toggle('c1', 'public.c');
    await nextTick();
    expect(labels(wrapper)).toEqual(['a', 'b', 'c']);
    wrapper.unmount();
  });

  it('narrows the list to the schema chosen, and shows every schema again on "all schemas"', async () => {
    const wrapper = await sidebarWith([
      { schema: 'hr', name: 'staff', kind: 'table' },
      { schema: 'shop', name: 'orders', kind: 'table' },
    ]);
    const choice = wrapper.find('#sidebar-schema');
    await choice.setValue('hr');
    expect(labels(wrapper)).toHaveLength(1);
    expect(labels(wrapper)[0]).toContain('staff');
    await choice.setValue('');
    expect(labels(wrapper)).toHaveLength(2);
    wrapper.unmount();
  });

  it('reads a table’s columns once when it is expanded, and opens it on a click', async () => {
    api.tableStructure.mockResolvedValue({ columns: [{ name: 'id', dataType: 'integer', isPk: true }] });
    const wrapper = await sidebarWith([{ schema: 'public', name: 'users', kind: 'table' }]);
    await wrapper.find('.table-row .chevron').trigger('click');
    await vi.waitFor(() => expect(wrapper.find('.column-row').exists()).toBe(true));
    expect(wrapper.find('.column-row').text()).toContain('PK');
    await wrapper.find('.table-row .chevron').trigger('click');
    await wrapper.find('.table-row .chevron').trigger('click');
    expect(api.tableStructure).toHaveBeenCalledTimes(1);
    await wrapper.find('.table-row').trigger('click');
    expect(useWorkspaceStore().selectedTable?.name).toBe('users');
    wrapper.unmount();
  });

  it('lays the no-objects hint out below the last view, inside the tree, never over a row', async () => {
    api.listObjects.mockResolvedValue([]);
    api.listFunctions.mockResolvedValue([]);
    api.listTables.mockResolvedValue([
      { schema: 'public', name: 'people', kind: 'table' },
      { schema: 'public', name: 'people_v', kind: 'view' },
    ]);
    await useWorkspaceStore().addConnection('c1', 'sql');
    const wrapper = mount(SchemaSidebar, { attachTo: document.body });
    await vi.waitFor(() => expect(wrapper.find('.objects-hint').exists()).toBe(true));
    const top = (element: Element) => parseFloat((element as HTMLElement).style.top);
    const hint = wrapper.find('.objects-hint').element as HTMLElement;
    const lastRow = Math.max(...wrapper.findAll('.tree-row').map((row) => top(row.element)));
    expect(hint.parentElement?.classList.contains('tree-space')).toBe(true);
    expect(top(hint)).toBeGreaterThan(lastRow);
    const space = hint.parentElement as HTMLElement;
    expect(parseFloat(space.style.height)).toBe(top(hint) + parseFloat(hint.style.height));
    wrapper.unmount();
  });

  it('shows the partitions in a table’s row, and partitions, row estimate and size in its tooltip', async () => {
    api.tableDetails.mockResolvedValue([
      { schema: 'public', name: 'events', rowEstimate: 1234, sizeBytes: 65536, partitions: 4 },
      { schema: 'public', name: 'one', rowEstimate: 1, sizeBytes: 512, partitions: null },
      { schema: 'public', name: 'v', rowEstimate: null, sizeBytes: null, partitions: null },
    ]);
    const wrapper = await sidebarWith([
      { schema: 'public', name: 'events', kind: 'partitionedTable' },
      { schema: 'public', name: 'one', kind: 'table' },
      { schema: 'public', name: 'bare', kind: 'table' },
      { schema: 'public', name: 'v', kind: 'view' },
    ]);
    await vi.waitFor(() => expect(Object.keys(useWorkspaceStore().details)).toHaveLength(3));
    const title = (key: string) => wrapper.find(`[data-table="${key}"]`).attributes('title');
    expect(title('public.events')).toBe('events · partitioned table · 4 partitions · ~1,234 rows · 64 KB');
    expect(title('public.one')).toBe('one · ~1 row · 512 B');
    expect(title('public.bare')).toBe('bare');
    expect(title('public.v')).toBe('v · view');
    const counts = wrapper.findAll('.partition-count').map((count) => count.text());
    expect(counts).toEqual(['· 4 partitions']);
    wrapper.unmount();
  });

  it('lists a partitioned table’s partitions once expanded, each with its bound and figures', async () => {
    api.tableStructure.mockResolvedValue({ columns: [{ name: 'id', dataType: 'integer' }] });
    api.tablePartitions.mockResolvedValue({
      method: 'RANGE (created_at)',
      partitions: [
        {
          schema: 'public',
          name: 'events_2024',
          bound: "FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')",
          rowEstimate: 2,
          sizeBytes: 16384,
          kind: 'table',
        },
        { schema: 'public', name: 'events_default', bound: 'DEFAULT', rowEstimate: 0, sizeBytes: 8192, kind: 'table' },
        { schema: null, name: 'p0.p0sp0', bound: null, rowEstimate: null, sizeBytes: null, kind: null },
      ],
    });
    const events = { schema: 'public', name: 'events', kind: 'partitionedTable' };
    const wrapper = await sidebarWith([events, { schema: 'public', name: 'plain', kind: 'table' }]);
    await wrapper.find('[data-table="public.events"] .chevron').trigger('click');
    await vi.waitFor(() => expect(wrapper.findAll('.partition-row')).toHaveLength(3));
    expect(api.tablePartitions).toHaveBeenCalledWith('c1', events);
    const partition = (name: string) => wrapper.find(`[data-partition="${name}"]`);
    expect(partition('events_2024').attributes('title')).toBe(
      "events_2024 · FOR VALUES FROM ('2024-01-01') TO ('2025-01-01') · ~2 rows · 16 KB",
    );
    expect(partition('events_default').attributes('title')).toBe('events_default · DEFAULT · ~0 rows · 8.0 KB');
    expect(partition('p0.p0sp0').attributes('title')).toBe('p0.p0sp0');

    await partition('p0.p0sp0').trigger('click');
    expect(useWorkspaceStore().selectedTable).toBeNull();
    await partition('events_2024').trigger('click');
    expect(useWorkspaceStore().selectedTable).toEqual({ schema: 'public', name: 'events_2024', kind: 'table' });

    await wrapper.find('[data-table="public.events"] .chevron').trigger('click');
    await wrapper.find('[data-table="public.events"] .chevron').trigger('click');
    await wrapper.find('[data-table="public.plain"] .chevron').trigger('click');
    expect(api.tablePartitions).toHaveBeenCalledTimes(1);
    wrapper.unmount();
  });

  it('lists no partitions when reading them fails', async () => {
    api.tableStructure.mockResolvedValue({ columns: [{ name: 'id', dataType: 'integer' }] });
    api.tablePartitions.mockRejectedValue(new Error('not connected'));
    const wrapper = await sidebarWith([{ schema: 'public', name: 'events', kind: 'partitionedTable' }]);
    await wrapper.find('.table-row .chevron').trigger('click');
    await vi.waitFor(() => expect(wrapper.find('.column-row').exists()).toBe(true));
    await vi.waitFor(() => expect(api.tablePartitions).toHaveBeenCalled());
    await nextTick();
    expect(wrapper.findAll('.partition-row')).toHaveLength(0);
    wrapper.unmount();
  });
});

describe('SchemaSidebar table menu', () => {
  const orders = { schema: 'public', name: 'orders', kind: 'table' };

  it.each([
    [
      'copy-to-connection',
      (tools: DataTools) => tools.copy,
      { sourceId: 'c1', source: { kind: 'table', table: orders } },
    ],
    ['compare-data', (tools: DataTools) => tools.compare, { sourceId: 'c1', table: orders }],
    ['who-can-access', (tools: DataTools) => tools.roles, { id: 'c1', table: orders }],
  ])('%s opens its dialog for the clicked table and closes the menu', async (action, request, expected) => {
    useConnectionsStore().connections = [{ id: 'c1', name: 'Shop', engine: 'postgres' } as never];
    const wrapper = await sidebarWith([orders]);
    await wrapper.find('.table-row').trigger('contextmenu');
    await wrapper.find(`.table-menu [data-action="${action}"]`).trigger('click');
    expect(request(useDataToolsStore())).toEqual(expected);
    expect(wrapper.find('.table-menu').exists()).toBe(false);
    wrapper.unmount();
  });
});

describe('SchemaSidebar quick import', () => {
  const orders = { schema: 'public', name: 'orders', kind: 'table' };

  async function importFrom(format: string, isProduction: boolean) {
    useConnectionsStore().connections = [{ id: 'c1', name: 'Live', isProduction } as never];
    const wrapper = await sidebarWith([orders]);
    await wrapper.find('.table-row').trigger('contextmenu');
    await wrapper.find('.table-menu [data-action="import"]').trigger('mouseenter');
    await wrapper.find(`.table-menu [data-import="${format}"]`).trigger('click');
    return wrapper;
  }
  const toasts = () => useToastStore().toasts.map((toast) => [toast.kind, toast.message]);

  it('loads a CSV file as a job followed in the tray, and leaves the table list alone', async () => {
    pickOpenPath.mockResolvedValue('/home/me/data.csv');
    api.importTable.mockResolvedValue({ inserted: 1200 });
    const wrapper = await importFrom('csv', false);
    await vi.waitFor(() => expect(toasts()).toEqual([['success', 'Imported 1,200 row(s) into orders']]));
    expect(pickOpenPath).toHaveBeenCalledWith({
      title: 'Import CSV into orders',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    const [job] = useJobsStore().jobs;
    expect(job).toMatchObject({ kind: 'import', label: 'data.csv → orders', status: 'done' });
    expect(job!.summary).toBe('Imported 1,200 row(s) into orders');
    expect(api.importTable).toHaveBeenCalledWith('c1', orders, 'csv', '/home/me/data.csv', false, job!.id);
    expect(api.listTables).toHaveBeenCalledTimes(1);
    wrapper.unmount();
  });

  it('asks for the production connection’s name before it runs a SQL file, then reloads the tables', async () => {
    pickOpenPath.mockResolvedValue('/tmp/fix.sql');
    api.importTable.mockResolvedValue({ statements: 2, transactional: true });
    const wrapper = await importFrom('sql', true);
    await vi.waitFor(() =>
      expect(document.querySelector('#danger-title')?.textContent).toBe('Run SQL file on PRODUCTION'),
    );
    expect(api.importTable).not.toHaveBeenCalled();
    const field = document.querySelector<HTMLInputElement>('#danger-field')!;
    field.value = 'Live';
    field.dispatchEvent(new Event('input'));
    await nextTick();
    document.querySelector<HTMLButtonElement>('.modal-foot .btn-danger')!.click();
    await vi.waitFor(() => expect(toasts()).toEqual([['success', '2 statement(s) executed in one transaction']]));
    expect(api.importTable).toHaveBeenCalledWith('c1', orders, 'sql', '/tmp/fix.sql', true, null);
    expect(useJobsStore().jobs).toEqual([]);
    await vi.waitFor(() => expect(api.listTables).toHaveBeenCalledTimes(2));
    wrapper.unmount();
  });

  it.each([
    ['no file is chosen', null, false],
    ['the production question is declined', '/tmp/data.json', true],
  ])('imports nothing when %s', async (_case, path, isProduction) => {
    pickOpenPath.mockResolvedValue(path);
    const wrapper = await importFrom('json', isProduction);
    if (isProduction) {
      await vi.waitFor(() =>
        expect(document.querySelector('#danger-title')?.textContent).toBe('Import into orders on PRODUCTION'),
      );
      document.querySelector<HTMLButtonElement>('.modal-foot .btn:not(.btn-danger)')!.click();
      await vi.waitFor(() => expect(document.querySelector('#danger-title')).toBeNull());
    }
    await nextTick();
    expect(api.importTable).not.toHaveBeenCalled();
    expect(toasts()).toEqual([]);
    wrapper.unmount();
  });

  it('shows a refused import as an error and marks its job failed', async () => {
    pickOpenPath.mockResolvedValue('/tmp/data.json');
    api.importTable.mockRejectedValue('the connection is read-only');
    const wrapper = await importFrom('json', false);
    await vi.waitFor(() =>
      expect(wrapper.find('[data-testid="sidebar-error"]').text()).toContain('the connection is read-only'),
    );
    expect(toasts()).toEqual([]);
    expect(useJobsStore().jobs[0]?.status).toBe('error');
    wrapper.unmount();
  });
});

describe('SchemaSidebar import wizard entries', () => {
  it('opens the wizard for the menu’s table from the Import submenu and for a new table from the connection menu', async () => {
    const orders = { schema: 'public', name: 'orders', kind: 'table' };
    const wrapper = await sidebarWith([orders]);
    await wrapper.find('.table-row').trigger('contextmenu');
    await wrapper.find('.table-menu [data-action="import"]').trigger('mouseenter');
    await wrapper.find('.table-menu [data-import="wizard"]').trigger('click');
    expect(wrapper.find('.table-menu').exists()).toBe(false);
    await wrapper.find('[data-action="connection-menu"]').trigger('click');
    await wrapper.find('[data-action="import-new-table"]').trigger('click');
    expect(wrapper.emitted('import')).toEqual([[orders], [null]]);
    wrapper.unmount();
  });
});

describe('SchemaSidebar table menu entries', () => {
  it.each([
    [
      'table',
      [
        'Open',
        'Copy name',
        'Ask about this table',
        'Pin to top',
        'Script as',
        'Export',
        'Import',
        'Copy to connection…',
        'Compare data with…',
        'Who can access this table…',
        'Impact of changing it…',
        'Truncate…',
        'Drop table…',
      ],
    ],
    [
      'view',
      [
        'Open',
        'Copy name',
        'View definition…',
        'Ask about this table',
        'Pin to top',
        'Script as',
        'Export',
        'Import',
        'Copy to connection…',
        'Compare data with…',
        'Who can access this table…',
        'Impact of changing it…',
      ],
    ],
  ])('a %s’s menu lists its entries in order', async (kind, expected) => {
    useConnectionsStore().connections = [{ id: 'c1', name: 'Shop', engine: 'postgres' } as never];
    const wrapper = await sidebarWith([{ schema: 'public', name: 'orders', kind }]);
    await wrapper.find('.table-row').trigger('contextmenu');
    const entries = wrapper.findAll('.table-menu > .menu-item, .table-menu > .menu-sub > .menu-item');
    expect(entries.map((entry) => entry.text())).toEqual(expected);
    wrapper.unmount();
  });
});

describe('SchemaSidebar truncate and drop', () => {
  const orders = { schema: 'public', name: 'orders', kind: 'table' };
  const title = (selector: string) => document.querySelector(selector)?.textContent ?? null;
  const click = async (selector: string) => {
    document.querySelector<HTMLButtonElement>(selector)!.click();
    await nextTick();
  };

  async function startFlow(action: string, isProduction: boolean) {
    useConnectionsStore().connections = [{ id: 'c1', name: 'Live', engine: 'postgres', isProduction } as never];
    api.previewDdl.mockResolvedValue('DROP TABLE "public"."orders";');
    api.applyDdl.mockResolvedValue(undefined);
    const wrapper = await sidebarWith([orders]);
    useWorkspaceStore().selectTable(orders as never);
    await wrapper.find('.table-row').trigger('contextmenu');
    await wrapper.find(`.table-menu [data-action="${action}"]`).trigger('click');
    await vi.waitFor(() => expect(title('#sql-preview-title')).toBe('SQL to be executed'));
    return wrapper;
  }

  it.each([
    ['drop-table', 'dropTable', true, true, ['DROP orders', 'DDL on PRODUCTION']],
    ['truncate-table', 'truncateTable', true, true, ['TRUNCATE orders', 'DDL on PRODUCTION']],
    ['drop-table', 'dropTable', false, false, []],
    ['drop-table', 'dropTable', true, false, ['DROP orders']],
  ])(
    '%s (%s), drop warning %s, production %s: asks %j before it runs',
    async (action, op, warn, isProduction, questions) => {
      useSettingsStore().rails.warnDropTruncate = warn as boolean;
      useSettingsStore().rails.warnProductionWrites = true;
      const wrapper = await startFlow(action as string, isProduction as boolean);
      await click('.modal-foot .btn-primary');
      for (const question of questions as string[]) {
        expect(api.applyDdl).not.toHaveBeenCalled();
        if (question.startsWith('DDL')) {
          await vi.waitFor(() => expect(title('#confirm-title')).toBe(question));
          await click('.modal-foot .btn-danger');
        } else {
          await vi.waitFor(() => expect(title('#danger-title')).toBe(question));
          const field = document.querySelector<HTMLInputElement>('#danger-field')!;
          field.value = 'orders';
          field.dispatchEvent(new Event('input'));
          await nextTick();
          await click('.modal-foot .btn-danger');
        }
      }
      await vi.waitFor(() => expect(api.applyDdl).toHaveBeenCalledWith('c1', { op, table: orders }, true));
      await vi.waitFor(() => expect(api.listTables).toHaveBeenCalledTimes(2));
      await vi.waitFor(() => expect(useWorkspaceStore().openTables.length).toBe(op === 'dropTable' ? 0 : 1));
      wrapper.unmount();
    },
  );

  it('runs nothing when the typed-name question is cancelled, and shows a refused statement in the error strip', async () => {
    useSettingsStore().rails.warnDropTruncate = true;
    const wrapper = await startFlow('drop-table', false);
    await click('.modal-foot .btn-primary');
    await vi.waitFor(() => expect(title('#danger-title')).toBe('DROP orders'));
    await click('.modal-foot .btn:not(.btn-danger)');
    await vi.waitFor(() => expect(title('#sql-preview-title')).toBeNull());
    expect(api.applyDdl).not.toHaveBeenCalled();

    useSettingsStore().rails.warnDropTruncate = false;
    api.applyDdl.mockRejectedValue('permission denied for table orders');
    await wrapper.find('.table-row').trigger('contextmenu');
    await wrapper.find('.table-menu [data-action="drop-table"]').trigger('click');
    await vi.waitFor(() => expect(title('#sql-preview-title')).toBe('SQL to be executed'));
    await click('.modal-foot .btn-primary');
    await vi.waitFor(() =>
      expect(wrapper.find('[data-testid="sidebar-error"]').text()).toContain('permission denied for table orders'),
    );
    expect(title('#sql-preview-title')).toBeNull();
    wrapper.unmount();
  });
});

describe('SchemaSidebar table export', () => {
  const orders = { schema: 'public', name: 'orders', kind: 'table' };

  const blobNote = 'column v: declared without a type, its blobs are written as base64 text';
  it.each([
    ['a plain CSV file', 'export-csv', '/tmp/orders.csv', null, ['orders.csv', 'CSV'], []],
    ['an Excel workbook', 'export-xlsx', '/tmp/orders.xlsx', null, ['orders.xlsx', 'Excel workbook'], []],
    [
      'a CSV file that names what it wrote as text',
      'export-csv',
      '/tmp/orders.csv',
      null,
      ['orders.csv', 'CSV'],
      [blobNote],
    ],
  ])('exports every row of the table as %s', async (_case, item, path, extras, [suggested, filter], warnings) => {
    pickSavePath.mockResolvedValue(path);
    api.exportTable.mockResolvedValue({ rows: 1200, warnings });
    const wrapper = await sidebarWith([orders]);
    await wrapper.find('.table-row').trigger('contextmenu');
    await wrapper.find('.table-menu [data-action="export"]').trigger('mouseenter');
    await wrapper.find(`.table-menu [data-testid="sidebar-${item}"]`).trigger('click');
    await vi.waitFor(() =>
      expect(useToastStore().toasts.map((toast) => toast.message)).toEqual([
        `Exported 1,200 rows to ${path}`,
        ...warnings.map((warning) => `Note: ${warning}`),
      ]),
    );
    expect(pickSavePath.mock.calls[0]![0]).toMatchObject({ defaultPath: suggested, filters: [{ name: filter }] });
    const format = item.replace('export-', '');
    expect(api.exportTable).toHaveBeenCalledWith('c1', orders, format, path, null, [], null, extras, extras);
    wrapper.unmount();
  });
});

describe('SchemaSidebar connection menu', () => {
  async function openMenu(engine = 'postgres') {
    useConnectionsStore().connections = [{ id: 'c1', name: 'Shop', engine } as never];
    const wrapper = await sidebarWith([{ schema: 'public', name: 'orders', kind: 'table' }]);
    await wrapper.find('[data-action="connection-menu"]').trigger('click');
    return wrapper;
  }

  it('opens the schema dump in a new query tab, or saves it as a file', async () => {
    api.dumpSchema.mockResolvedValue('CREATE TABLE orders (id int);');
    pickSavePath.mockResolvedValue('/tmp/Shop.sql');
    const wrapper = await openMenu();
    await wrapper.find('[data-action="dump-schema-tab"]').trigger('click');
    await vi.waitFor(() =>
      expect(wrapper.emitted('open-sql')).toEqual([['CREATE TABLE orders (id int);', 'Schema dump']]),
    );
    await wrapper.find('[data-action="connection-menu"]').trigger('click');
    await wrapper.find('[data-action="dump-schema-file"]').trigger('click');
    await vi.waitFor(() =>
      expect(api.writeTextFile).toHaveBeenCalledWith('/tmp/Shop.sql', 'CREATE TABLE orders (id int);'),
    );
    expect(pickSavePath.mock.calls[0]![0]).toEqual({
      defaultPath: 'Shop.sql',
      filters: [{ name: 'SQL', extensions: ['sql'] }],
    });
    expect(useToastStore().toasts.map((toast) => toast.message)).toEqual(['Schema saved to /tmp/Shop.sql']);
    wrapper.unmount();
  });

  it.each([
    ['backup', (tools: DataTools) => tools.backup, { id: 'c1', mode: 'backup' }],
    ['restore', (tools: DataTools) => tools.backup, { id: 'c1', mode: 'restore' }],
    ['sidebar-roles', (tools: DataTools) => tools.roles, { id: 'c1', table: null }],
    ['sidebar-compare-data', (tools: DataTools) => tools.compare, { sourceId: 'c1', table: null }],
  ])('%s opens its dialog and closes the menu', async (action, request, expected) => {
    const wrapper = await openMenu();
    await wrapper.find(`[data-action="${action}"]`).trigger('click');
    expect(request(useDataToolsStore())).toEqual(expected);
    expect(wrapper.find('[data-testid="connection-menu"]').exists()).toBe(false);
    wrapper.unmount();
  });

  it('offers roles only where the engine has grants, and reports a failed dump in the error strip', async () => {
    api.dumpSchema.mockRejectedValue('connection lost');
    const wrapper = await openMenu('sqlite');
    expect(wrapper.find('[data-action="sidebar-roles"]').exists()).toBe(false);
    await wrapper.find('[data-action="dump-schema-tab"]').trigger('click');
    await vi.waitFor(() => expect(wrapper.find('[data-testid="sidebar-error"]').text()).toContain('connection lost'));
    await wrapper.find('[data-testid="sidebar-error"] button').trigger('click');
    expect(wrapper.find('[data-testid="sidebar-error"]').exists()).toBe(false);
    wrapper.unmount();
  });
});

import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const api = vi.hoisted(() => ({
  listTables: vi.fn(),
  listObjects: vi.fn(),
  listFunctions: vi.fn(),
  tableDetails: vi.fn(),
  closeSession: vi.fn(),
  disconnect: vi.fn(),
  reconnect: vi.fn(),
}));
vi.mock('../bridge/commands', () => ({ api }));

const { useWorkspaceStore } = await import('./workspace');
const { useEditorLayoutStore } = await import('./editorLayout');
const { useQueriesStore } = await import('./queries');

const tables = [
  { schema: 'public', name: 'orders', kind: 'table' },
  { schema: 'sales', name: 'orders', kind: 'table' },
  { schema: 'public', name: 'users', kind: 'table' },
];

beforeEach(() => {
  setActivePinia(createPinia());
  for (const mock of Object.values(api)) mock.mockReset();
  api.listTables.mockResolvedValue(tables);
  api.listObjects.mockResolvedValue([]);
  api.tableDetails.mockResolvedValue([]);
  api.closeSession.mockResolvedValue(undefined);
  api.disconnect.mockResolvedValue(undefined);
});

describe('workspace', () => {
  it('falls back to plain function names when the objects cannot be listed', async () => {
    api.listObjects.mockRejectedValue({ kind: 'queryError', message: 'no' });
    api.listFunctions.mockResolvedValue(['refresh_stats']);
    const workspace = useWorkspaceStore();
    await workspace.addConnection('c1', 'sql');
    await vi.waitFor(() => expect(workspace.functions).toEqual(['refresh_stats']));
    expect(workspace.objects).toEqual([]);
    expect(workspace.tables).toHaveLength(3);
  });

  it('names routines with their schema unless it is public or dbo, and their signature', async () => {
    api.listObjects.mockResolvedValue([
      { kind: 'function', schema: 'public', name: 'f', signature: 'integer' },
      { kind: 'procedure', schema: 'audit', name: 'p', signature: null },
      { kind: 'trigger', schema: 'public', name: 't', signature: 'orders' },
    ]);
    const workspace = useWorkspaceStore();
    await workspace.addConnection('c1', 'sql');
    await vi.waitFor(() => expect(workspace.functions).toEqual(['f(integer)', 'audit.p']));
  });

  it('fails to open when the tables cannot be listed', async () => {
    api.listTables.mockRejectedValue({ kind: 'queryError', message: 'denied' });
    await expect(useWorkspaceStore().addConnection('c1', 'sql')).rejects.toMatchObject({ message: 'denied' });
  });

  it('navigates to the first table of a name, whatever its schema', async () => {
    const workspace = useWorkspaceStore();
    await workspace.addConnection('c1', 'sql');
    workspace.navigateToRow('orders', 'id', 7);
    expect(workspace.selectedTable).toEqual(tables[0]);
    expect(workspace.pendingFilter).toEqual({ column: 'id', value: 7, table: 'public.orders' });
  });

  it('selects the new first table when the selected first of three closes', async () => {
    const workspace = useWorkspaceStore();
    await workspace.addConnection('c1', 'sql');
    for (const table of [...tables].reverse()) workspace.selectTable(table);
    workspace.selectTable(tables[2]!);
    workspace.closeTable(tables[2]!);
    expect(workspace.selectedTable).toEqual(tables[1]);
  });

  it('opens an operations tab once and brings it to the front', async () => {
    const workspace = useWorkspaceStore();
    await workspace.addConnection('c1', 'sql');
    workspace.openOps('activity');
    workspace.openOps('activity');
    expect(workspace.active?.opsTabs).toEqual(['activity']);
    expect(workspace.active?.mainTab).toBe('o:activity');
  });

  it('opens the table maps tab like the other operations tabs', async () => {
    const workspace = useWorkspaceStore();
    await workspace.addConnection('c1', 'sql');
    workspace.openOps('maps');
    expect(workspace.active?.opsTabs).toEqual(['maps']);
    expect(workspace.active?.mainTab).toBe('o:maps');
  });
});

describe('editor layout following the workspace', () => {
  async function opened() {
    const workspace = useWorkspaceStore();
    const layout = useEditorLayoutStore();
    const queries = useQueriesStore();
    await workspace.addConnection('c1', 'sql');
    layout.layoutOf('c1');
    return { workspace, layout, queries };
  }
  const strip = (layout: ReturnType<typeof useEditorLayoutStore>) => {
    const current = layout.layoutOf('c1');
    return current.groups[current.focused]!;
  };

  it('opens a selected table as a tab and a new query tab right after the current one', async () => {
    const { workspace, layout, queries } = await opened();
    workspace.selectTable(tables[0]!);
    workspace.mainTab = 'data';
    workspace.selectTable(tables[2]!);
    await nextTick();
    expect(strip(layout).tabs).toEqual(['t:public.orders', 't:public.users']);
    workspace.selectTable(tables[0]!);
    const tab = queries.addTab('c1');
    workspace.mainTab = tab.id;
    await nextTick();
    expect(strip(layout).tabs).toEqual(['t:public.orders', `q:${tab.id}`, 't:public.users']);
    expect(strip(layout).active).toBe(`q:${tab.id}`);
  });

  it('writes the focused tab back into the workspace, and remembers a table sub-view', async () => {
    const { workspace, layout, queries } = await opened();
    workspace.selectTable(tables[2]!);
    workspace.mainTab = 'structure';
    const tab = queries.addTab('c1');
    workspace.mainTab = tab.id;
    await nextTick();
    layout.select('c1', strip(layout).id, 't:public.users');
    expect(workspace.mainTab).toBe('structure');
    layout.close('c1', 't:public.users');
    workspace.closeTable(tables[2]!);
    expect(workspace.mainTab).toBe(tab.id);
    queries.closeTab(tab.id);
    await nextTick();
    expect(strip(layout).tabs).toEqual([]);
    expect(workspace.mainTab).toBe('data');
    expect(api.closeSession).toHaveBeenCalledWith('c1', tab.id);
  });

  it('drops the layout of a closed connection', async () => {
    const { workspace, layout } = await opened();
    await workspace.closeConnection('c1');
    await nextTick();
    expect(layout.layouts).toEqual({});
    expect(api.disconnect).toHaveBeenCalledWith('c1');
  });
});

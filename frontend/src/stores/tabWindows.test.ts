import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const bridge = vi.hoisted(() => ({
  api: {
    listTables: vi.fn(),
    listObjects: vi.fn(),
    listFunctions: vi.fn(),
    tableDetails: vi.fn(),
    closeSession: vi.fn(),
    disconnect: vi.fn(),
    listConnections: vi.fn(),
  },
  emitToWindow: vi.fn(),
  openTabWindow: vi.fn(),
}));
vi.mock('../bridge/commands', () => ({
  ...bridge,
  listenHere: vi.fn(),
  errorText: (error: unknown) => (error as { message?: string }).message ?? String(error),
}));

const { useTabWindowsStore } = await import('./tabWindows');
const { useWorkspaceStore } = await import('./workspace');
const { useQueriesStore } = await import('./queries');
const { useEditorLayoutStore } = await import('./editorLayout');
const { useToastStore } = await import('./toast');

const users = { schema: 'public', name: 'users', kind: 'table' };

beforeEach(async () => {
  localStorage.clear();
  setActivePinia(createPinia());
  for (const mock of [...Object.values(bridge.api), bridge.emitToWindow, bridge.openTabWindow]) mock.mockReset();
  bridge.api.listTables.mockResolvedValue([users]);
  bridge.api.listObjects.mockResolvedValue([]);
  bridge.api.tableDetails.mockResolvedValue([]);
  bridge.api.closeSession.mockResolvedValue(undefined);
  bridge.api.disconnect.mockResolvedValue(undefined);
  bridge.emitToWindow.mockResolvedValue(undefined);
  bridge.openTabWindow.mockResolvedValue('tab__main__1');
  await useWorkspaceStore().addConnection('c1', 'sql');
  useEditorLayoutStore().layoutOf('c1');
});

function openQueryTab(sql: string) {
  const tab = useQueriesStore().addTab('c1', sql);
  useWorkspaceStore().mainTab = tab.id;
  return tab;
}

describe('tab windows', () => {
  it('moves a query tab out once its window is ready, keeping its server session, and docks it back', async () => {
    const tabWindows = useTabWindowsStore();
    const queries = useQueriesStore();
    const tab = openQueryTab('select 1');
    tab.txOpen = true;
    await tabWindows.popOut('c1', `q:${tab.id}`);
    expect(bridge.openTabWindow).toHaveBeenCalledWith('Query 1', null);
    expect(queries.tabs).toHaveLength(1);

    await tabWindows.onReady('tab__main__1');
    expect(bridge.emitToWindow).toHaveBeenCalledWith('tab__main__1', 'tabwin:init', {
      payload: expect.objectContaining({ kind: 'query', connId: 'c1' }),
      connName: '',
    });
    expect(queries.tabs).toEqual([]);
    expect(bridge.api.closeSession).not.toHaveBeenCalled();
    expect(tabWindows.queryTabs.map((kept) => kept.sql)).toEqual(['select 1']);

    tabWindows.onSync('tab__main__1', { kind: 'query', connId: 'c1', tab: { ...tab, sql: 'select 2', runs: [{}] } });
    expect(tabWindows.queryTabs[0]).toMatchObject({ sql: 'select 2', runs: [] });

    tabWindows.onDock('tab__main__1', {
      kind: 'query',
      connId: 'c1',
      tab: { ...tab, sql: 'select 3', runs: [{ n: 1 }] },
    });
    await nextTick();
    expect(queries.tabs.map((adopted) => [adopted.id, adopted.sql, adopted.runs.length, adopted.txOpen])).toEqual([
      [tab.id, 'select 3', 1, true],
    ]);
    expect(useWorkspaceStore().mainTab).toBe(tab.id);
    expect(tabWindows.detached).toEqual({});
  });

  it('docks a tab back at the place in the strip it left', async () => {
    const tabWindows = useTabWindowsStore();
    const layout = useEditorLayoutStore();
    const [first, middle, last] = ['select 1', 'select 2', 'select 3'].map(openQueryTab);
    await nextTick();
    const strip = () => Object.values(layout.layoutOf('c1').groups)[0]?.tabs;
    expect(strip()).toEqual([`q:${first!.id}`, `q:${middle!.id}`, `q:${last!.id}`]);
    await tabWindows.popOut('c1', `q:${middle!.id}`);
    await tabWindows.onReady('tab__main__1');
    await nextTick();
    expect(strip()).toEqual([`q:${first!.id}`, `q:${last!.id}`]);

    tabWindows.onDock('tab__main__1', { kind: 'query', connId: 'c1', tab: middle });
    await nextTick();
    await nextTick();
    expect(strip()).toEqual([`q:${first!.id}`, `q:${middle!.id}`, `q:${last!.id}`]);
    expect(useWorkspaceStore().mainTab).toBe(middle!.id);
  });

  it('moves a table tab with its sub-view', async () => {
    const tabWindows = useTabWindowsStore();
    const workspace = useWorkspaceStore();
    workspace.selectTable(users);
    workspace.mainTab = 'structure';
    await nextTick();
    await tabWindows.popOut('c1', 't:public.users', { x: 500, y: 300 });
    expect(bridge.openTabWindow).toHaveBeenCalledWith('users', { width: 960, height: 680, x: 420, y: 280 });
    await tabWindows.onReady('tab__main__1');
    expect(workspace.openTables).toEqual([]);
    expect(Object.values(tabWindows.detached)[0]?.payload).toEqual({
      kind: 'table',
      connId: 'c1',
      table: users,
      sub: 'structure',
    });
  });

  it.each([
    ['an operations tab', 'o:activity', 'Activity, Top queries and Server tabs stay in this window'],
    ['a query tab while it runs', 'running', 'Wait for the query to finish (or cancel it), then move the tab.'],
  ])('refuses to move %s', async (_what, key, message) => {
    const tabWindows = useTabWindowsStore();
    let tabKey = key;
    if (key === 'running') {
      const tab = openQueryTab('select pg_sleep(10)');
      tab.runs = [{ running: true }];
      tabKey = `q:${tab.id}`;
    }
    await tabWindows.popOut('c1', tabKey);
    expect(bridge.openTabWindow).not.toHaveBeenCalled();
    expect(useToastStore().toasts[0]?.message).toContain(message);
  });

  it('does not adopt a tab whose connection closed here, and closes the windows of a closing connection', async () => {
    const tabWindows = useTabWindowsStore();
    const tab = openQueryTab('select 1');
    await tabWindows.popOut('c1', `q:${tab.id}`);
    await tabWindows.onReady('tab__main__1');
    tabWindows.closeFor('c1');
    expect(bridge.emitToWindow).toHaveBeenLastCalledWith('tab__main__1', 'tabwin:close', {});
    expect(tabWindows.detached).toEqual({});

    await useWorkspaceStore().closeConnection('c1');
    tabWindows.onDock('tab__main__1', { kind: 'query', connId: 'c1', tab });
    expect(useQueriesStore().tabs).toEqual([]);
    expect(useToastStore().toasts.at(-1)?.message).toBe(
      "The tab couldn't dock: its connection is closed in this window.",
    );
  });

  it('keeps the tab when its new window cannot be reached', async () => {
    const tabWindows = useTabWindowsStore();
    const tab = openQueryTab('select 1');
    bridge.openTabWindow.mockRejectedValueOnce({ message: 'no display' });
    await tabWindows.popOut('c1', `q:${tab.id}`);
    expect(useToastStore().toasts.at(-1)?.message).toBe("The tab couldn't open in a new window: no display");
    await tabWindows.popOut('c1', `q:${tab.id}`);
    bridge.emitToWindow.mockRejectedValueOnce({ message: 'gone' });
    await tabWindows.onReady('tab__main__1');
    expect(useToastStore().toasts.at(-1)?.message).toBe("The tab couldn't move: gone");
    expect(useQueriesStore().tabs).toHaveLength(1);
  });
});

describe("a tab window's Ask", () => {
  it.each<[string, Record<string, unknown>, number, string | null]>([
    [
      'attaches to the connection here',
      { connId: 'c1', attachments: [{ kind: 'table', schema: 'public', name: 'users' }], prompt: null },
      1,
      null,
    ],
    ['queues its prompt', { connId: 'c1', attachments: [], prompt: ' Why? ' }, 0, 'Why?'],
    ['of a connection unknown here does nothing', { connId: 'zz', attachments: [users], prompt: 'Why?' }, 0, null],
    ['without a connection does nothing', { attachments: [users] }, 0, null],
  ])('%s', async (_name, message, attached, queued) => {
    const { useAiStore } = await import('./ai');
    const { useConnectionsStore } = await import('./connections');
    useConnectionsStore().connections = [
      { id: 'c1', name: 'Dev', engine: 'postgres', color: 'gray', isProduction: false },
    ] as ReturnType<typeof useConnectionsStore>['connections'];
    useTabWindowsStore().onAsk(message);
    const ai = useAiStore();
    expect(ai.pendingFor('c1')).toHaveLength(attached);
    expect(ai.queued.c1 ?? null).toBe(queued);
    expect(ai.open).toBe(message.connId === 'c1');
  });
});

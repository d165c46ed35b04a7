import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const api = vi.hoisted(() => ({
  listTables: vi.fn(),
  listObjects: vi.fn(),
  listFunctions: vi.fn(),
  tableDetails: vi.fn(),
  closeSession: vi.fn(),
  disconnect: vi.fn(),
  libraryRead: vi.fn(),
}));
vi.mock('../bridge/commands', () => ({
  api,
  currentWindowLabel: () => 'main',
  emitToWindow: vi.fn(),
  listenHere: vi.fn(),
  openTabWindow: vi.fn(),
  errorText: (error: unknown) => String(error),
}));

const { useSessionStore } = await import('./session');
const { useWorkspaceStore } = await import('./workspace');
const { useQueriesStore } = await import('./queries');
const { useEditorLayoutStore } = await import('./editorLayout');
const { restoreSession } = await import('../components/workspace/restoreSession');

const tables = [{ schema: 'public', name: 'users', kind: 'table' }];

function freshPage(): void {
  setActivePinia(createPinia());
}

async function openConnection(id: string): Promise<void> {
  await useWorkspaceStore().addConnection(id, 'sql');
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  freshPage();
  api.listTables.mockResolvedValue(tables);
  api.listObjects.mockResolvedValue([]);
  api.tableDetails.mockResolvedValue([]);
  api.closeSession.mockResolvedValue(undefined);
});
afterEach(() => vi.useRealTimers());

describe('the session', () => {
  it('is written 400 ms after the last change, once for a burst', async () => {
    const session = useSessionStore();
    await openConnection('c1');
    const queries = useQueriesStore();
    const tab = queries.addTab('c1');
    useWorkspaceStore().mainTab = tab.id;
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    for (const text of ['s', 'se', 'sel']) {
      queries.byId(tab.id)!.sql = text;
      await nextTick();
      vi.advanceTimersByTime(300);
    }
    expect(localStorage.getItem(session.key)).toBeNull();
    vi.advanceTimersByTime(100);
    const writes = setItem.mock.calls.filter(([key]) => key === 'trelvane.session');
    expect(writes).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem('trelvane.session')!)).toMatchObject({
      activeId: 'c1',
      conns: [{ id: 'c1', mainTab: 'query', activeTabIndex: 0 }],
      tabs: [{ connectionId: 'c1', title: 'Query 1', sql: 'sel' }],
    });
    setItem.mockRestore();
  });

  it('brings back the tabs, the current one and the layout after a restart', async () => {
    useSessionStore();
    await openConnection('c1');
    const queries = useQueriesStore();
    const workspace = useWorkspaceStore();
    const layout = useEditorLayoutStore();
    const ids = ['select 1', 'select 2', "alter user bob identified by 'pw'"].map((sql) => {
      const tab = queries.addTab('c1', sql);
      workspace.mainTab = tab.id;
      return tab.id;
    });
    await nextTick();
    layout.split('c1', `q:${ids[2]}`, layout.layoutOf('c1').focused, 'right');
    workspace.mainTab = ids[1]!;
    await nextTick();
    vi.advanceTimersByTime(400);
    expect(localStorage.getItem('trelvane.session')).toContain("identified by '***'");

    freshPage();
    useSessionStore();
    await restoreSession(openConnection);
    const restored = useQueriesStore().tabs;
    expect(restored.map((tab) => tab.sql)).toEqual(['select 1', 'select 2', "alter user bob identified by '***'"]);
    expect(useWorkspaceStore().mainTab).toBe(restored[1]!.id);
    const groups = useEditorLayoutStore().groupOrder('c1');
    expect(groups).toHaveLength(2);
  });

  it.each([
    ['unparsable text', '{"conns": ['],
    ['a foreign value', '"hello"'],
    ['connections of the wrong shape', '{"conns":[{"id":3},"x"],"tabs":"no"}'],
    [
      'a broken layout',
      '{"conns":[{"id":"c1","mainTab":"query","activeTabIndex":0,"layout":{"root":7}}],"tabs":[{"connectionId":"c1","title":"Q","sql":"x"}]}',
    ],
  ])('ignores %s without failing', async (_what, stored) => {
    localStorage.setItem('trelvane.session', stored);
    useSessionStore();
    await expect(restoreSession(openConnection)).resolves.toBeUndefined();
  });

  it('keeps the tabs of a connection that failed to reopen until it opens', async () => {
    localStorage.setItem(
      'trelvane.session',
      JSON.stringify({
        conns: [
          { id: 'down', mainTab: 'query', activeTabIndex: 0 },
          { id: 'c1', mainTab: 'data', activeTabIndex: -1 },
        ],
        activeId: 'c1',
        tabs: [{ connectionId: 'down', title: 'Kept', sql: 'select 9' }],
      }),
    );
    localStorage.setItem('trelvane.session.win-3', '{}');
    const session = useSessionStore();
    await restoreSession(async (id) => {
      if (id === 'down') throw new Error('refused');
      await openConnection(id);
    });
    expect(localStorage.getItem('trelvane.session.win-3')).toBeNull();
    useWorkspaceStore().mainTab = 'structure';
    await nextTick();
    vi.advanceTimersByTime(400);
    const saved = JSON.parse(localStorage.getItem('trelvane.session')!);
    expect(saved.conns.map((conn: { id: string }) => conn.id)).toEqual(['c1', 'down']);
    expect(saved.tabs).toEqual([{ connectionId: 'down', title: 'Kept', sql: 'select 9' }]);
    expect(session.claim('down')?.tabs).toEqual([{ connectionId: 'down', title: 'Kept', sql: 'select 9' }]);
    expect(session.claim('down')).toBeNull();
  });

  it('neither saves nor restores with restoreSession off', async () => {
    localStorage.setItem('trelvane.general', JSON.stringify({ restoreSession: false }));
    localStorage.setItem('trelvane.session', JSON.stringify({ conns: [{ id: 'c1' }], tabs: [] }));
    useSessionStore();
    const open = vi.fn(openConnection);
    await restoreSession(open);
    expect(open).not.toHaveBeenCalled();
  });
});

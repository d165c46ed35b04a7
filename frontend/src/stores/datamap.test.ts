import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  datamap: { graph: vi.fn(), notes: vi.fn(), saveNote: vi.fn(), deleteNote: vi.fn() },
  links: { follow: vi.fn() },
}));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, datamapApi: bridge.datamap, dataLinksApi: bridge.links };
});

import { useDatamapStore, type ObjectNote } from './datamap';
import { useMeshFollowStore } from './meshFollow';
import { useToastStore } from './toast';

function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

const note: ObjectNote = { id: '', node: 't:public.orders', text: 'x', createdAt: '', updatedAt: '' };

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
});

describe('datamap store', () => {
  it('keeps the old graph and the error text when a reload fails', async () => {
    const store = useDatamapStore();
    bridge.datamap.graph.mockResolvedValueOnce({ nodes: [{ id: 't:.a' }], edges: [], columns: {} });
    await store.loadGraph('c1');
    bridge.datamap.graph.mockRejectedValueOnce(new Error('map gone'));
    const answer = await store.loadGraph('c1', true);
    expect(bridge.datamap.graph).toHaveBeenLastCalledWith('c1', true);
    expect(answer?.nodes).toHaveLength(1);
    expect(store.of('c1')).toMatchObject({ graphError: 'map gone', loadingGraph: false });
  });

  it.each<[string, boolean, number, number]>([
    ['a saved note reloads the notes', true, 2, 0],
    ['a failed save toasts and keeps the list', false, 1, 1],
  ])('%s', async (_, succeeds, noteCalls, toasts) => {
    const store = useDatamapStore();
    bridge.datamap.notes.mockResolvedValue([note]);
    await store.loadNotes('c1');
    if (succeeds) bridge.datamap.saveNote.mockResolvedValueOnce(note);
    else bridge.datamap.saveNote.mockRejectedValueOnce(new Error('Note too long'));
    expect(await store.saveNote('c1', note)).toBe(succeeds);
    expect(bridge.datamap.notes).toHaveBeenCalledTimes(noteCalls);
    expect(useToastStore().toasts).toHaveLength(toasts);
    expect(store.notes.c1).toHaveLength(1);
  });

  it('a failed first notes load leaves an empty list, a later failure keeps the list', async () => {
    const store = useDatamapStore();
    bridge.datamap.notes.mockRejectedValueOnce(new Error('x'));
    await store.loadNotes('c1');
    expect(store.notes.c1).toEqual([]);
    bridge.datamap.notes.mockResolvedValueOnce([note]).mockRejectedValueOnce(new Error('x'));
    await store.loadNotes('c1');
    await store.loadNotes('c1');
    expect(store.notes.c1).toEqual([note]);
  });
});

describe('meshFollow store', () => {
  const start = (id: number) => ({ table: 't:public.orders', key: [['id', id]] });

  it('a newer follow drops the answer of the older one still running', async () => {
    const store = useMeshFollowStore();
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    bridge.links.follow.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const running = store.follow('c1', start(1), 'orders #1');
    const newer = store.follow('c1', start(2), 'orders #2', { includeObserved: true });
    second.resolve({ tables: ['second'] });
    await newer;
    first.resolve({ tables: ['first'] });
    await running;
    expect(store.byConn.c1).toMatchObject({
      label: 'orders #2',
      options: { depth: 2, includeObserved: true },
      result: { tables: ['second'] },
      loading: false,
    });
    expect(store.modalFor).toBe('c1');
  });

  it('a stale failure is dropped too', async () => {
    const store = useMeshFollowStore();
    const first = deferred<unknown>();
    bridge.links.follow.mockReturnValueOnce(first.promise).mockResolvedValueOnce({ tables: [] });
    const running = store.follow('c1', start(1), 'a');
    await store.follow('c1', start(2), 'b');
    first.reject(new Error('old failure'));
    await running;
    expect(store.byConn.c1?.error).toBeNull();
  });

  it('changing the hops keeps the entry and takes each answer as it arrives', async () => {
    const store = useMeshFollowStore();
    const slow = deferred<unknown>();
    bridge.links.follow.mockResolvedValueOnce({ tables: ['depth2'] }).mockReturnValueOnce(slow.promise);
    await store.follow('c1', start(1), 'a');
    const entry = store.byConn.c1;
    const rerun = store.setOptions('c1', { depth: 4 });
    expect(store.byConn.c1).toBe(entry);
    expect(bridge.links.follow).toHaveBeenLastCalledWith('c1', start(1), { depth: 4 });
    slow.resolve({ tables: ['depth4'] });
    await rerun;
    expect(store.byConn.c1?.result).toEqual({ tables: ['depth4'] });
  });

  it('an older run of the same follow landing after a newer one is dropped', async () => {
    const store = useMeshFollowStore();
    const slow = deferred<unknown>();
    bridge.links.follow.mockReturnValueOnce(slow.promise).mockResolvedValueOnce({ tables: ['depth1'] });
    const running = store.follow('c1', start(1), 'a', { depth: 3 });
    await store.setOptions('c1', { depth: 1 });
    expect(store.byConn.c1?.loading).toBe(false);
    slow.resolve({ tables: ['depth3'] });
    await running;
    expect(store.byConn.c1).toMatchObject({ options: { depth: 1 }, result: { tables: ['depth1'] }, loading: false });
  });

  it('clearing closes the modal only for its own connection', () => {
    const store = useMeshFollowStore();
    bridge.links.follow.mockResolvedValue({});
    void store.follow('c1', start(1), 'a');
    store.clear('c2');
    expect(store.modalFor).toBe('c1');
    store.clear('c1');
    expect(store.modalFor).toBeNull();
    expect(store.byConn.c1).toBeNull();
  });
});

import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionConfig } from '../bridge/commands';

const bridge = vi.hoisted(() => ({ listConnections: vi.fn(), saveConnection: vi.fn() }));

vi.mock('../bridge/commands', () => ({ api: bridge }));

import { useConnectionsStore } from './connections';

const kSaved = [{ id: 'a', name: 'A' }] as ConnectionConfig[];
const kAfterSave = [...kSaved, { id: 'b', name: 'B' }] as ConnectionConfig[];

// The host's answer to each listing, released by the test.
function heldListings(): Array<(list: ConnectionConfig[]) => void> {
  const release: Array<(list: ConnectionConfig[]) => void> = [];
  bridge.listConnections.mockImplementation(() => new Promise((resolve) => release.push(resolve)));
  return release;
}

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
  bridge.saveConnection.mockResolvedValue(undefined);
});

describe('connections store listing', () => {
  it('the launcher takes the list the page start asked for, even once answered', async () => {
    bridge.listConnections.mockResolvedValue(kSaved);
    const store = useConnectionsStore();
    store.prefetch();
    await vi.waitFor(() => expect(store.connections).toEqual(kSaved));
    await store.load();
    expect(bridge.listConnections).toHaveBeenCalledTimes(1);
    await store.load();
    expect(bridge.listConnections).toHaveBeenCalledTimes(2);
  });

  it('loads at the same moment share one listing', async () => {
    const release = heldListings();
    const store = useConnectionsStore();
    const both = Promise.all([store.load(), store.load()]);
    release[0]?.(kSaved);
    await both;
    expect(bridge.listConnections).toHaveBeenCalledTimes(1);
    expect(store.connections).toEqual(kSaved);
  });

  it('a save lists anew instead of taking a listing asked for before it', async () => {
    const release = heldListings();
    const store = useConnectionsStore();
    const before = store.load();
    const saving = store.save({ id: 'b', name: 'B' } as ConnectionConfig);
    await vi.waitFor(() => expect(release).toHaveLength(2));
    release[0]?.(kSaved);
    release[1]?.(kAfterSave);
    await Promise.all([before, saving]);
    expect(store.connections).toEqual(kAfterSave);
  });

  it('a failed early listing reaches its taker, and the next load asks again', async () => {
    bridge.listConnections.mockRejectedValueOnce(new Error('disk gone')).mockResolvedValue(kSaved);
    const store = useConnectionsStore();
    store.prefetch();
    await expect(store.load()).rejects.toThrow('disk gone');
    await store.load();
    expect(store.connections).toEqual(kSaved);
  });
});

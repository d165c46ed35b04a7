import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (event: { payload: unknown }) => void;
const bridge = vi.hoisted(() => ({
  handlers: new Map<string, Handler>(),
  emitTo: vi.fn(async () => undefined),
}));

vi.mock('../bridge/commands', () => ({
  currentWindowLabel: () => 'main',
  emitTo: bridge.emitTo,
  listen: vi.fn(async (event: string, handler: Handler) => {
    bridge.handlers.set(event, handler);
    return () => {};
  }),
}));

import { kMapChangedEvent, useTableMapsStore } from './tableMaps';

beforeEach(() => {
  setActivePinia(createPinia());
  bridge.handlers.clear();
  bridge.emitTo.mockClear();
});

describe('tableMaps store', () => {
  it('hands a section to the view of its connection once', () => {
    const store = useTableMapsStore();
    store.showSection('c1', 'personal');
    store.showSection('c2', 'domains');
    expect(store.takeSection('c1')).toBe('personal');
    expect(store.takeSection('c1')).toBeNull();
    expect(store.sectionFor).toEqual({ c2: 'domains' });
  });

  it('counts a change made here at once and tells the other windows', () => {
    const store = useTableMapsStore();
    expect(store.changesOf('m1')).toBe(0);
    store.changed('m1');
    expect([store.changesOf('m1'), store.changesOf('m2')]).toEqual([1, 0]);
    expect(bridge.emitTo).toHaveBeenCalledWith({ kind: 'Any' }, kMapChangedEvent, { mapId: 'm1', from: 'main' });
  });

  it.each([
    ['another window', { mapId: 'm1', from: 'smap__main__ab' }, 1],
    ['this window, counted already', { mapId: 'm1', from: 'main' }, 0],
    ['no map id', { from: 'win-2' }, 0],
    ['no payload', null, 0],
  ])('counts a change told by %s as it should', async (_, payload, expected) => {
    const store = useTableMapsStore();
    store.changesOf('m1');
    await vi.waitFor(() => expect(bridge.handlers.has(kMapChangedEvent)).toBe(true));
    bridge.handlers.get(kMapChangedEvent)!({ payload });
    expect(store.changesOf('m1')).toBe(expected);
  });
});

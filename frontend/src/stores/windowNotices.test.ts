import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { WindowNoticeList } from '../bridge/types';

const bridge = vi.hoisted(() => ({ windowNotices: vi.fn(), dismissWindowNotice: vi.fn() }));
const heard = vi.hoisted(() => ({ handler: null as ((event: { payload: unknown }) => void) | null }));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return {
    errorText: actual.errorText,
    api: bridge,
    listen: vi.fn(async (_name: string, handler: (event: { payload: unknown }) => void) => {
      heard.handler = handler;
      return () => {};
    }),
  };
});

import { useWindowNoticesStore } from './windowNotices';

const folder = { id: 'data-folder', text: "Pelmar can't write to its data folder." };
const endpoint = { id: 'room-endpoint', text: 'The room endpoint could not start.' };
const list = (version: number, ...notices: (typeof folder)[]): WindowNoticeList => ({ version, notices });

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
  heard.handler = null;
});

describe('window notices', () => {
  // The start's answer can arrive after an event that carries a newer list, and the other way round.
  it.each<[string, WindowNoticeList, WindowNoticeList[], string[]]>([
    ['the answer alone', list(1, folder), [], ['data-folder']],
    ['a newer event after the answer', list(1, folder), [list(2, folder, endpoint)], ['data-folder', 'room-endpoint']],
    ['an older event after the answer', list(2, folder, endpoint), [list(1, folder)], ['data-folder', 'room-endpoint']],
    ['a dismissal heard from another window', list(2, folder, endpoint), [list(3, endpoint)], ['room-endpoint']],
    ['an answer that is no list', [] as unknown as WindowNoticeList, [], []],
  ])('%s', async (_, answer, events, shown) => {
    bridge.windowNotices.mockResolvedValue(answer);
    const store = useWindowNoticesStore();
    await store.start();
    for (const event of events) heard.handler?.({ payload: event });
    expect(store.notices.map((notice) => notice.id)).toEqual(shown);
  });

  it('listens before it asks, and asks once', async () => {
    bridge.windowNotices.mockImplementation(async () => {
      expect(heard.handler).not.toBeNull();
      return list(0);
    });
    const store = useWindowNoticesStore();
    await Promise.all([store.start(), store.start()]);
    expect(bridge.windowNotices).toHaveBeenCalledTimes(1);
  });

  it('dismisses through the back end and keeps a notice whose dismissal failed', async () => {
    bridge.windowNotices.mockResolvedValue(list(1, folder, endpoint));
    bridge.dismissWindowNotice.mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('gone'));
    const store = useWindowNoticesStore();
    await store.start();
    await store.dismiss('data-folder');
    await store.dismiss('room-endpoint');
    expect(bridge.dismissWindowNotice.mock.calls).toEqual([['data-folder'], ['room-endpoint']]);
    expect(store.notices.map((notice) => notice.id)).toEqual(['room-endpoint']);
  });
});

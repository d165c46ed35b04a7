import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ libraryList: vi.fn() }));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { ...actual, api: bridge, listen: vi.fn(async () => () => {}) };
});

import { openSavedQuery, tableOfNode } from './dataMapOpen';
import { useToastStore } from '../stores/toast';

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
});

describe('tables named by map nodes', () => {
  const listed = [{ schema: 'public', name: 'orders', kind: 'table', rowEstimate: 5 }];
  it.each<[string, string, unknown]>([
    ['t:public.orders', 'table', listed[0]],
    ['t:public.big%2Eorders', 'materialized_view', { schema: 'public', name: 'big.orders', kind: 'materializedView' }],
    ['t:.v', 'view', { schema: null, name: 'v', kind: 'view' }],
    ['c:public.orders.id', 'column', null],
    ['r:public.f()', 'routine', null],
  ])('%s (%s)', (node, kind, table) => {
    expect(tableOfNode(node, kind, listed)).toEqual(table);
  });
});

describe('opening a saved query from the impact', () => {
  it.each<[string, string, string | null, string | null]>([
    ['by its place in the library', 'reports/big.sql', '/lib/reports/big.sql', null],
    ['by its full path', '/lib/reports/big.sql', '/lib/reports/big.sql', null],
    ['gone from the library', 'old.sql', null, 'old.sql is no longer in the query library.'],
  ])('%s', async (_, path, opened, toast) => {
    bridge.libraryList.mockResolvedValue({ entries: [{ path: '/lib/reports/big.sql', rel: 'reports/big.sql' }] });
    const open = vi.fn<(path: string) => Promise<void>>(async () => {});
    await openSavedQuery(path, open);
    expect(open.mock.calls.map((call) => call[0])).toEqual(opened ? [opened] : []);
    expect(useToastStore().toasts.map((entry) => entry.message)).toEqual(toast ? [toast] : []);
  });
});

// Tables pinned to the top of the sidebar, per connection, kept in local storage.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { readStoredJson, writeStored } from '../lib/storage';

export const kPinnedTablesKey = 'trelvane.pinnedTables';

/** The stored map, keeping only lists of texts; anything else reads as empty. */
export function readPinned(value: unknown): Record<string, string[]> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  const map: Record<string, string[]> = {};
  for (const [connId, keys] of Object.entries(value as Record<string, unknown>)) {
    if (Array.isArray(keys)) map[connId] = keys.filter((key): key is string => typeof key === 'string');
  }
  return map;
}

export const usePinnedTablesStore = defineStore('pinnedTables', () => {
  const byConn = ref<Record<string, string[]>>(readPinned(readStoredJson(kPinnedTablesKey)));

  function list(connId: string): string[] {
    return byConn.value[connId] ?? [];
  }

  function isPinned(connId: string, key: string): boolean {
    return list(connId).includes(key);
  }

  function toggle(connId: string, key: string): void {
    const current = list(connId);
    byConn.value[connId] = current.includes(key) ? current.filter((pinned) => pinned !== key) : [...current, key];
    writeStored(kPinnedTablesKey, JSON.stringify(byConn.value));
  }

  return { byConn, list, isPinned, toggle };
});

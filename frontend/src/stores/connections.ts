// The page's copy of the saved connections and the calls that change them. Secrets
// pass through save and test as arguments only; the store never holds one.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api, type ConnectionConfig, type ConnectionKind } from '../bridge/commands';
import type { ConnectionFactsSource } from '../bridge/production';

export const useConnectionsStore = defineStore('connections', () => {
  const connections = ref<ConnectionConfig[]>([]);

  // The page's start asks before the launcher exists; the first load() after it takes that answer, and callers at
  // about the same moment share one listing. A change lists anew, never taking a listing from before it.
  let early: Promise<void> | null = null;
  let listing: Promise<void> | null = null;
  function prefetch(): void {
    early = load();
    early.catch(() => {}); // its taker reports a failure
  }

  function load(): Promise<void> {
    if (early !== null) {
      const answer = early;
      early = null;
      return answer;
    }
    listing ??= refresh().finally(() => {
      listing = null;
    });
    return listing;
  }

  async function refresh(): Promise<void> {
    connections.value = await api.listConnections();
  }

  async function save(config: ConnectionConfig, password?: string | null, sshSecret?: string | null): Promise<void> {
    await api.saveConnection(config, password || null, sshSecret || null);
    await refresh();
  }

  async function remove(id: string): Promise<void> {
    await api.deleteConnection(id);
    await refresh();
  }

  function test(config: ConnectionConfig, password?: string | null, sshSecret?: string | null): Promise<void> {
    return api.testConnection(config, password || null, sshSecret || null);
  }

  function connect(id: string, database?: string | null): Promise<ConnectionKind> {
    return api.connect(id, database ?? null);
  }

  function disconnect(id: string): Promise<void> {
    return api.disconnect(id);
  }

  async function duplicate(id: string): Promise<ConnectionConfig> {
    const created = await api.duplicateConnection(id);
    await refresh();
    return created;
  }

  async function importPreviewed(token: string, keep: number[]): Promise<ConnectionConfig[]> {
    const imported = await api.applyConnectionImport(token, keep);
    await refresh();
    return imported;
  }

  function byId(id: string): ConnectionConfig | null {
    return connections.value.find((connection) => connection.id === id) ?? null;
  }

  return { connections, prefetch, load, save, remove, test, connect, disconnect, duplicate, importPreviewed, byId };
});

/** The saved connections as the production guards of one named connection read them. */
export function connectionFactsById(store: { byId(id: string): ConnectionConfig | null }): ConnectionFactsSource {
  return {
    active: () => null,
    byId: (id) => {
      const config = store.byId(id);
      if (!config) return null;
      return { id, name: config.name, isProduction: config.isProduction === true, readOnly: config.readOnly === true };
    },
  };
}

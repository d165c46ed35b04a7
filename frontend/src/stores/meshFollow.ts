// One record followed through the map's links, per connection, and which connection's join-path finder is open.
// A newer follow replaces the entry object, which is how an older run still in flight loses.

import { defineStore } from 'pinia';
import { reactive, ref } from 'vue';
import { dataLinksApi, errorText } from '../bridge/commands';
import type { FollowOptions, FollowStart, LooseRecord } from '../bridge/types';

export interface FollowEntry {
  start: FollowStart;
  label: string;
  options: FollowOptions;
  result: LooseRecord | null;
  loading: boolean;
  error: string | null;
}

export const kDefaultDepth = 2;

export const useMeshFollowStore = defineStore('meshFollow', () => {
  const byConn = reactive<Record<string, FollowEntry | null>>({});
  const modalFor = ref<string | null>(null);
  const pathFinderFor = ref<string | null>(null);

  // Runs are numbered per connection: a re-run with other options keeps the entry, so only the number tells the
  // answer of the hops asked last from an older one landing after it.
  const lastRun: Record<string, number> = {};

  async function run(connId: string): Promise<void> {
    const entry = byConn[connId];
    if (!entry) return;
    const ask = (lastRun[connId] ?? 0) + 1;
    lastRun[connId] = ask;
    const current = () => byConn[connId] === entry && lastRun[connId] === ask;
    entry.loading = true;
    entry.error = null;
    try {
      const result = await dataLinksApi.follow(connId, entry.start, entry.options);
      if (current()) entry.result = result;
    } catch (error) {
      if (current()) entry.error = errorText(error);
    } finally {
      if (current()) entry.loading = false;
    }
  }

  function follow(connId: string, start: FollowStart, label: string, options: FollowOptions = {}): Promise<void> {
    byConn[connId] = {
      start,
      label,
      options: { depth: kDefaultDepth, ...options },
      result: null,
      loading: false,
      error: null,
    };
    modalFor.value = connId;
    return run(connId);
  }

  function setOptions(connId: string, changes: FollowOptions): Promise<void> {
    const entry = byConn[connId];
    if (!entry) return Promise.resolve();
    entry.options = { ...entry.options, ...changes };
    return run(connId);
  }

  function clear(connId: string): void {
    byConn[connId] = null;
    if (modalFor.value === connId) modalFor.value = null;
  }

  function openPathFinder(connId: string): void {
    pathFinderFor.value = connId;
  }

  return { byConn, modalFor, pathFinderFor, follow, run, setOptions, clear, openPathFinder };
});

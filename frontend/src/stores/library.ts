// The query library folder as the back end lists it, kept fresh by its "library:changed" events.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api, errorText } from '../bridge/commands';
import { listen } from '../bridge/events';

export interface LibraryHeader {
  name?: string;
  connection?: string;
  description?: string;
  params?: { name: string; type?: string; default?: string }[];
  chart?: string;
  extra?: [string, string][];
}

export interface LibraryEntry {
  path: string;
  rel?: string;
  mtimeMs: number;
  size: number;
  header: LibraryHeader;
  text?: string;
}

export interface LibraryInfo {
  root: string;
  defaultRoot: string;
  isDefault: boolean;
}

type Subscriber = (paths: string[]) => void;

export const useLibraryStore = defineStore('library', () => {
  const entries = ref<LibraryEntry[]>([]);
  const folders = ref<string[]>([]);
  const root = ref('');
  const truncated = ref(false);
  const info = ref<LibraryInfo | null>(null);
  const loaded = ref(false);
  const error = ref<string | null>(null);
  const subscribers = new Set<Subscriber>();
  let started = false;

  // At most one listing runs; asks during it make exactly one more run, which every asker waits for.
  let running: Promise<void> | null = null;
  let again = false;

  async function listOnce(): Promise<void> {
    try {
      const listing = await api.libraryList();
      entries.value = (listing.entries ?? []) as unknown as LibraryEntry[];
      folders.value = (listing.folders ?? []) as unknown as string[];
      root.value = String(listing.root ?? '');
      truncated.value = listing.truncated === true;
      error.value = null;
    } catch (failure) {
      error.value = errorText(failure);
    } finally {
      loaded.value = true;
    }
  }

  function refresh(): Promise<void> {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await listOnce();
      } while (again);
      running = null;
    })();
    return running;
  }

  async function readInfo(): Promise<void> {
    try {
      info.value = (await api.libraryInfo()) as unknown as LibraryInfo;
    } catch {
      // the folder shows as unknown until the next change
    }
  }

  async function init(): Promise<void> {
    if (started) return;
    started = true;
    await readInfo();
    await refresh();
    await listen<{ paths?: string[] } | null>('library:changed', (event) => {
      const paths = Array.isArray(event.payload?.paths) ? event.payload.paths : [];
      void refresh();
      if (paths.length === 0) void readInfo();
      for (const subscriber of subscribers) subscriber(paths);
    });
  }

  function onChanged(subscriber: Subscriber): () => void {
    subscribers.add(subscriber);
    return () => subscribers.delete(subscriber);
  }

  async function chooseRoot(useDefault: boolean): Promise<boolean> {
    const answer = await api.librarySetRoot(useDefault);
    if (!answer) return false;
    info.value = answer as unknown as LibraryInfo;
    await refresh();
    return true;
  }

  function entryAt(path: string): LibraryEntry | null {
    return entries.value.find((entry) => entry.path === path) ?? null;
  }

  function reset(): void {
    entries.value = [];
    folders.value = [];
    root.value = '';
    truncated.value = false;
    loaded.value = false;
    error.value = null;
  }

  return {
    entries,
    folders,
    root,
    truncated,
    info,
    loaded,
    error,
    init,
    refresh,
    onChanged,
    chooseRoot,
    entryAt,
    reset,
  };
});

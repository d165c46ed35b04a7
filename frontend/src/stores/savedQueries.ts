// Saved queries: the library's files seen as named queries, and the one-time move of the queries that older
// versions kept in local storage.

import { defineStore } from 'pinia';
import { computed } from 'vue';
import { api, errorText } from '../bridge/commands';
import { fileTitle, migrationCandidates, relPathForName } from '../lib/libraryNames';
import type { TreeQuery } from '../lib/libraryTree';
import { readStored, readStoredJson, removeStored, writeStored } from '../lib/storage';
import { useLibraryStore, type LibraryEntry, type LibraryHeader } from './library';

export const kOldSavedQueriesKey = 'trelvane.savedQueries';
export const kMigratedKey = 'trelvane.savedQueries.migrated';

export interface SavedQuery extends TreeQuery {
  id: string;
  path: string;
  createdAtMs: number;
}

export interface LibraryFile {
  path: string;
  text: string;
  mtimeMs: number;
  header: LibraryHeader;
  rel: string | null;
}

export function savedQueryOf(entry: LibraryEntry & { rel: string }): SavedQuery {
  const name = entry.rel.replace(/\.sql$/i, '');
  const headerName = entry.header?.name?.trim();
  const cut = entry.rel.lastIndexOf('/');
  return {
    id: entry.path,
    path: entry.path,
    rel: entry.rel,
    name,
    title: headerName ? headerName : fileTitle(entry.rel),
    folder: cut >= 0 ? entry.rel.slice(0, cut) : '',
    description: entry.header?.description ?? null,
    connection: entry.header?.connection ?? null,
    sql: entry.text ?? '',
    createdAtMs: entry.mtimeMs,
  };
}

/** A file record from a `library_create` / `library_read` answer or a written entry and its text. */
export function libraryFile(entry: LibraryEntry, text: string): LibraryFile {
  return { path: entry.path, text, mtimeMs: entry.mtimeMs, header: entry.header ?? {}, rel: entry.rel ?? null };
}

export const useSavedQueriesStore = defineStore('savedQueries', () => {
  const library = useLibraryStore();
  const queries = computed(() =>
    library.entries
      .filter((entry): entry is LibraryEntry & { rel: string } => typeof entry.rel === 'string')
      .map(savedQueryOf),
  );

  function byName(name: string): SavedQuery | null {
    const rel = relPathForName(name);
    return queries.value.find((query) => query.rel === rel) ?? null;
  }

  async function save(name: string, sql: string, meta?: Partial<LibraryHeader> | null): Promise<LibraryFile> {
    const existing = byName(name);
    let file: LibraryFile;
    if (existing) {
      const entry = (await api.libraryWrite(existing.path, sql, null)) as unknown as LibraryEntry;
      file = libraryFile(entry, sql);
    } else {
      const created = await api.libraryCreate(relPathForName(name), sql, meta ? { ...meta } : null);
      file = libraryFile(created.entry as unknown as LibraryEntry, String(created.text ?? sql));
    }
    await library.refresh();
    return file;
  }

  async function remove(path: string): Promise<void> {
    await api.libraryDelete(path);
    await library.refresh();
  }

  async function rename(path: string, newName: string): Promise<string> {
    const answer = await api.libraryRename(path, relPathForName(newName));
    await library.refresh();
    return String(answer.path ?? path);
  }

  function isSaved(sql: string): boolean {
    const trimmed = sql.trim();
    return trimmed !== '' && queries.value.some((query) => query.sql.trim() === trimmed);
  }

  async function migrate(): Promise<{ migrated: number; error: string | null }> {
    if (readStored(kMigratedKey) !== null) return { migrated: 0, error: null };
    if (!storageReadable()) return { migrated: 0, error: null };
    const old = readStoredJson(kOldSavedQueriesKey);
    const items = Array.isArray(old) ? (old as unknown[]) : [];
    try {
      await library.refresh();
      if (library.error !== null) throw new Error(library.error);
      const texts = new Map<string, string>();
      for (const entry of library.entries) if (entry.rel) texts.set(entry.rel, (entry.text ?? '').trim());
      let migrated = 0;
      for (const item of items) {
        const { name, sql } = (item ?? {}) as { name?: unknown; sql?: unknown };
        if (typeof name !== 'string' || typeof sql !== 'string') continue;
        const target = freeName(name, sql, texts);
        if (target === null) continue;
        const leaf = (name.trim() === '' ? 'query' : name.trim()).split('/').pop() ?? '';
        const header = fileTitle(target.rel) === leaf ? null : { name: leaf };
        await api.libraryCreate(target.rel, sql, header);
        texts.set(target.rel, sql.trim());
        migrated += 1;
      }
      removeStored(kOldSavedQueriesKey);
      writeStored(kMigratedKey, '1');
      await library.refresh();
      return { migrated, error: null };
    } catch (failure) {
      return { migrated: 0, error: errorText(failure) };
    }
  }

  return { queries, byName, save, remove, rename, isSaved, migrate };
});

/** The first candidate path not yet taken; null when the same SQL is already there (or no name is free). */
export function freeName(name: string, sql: string, texts: ReadonlyMap<string, string>): { rel: string } | null {
  for (const candidate of migrationCandidates(name)) {
    const rel = relPathForName(candidate);
    const there = texts.get(rel);
    if (there === undefined) return { rel };
    if (there === sql.trim()) return null;
  }
  return null;
}

function storageReadable(): boolean {
  try {
    return globalThis.localStorage !== undefined;
  } catch {
    return false;
  }
}

// The window's session in local storage: saved 400 ms after the last change, read
// once at start. Entries of connections that could not be reopened are carried
// from save to save until the connection opens again.

import { defineStore } from 'pinia';
import { computed, watch } from 'vue';
import { currentWindowLabel } from '../bridge/commands';
import {
  buildSession,
  readSession,
  sessionKeyFor,
  type SavedConn,
  type SavedSession,
  type SavedTab,
} from '../lib/sessionCodec';
import { readStored, writeStored } from '../lib/storage';
import { useEditorLayoutStore } from './editorLayout';
import { useQueriesStore } from './queries';
import { useSettingsStore } from './settings';
import { useTabWindowsStore } from './tabWindows';
import { useWorkspaceStore } from './workspace';

export const kSessionSaveMs = 400;

function windowLabel(): string {
  try {
    return currentWindowLabel();
  } catch {
    return 'main';
  }
}

function removeStored(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // a failing storage changes nothing for the user
  }
}

export const useSessionStore = defineStore('session', () => {
  const workspace = useWorkspaceStore();
  const queries = useQueriesStore();
  const editorLayout = useEditorLayoutStore();
  const tabWindows = useTabWindowsStore();
  const settings = useSettingsStore();
  const label = windowLabel();
  const key = sessionKeyFor(label);

  let restoring = false;
  let kept: { conns: SavedConn[]; tabs: SavedTab[] } = { conns: [], tabs: [] };
  let timer: ReturnType<typeof setTimeout> | null = null;

  function enabled(): boolean {
    return settings.general.restoreSession !== false;
  }

  /** The saved session, or null; the window "main" first forgets the sessions of other windows of an earlier run. */
  function take(): SavedSession | null {
    if (label === 'main') {
      try {
        const storage = globalThis.localStorage;
        const stale = storage ? Object.keys(storage).filter((name) => name.startsWith(`${key}.`)) : [];
        stale.forEach(removeStored);
      } catch {
        // nothing to forget
      }
    }
    return enabled() ? readSession(readStored(key)) : null;
  }

  function save(): void {
    timer = null;
    if (restoring || !enabled()) return;
    const session = buildSession({
      conns: workspace.conns.map((entry) => ({
        id: entry.id,
        mainTab: entry.mainTab,
        layout: editorLayout.layouts[entry.id] ?? null,
      })),
      activeId: workspace.activeId,
      tabs: queries.tabs,
      detachedTabs: tabWindows.queryTabs,
      kept,
    });
    if (session.conns.length === 0) removeStored(key);
    else writeStored(key, JSON.stringify(session));
  }

  function schedule(): void {
    if (restoring || !enabled()) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(save, kSessionSaveMs);
  }

  function beginRestore(): void {
    restoring = true;
  }

  function endRestore(): void {
    restoring = false;
    schedule();
  }

  function keepUnrestored(session: SavedSession, failedIds: readonly string[]): void {
    const failed = new Set(failedIds);
    kept = {
      conns: session.conns.filter((conn) => failed.has(conn.id)),
      tabs: session.tabs.filter((tab) => failed.has(tab.connectionId)),
    };
  }

  /** Takes the kept entry and tabs of a connection that opens now. */
  function claim(connId: string): { conn: SavedConn; tabs: SavedTab[] } | null {
    const conn = kept.conns.find((candidate) => candidate.id === connId);
    if (!conn) return null;
    const tabs = kept.tabs.filter((tab) => tab.connectionId === connId);
    kept = {
      conns: kept.conns.filter((candidate) => candidate.id !== connId),
      tabs: kept.tabs.filter((tab) => tab.connectionId !== connId),
    };
    return { conn, tabs };
  }

  // What a save depends on; a change of it schedules one.
  const watched = computed(() =>
    JSON.stringify([
      workspace.conns.map((entry) => [entry.id, entry.mainTab]),
      workspace.activeId,
      editorLayout.layouts,
      tabWindows.detached,
      queries.tabs.map((tab) => [
        tab.id,
        tab.connectionId,
        tab.title,
        tab.filePath,
        tab.savedSql,
        tab.sql,
        tab.paramValues,
        tab.chartAuto ? null : tab.chartSpec,
        tab.savedChart,
        tab.resultView,
      ]),
    ]),
  );
  watch(watched, schedule);

  /** Writes a pending save at once (the window is going). */
  function flush(): void {
    if (timer === null) return;
    clearTimeout(timer);
    save();
  }

  return { key, take, beginRestore, endRestore, keepUnrestored, claim, schedule, flush };
});

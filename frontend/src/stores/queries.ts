// The query tabs of this window, across its connections, in creation order.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api, errorText } from '../bridge/commands';
import { useToastStore } from './toast';
import { chartFileName, fileTitle } from '../lib/libraryNames';
import { chartAction, isTabDirty, newQueryTab, type QueryTab } from '../lib/queryTab';
import type { LibraryEntry } from './library';
import { libraryFile, useSavedQueriesStore, type LibraryFile } from './savedQueries';

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

export const useQueriesStore = defineStore('queries', () => {
  const savedQueries = useSavedQueriesStore();
  const tabs = ref<QueryTab[]>([]);
  const activeTabId = ref<string | null>(null);
  // Shared by all connections of the window; only `reset` turns it back.
  let titleCounter = 0;

  function byId(tabId: string): QueryTab | null {
    return tabs.value.find((tab) => tab.id === tabId) ?? null;
  }

  function addTab(connId: string, sql = '', title?: string): QueryTab {
    titleCounter += 1;
    const added = newQueryTab(randomId(), connId, title ?? `Query ${titleCounter}`, sql);
    tabs.value.push(added);
    activeTabId.value = added.id;
    return tabs.value[tabs.value.length - 1] ?? added;
  }

  /** A new tab of the SQL showing `spec` as its chart. */
  function openChartTab(connId: string, sql: string, title: string, spec: unknown): QueryTab {
    const tab = addTab(connId, sql, title);
    tab.chartSpec = spec;
    tab.chartAuto = false;
    tab.resultView = 'chart';
    return tab;
  }

  function remove(tabId: string): QueryTab | null {
    const index = tabs.value.findIndex((tab) => tab.id === tabId);
    if (index < 0) return null;
    const [removed] = tabs.value.splice(index, 1);
    if (activeTabId.value === tabId) activeTabId.value = (tabs.value[index - 1] ?? tabs.value[0])?.id ?? null;
    return removed ?? null;
  }

  /** Closes the tab and its server session; a failing close changes nothing for the page. */
  function closeTab(tabId: string): void {
    const removed = remove(tabId);
    if (removed) api.closeSession(removed.connectionId, removed.id).catch(() => {});
  }

  /** Takes the tab out of this window and leaves its server session open (a tab window uses it). */
  function releaseTab(tabId: string): QueryTab | null {
    return remove(tabId);
  }

  function adoptTab(tab: QueryTab): QueryTab {
    const index = tabs.value.findIndex((candidate) => candidate.id === tab.id);
    if (index >= 0) tabs.value.splice(index, 1);
    tabs.value.push(tab);
    activeTabId.value = tab.id;
    return tabs.value[tabs.value.length - 1] ?? tab;
  }

  function closeConnectionTabs(connId: string): void {
    for (const tab of tabs.value.filter((candidate) => candidate.connectionId === connId)) {
      api.closeSession(connId, tab.id).catch(() => {});
    }
    tabs.value = tabs.value.filter((tab) => tab.connectionId !== connId);
    if (activeTabId.value !== null && byId(activeTabId.value) === null) activeTabId.value = tabs.value[0]?.id ?? null;
  }

  function tabsOf(connId: string): QueryTab[] {
    return tabs.value.filter((tab) => tab.connectionId === connId);
  }

  function reset(): void {
    tabs.value = [];
    activeTabId.value = null;
    titleCounter = 0;
  }

  /** The tab already editing `object`'s definition (made active), else a new one bound to it. */
  function openObjectTab(connId: string, object: { name?: unknown }, sql: string): QueryTab {
    const key = JSON.stringify(object);
    const open = tabs.value.find(
      (tab) => tab.connectionId === connId && tab.boundObject && JSON.stringify(tab.boundObject.object) === key,
    );
    if (open) {
      activeTabId.value = open.id;
      return open;
    }
    const added = addTab(connId, sql, `Edit ${String(object.name ?? '')}`);
    added.boundObject = { object, appliedSql: sql };
    return added;
  }

  /** The tab's chart: a Vega-Lite chart definition or null, and whether it was picked automatically. */
  function setChart(tab: Pick<QueryTab, 'chartSpec' | 'chartAuto'>, spec: unknown, auto: boolean): void {
    tab.chartSpec = spec;
    tab.chartAuto = auto;
  }

  // ---- tabs bound to library files ----

  function bindFile(tab: QueryTab, file: LibraryFile): void {
    tab.filePath = file.path;
    tab.savedSql = file.text;
    tab.fileMtimeMs = file.mtimeMs;
    tab.fileMeta = file.header;
    tab.fileRel = file.rel;
    tab.diskChanged = false;
    tab.fileMissing = false;
    const name = file.header?.name?.trim();
    tab.title = name ? name : fileTitle(file.path.split(/[\\/]/).pop() ?? file.path);
    if (tab.sql !== file.text) tab.sql = file.text;
  }

  function fileTab(connId: string, path: string): QueryTab | null {
    return tabs.value.find((tab) => tab.connectionId === connId && tab.filePath === path) ?? null;
  }

  function openFile(connId: string, file: LibraryFile): QueryTab {
    const open = fileTab(connId, file.path);
    if (open) {
      activeTabId.value = open.id;
      return open;
    }
    const tab = addTab(connId);
    bindFile(tab, file);
    void loadChart(tab).catch((error: unknown) => useToastStore().error(errorText(error)));
    return tab;
  }

  async function loadChart(tab: QueryTab): Promise<void> {
    const path = tab.filePath;
    if (!path) return;
    const header = (tab.fileMeta ?? {}) as { chart?: string };
    if (!header.chart || !tab.fileRel) {
      tab.savedChart = null;
      return;
    }
    let spec: unknown;
    try {
      spec = await api.libraryReadChart(path);
    } catch (error) {
      throw new Error(`Couldn't read the chart of “${tab.title}”: ${errorText(error)}`, { cause: error });
    }
    if (tab.filePath !== path) return;
    tab.savedChart = spec ?? null;
    tab.chartSpec = spec ?? null;
    tab.chartAuto = false;
    if (spec !== null && spec !== undefined) tab.resultView = 'chart';
  }

  async function saveToFile(tab: QueryTab, force = false): Promise<void> {
    const path = tab.filePath;
    if (!path) throw new Error('this tab has no file');
    const action = chartAction(tab);
    if (action !== null) {
      const header = (tab.fileMeta ?? {}) as { chart?: string };
      const name = action === 'write' ? (header.chart ?? chartFileName(path)) : null;
      const text = await api.libraryWithChart(tab.sql, name);
      if (text !== tab.sql) tab.sql = text;
    }
    const expected = force || tab.fileMissing ? null : (tab.fileMtimeMs ?? null);
    const written = (await api.libraryWrite(path, tab.sql, expected)) as unknown as LibraryEntry;
    bindFile(tab, libraryFile(written, tab.sql));
    if (action !== null) {
      const header = written.header ?? {};
      const spec = action === 'write' ? (tab.chartSpec as never) : null;
      await api.libraryWriteChart(path, header.chart ?? chartFileName(path), spec);
      tab.savedChart = action === 'write' ? tab.chartSpec : null;
      tab.chartAuto = false;
    }
  }

  async function saveChartWithNewFile(tab: QueryTab): Promise<void> {
    tab.savedChart = null;
    if (chartAction(tab) === 'write') await saveToFile(tab, true);
  }

  async function readFile(path: string): Promise<LibraryFile> {
    const read = await api.libraryRead(path);
    return libraryFile(read.entry as unknown as LibraryEntry, String(read.text ?? ''));
  }

  async function reloadFromDisk(tab: QueryTab): Promise<void> {
    if (!tab.filePath) return;
    bindFile(tab, await readFile(tab.filePath));
    await loadChart(tab);
  }

  /**
   * Binds a tab restored from the last session to its file again. A chart the session restored (the tab's chart
   * set before this call) wins over the file's; a dirty tab gets its unsaved text and title back. An unreadable
   * file leaves the tab marked missing, with the unsaved text if there was one.
   */
  async function restoreFile(tab: QueryTab, path: string, dirtySql: string | null): Promise<void> {
    const title = tab.title;
    const session = tab.chartSpec === undefined ? null : { spec: tab.chartSpec, view: tab.resultView };
    tab.filePath = path;
    let file: LibraryFile | null;
    try {
      file = await readFile(path);
    } catch {
      file = null;
    }
    if (tab.filePath !== path) return;
    if (file === null) {
      tab.fileMissing = true;
      tab.savedSql = '';
      if (dirtySql !== null) tab.sql = dirtySql;
      return;
    }
    bindFile(tab, file);
    await loadChart(tab).catch((error: unknown) => useToastStore().error(errorText(error)));
    if (session) {
      tab.chartSpec = session.spec;
      tab.chartAuto = false;
      tab.resultView = session.view;
    }
    if (dirtySql !== null) {
      tab.title = title;
      tab.sql = dirtySql;
    }
  }

  /** A library change on disk: clean tabs follow their file, dirty ones are told, lost files are marked. */
  async function onDiskChanged(paths: readonly string[]): Promise<void> {
    const bound = tabs.value.filter((tab) => tab.filePath && (paths.length === 0 || paths.includes(tab.filePath)));
    for (const tab of bound) {
      const path = tab.filePath as string;
      let file: LibraryFile;
      try {
        file = await readFile(path);
      } catch {
        if (tab.filePath === path) tab.fileMissing = true;
        continue;
      }
      if (tab.filePath !== path) continue;
      tab.fileMissing = false;
      if (file.text === (tab.savedSql ?? '')) {
        tab.fileMtimeMs = file.mtimeMs;
      } else if (isDirty(tab)) {
        tab.diskChanged = true;
      } else {
        bindFile(tab, file);
        await loadChart(tab).catch((error: unknown) => useToastStore().error(errorText(error)));
      }
    }
  }

  /** A renamed or moved library file: its tabs stay bound to it at the new path. */
  async function movedFile(oldPath: string, newPath: string): Promise<void> {
    const moved = tabs.value.filter((candidate) => candidate.filePath === oldPath);
    if (moved.length === 0) return;
    const file = await readFile(newPath).catch(() => null);
    for (const tab of moved) {
      tab.filePath = newPath;
      if (file === null) tab.fileMissing = true;
      else if (!isDirty(tab)) bindFile(tab, file);
      else Object.assign(tab, { fileRel: file.rel, fileMtimeMs: file.mtimeMs, fileMeta: file.header });
    }
  }

  function isDirty(tab: QueryTab): boolean {
    return isTabDirty(tab, savedQueries.isSaved);
  }

  return {
    openChartTab,
    bindFile,
    fileTab,
    openFile,
    loadChart,
    saveToFile,
    saveChartWithNewFile,
    readFile,
    reloadFromDisk,
    restoreFile,
    onDiskChanged,
    movedFile,
    setChart,
    tabs,
    activeTabId,
    byId,
    tabsOf,
    addTab,
    openObjectTab,
    closeTab,
    releaseTab,
    adoptTab,
    closeConnectionTabs,
    isDirty,
    reset,
  };
});

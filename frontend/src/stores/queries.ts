// The query tabs of this window, across its connections, in creation order.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api } from '../bridge/commands';
import { isTabDirty, newQueryTab, type QueryTab } from '../lib/queryTab';

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

export const useQueriesStore = defineStore('queries', () => {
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

  return {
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
    isDirty: (tab: QueryTab) => isTabDirty(tab),
    reset,
  };
});

// The main window's open connections: what is known of each one's schema, which
// tables and operations tabs are open, which view is in front, and its health.
// Nothing here is persisted; the session store saves what it needs.

import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { api } from '../bridge/commands';
import type { TableInfo } from '../bridge/types';
import { routineDisplayName, tableKey, type CodeObject } from '../lib/schemaTree';
import { viewBuilt, type PendingView } from '../lib/views';

export type Paradigm = 'sql' | 'kv';
export type ConnHealth = 'live' | 'reconnecting' | 'dead';
export type OpsKind = 'activity' | 'queries' | 'server' | 'maps';

const kOpsViews: Readonly<Record<OpsKind, PendingView | undefined>> = {
  activity: undefined,
  queries: undefined,
  server: undefined,
  maps: 'tableMaps',
};

export interface PendingFilter {
  column: string;
  value: unknown;
  table: string;
}

export interface WorkspaceConn {
  id: string;
  paradigm: Paradigm;
  tables: TableInfo[];
  functions: string[];
  objects: CodeObject[];
  details: Record<string, Record<string, unknown>>;
  selectedTable: TableInfo | null;
  openTables: TableInfo[];
  pendingFilter: PendingFilter | null;
  /** "data", "structure", a query tab id, or "o:" and an operations kind. */
  mainTab: string;
  health: ConnHealth;
  opsTabs: OpsKind[];
}

function freshEntry(id: string, paradigm: Paradigm): WorkspaceConn {
  return {
    id,
    paradigm,
    tables: [],
    functions: [],
    objects: [],
    details: {},
    selectedTable: null,
    openTables: [],
    pendingFilter: null,
    mainTab: 'data',
    health: 'live',
    opsTabs: [],
  };
}

function asObjects(value: unknown): CodeObject[] {
  return Array.isArray(value) ? (value as CodeObject[]).filter((item) => typeof item?.name === 'string') : [];
}

type NavigateHook = (tableName: string, column: string, value: unknown) => void;

export const useWorkspaceStore = defineStore('workspace', () => {
  const conns = ref<WorkspaceConn[]>([]);
  const activeId = ref<string | null>(null);
  const pendingConstraintDraft = ref<{ connId: string; draft: unknown } | null>(null);
  let navigateHook: NavigateHook | null = null;

  const active = computed(() => conns.value.find((entry) => entry.id === activeId.value) ?? null);
  /** The open connections a SQL tool can work on, in rail order. */
  const sqlConnIds = computed(() => conns.value.filter((entry) => entry.paradigm === 'sql').map((entry) => entry.id));
  const isOpen = computed(() => active.value !== null);
  const paradigm = computed(() => active.value?.paradigm ?? null);
  const tables = computed(() => active.value?.tables ?? []);
  const functions = computed(() => active.value?.functions ?? []);
  const objects = computed(() => active.value?.objects ?? []);
  const details = computed(() => active.value?.details ?? {});
  const selectedTable = computed(() => active.value?.selectedTable ?? null);
  const openTables = computed(() => active.value?.openTables ?? []);
  const mainTab = computed({
    get: () => active.value?.mainTab ?? 'data',
    set: (value: string) => {
      if (active.value) active.value.mainTab = value;
    },
  });
  const pendingFilter = computed({
    get: () => active.value?.pendingFilter ?? null,
    set: (value: PendingFilter | null) => {
      if (active.value) active.value.pendingFilter = value;
    },
  });

  function get(id: string): WorkspaceConn | null {
    return conns.value.find((entry) => entry.id === id) ?? null;
  }

  function entryFor(id?: string): WorkspaceConn | null {
    return id === undefined ? active.value : get(id);
  }

  async function loadTables(id?: string): Promise<void> {
    const entry = entryFor(id);
    if (!entry) return;
    entry.tables = await api.listTables(entry.id);
  }

  async function loadObjects(id?: string): Promise<void> {
    const entry = entryFor(id);
    if (!entry) return;
    try {
      entry.objects = asObjects(await api.listObjects(entry.id));
      entry.functions = entry.objects
        .filter((object) => object.kind === 'function' || object.kind === 'procedure')
        .map(routineDisplayName);
    } catch {
      entry.objects = [];
      try {
        const names = (await api.listFunctions(entry.id)) as unknown;
        entry.functions = Array.isArray(names) ? names.map(String) : [];
      } catch {
        entry.functions = [];
      }
    }
  }

  async function loadDetails(id?: string): Promise<void> {
    const entry = entryFor(id);
    if (!entry) return;
    try {
      const rows = (await api.tableDetails(entry.id)) as unknown;
      const map: Record<string, Record<string, unknown>> = {};
      if (Array.isArray(rows)) {
        for (const row of rows as Record<string, unknown>[]) {
          if (typeof row?.name === 'string') map[tableKey(row as TableInfo)] = row;
        }
      }
      entry.details = map;
    } catch {
      entry.details = {};
    }
  }

  async function loadAll(entry: WorkspaceConn): Promise<void> {
    if (entry.paradigm !== 'sql') return;
    await loadTables(entry.id);
    void loadObjects(entry.id).then(() => loadDetails(entry.id));
  }

  async function addConnection(id: string, kind: Paradigm): Promise<void> {
    if (get(id)) {
      activeId.value = id;
      return;
    }
    conns.value.push(freshEntry(id, kind));
    activeId.value = id;
    await loadAll(get(id)!);
  }

  function setActive(id: string): void {
    if (get(id)) activeId.value = id;
  }

  async function openFresh(id: string, kind: Paradigm): Promise<void> {
    const entry = get(id);
    if (!entry) return addConnection(id, kind);
    Object.assign(entry, { ...freshEntry(id, kind), health: entry.health });
    activeId.value = id;
    await loadAll(entry);
  }

  async function refreshSchema(id?: string): Promise<void> {
    const entry = entryFor(id);
    if (!entry) return;
    await Promise.all([loadTables(entry.id), loadObjects(entry.id)]);
    void loadDetails(entry.id);
  }

  function selectTable(table: TableInfo): void {
    const entry = active.value;
    if (!entry) return;
    entry.selectedTable = table;
    if (!entry.openTables.some((open) => tableKey(open) === tableKey(table))) entry.openTables.push(table);
  }

  function navigateToRow(tableName: string, column: string, value: unknown): void {
    if (navigateHook) return navigateHook(tableName, column, value);
    const entry = active.value;
    const table = entry?.tables.find((candidate) => candidate.name === tableName);
    if (!entry || !table) return;
    entry.pendingFilter = { column, value, table: tableKey(table) };
    selectTable(table);
  }

  function setNavigateHook(hook: NavigateHook | null): void {
    navigateHook = hook;
  }

  function replaceTable(old: TableInfo, renamed: TableInfo): void {
    const entry = active.value;
    if (!entry) return;
    const oldKey = tableKey(old);
    entry.openTables = entry.openTables.map((table) => (tableKey(table) === oldKey ? renamed : table));
    if (entry.selectedTable && tableKey(entry.selectedTable) === oldKey) entry.selectedTable = renamed;
  }

  function closeTable(table: TableInfo, id?: string): void {
    const entry = entryFor(id);
    if (!entry) return;
    const key = tableKey(table);
    const index = entry.openTables.findIndex((open) => tableKey(open) === key);
    if (index < 0) return;
    entry.openTables.splice(index, 1);
    if (entry.selectedTable && tableKey(entry.selectedTable) === key) {
      entry.selectedTable = entry.openTables[index - 1] ?? entry.openTables[0] ?? null;
    }
  }

  function openOps(kind: OpsKind, id?: string): void {
    const entry = entryFor(id);
    // A tab of a view still to come would hold only its name.
    if (!entry || entry.paradigm !== 'sql' || !viewBuilt(kOpsViews[kind])) return;
    if (!entry.opsTabs.includes(kind)) entry.opsTabs.push(kind);
    entry.mainTab = `o:${kind}`;
  }

  function closeOps(kind: OpsKind, id?: string): void {
    const entry = entryFor(id);
    if (!entry) return;
    entry.opsTabs = entry.opsTabs.filter((open) => open !== kind);
    if (entry.mainTab === `o:${kind}`) entry.mainTab = 'data';
  }

  async function reconnect(id: string): Promise<void> {
    const entry = get(id);
    if (!entry) return;
    entry.health = 'reconnecting';
    try {
      entry.paradigm = await api.reconnect(id);
      entry.health = 'live';
      if (activeId.value === id && entry.paradigm === 'sql') {
        await loadTables(id);
        void loadObjects(id);
      }
    } catch (error) {
      entry.health = 'dead';
      throw error;
    }
  }

  async function reconnectAll(): Promise<{ id: string; error: string }[]> {
    const results = await Promise.allSettled(conns.value.map((entry) => reconnect(entry.id)));
    return results.flatMap((result, index) =>
      result.status === 'rejected'
        ? [
            {
              id: conns.value[index]?.id ?? '',
              error: String((result.reason as { message?: string })?.message ?? result.reason),
            },
          ]
        : [],
    );
  }

  function markDead(id: string): void {
    const entry = get(id);
    if (entry) entry.health = 'dead';
  }

  function markLive(id: string): void {
    const entry = get(id);
    if (entry && entry.health !== 'reconnecting') entry.health = 'live';
  }

  function removeEntry(id: string): void {
    const index = conns.value.findIndex((entry) => entry.id === id);
    if (index < 0) return;
    conns.value.splice(index, 1);
    if (activeId.value === id) activeId.value = (conns.value[index - 1] ?? conns.value[0])?.id ?? null;
  }

  async function closeConnection(id: string): Promise<void> {
    removeEntry(id);
    await api.disconnect(id).catch(() => {});
  }

  async function close(): Promise<void> {
    const former = conns.value.map((entry) => entry.id);
    conns.value = [];
    activeId.value = null;
    for (const id of former) await api.disconnect(id).catch(() => {});
  }

  return {
    conns,
    activeId,
    sqlConnIds,
    pendingConstraintDraft,
    active,
    isOpen,
    paradigm,
    tables,
    functions,
    objects,
    details,
    selectedTable,
    openTables,
    mainTab,
    pendingFilter,
    tableKey,
    get,
    addConnection,
    setActive,
    openFresh,
    loadTables,
    loadObjects,
    loadFunctions: loadObjects,
    loadDetails,
    refreshSchema,
    selectTable,
    navigateToRow,
    setNavigateHook,
    replaceTable,
    closeTable,
    openOps,
    closeOps,
    reconnect,
    reconnectAll,
    markDead,
    markLive,
    closeConnection,
    close,
  };
});

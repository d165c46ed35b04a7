// One editor layout per open SQL connection, kept in step with the workspace: what
// the focused group shows is written back as the connection's current view, and
// whatever the workspace selects is revealed in the layout.

import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import type { TableInfo } from '../bridge/types';
import * as model from '../lib/editorLayout';
import { tableKey as workspaceTableKey } from '../lib/schemaTree';
import { changesetKey, useChangesetStore } from './changeset';
import { useQueriesStore } from './queries';
import { useWorkspaceStore, type OpsKind, type WorkspaceConn } from './workspace';

export type SubView = 'data' | 'structure';

export function tableTabKey(table: Pick<TableInfo, 'schema' | 'name'>): string {
  return `t:${workspaceTableKey(table)}`;
}

export const useEditorLayoutStore = defineStore('editorLayout', () => {
  const workspace = useWorkspaceStore();
  const queries = useQueriesStore();
  const layouts = ref<Record<string, model.EditorLayout>>({});
  const subs = ref<Record<string, Record<string, SubView>>>({});
  const changesets = useChangesetStore();

  /** The uncommitted grid changes of a tab; table grids attach their changesets under their tab key. */
  function pendingOf(connId: string, key: string): number {
    return changesets.pendingFor(changesetKey(connId, key));
  }

  function keysOf(entry: WorkspaceConn): string[] {
    return [
      ...entry.openTables.map(tableTabKey),
      ...queries.tabsOf(entry.id).map((tab) => `q:${tab.id}`),
      ...entry.opsTabs.map((kind) => `o:${kind}`),
    ];
  }

  /** The key of the connection's current view, from its `mainTab`. */
  function currentKey(entry: WorkspaceConn): string | null {
    if (entry.mainTab === 'data' || entry.mainTab === 'structure') {
      return entry.selectedTable ? tableTabKey(entry.selectedTable) : null;
    }
    return entry.mainTab.startsWith('o:') ? entry.mainTab : `q:${entry.mainTab}`;
  }

  function layoutOf(connId: string): model.EditorLayout {
    const existing = layouts.value[connId];
    if (existing) return existing;
    const entry = workspace.get(connId);
    const keys = entry ? keysOf(entry) : [];
    layouts.value[connId] = model.createLayout(keys, entry ? currentKey(entry) : null);
    return layouts.value[connId];
  }

  function subOf(connId: string, key: string): SubView {
    return subs.value[connId]?.[key] ?? 'data';
  }

  function setSub(connId: string, key: string, sub: SubView): void {
    (subs.value[connId] ??= {})[key] = sub;
    writeBack(connId);
  }

  /** The focused group's active tab becomes the connection's current view. */
  function writeBack(connId: string): void {
    const entry = workspace.get(connId);
    const layout = layouts.value[connId];
    if (!entry || !layout) return;
    const key = layout.groups[layout.focused]?.active ?? null;
    if (key === null) {
      entry.mainTab = 'data';
      entry.selectedTable = null;
    } else if (key.startsWith('q:')) {
      entry.mainTab = key.slice(2);
      queries.activeTabId = key.slice(2);
    } else if (key.startsWith('o:')) {
      entry.mainTab = key;
    } else {
      const table = entry.openTables.find((open) => tableTabKey(open) === key);
      if (!table) return;
      entry.selectedTable = table;
      entry.mainTab = subOf(connId, key);
    }
  }

  function change(connId: string, operation: (layout: model.EditorLayout) => void): void {
    operation(layoutOf(connId));
    writeBack(connId);
  }

  const select = (connId: string, groupId: string, key?: string) =>
    change(connId, (layout) => model.selectGroup(layout, groupId, key));
  const close = (connId: string, key: string) => change(connId, (layout) => model.closeKey(layout, key));
  const move = (connId: string, key: string, groupId: string, index: number) =>
    change(connId, (layout) => model.moveKey(layout, key, groupId, index));
  function split(connId: string, key: string, groupId: string, side: model.Side): boolean {
    const made = model.splitKey(layoutOf(connId), key, groupId, side);
    if (made) writeBack(connId);
    return made;
  }
  function newGroup(connId: string, groupId: string, side: model.Side): string | null {
    const id = model.addEmptyGroup(layoutOf(connId), groupId, side);
    writeBack(connId);
    return id;
  }
  const removeGroup = (connId: string, groupId: string) =>
    change(connId, (layout) => model.removeGroup(layout, groupId));
  const resize = (connId: string, path: number[], sizes: number[]) => model.resize(layoutOf(connId), path, sizes);
  function adopt(connId: string, layout: model.EditorLayout): void {
    const entry = workspace.get(connId);
    layouts.value[connId] = layout;
    if (entry) model.reconcile(layouts.value[connId], keysOf(entry));
    writeBack(connId);
  }
  function rename(connId: string, oldKey: string, newKey: string): void {
    model.renameKey(layoutOf(connId), oldKey, newKey);
    const connSubs = subs.value[connId];
    if (connSubs && oldKey in connSubs) {
      connSubs[newKey] = connSubs[oldKey] ?? 'data';
      delete connSubs[oldKey];
    }
  }
  const groupOrder = (connId: string) => model.groupOrder(layoutOf(connId));
  const groupOf = (connId: string, key: string) => model.groupOf(layoutOf(connId), key);

  // The key lists: layouts of closed connections go, the others take in new keys and drop gone ones.
  watch(
    () => workspace.conns.map((entry) => [entry.id, keysOf(entry)] as const),
    (lists) => {
      const open = new Set(lists.map(([id]) => id));
      for (const id of Object.keys(layouts.value)) {
        if (!open.has(id)) {
          delete layouts.value[id];
          delete subs.value[id];
        }
      }
      for (const [id, keys] of lists) {
        const layout = layouts.value[id];
        if (!layout) continue;
        const before = layout.groups[layout.focused]?.active ?? null;
        model.reconcile(layout, keys);
        const connSubs = subs.value[id];
        if (connSubs) for (const key of Object.keys(connSubs)) if (!keys.includes(key)) delete connSubs[key];
        if ((layout.groups[layout.focused]?.active ?? null) !== before) writeBack(id);
      }
    },
    { deep: true, immediate: true },
  );

  // The current view: synchronous, so a tab made anywhere opens beside the current one before the redraw.
  watch(
    () => workspace.conns.map((entry) => [entry.id, entry.mainTab, entry.selectedTable] as const),
    () => {
      for (const entry of workspace.conns) {
        const key = currentKey(entry);
        if (key === null) continue;
        if (key.startsWith('t:') && (entry.mainTab === 'data' || entry.mainTab === 'structure')) {
          (subs.value[entry.id] ??= {})[key] = entry.mainTab;
        }
        const layout = layouts.value[entry.id];
        if (!layout) continue;
        const keys = keysOf(entry);
        if (layout.groups[layout.focused]?.active === key || !keys.includes(key)) continue;
        const missing = keys.filter((candidate) => model.groupOf(layout, candidate) === null);
        if (missing.length > 1) model.reconcile(layout, keys);
        model.reveal(layout, key);
      }
    },
    { flush: 'sync', deep: true, immediate: true },
  );

  return {
    layouts,
    layoutOf,
    keysOf,
    currentKey,
    select,
    close,
    move,
    split,
    newGroup,
    removeGroup,
    resize,
    adopt,
    rename,
    subOf,
    setSub,
    pendingOf,
    groupOrder,
    groupOf,
    tableKey: tableTabKey,
    writeBack,
  };
});

export type { OpsKind };

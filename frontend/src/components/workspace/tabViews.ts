// Which view shows a tab's body, by tab kind. Each area replaces its line here.
//
// Every view receives:
//   connId   the saved connection's id (string)
//   engine   the connection's engine: "postgres", "mysql", "sqlite", "mssql"
//   focused  its connection is active, its group focused and it is that group's active tab
//   shown    it is the active tab of its group (its body is visible)
// and by kind:
//   query  tab: the QueryTab record (lib/queryTab.ts); the view changes it through the queries store
//          (queries.byId(tab.id).sql = ...), where the session and tab windows pick the changes up.
//   table  table: the workspace's TableInfo; sub: "data" | "structure".
//          Emits `sub` ("data" | "structure") to switch the sub-view and `renamed` (TableInfo) after a rename.
//          Attaches its grid's changeset to useChangesetStore() under changesetKey(connId, tableTabKey(table)):
//          the tab shows its pending changes and closing or moving the tab asks or refuses.
//   ops    kind: "activity" | "queries" | "server" | "maps".
// A view is created the first time its tab is shown and kept alive while its tab is in the layout, also
// when it moves to another group: keep editor and scroll state in the component.

import type { Component } from 'vue';
import OpsTab from '../ops/OpsTab.vue';
import QueryEditor from '../query/QueryEditor.vue';
import TableTab from '../table/TableTab.vue';

export type TabKind = 'query' | 'table' | 'ops';

export const tabViews: Record<TabKind, Component> = {
  query: QueryEditor,
  table: TableTab,
  ops: OpsTab,
};

/** The kind of a tab key: "q:<id>", "t:<schema>.<name>", "o:<kind>". */
export function tabKindOf(key: string): TabKind {
  if (key.startsWith('q:')) return 'query';
  if (key.startsWith('o:')) return 'ops';
  return 'table';
}

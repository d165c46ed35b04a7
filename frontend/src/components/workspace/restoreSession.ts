// The main window's restore at start: reconnect the saved connections in order and
// rebuild their query tabs and layouts. A connection that fails is skipped quietly
// and kept for later.

import type { SavedConn, SavedTab } from '../../lib/sessionCodec';
import { restoredLayout } from '../../lib/sessionCodec';
import { useEditorLayoutStore } from '../../stores/editorLayout';
import { useQueriesStore } from '../../stores/queries';
import { useSessionStore } from '../../stores/session';
import { useWorkspaceStore } from '../../stores/workspace';

/** One connection's saved tabs, current tab and layout, on a connection that is open now. */
export function restoreSavedTabs(conn: SavedConn, tabs: readonly SavedTab[]): void {
  const workspace = useWorkspaceStore();
  const queries = useQueriesStore();
  const editorLayout = useEditorLayoutStore();
  const entry = workspace.get(conn.id);
  if (!entry) return;
  const ids: string[] = [];
  for (const saved of tabs) {
    const tab = queries.addTab(conn.id, saved.sql, saved.title);
    ids.push(tab.id);
    if (saved.params) tab.paramValues = { ...saved.params };
    if (saved.chart) {
      tab.chartSpec = saved.chart.spec;
      tab.resultView =
        saved.chart.view === 'chart' || saved.chart.view === 'grid'
          ? saved.chart.view
          : saved.chart.spec
            ? 'chart'
            : 'grid';
    }
    if (saved.filePath) void queries.restoreFile(tab, saved.filePath, saved.dirty ? saved.sql : null);
  }
  if (conn.layout) {
    const layout = restoredLayout(conn.layout, ids);
    if (layout) editorLayout.adopt(conn.id, layout);
  }
  entry.mainTab = conn.mainTab === 'query' ? (ids[conn.activeTabIndex] ?? ids[0] ?? 'data') : 'data';
}

/** Runs once the saved connections are loaded; `open` connects one and adds it to the workspace. */
export async function restoreSession(open: (id: string) => Promise<void>): Promise<void> {
  const session = useSessionStore();
  const workspace = useWorkspaceStore();
  const saved = session.take();
  if (!saved || workspace.conns.length > 0 || saved.conns.length === 0) return;
  session.beginRestore();
  try {
    const failed: string[] = [];
    for (const conn of saved.conns) {
      try {
        await open(conn.id);
      } catch {
        failed.push(conn.id);
      }
      if (!workspace.get(conn.id) && !failed.includes(conn.id)) failed.push(conn.id);
    }
    session.keepUnrestored(saved, failed);
    for (const conn of saved.conns) {
      if (workspace.get(conn.id))
        restoreSavedTabs(
          conn,
          saved.tabs.filter((tab) => tab.connectionId === conn.id),
        );
    }
    if (saved.activeId && workspace.get(saved.activeId)) workspace.setActive(saved.activeId);
  } finally {
    session.endRestore();
  }
}

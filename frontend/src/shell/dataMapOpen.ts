// What the main window does with the data-map dialogs' requests to open something.

import type { TableInfo } from '../bridge/types';
import { parseNodeId } from '../lib/datamap/nodeIds';
import { useLibraryStore } from '../stores/library';
import { useToastStore } from '../stores/toast';
import { useWorkspaceStore } from '../stores/workspace';

const kWorkspaceKinds: Readonly<Record<string, string>> = { view: 'view', materialized_view: 'materializedView' };

// The table a map node names, as the workspace lists it when it does (its details stay), else built from the id.
export function tableOfNode(node: string, kind: string, listed: readonly TableInfo[]): TableInfo | null {
  const parsed = parseNodeId(node);
  if (parsed === null || parsed.prefix !== 't') return null;
  const found = listed.find((table) => (table.schema ?? null) === parsed.schema && table.name === parsed.name);
  return found ?? { schema: parsed.schema, name: parsed.name, kind: kWorkspaceKinds[kind] ?? 'table' };
}

export function openMapTable(node: string, kind: string): void {
  const workspace = useWorkspaceStore();
  const table = tableOfNode(node, kind, workspace.tables);
  if (table === null) return;
  workspace.selectTable(table);
  if (workspace.mainTab !== 'data' && workspace.mainTab !== 'structure') workspace.mainTab = 'data';
}

// The impact names a saved query by its path inside the library (the entry's `rel`), or its full path; it may have
// been moved since, so the library is read again before giving up.
export async function openSavedQuery(path: string, open: (path: string) => Promise<void>): Promise<void> {
  const library = useLibraryStore();
  const lookUp = () => library.entries.find((entry) => entry.path === path || entry.rel === path) ?? null;
  if (lookUp() === null) await library.refresh().catch(() => {});
  const entry = lookUp();
  if (entry === null) {
    useToastStore().error(`${path} is no longer in the query library.`);
    return;
  }
  await open(entry.path);
}

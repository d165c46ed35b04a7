// Views that later work brings. Until a view is built, no palette action, help row or menu offers it (a user
// who picks one would only learn that it is missing); the change that builds a view takes it off this list.

export type PendingView =
  | 'assistant'
  | 'backup'
  | 'codeObjects'
  | 'copyCompare'
  | 'databaseExport'
  | 'import'
  | 'joinPath'
  | 'recordFollow'
  | 'mcp'
  | 'roles'
  | 'schemaDiff'
  | 'tableMaps';

const kPendingViews: ReadonlySet<PendingView> = new Set<PendingView>(['assistant', 'codeObjects', 'mcp']);

/** Whether something that leads to `view` may be offered: always when it names none. */
export function viewBuilt(view: PendingView | undefined, pending: ReadonlySet<PendingView> = kPendingViews): boolean {
  return view === undefined || !pending.has(view);
}

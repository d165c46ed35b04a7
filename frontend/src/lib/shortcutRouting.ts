// Where a shortcut's action goes, from the state of the main window's workspace.

export interface RouteState {
  /** A connection is open, and of which kind. */
  open: 'sql' | 'kv' | null;
  /** The active tab: a table's data or structure view, a query tab (with its id), or nothing. */
  view: 'data' | 'structure' | 'query' | null;
  queryTabId: string | null;
}

const kSqlAlways = new Set(['file:open', 'table:new', 'sidebar:focusFilter', 'history:toggle', 'ai:askSelection']);
const kAlways = new Set(['window:new', 'settings:toggle', 'help:toggle', 'palette:toggle']);
const kQueryTab = new Set(['query:cancel', 'results:toggleChart', 'results:toggle']);

/** The action to run for `action`, or null when it is not routed in this state. */
export function routeAction(action: string, state: RouteState): string | null {
  const sql = state.open === 'sql';
  const queryId = state.view === 'query' ? state.queryTabId : null;
  if (kAlways.has(action)) return action;
  if (action === 'launcher:new') return state.open === null ? action : null;
  if (action === 'workspace:disconnect' || action === 'ai:toggle') return state.open !== null ? action : null;
  if (action === 'redis:console') return state.open === 'kv' ? action : null;
  if (!sql) return null;
  if (kSqlAlways.has(action) || action.startsWith('tabs:')) return action;
  if (action === 'file:saveAs') return queryId ? `query:saveAs:${queryId}` : null;
  if (action === 'view:refresh') {
    if (state.view === 'data') return 'grid:refresh';
    if (state.view === 'structure') return 'structure:refresh';
    return queryId ? `query:rerun:${queryId}` : null;
  }
  if (action === 'grid:commit') {
    if (state.view === 'data') return action;
    return queryId ? `query:save:${queryId}` : null;
  }
  if (action.startsWith('grid:')) return state.view === 'data' ? action : null;
  if (kQueryTab.has(action)) return queryId ? `${action}:${queryId}` : null;
  return null;
}

/** Typing in a field keeps plain keys: only combos with Ctrl or Meta act there. */
export function ignoredWhileTyping(combo: string, typing: boolean): boolean {
  return typing && !/(^|\+)(ctrl|meta)\+/.test(combo);
}

const kTabWindowActions = new Set([
  'file:saveAs',
  'view:refresh',
  'query:cancel',
  'results:toggleChart',
  'results:toggle',
]);

/**
 * The action a tab window runs for `action`: the tab's own actions as in the
 * main window, "dock" for closing the tab, and nothing that needs a workspace.
 */
export function routeTabWindowAction(
  action: string,
  tab: { kind: 'query'; id: string } | { kind: 'table'; sub: 'data' | 'structure' },
): string | null {
  if (action === 'tabs:close') return 'dock';
  if (!kTabWindowActions.has(action) && !action.startsWith('grid:')) return null;
  const state: RouteState =
    tab.kind === 'query'
      ? { open: 'sql', view: 'query', queryTabId: tab.id }
      : { open: 'sql', view: tab.sub, queryTabId: null };
  return routeAction(action, state);
}

// The command palette's search: how well an item's label and hint match the typed
// query, and which items are shown in which order; the actions it offers.

import { viewBuilt, type PendingView } from './views';

export type PaletteGroup = 'Tables' | 'Connections' | 'Saved queries' | 'Recent queries' | 'Actions' | 'Themes';

export interface PaletteItem {
  group: PaletteGroup;
  label: string;
  hint: string;
  /** What running it does; the palette itself does not look inside. */
  run: () => void;
}

/** 100 for a prefix, 80 for a word prefix, 60 for a substring, 20 for a subsequence, 0 otherwise; 1 for no query. */
export function matchScore(text: string, query: string): number {
  const needle = query.trim().toLowerCase();
  if (needle === '') return 1;
  const haystack = text.toLowerCase();
  if (haystack.startsWith(needle)) return 100;
  if (haystack.split(/[\s_./-]+/).some((word) => word.startsWith(needle))) return 80;
  if (haystack.includes(needle)) return 60;
  let position = 0;
  for (const char of haystack) {
    if (char === needle[position]) position += 1;
    if (position === needle.length) return 20;
  }
  return 0;
}

/** The larger of the label's score and the hint's score less 10. */
export function itemScore(item: Pick<PaletteItem, 'label' | 'hint'>, query: string): number {
  return Math.max(matchScore(item.label, query), matchScore(item.hint, query) - 10);
}

const kEmptyQueryLimit = 40;
const kShownLimit = 60;

/** Matching items, best first (ties keep their order); 40 at most for an empty query, 60 in any case. */
export function rankItems<T extends Pick<PaletteItem, 'label' | 'hint'>>(items: readonly T[], query: string): T[] {
  const scored = items
    .map((item, index) => ({ item, index, score: itemScore(item, query) }))
    .filter((entry) => entry.score > 0)
    .sort((left, right) => right.score - left.score || left.index - right.index)
    .map((entry) => entry.item);
  return scored.slice(0, query.trim() === '' ? kEmptyQueryLimit : kShownLimit);
}

/** Shown items under their group, groups in the order they first occur. */
export function groupItems<T extends Pick<PaletteItem, 'group'>>(
  items: readonly T[],
): { group: PaletteGroup; items: T[] }[] {
  const groups: { group: PaletteGroup; items: T[] }[] = [];
  for (const item of items) {
    const found = groups.find((entry) => entry.group === item.group);
    if (found) found.items.push(item);
    else groups.push({ group: item.group, items: [item] });
  }
  return groups;
}

/** A history entry's SQL as a palette label: white space runs made single, cut to 90 characters. */
export function historyLabel(sql: string): string {
  const flat = sql.replace(/\s+/g, ' ').trim();
  return flat.length > 90 ? `${flat.slice(0, 90)}…` : flat;
}

export interface PaletteActionRow {
  label: string;
  type: string;
  /** Offered with any connection open, with a SQL one open, or always. */
  when: 'open' | 'sql' | 'always';
  shortcut?: string;
  view?: PendingView;
}

// prettier-ignore
export const kPaletteActions: readonly PaletteActionRow[] = [
  { label: 'New query tab', type: 'newQuery', when: 'open', shortcut: 'tabs:new' },
  { label: 'Open query file…', type: 'openFile', when: 'sql', shortcut: 'file:open' },
  { label: 'New table', type: 'newTable', when: 'sql', shortcut: 'table:new' },
  { label: 'Export schema → new query tab', type: 'dumpSchema', when: 'sql' },
  { label: 'Schema diff → migration (two connections or a baseline; preview risks, apply, save as migration)…', type: 'schemaDiff', when: 'sql', view: 'schemaDiff' },
  { label: 'Import data from a file (CSV, TSV, JSON, NDJSON, Excel, Parquet)…', type: 'importData', when: 'sql', view: 'import' },
  { label: 'Copy the selected table to another connection…', type: 'copyTable', when: 'sql', view: 'copyCompare' },
  { label: 'Compare data between two tables (any connections) → sync script…', type: 'compareData', when: 'sql', view: 'copyCompare' },
  { label: 'Export database (schema + data in foreign-key order)…', type: 'exportDatabase', when: 'sql', view: 'databaseExport' },
  { label: 'Activity — sessions, locks, who is blocking whom', type: 'activity', when: 'sql' },
  { label: 'Top queries — the most expensive statements', type: 'topQueries', when: 'sql' },
  { label: 'Server overview — version, sizes, settings, replication', type: 'server', when: 'sql' },
  { label: "Table maps — the assistant's visual, playable maps of how tables work together", type: 'dataMap', when: 'sql', view: 'tableMaps' },
  { label: 'Ask for a table map… — the assistant analyzes some tables and draws how they connect', type: 'askTableMap', when: 'sql', view: 'tableMaps' },
  { label: 'Find join path… — the ways to join two tables, with the JOIN written for you', type: 'findJoinPath', when: 'sql', view: 'joinPath' },
  { label: 'Follow record… — a row through the tables it touches (select a row in a table, then Follow)', type: 'followRecord', when: 'sql', view: 'recordFollow' },
  { label: "Personal data — where one person's data lives, deletion plan, PII scan", type: 'personalData', when: 'sql', view: 'tableMaps' },
  { label: 'Domains and contracts — group tables with owners; see what other domains depend on', type: 'domains', when: 'sql', view: 'tableMaps' },
  { label: 'Roles and grants — who can read or change a table (and why)', type: 'roles', when: 'sql', view: 'roles' },
  { label: 'Back up database (pg_dump, mysqldump, SQLite copy, SQL Server script)…', type: 'backup', when: 'sql', view: 'backup' },
  { label: 'Restore database from a backup…', type: 'restore', when: 'sql', view: 'backup' },
  { label: 'Audit log — who changed what (you, the assistant, AI agents, the command line)', type: 'auditLog', when: 'always' },
  { label: 'Databases', type: 'databases', when: 'always' },
  { label: '', type: 'toggleTheme', when: 'always' },
  { label: 'Settings', type: 'settings', when: 'always', shortcut: 'settings:toggle' },
  { label: 'Keyboard shortcuts', type: 'shortcuts', when: 'always', shortcut: 'help:toggle' },
];

/** The actions offered with no connection, any connection or a SQL connection active; never a view still to come. */
export function offeredActions(open: 'none' | 'open' | 'sql'): PaletteActionRow[] {
  return kPaletteActions.filter(
    (row) => viewBuilt(row.view) && (row.when === 'always' || (row.when === 'open' ? open !== 'none' : open === 'sql')),
  );
}
